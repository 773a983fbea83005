// The manager's entries into the engine: reviewing one game in the review page and the batch
// analysis of the selection into the position database.
import { decode } from '@msgpack/msgpack'
import { reactive } from 'vue'
import { processChessData, type ProcessedGame } from '@/chess/gameInfo'
import { children, type MoveMap } from '@/chess/moveTree'
import { errorText } from '@/shell/services'
import { writeFailureText } from '@/engine/positionDb'
import { lastComponent, parentOf, rowKind, withoutExt, type Row } from './paths'

export const REVIEWABLE = ['file', '内嵌zt', 'cbr']

// Why a game's moves cannot be reviewed from the manager, or null.
export function reviewGameRefusal(moves: MoveMap): string | null {
  const ids = Object.keys(moves)
  if (ids.length < 4) return '棋谱不足 3 步，无法复盘分析'
  if (ids.some((id) => children(moves[id]).length > 1)) return '该棋谱含变着（多分支），暂不支持复盘分析'
  return null
}

export interface ReviewEntryDeps {
  run: (cmd: string, args: Record<string, unknown>) => Promise<unknown>
  newBoardId: () => string
  openTab: (id: string, title: string) => Promise<unknown> | void
  load: (boardId: string, g: ProcessedGame, path: string, index: number | null) => void
  go: (boardId: string) => Promise<unknown> | void
  warn: (text: string) => void
  error: (text: string) => void
}

// Reads the row's game, checks it, opens it in a new tab (staying here) and opens its review.
export async function reviewRow(row: Row, d: ReviewEntryDeps): Promise<boolean> {
  const kind = rowKind(row)
  if (!REVIEWABLE.includes(kind)) {
    d.warn('该类型暂不支持复盘分析')
    return false
  }
  let g: ProcessedGame
  try {
    let game: unknown
    if (kind === '内嵌zt') {
      const raw = await d.run('open_ztl_zt', { ztlPath: parentOf(row.path), index: Number(row.id) })
      game = raw instanceof Uint8Array ? decode(raw) : raw
    } else {
      const raw = await d.run('parse_file_content', { paths: [row.path] })
      const games = raw instanceof Uint8Array ? decode(raw) : raw
      if (!Array.isArray(games) || games.length === 0) throw '棋谱数据格式不正确'
      game = games[0]
    }
    const p = processChessData(game)
    if (typeof p === 'string') throw p
    g = p
  } catch (e) {
    d.error('解析棋谱失败：' + errorText(e))
    return false
  }
  const refusal = reviewGameRefusal(g.moveMap)
  if (refusal) {
    d.warn(refusal)
    return false
  }
  const id = d.newBoardId()
  const boardId = `chess_${id}`
  await d.openTab(id, withoutExt(lastComponent(row.path)))
  d.load(boardId, g, row.path, kind === '内嵌zt' ? Number(row.id) : null)
  await d.go(boardId)
  return true
}

// ---- batch analysis ----
export type BuildMode = 'deep' | 'fast'
export const BUILD_MODES: Record<BuildMode, { depth: number; perPosMs: number }> = {
  deep: { depth: 20, perPosMs: 8000 },
  fast: { depth: 14, perPosMs: 400 },
}
export interface BuildAnswer {
  games?: number; positions?: number; local_hit?: number; engine?: number; failed?: number
  cancelled?: boolean; elapsed_ms?: number; errors?: string[]; write_failed?: number; write_error?: string | null
  local_shallow?: number; target_depth?: number
}
const n0 = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0)
export function buildSummary(r: BuildAnswer | null): { type: 'success' | 'warning'; title: string; message: string } {
  const a = r ?? {}
  const errors = Array.isArray(a.errors) ? a.errors : []
  let message = `棋谱 ${n0(a.games)} 局，局面 ${n0(a.positions)} 个；库中已有 ${n0(a.local_hit)}，引擎分析 ${n0(a.engine)}，失败 ${n0(a.failed)}；耗时 ${(n0(a.elapsed_ms) / 1000).toFixed(1)}s`
  // Stored positions are not searched again whatever their depth: a deeper run over what a
  // shallower one filled says so instead of leaving "引擎分析 0" unexplained.
  if (n0(a.local_shallow) > 0)
    message += `\n库中已有的局面不再重新分析：其中 ${n0(a.local_shallow)} 个存的深度低于 ${n0(a.target_depth)} 层`
  const unwritten = writeFailureText(a as Record<string, unknown>)
  if (unwritten) message += '；' + unwritten
  if (errors.length) message += '\n' + errors.slice(0, 3).join('\n')
  return {
    type: a.cancelled || errors.length || n0(a.failed) || unwritten ? 'warning' : 'success',
    title: a.cancelled ? '跑库已停止' : '跑库完成',
    message,
  }
}

// One batch analysis at a time per window; `message` follows the progress events.
export const buildState = reactive({ running: false, message: '' })

export async function runPositionBuild(paths: string[], mode: BuildMode, d: {
  run: (cmd: string, args: Record<string, unknown>) => Promise<unknown>
  notify: (n: { type: 'success' | 'warning' | 'error'; title: string; message: string }) => void
}): Promise<void> {
  if (buildState.running || paths.length === 0) return
  buildState.running = true
  buildState.message = '正在准备跑库…'
  try {
    const r = (await d.run('position_build_paths', { paths, ...BUILD_MODES[mode] })) as BuildAnswer
    d.notify(buildSummary(r))
  } catch (e) {
    d.notify({ type: 'error', title: '跑库失败', message: errorText(e) })
  } finally {
    buildState.running = false
    buildState.message = ''
  }
}

// A progress event of the batch analysis ("app_event" of kind position_build).
export function onBuildProgress(p: { kind?: string; phase?: string; message?: string; current?: number; total?: number } | null) {
  if (!p || p.kind !== 'position_build' || !buildState.running) return
  buildState.message = p.message || `${n0(p.current)} / ${n0(p.total)}`
}
