// Games as the back end sends them (MessagePack arrays in the game-form field order) and
// the information record of a board.
import { decodeGameBytes } from './gameBytes'
import { parseFen } from './fen'
import { ROOT, type MoveMap, type MoveNode } from './moveTree'

// Field order of the game form; index 1 is the move list.
export const GAME_FIELDS = [
  'title', 'moves', 'ecco', 'chess_nature', 'author', 'result', 'red_player', 'black_player',
  'red_team', 'black_team', 'red_time', 'black_time', 'event', 'site', 'category', 'date',
  'round', 'table', 'referee', 'time_control', 'recorder', 'position',
] as const
export const INFO_FIELDS = GAME_FIELDS.filter((f) => f !== 'moves')

export const FIELD_LABELS: Record<string, string> = {
  title: '标题', ecco: '开局编号', chess_nature: '对局性质', author: '作者', result: '结果',
  red_player: '红方', black_player: '黑方', red_team: '红方队伍', black_team: '黑方队伍',
  red_time: '红方用时', black_time: '黑方用时', event: '赛事', site: '地点', category: '类别',
  date: '日期', round: '轮次', table: '台次', referee: '裁判', time_control: '用时规则',
  recorder: '记录员', position: '视角',
}

export interface GameInfo {
  [key: string]: unknown
  title: string
  position: number
  filePath?: string
  practiceOnly?: boolean
}

export function emptyInfo(): GameInfo {
  const info: Record<string, unknown> = {}
  for (const f of INFO_FIELDS) info[f] = f === 'position' ? 0 : ''
  return info as GameInfo
}

export const isPlaceholderTitle = (t: unknown) => {
  const s = typeof t === 'string' ? t.trim() : ''
  return s === '' || s === '默认名称'
}

// The information record of a game in the JSON form (the reply of the paste commands).
export function infoFromReply(game: Record<string, unknown>): GameInfo {
  const info = emptyInfo()
  for (const f of INFO_FIELDS) (info as Record<string, unknown>)[f] = f === 'position' ? (Number(game[f]) === 1 ? 1 : 0) : text(game[f])
  return info
}

const text = (v: unknown) => (typeof v === 'string' ? v : v == null ? '' : String(v))

// The information record of a game array.
export function mapChessInfo(game: unknown[]): GameInfo {
  const info = emptyInfo()
  GAME_FIELDS.forEach((f, i) => {
    if (f === 'moves') return
    ;(info as Record<string, unknown>)[f] = f === 'position' ? (Number(game[i]) === 1 ? 1 : 0) : text(game[i])
  })
  return info
}

const str = (v: unknown) => (typeof v === 'string' ? v : text(v))
function moveNode(m: unknown): MoveNode | null {
  if (!Array.isArray(m)) return null
  const id = m[0]
  if (typeof id !== 'string' || id === '') return null
  const next = m[7]
  const nextIds = typeof next === 'string' ? next : Array.isArray(next) ? next.filter((n) => typeof n === 'string') : null
  return { id, from: str(m[1]), to: str(m[2]), piece: str(m[3]), notation: str(m[4]), note: str(m[5]), fen: str(m[6]), next: nextIds }
}

export interface ProcessedGame {
  moveMap: MoveMap
  rootFen: string
  info: GameInfo
  // Parent of each continuation and whether any node has more than one, made in the same pass.
  parents: Map<string, string>
  branchy: boolean
}

// A game array as a move map, root FEN and information; the message when it is unusable.
export function processChessData(game: unknown): ProcessedGame | string {
  if (!Array.isArray(game) || game.length < GAME_FIELDS.length) return '棋谱数据格式不正确'
  const moveMap: MoveMap = {}
  const parents = new Map<string, string>()
  let branchy = false
  for (const m of Array.isArray(game[1]) ? game[1] : []) {
    const node = moveNode(m)
    if (!node) continue
    moveMap[node.id] = node
    const next = node.next
    if (typeof next === 'string') {
      if (next !== ROOT && !parents.has(next)) parents.set(next, node.id)
    } else if (next) {
      if (next.length > 1) branchy = true
      for (const c of next) if (c !== ROOT && !parents.has(c)) parents.set(c, node.id)
    }
  }
  const root = moveMap[ROOT]
  if (!root || !parseFen(root.fen)) return '棋谱根局面无效'
  return { moveMap, rootFen: root.fen, info: mapChessInfo(game), parents, branchy }
}

// The games of a parse_file_content answer.
export function decodeGames(bytes: unknown): unknown[] {
  const data = bytes instanceof Uint8Array ? bytes : bytes instanceof ArrayBuffer ? new Uint8Array(bytes) : null
  if (!data) throw '棋谱数据格式不正确'
  const games = decodeGameBytes(data)
  if (!Array.isArray(games)) throw '棋谱数据格式不正确'
  return games
}

// The last part of a path after "\" (and "/").
export const baseName = (p: string) => p.split(/[\\/]/).pop() ?? p

// Saved web pages and texts open when they hold a DhtmlXQ record (the back end reads it
// wherever it stands).
export const DHTMLXQ_TEXT_EXTENSIONS = ['dxq', 'html', 'htm', 'txt']
export const RECORD_EXTENSIONS = ['xqf', 'zt', 'cbr', 'pgn', ...DHTMLXQ_TEXT_EXTENSIONS]
const extensionOf = (p: string) => (p.split('.').pop() ?? '').toLowerCase()
export const isDhtmlxqText = (p: string) => DHTMLXQ_TEXT_EXTENSIONS.includes(extensionOf(p))
// The dropped paths that open: record files by their extension, pages and texts only when
// they hold a DhtmlXQ record (`count` asks the back end), so that a note dropped with a game
// does not stop the game from opening.
export async function droppedRecordFiles(paths: string[], count: (p: string) => Promise<number>): Promise<string[]> {
  const out: string[] = []
  for (const p of paths.filter(isRecordFile)) {
    if (!isDhtmlxqText(p) || extensionOf(p) === 'dxq' || (await count(p).catch(() => 0)) > 0) out.push(p)
  }
  return out
}
// What the board says after opening the first record of a file holding `count` of them.
export const moreDhtmlxqRecordsText = (name: string, count: number) =>
  count > 1 ? `「${name}」中有 ${count} 局 DhtmlXQ 棋谱，已打开第一局` : null
export const isRecordFile = (p: string) => RECORD_EXTENSIONS.includes(extensionOf(p))
