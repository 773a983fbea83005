// Rule outcomes of the line played to a node: perpetual check, the no-capture limit and
// threefold repetition.
import { inCheck, parseFen, pieceCount, positionKey, toGrid, type Side } from './fen'
import { parentMap, pathTo, type MoveMap } from './moveTree'

export const RULE60_LIMIT = 120

export interface RuleOutcome {
  perpetual: { side: Side } | null
  repetitionDraw: boolean
  rule60: { plies: number; limit: number; reached: boolean }
}

// `parents` is the game's parent map when the caller keeps one (a large game's map costs a
// walk of every node to make).
export function analyzeRuleOutcome(moves: MoveMap, activeId: string, limit = RULE60_LIMIT, parents?: Map<string, string>): RuleOutcome {
  const fens = pathTo(moves, activeId, parents ?? parentMap(moves)).map((id) => moves[id]?.fen ?? '')
  let plies = 0
  for (let i = fens.length - 1; i > 0; i--) {
    if (pieceCount(fens[i]) < pieceCount(fens[i - 1])) break
    plies++
  }
  const out: RuleOutcome = { perpetual: null, repetitionDraw: false, rule60: { plies, limit, reached: plies >= limit } }
  // Third occurrence of the last position.
  const last = positionKey(fens[fens.length - 1] ?? '')
  const seen: number[] = []
  fens.forEach((f, i) => positionKey(f) === last && seen.push(i))
  if (seen.length < 3) return out
  out.repetitionDraw = true
  // Within the repeated stretch: a side all of whose moves gave check, the other not.
  const start = seen[seen.length - 3]
  const checks = { w: [] as boolean[], b: [] as boolean[] }
  for (let i = start + 1; i < fens.length; i++) {
    const pos = parseFen(fens[i])
    if (!pos) return out
    const mover: Side = pos.currentMoveSide === 'w' ? 'b' : 'w'
    checks[mover].push(inCheck(toGrid(pos.chessList), pos.currentMoveSide))
  }
  const always = (a: boolean[]) => a.length > 0 && a.every(Boolean)
  const w = always(checks.w)
  const b = always(checks.b)
  if (w !== b) {
    out.perpetual = { side: w ? 'w' : 'b' }
    out.repetitionDraw = false
  }
  return out
}

export interface RuleNotice {
  level: 'foul' | 'draw' | 'warn'
  title: string
  badge: string
  text: string
}

const sideName = (s: Side) => (s === 'w' ? '红方' : '黑方')

export function ruleNotice(o: RuleOutcome): RuleNotice | null {
  if (o.perpetual) {
    const s = o.perpetual.side
    const other: Side = s === 'w' ? 'b' : 'w'
    return { level: 'foul', title: '长将犯规判负', badge: '长将判负', text: `${sideName(s)}长将犯规，判负（${sideName(other)}胜）` }
  }
  const { plies, limit, reached } = o.rule60
  if (reached) return { level: 'draw', title: '自然限着', badge: '限着判和', text: `已 ${limit / 2} 回合无吃子，判和` }
  if (o.repetitionDraw) return { level: 'draw', title: '重复局面判和', badge: '重复判和', text: '同一局面出现三次，判和' }
  const left = limit - plies
  const movesLeft = Math.ceil(left / 2)
  if (left <= 20 && (movesLeft === 10 || movesLeft === 5))
    return { level: 'warn', title: '自然限着提醒', badge: '', text: `还剩 ${movesLeft} 回合（无吃子）` }
  return null
}
