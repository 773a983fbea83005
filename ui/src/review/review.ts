// Game review: the line of a board's game as plies, the grades of its moves from the position
// scores, the per-side figures and the texts and geometry of the review page.
import { parseFen, pieceCode, pieceCount, type Piece } from '@/chess/fen'
import { children, ROOT, type BranchSelections, type MoveMap } from '@/chess/moveTree'
import { generateNotation } from '@/chess/notation'
import { iccsToPoints } from '@/engine/analysis'

export interface ReviewValue {
  cp: number
  depth: number
  src: number
  best: string
  cached: boolean
}
export type Value = ReviewValue | null

export type GradeKey = 'best' | 'excellent' | 'good' | 'inaccuracy' | 'mistake' | 'missed_mate' | 'blunder'
export type Tone = 'good' | 'warn' | 'bad'
export const GRADES: { key: GradeKey; label: string; glyph: string; tone: Tone }[] = [
  { key: 'best', label: '最佳', glyph: '★', tone: 'good' },
  { key: 'excellent', label: '好棋', glyph: '!', tone: 'good' },
  { key: 'good', label: '较好', glyph: '', tone: 'good' },
  { key: 'inaccuracy', label: '不精确', glyph: '?!', tone: 'warn' },
  { key: 'mistake', label: '失误', glyph: '?', tone: 'bad' },
  { key: 'missed_mate', label: '漏杀', glyph: '⚠︎', tone: 'bad' },
  { key: 'blunder', label: '败着', glyph: '??', tone: 'bad' },
]
export const gradeOf = (k: GradeKey | null | undefined) => GRADES.find((g) => g.key === k) ?? null

export const MATE_THRESHOLD = 20000
export const MATE_BASE = 30000
export const MAX_PLIES = 2047
export const TURN_LOSS = 100

export type SideName = 'red' | 'black'
export interface Ply {
  ply: number
  side: SideName
  id: string
  from: string
  to: string
  fen: string
  fenBefore: string
  notation: string
  note: string
  cpBefore: number | null
  cpAfter: number | null
  cpLoss: number | null
  grade: GradeKey | null
  timeSec: null
}

export interface ReviewSource {
  moves: MoveMap
  branchSelections: BranchSelections
}

export interface ReviewLine {
  rootFen: string
  plies: Ply[]
}

const hasPieces = (fen: unknown) => (parseFen(fen)?.chessList.length ?? 0) > 0

// The main line of the game as the board shows it: the chosen branch at every node, else the
// first continuation. Throws the text that ends the review.
export function collectReviewPlies(record: ReviewSource | null | undefined): ReviewLine {
  if (!record) throw '当前棋谱已关闭，请返回打谱页后重新进入复盘'
  const moves = record.moves
  const root = moves[ROOT]
  if (!root?.fen) throw '当前棋谱没有初始局面'
  if (!hasPieces(root.fen)) throw '棋谱初始局面无效，无法复盘'
  const plies: Ply[] = []
  const seen = new Set<string>([ROOT])
  let cur = root
  for (;;) {
    const kids = children(cur)
    if (kids.length === 0) break
    const chosen = record.branchSelections?.[cur.id]
    const nextId = chosen && kids.includes(chosen) ? chosen : kids[0]
    const child = moves[nextId]
    if (!child || !child.fen || !child.from || !child.to || seen.has(nextId)) throw '棋谱着法链不完整，无法复盘'
    const before = parseFen(cur.fen)
    if (!before || before.chessList.length === 0 || !hasPieces(child.fen)) throw '棋谱着法局面无效，无法复盘'
    seen.add(nextId)
    const side: SideName = cur.fen.trim().split(/\s+/)[1] === 'b' ? 'black' : 'red'
    plies.push({
      ply: plies.length + 1, side, id: child.id ?? nextId, from: child.from, to: child.to, fen: child.fen, fenBefore: cur.fen,
      notation: child.notation || notationIn(before.chessList, child.from, child.to) || '未记录着法',
      note: child.note ?? '', cpBefore: null, cpAfter: null, cpLoss: null, grade: null, timeSec: null,
    })
    if (plies.length > MAX_PLIES) throw '单次复盘最多支持 2047 手'
    cur = child
  }
  if (plies.length === 0) throw '当前棋谱没有可复盘的着法'
  return { rootFen: root.fen, plies }
}

function notationIn(pieces: Piece[], from: string, to: string): string {
  const p = pieces.find((q) => q.coordinate === from)
  return p ? generateNotation(from, to, pieceCode(p), pieces) : ''
}

export const reviewFens = (line: ReviewLine) => [line.rootFen, ...line.plies.map((p) => p.fen)]

const isBest = (best: unknown): best is string => typeof best === 'string' && best.length === 4

// The move (points and notation) of a value's best move in a position.
export function bestMoveOf(value: Value, fen: string): { from: string; to: string; notation: string; cp: number } | null {
  if (!value || !isBest(value.best)) return null
  const pts = iccsToPoints(value.best)
  if (!pts) return null
  const pos = parseFen(fen)
  return { ...pts, notation: pos ? notationIn(pos.chessList, pts.from, pts.to) : '', cp: value.cp }
}

export function gradeMove(ply: Pick<Ply, 'side' | 'from' | 'to'>, before: Value, after: Value): { cpLoss: number | null; grade: GradeKey | null } {
  if (!before || !after) return { cpLoss: null, grade: null }
  if (isBest(before.best)) {
    const pts = iccsToPoints(before.best)
    if (pts && pts.from === ply.from && pts.to === ply.to) return { cpLoss: 0, grade: 'best' }
  }
  const s = ply.side === 'black' ? -1 : 1
  const loss = Math.max(0, s * (before.cp - after.cp))
  let grade: GradeKey
  if (s * before.cp >= MATE_THRESHOLD && s * after.cp < MATE_THRESHOLD) grade = 'missed_mate'
  else if (loss <= 40) grade = 'excellent'
  else if (loss <= 90) grade = 'good'
  else if (loss <= 180) grade = 'inaccuracy'
  else if (loss <= 350) grade = 'mistake'
  else grade = 'blunder'
  return { cpLoss: loss, grade }
}

// The plies with their scores and grades for a value list.
export function applyValues(plies: Ply[], values: Value[]): Ply[] {
  return plies.map((p) => {
    const before = values[p.ply - 1] ?? null
    const after = values[p.ply] ?? null
    return { ...p, ...gradeMove(p, before, after), cpBefore: before ? before.cp : null, cpAfter: after ? after.cp : null, timeSec: null }
  })
}

export function moveAccuracy(p: Pick<Ply, 'grade' | 'cpLoss'>): number | null {
  if (!p.grade || p.cpLoss === null || !Number.isFinite(p.cpLoss)) return null
  if (p.grade === 'missed_mate') return 0
  return 100 * Math.exp(-Math.max(0, p.cpLoss) / 400)
}

const mean = (xs: number[]) => (xs.length ? xs.reduce((a, b) => a + b, 0) / xs.length : null)

export function sideAccuracy(plies: Ply[], side: SideName): number | null {
  return mean(plies.filter((p) => p.side === side).map(moveAccuracy).filter((a): a is number => a !== null))
}

export interface SideReport {
  side: SideName
  plies: number
  graded: number
  accuracy: number | null
  score: number | null
  good: number
  mistakes: number
  blunders: number
  avgLoss: number
  metrics: { label: string; value: string }[]
  distribution: { key: GradeKey; label: string; glyph: string; tone: Tone; count: number; share: number }[]
}

export const pct1 = (n: number | null) => (n === null ? '—' : `${n.toFixed(1)}%`)

export function sideReport(plies: Ply[], side: SideName): SideReport {
  const mine = plies.filter((p) => p.side === side)
  const graded = mine.filter((p) => p.grade !== null)
  const n = graded.length
  const count = (...ks: GradeKey[]) => graded.filter((p) => ks.includes(p.grade!)).length
  const good = count('best', 'excellent')
  const mistakes = count('mistake', 'missed_mate')
  const blunders = count('blunder')
  const avgLoss = mean(graded.map((p) => p.cpLoss ?? 0)) ?? 0
  const accuracy = sideAccuracy(plies, side)
  const score = accuracy === null ? null
    : Math.min(100, Math.max(0, accuracy * 0.7 + (n ? (good / n) * 100 : 0) * 0.3 - blunders * 2 - mistakes * 0.8))
  return {
    side, plies: mine.length, graded: n, accuracy, score, good, mistakes, blunders, avgLoss,
    metrics: [
      { label: '估算准确率', value: pct1(accuracy) },
      { label: '平均损失', value: n ? `${Math.round(avgLoss)} 分` : '—' },
      { label: '好棋率', value: n ? `${Math.round((good / n) * 100)}%` : '—' },
      { label: '失误(含漏杀)/败着', value: n ? `${mistakes}/${blunders}` : '—' },
    ],
    distribution: GRADES.map((g) => ({ ...g, count: count(g.key), share: (count(g.key) / Math.max(1, n)) * 100 })).filter((d) => d.count > 0),
  }
}

// Key moves: the mistakes, missed mates and blunders, the grades that the side reports count as
// 失误(含漏杀)/败着 and that the chart marks, so the cards, the report and the chart agree.
const KEY_GRADES: ReadonlySet<GradeKey> = new Set(['mistake', 'missed_mate', 'blunder'])
export const isKey = (p: Ply | null) => Boolean(p && p.grade !== null && KEY_GRADES.has(p.grade))

export function keyMoves(plies: Ply[], side: SideName): { items: Ply[]; avg: number | null } {
  const items = plies.filter((p) => p.side === side && isKey(p))
  const avg = mean(items.map((p) => p.cpLoss!))
  return { items, avg: avg === null ? null : Math.round(avg) }
}

export function turningPoint(plies: Ply[]): Ply | null {
  let top: Ply | null = null
  for (const p of plies) if (p.cpLoss !== null && (top === null || p.cpLoss > top.cpLoss!)) top = p
  return top && top.cpLoss! >= TURN_LOSS ? top : null
}

export function phaseLines(plies: Ply[], lastFen: string): { label: string; text: string }[] {
  const k = Math.min(10, plies.length)
  const early = plies.slice(0, k).find((p) => p.cpLoss !== null && p.cpLoss >= TURN_LOSS)
  const turn = turningPoint(plies)
  return [
    { label: '开局', text: early ? `第 ${early.ply} 手评分下降（${gradeOf(early.grade)?.label ?? ''}）` : `前 ${k} 手暂无显著评分下降（未评估着法除外）` },
    { label: '中局', text: turn ? `第 ${turn.ply} 手${turn.side === 'red' ? '红' : '黑'}方评分下降` : '暂无可确认的明显评分转折' },
    { label: '当前', text: `棋谱记录到第 ${plies.length} 手，当前盘面尚余 ${pieceCount(lastFen)} 子` },
  ]
}

// ---- texts of a score ----
export function scoreText(cp: number | null | undefined): string {
  if (cp === null || cp === undefined || !Number.isFinite(cp)) return '—'
  const a = Math.abs(cp)
  if (a >= MATE_BASE) return cp > 0 ? '+杀' : '-杀'
  if (a >= MATE_THRESHOLD) return `${MATE_BASE - a} 步杀`
  const r = Math.round(cp)
  return r > 0 ? `+${r}` : String(r)
}
// The move list's cell: the plain rounded number.
export function cellScore(cp: number | null): string {
  if (cp === null || !Number.isFinite(cp)) return '—'
  const r = Math.round(cp)
  return r > 0 ? `+${r}` : String(r)
}

export type Winner = 'red' | 'black' | null
export function verdict(cp: number | null, winner: Winner): string {
  if (winner) return winner === 'red' ? '红方胜' : '黑方胜'
  if (cp === null) return '尚未评估'
  const who = cp > 0 ? '红方' : '黑方'
  const a = Math.abs(cp)
  if (a >= MATE_THRESHOLD) return who + '杀棋'
  if (a >= 1000) return who + '胜势'
  if (a >= 300) return who + '优势'
  if (a >= 80) return who + '稍优'
  return '均势'
}
export function tone(cp: number | null, winner: Winner): 'red' | 'black' | 'even' {
  if (winner) return winner
  if (cp !== null && cp > 40) return 'red'
  if (cp !== null && cp < -40) return 'black'
  return 'even'
}
// Red's share of the evaluation bar, in percent.
export function redShare(cp: number | null, winner: Winner): number {
  if (winner) return winner === 'red' ? 100 : 0
  if (cp === null) return 50
  if (Math.abs(cp) >= MATE_THRESHOLD) return cp > 0 ? 100 : 0
  return 50 + 50 * Math.tanh(cp / 1000)
}
export function barTitle(cp: number | null, winner: Winner): string {
  const v = verdict(cp, winner)
  return winner ? `${v}（绝杀）` : `局面评分 ${scoreText(cp)}（${v}）`
}
export function sourceLine(value: Value, engineName: string): string {
  if (!value) return '尚未评估'
  if (!value.cached) return `${engineName} · ${value.depth} 层（本次）`
  if (value.src === 0) return `局面库 · 历史引擎 ${value.depth} 层`
  if (value.src === 1) return '局面库 · 云库评分'
  return '局面库 · 导入评分（深度未核实）'
}
export const candidateWidth = (cp: number, firstCp: number) =>
  Math.max(6, Math.min(100, (Math.abs(cp) / Math.max(1, Math.abs(firstCp))) * 100))

export function resultBadge(result: unknown): { text: string; winner: Winner } {
  const r = typeof result === 'string' ? result.trim() : ''
  if (r === '1-0') return { text: '红胜', winner: 'red' }
  if (r === '0-1') return { text: '黑胜', winner: 'black' }
  if (r === '1/2-1/2') return { text: '和棋', winner: null }
  return { text: '未知', winner: null }
}

export interface ReviewHeader {
  event: string
  round: string
  date: string
  site: string
  ecco: string
  result: string
  red: string
  black: string
}
const str = (v: unknown) => (typeof v === 'string' ? v.trim() : v == null ? '' : String(v))
export function reviewHeader(info: Record<string, unknown> | null | undefined): ReviewHeader {
  const i = info ?? {}
  return {
    event: str(i.event) || str(i.title) || '复盘', round: str(i.round), date: str(i.date), site: str(i.site),
    ecco: str(i.ecco), result: str(i.result), red: str(i.red_player) || '红方', black: str(i.black_player) || '黑方',
  }
}

export const backRoute = (board: string) => (board.startsWith('chess_') ? `/chess/${board.slice(6)}` : '/chess/0')

export function valueCounts(values: Value[], plies: number): { cached: number; found: number; missing: number; cachedMoves: number; foundMoves: number } {
  const cached = values.filter((v) => v?.cached).length
  const found = values.filter((v) => v && !v.cached).length
  const tail = values.slice(1)
  return {
    cached, found, missing: Math.max(0, plies + 1 - cached - found),
    cachedMoves: tail.filter((v) => v?.cached).length, foundMoves: tail.filter((v) => v && !v.cached).length,
  }
}

// ---- the move list ----
export type Filter = 'all' | 'key' | 'red' | 'black'
export interface MoveRow {
  no: number
  red: Ply | null
  black: Ply | null
}
export function moveRows(plies: Ply[]): MoveRow[] {
  const rows: MoveRow[] = []
  for (const p of plies) {
    const last = rows[rows.length - 1]
    if (p.side === 'red') rows.push({ no: rows.length + 1, red: p, black: null })
    else if (last && !last.black) last.black = p
    else rows.push({ no: rows.length + 1, red: null, black: p })
  }
  return rows
}
export function filterRows(rows: MoveRow[], f: Filter): MoveRow[] {
  if (f === 'all') return rows
  if (f === 'key') return rows.filter((r) => isKey(r.red) || isKey(r.black))
  return rows.filter((r) => r[f]).map((r) => (f === 'red' ? { ...r, black: null } : { ...r, red: null }))
}

// ---- the evaluation chart ----
export const CHART_W = 1000
export const CHART_H = 150
export const CHART_MID = 75
export const CHART_HALF = 69
export const CHART_LEFT = 56
export const CHART_RIGHT = 14

function niceCeil(v: number): number {
  if (!(v > 0)) return 0
  const p = Math.pow(10, Math.floor(Math.log10(v)))
  for (const m of [1, 2, 5, 10]) if (m * p >= v - 1e-9 * p) return m * p
  return 10 * p
}
export function chartScale(values: Value[]): number {
  const mags = values.filter((v): v is ReviewValue => v !== null && Number.isFinite(v.cp) && Math.abs(v.cp) < MATE_THRESHOLD)
    .map((v) => Math.abs(v.cp)).sort((a, b) => a - b)
  if (mags.length === 0) return 300
  const pick = mags[Math.min(mags.length - 1, Math.floor(mags.length * 0.9))]
  return Math.min(20000, Math.max(300, niceCeil(pick * 1.15)))
}
export function chartY(cp: number | null | undefined, S: number): number {
  const c = cp !== null && cp !== undefined && Number.isFinite(cp) ? cp : 0
  const a = Math.abs(c)
  const r = a <= S ? (a / S) * 0.92 : 0.92 + Math.tanh((a - S) / S) * 0.08
  return CHART_MID - (c < 0 ? -1 : 1) * r * CHART_HALF
}
export const chartX = (k: number, plies: number) => (plies > 0 ? (k / plies) * CHART_W : 0)
export function yLabels(S: number): { value: number; text: string; y: number }[] {
  return [1, 0.5, 0.25, 0, -0.25, -0.5, -1].map((f) => {
    const v = Math.round(S * f)
    return { value: v, text: v === 0 ? '0' : v > 0 ? `+${v}` : String(v), y: chartY(v, S) }
  })
}
// The line and the filled areas: one run per stretch of known values.
export function chartRuns(values: Value[], plies: number, S: number): { line: string; area: string }[] {
  const runs: [number, number][][] = []
  let cur: [number, number][] = []
  for (let k = 0; k <= plies; k++) {
    const v = values[k]
    if (v && Number.isFinite(v.cp)) cur.push([chartX(k, plies), chartY(v.cp, S)])
    else if (cur.length) {
      runs.push(cur)
      cur = []
    }
  }
  if (cur.length) runs.push(cur)
  const f = (n: number) => Math.round(n * 100) / 100
  return runs.map((pts) => ({
    line: pts.length > 1 ? pts.map(([x, y], i) => `${i ? 'L' : 'M'}${f(x)} ${f(y)}`).join(' ') : '',
    area: pts.length > 1 ? `M${f(pts[0][0])} ${CHART_MID} ` + pts.map(([x, y]) => `L${f(x)} ${f(y)}`).join(' ') + ` L${f(pts[pts.length - 1][0])} ${CHART_MID} Z` : '',
  }))
}
export function xLabels(plies: number): { k: number; text: string }[] {
  const out = [{ k: 0, text: '开局' }]
  for (let k = 10; k < plies; k += 10) out.push({ k, text: String(k) })
  if (plies > 0) out.push({ k: plies, text: '终局' })
  return out
}
// The index under the pointer at clientX over a chart box.
export function hoverIndex(clientX: number, left: number, width: number, plies: number): number {
  const f = Math.min(1, Math.max(0, (clientX - left - CHART_LEFT) / Math.max(1, width - CHART_LEFT - CHART_RIGHT)))
  return Math.round(f * plies)
}

// ---- running a review ----
export interface ProgressPayload {
  requestId?: string
  values?: Value[]
  indexes?: number[]
  value?: Value
  current?: number
  total?: number
}
export interface ReviewAnswer {
  values?: Value[]
  engineName?: string
  cancelled?: boolean
  error?: string | null
}
export interface ReviewRunHooks {
  invoke: (cmd: string, args: Record<string, unknown>) => Promise<unknown>
  listen: (event: string, cb: (e: { payload: unknown }) => void) => Promise<() => void>
  alive: () => boolean
  onValues: (values: Value[]) => void
  onStatus: (text: string) => void
  now?: () => number
}
export interface ReviewOutcome {
  engineName: string
  seconds: number
  warning: string
}

// The values after one progress event, or null when it changes nothing.
export function progressValues(current: Value[], p: ProgressPayload): Value[] | null {
  if (Array.isArray(p.values)) return p.values.slice()
  if (Array.isArray(p.indexes)) {
    const next = current.slice()
    for (const i of p.indexes) if (Number.isInteger(i) && i >= 0) next[i] = p.value ?? null
    return next
  }
  return null
}

// Sends the FENs to review_positions, feeding the progress events of this request to the hooks
// while it runs; answers the engine record and the warning to show ('' when none).
export async function runReview(requestId: string, fens: string[], h: ReviewRunHooks): Promise<ReviewOutcome> {
  const now = h.now ?? (() => Date.now())
  let values: Value[] = fens.map(() => null)
  let unlisten: (() => void) | null = null
  const out: ReviewOutcome = { engineName: '局面库', seconds: 0, warning: '' }
  try {
    unlisten = await h.listen('chess-review-progress', (e) => {
      const p = (e.payload ?? {}) as ProgressPayload
      if (p.requestId !== requestId || !h.alive()) return
      const next = progressValues(values, p)
      if (next) {
        values = next
        h.onValues(values)
      } else if (p.current !== undefined) h.onStatus(`正在分析缺失局面 ${p.current} / ${p.total}`)
    })
    const t0 = now()
    const r = ((await h.invoke('review_positions', { requestId, fens })) ?? {}) as ReviewAnswer
    out.seconds = Math.round((now() - t0) / 1000)
    out.engineName = r.engineName || '局面库'
    if (Array.isArray(r.values) && h.alive()) {
      values = r.values.slice()
      h.onValues(values)
    }
    if (r.error || r.cancelled) out.warning = r.error || '复盘已取消，仍可查看已获得的局面评分'
  } catch (e) {
    out.warning = typeof e === 'string' ? e : e instanceof Error ? e.message : String(e)
  } finally {
    unlisten?.()
  }
  return out
}
