// 上一局 / 下一局: opens the game before or after the board's game in its folder or library.
import { decode } from '@msgpack/msgpack'

export interface SwitchDeps {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>
  // The board's file path and remembered library index.
  record(boardId: string): { filePath: string; index: number | null } | undefined
  pageActive(): boolean
  // Whether the board may be left (asks about unsaved changes).
  mayLeave(boardId: string): Promise<boolean>
  open(game: unknown, path: string, title: string, index: number | null): Promise<void> | void
  message(kind: 'success' | 'warning' | 'error', text: string): void
}

const components = (p: string) => p.split(/[\\/]/).filter((s) => s !== '')
// The tab's title: the last path component up to its first ".".
export const neighbourTitle = (path: string) => (components(path).pop() ?? '').split('.')[0]
// A game inside a ztl or CBL library.
export const isVirtualPath = (path: string) => /\.(cbl|ztl)$/i.test(components(path).slice(0, -1).pop() ?? '')

export function createGameSwitcher(deps: SwitchDeps) {
  let running = false
  return async function switchChessGame(boardId: string, delta: number): Promise<void> {
    if (running || !deps.pageActive()) return
    const rec = deps.record(boardId)
    if (!rec?.filePath) {
      deps.message('warning', '棋谱还没有保存')
      return
    }
    running = true
    try {
      const index = (rec.index ?? -50) + delta
      let answer: unknown
      try {
        const raw = await deps.invoke('get_neighbor_chess_file', { currentPath: rec.filePath, index, delta })
        answer = raw instanceof Uint8Array ? decode(raw) : raw
      } catch (e) {
        const text = typeof e === 'string' ? e : e instanceof Error ? e.message : String(e)
        if (text.startsWith('已经')) deps.message('success', text)
        else deps.message('error', '打开失败: ' + text)
        return
      }
      if (!Array.isArray(answer) || answer.length < 2 || typeof answer[1] !== 'string') {
        deps.message('error', '打开失败: 棋谱数据格式不正确')
        return
      }
      const [game, path, answered] = answer as [unknown, string, unknown]
      if (!(await deps.mayLeave(boardId))) return
      const remembered = isVirtualPath(path) ? (typeof answered === 'number' ? answered : index) : null
      await deps.open(game, path, neighbourTitle(path), remembered)
    } finally {
      running = false
    }
  }
}
