// Rows of the analysis panel, engine arrows and the evaluation bar.

export interface AnalysisRow {
  depth?: number | null
  redScore?: number | string | null
  mate?: boolean
  time?: number | null
  details?: string | string[]
  moveStr?: string
  pvMoves?: string[] | null
  multipv?: number | null
  showType?: string
}

export const PV_COLORS = ['#d94841', '#3478c7', '#0b8b7b', '#9763bd', '#b77917']
export function pvColor(n: number): string {
  const k = Math.max(1, Math.floor(Number(n) || 1))
  return PV_COLORS[(k - 1) % 5]
}

export const isCoordMove = (m: unknown): m is string => typeof m === 'string' && /^[a-i][0-9][a-i][0-9]$/.test(m)

function lineCount(multiPv: unknown): number {
  const n = Math.floor(Number(multiPv))
  return Number.isFinite(n) ? Math.min(255, Math.max(1, n)) : 1
}
const lineOf = (r: AnalysisRow) => (r.multipv === undefined || r.multipv === null ? 1 : Number(r.multipv))

export function mergeEngineRows(rows: AnalysisRow[], infos: AnalysisRow[], multiPv: unknown): { rows: AnalysisRow[]; changed: AnalysisRow[] } {
  const n = lineCount(multiPv)
  const kept = infos.filter((i) => {
    const m = lineOf(i)
    return typeof i.depth === 'number' && i.depth > 0 && Number.isInteger(m) && m >= 1 && m <= n
  })
  if (n === 1) return { rows: [...kept].reverse().concat(rows), changed: kept }
  const byLine = new Map<number, AnalysisRow>()
  for (const r of rows) byLine.set(lineOf(r), r)
  const old = new Map(byLine)
  for (const i of kept) {
    if (!isCoordMove(i.moveStr)) continue
    const cur = byLine.get(lineOf(i))
    if (!cur || (i.depth as number) >= (cur.depth ?? 0)) byLine.set(lineOf(i), i)
  }
  const next = [...byLine.entries()].filter(([k]) => k <= n).sort((a, b) => a[0] - b[0]).map(([, v]) => v)
  return { rows: next, changed: next.filter((r) => old.get(lineOf(r)) !== r) }
}

// ICCS move "h2e2" to the board's points "x,y" (x 0..8 from the left, y 0..9 from black's side).
export function iccsToPoints(m: string): { from: string; to: string } | null {
  if (!isCoordMove(m)) return null
  const p = (f: string, r: string) => `${f.charCodeAt(0) - 97},${9 - Number(r)}`
  return { from: p(m[0], m[1]), to: p(m[2], m[3]) }
}
export function pointToIccs(p: string): string {
  const [x, y] = p.split(',').map(Number)
  return String.fromCharCode(97 + x) + String(9 - y)
}

export interface EngineArrow {
  from: string
  to: string
  color: string
  label?: string
  labelAt?: number
  level?: number
}

// The arrows of one info line; `stored` are the arrows kept for its line so far.
export function engineArrowsOf(info: AnalysisRow, multiPv: number, stored?: EngineArrow[]): EngineArrow[] | null {
  const n = lineOf(info)
  if (!Number.isInteger(n) || n < 1 || n > multiPv) return null
  const moves = Array.isArray(info.pvMoves) ? info.pvMoves : info.moveStr ? [info.moveStr] : []
  const take = moves.slice(0, multiPv === 1 ? 2 : 1)
  const arrows: EngineArrow[] = []
  for (const [i, m] of take.entries()) {
    const pts = iccsToPoints(m)
    if (!pts || pts.from === pts.to) break
    const a: EngineArrow = { ...pts, color: i === 0 ? 'red' : 'blue' }
    if (multiPv > 1) Object.assign(a, { label: `PV${n}`, color: pvColor(n), labelAt: 45 + ((n - 1) % 5) * 7, level: 11 + multiPv - n })
    arrows.push(a)
  }
  if (multiPv === 1 && !Array.isArray(info.pvMoves) && stored && stored.length > 1 && arrows.length === 1 && stored[0].from === arrows[0].from && stored[0].to === arrows[0].to)
    arrows.push(stored[1])
  return arrows
}

// ---- the evaluation bar ----
export interface ScoreInput {
  score?: number | string | null
  winner?: 'red' | 'black' | null
  mate?: boolean
  red?: number
  black?: number
}
export interface ScoreView {
  decided: 'red' | 'black' | null
  labelOnRed: boolean
  label: string
  redShare: number
}
export function scoreView(s: ScoreInput): ScoreView {
  const red = Number(s.red) || 0
  const black = Number(s.black) || 0
  const value = typeof s.score === 'number' ? s.score : red - black
  let decided: 'red' | 'black' | null = null
  if (s.winner === 'red' || s.winner === 'black') decided = s.winner
  else if (typeof s.score === 'string' && s.score.includes('杀')) decided = s.score.startsWith('被') ? 'black' : 'red'
  else if (s.mate) decided = value > 0 ? 'red' : 'black'
  const lean = s.score !== null && s.score !== undefined ? (typeof s.score === 'number' ? s.score : Number(s.score)) : red - black
  const labelOnRed = decided ? decided === 'red' : lean > 0
  let label: string
  if (s.winner === 'red' || s.winner === 'black') label = s.winner === 'red' ? '红胜' : '黑胜'
  else if (decided) {
    const digits = typeof s.score === 'string' ? s.score.match(/\d+/)?.[0] : undefined
    label = digits ? (decided === 'red' ? `${digits}步杀` : `被${digits}步杀`) : decided === 'red' ? '红优' : '黑优'
  } else if ((s.score === null || s.score === undefined || s.score === '') && !red && !black) label = '' // no analysis: no number
  else label = Number.isFinite(value) ? String(Math.round(Math.abs(value))) : ''
  const redShare = decided === 'red' ? 100 : decided === 'black' ? 0 : Math.min(97, Math.max(3, 50 + (Number.isFinite(value) ? value : 0) / 20))
  return { decided, labelOnRed, label, redShare }
}

export interface RuleNoticeLike {
  level: string
  badge?: string
  text: string
}
// Text of the score column: a mate text under a rule verdict shows the verdict's badge.
export function scoreCell(row: AnalysisRow, notice: RuleNoticeLike | null | undefined): { text: string; title?: string } {
  const s = row.redScore
  if (notice && notice.level !== 'warn' && typeof s === 'string') return { text: notice.badge ?? '', title: notice.text }
  return { text: s === null || s === undefined ? '' : String(s) }
}
