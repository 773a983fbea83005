// The script plug-ins of the main window: the kept list, the on/off switch, the commands the
// context menus offer and the runs with their result display. The page and the menus share one
// instance; everything that touches the window goes through `PluginDeps`.
import { reactive } from 'vue'
import { errorText } from '@/shell/services'
import type { MoveMap, BranchSelections } from '@/chess/moveTree'
import { withBridge, withinLimit, type Invoke, type OpenChannel } from './bridge'

export type EntryKind = 'board-context' | 'library-context'

export interface PluginManifest {
  name: string
  version: string
  description: string
  author: string
  minVersion: string | null
  maxVersion: string | null
  entries: string[]
}
export interface PluginEntry {
  id: string
  enabled: boolean
  compatible: boolean
  incompatibility: string | null
  manifest: PluginManifest
}
export interface PluginList {
  directory: string
  plugins: PluginEntry[]
  errors: { file: string; message: string }[]
}
export interface PluginCommand {
  label: string
  action: 'runPlugin'
  pluginCommand: { pluginId: string }
}

export const ENTRY_LABELS: Record<EntryKind, string> = {
  'board-context': '打谱页 · 棋盘右键 → 数据插件',
  'library-context': '棋谱管理页 · 选中棋谱 → 右键 → 数据插件',
}
export const MAX_SELECTION = 10_000
export const RESULT_LIMIT = 8_388_608

export const entryLabel = (kind: string): string => ENTRY_LABELS[kind as EntryKind] ?? kind
export const entriesText = (p: PluginEntry): string => p.manifest.entries.map(entryLabel).join('；')

export function commandsFor(list: PluginList, kind: EntryKind): PluginCommand[] {
  return list.plugins
    .filter((p) => p.enabled && p.compatible && p.manifest.entries.includes(kind))
    .map((p) => ({ label: p.manifest.name, action: 'runPlugin', pluginCommand: { pluginId: p.id } }))
}

// ---- the run's arguments ----

const INFO_KEYS = [
  'title', 'ecco', 'chess_nature', 'author', 'result', 'red_player', 'black_player', 'red_team', 'black_team', 'red_time',
  'black_time', 'event', 'site', 'category', 'date', 'round', 'table', 'referee', 'time_control', 'recorder',
] as const

const text = (v: unknown): string => (v === undefined || v === null ? '' : String(v))

export interface SnapshotSource {
  info: Record<string, unknown>
  moves: MoveMap
  currentMoveId: string
  branchSelections: BranchSelections
}

// The `game` argument of a run from the board.
export function gameSnapshot(rec: SnapshotSource, currentFen: string) {
  const info: Record<string, string> = {}
  for (const k of INFO_KEYS) info[k] = text(rec.info?.[k])
  const moves = Object.values(rec.moves).map((n) => ({
    id: text(n.id), from: text(n.from), to: text(n.to), piece: text(n.piece), notation: text(n.notation), note: text(n.note), fen: text(n.fen),
    next: Array.isArray(n.next) ? [...n.next] : n.next === undefined || n.next === null ? null : n.next,
  }))
  return {
    info,
    position: Number(rec.info?.position) === 1 ? 1 : 0,
    currentFen,
    activeMoveId: rec.currentMoveId || 'root',
    moves,
    branchSelections: Object.entries(rec.branchSelections ?? {}).map(([p, c]) => [p, c]),
  }
}

export interface LibraryRow {
  path?: string
  isDir?: boolean
  ext?: string
}
const GAME_FILE = /\.(zt|xqf|pgn|dxq|cbr)$/i
const IN_CBL = /\.cbl[\\/]/i

// The `selection` of a run from the library, or null when the rows do not all qualify.
export function pluginSelection(rows: LibraryRow[]): string[] | null {
  const paths: string[] = []
  const seen = new Set<string>()
  for (const r of rows) {
    const path = r.path ?? ''
    if (!path || r.isDir) return null
    if (r.ext !== '内嵌zt' && !GAME_FILE.test(path)) return null
    if (IN_CBL.test(path)) return null
    if (!seen.has(path)) {
      seen.add(path)
      paths.push(path)
    }
  }
  return paths.length >= 1 && paths.length <= MAX_SELECTION ? paths : null
}

// ---- the shared state ----

export interface PluginDeps {
  invoke: Invoke
  openChannel: OpenChannel
  info(text: string): void
  success(text: string): void
  error(text: string): void
  // Resolves when the box is dismissed, however.
  showResult(title: string, text: string): Promise<void>
  warn(...args: unknown[]): void
}

// What a board run needs of the window: the board id of the tab shown while the board page is
// active (else null), and that tab's record.
export interface BoardAccess {
  shownBoardId(): string | null
  record(boardId: string): (SnapshotSource & { version?: number }) | undefined
  isPractice(boardId: string): boolean
  currentFen(boardId: string): string
}

const emptyList = (): PluginList => ({ directory: '', plugins: [], errors: [] })

function checkResult(v: unknown): { text: string | null; copied: boolean } {
  const bad = () => new Error('脚本返回结果无效')
  if (typeof v !== 'object' || v === null || Array.isArray(v)) throw bad()
  const o = v as Record<string, unknown>
  if (Object.keys(o).some((k) => k !== 'text' && k !== 'copied')) throw bad()
  if (typeof o.copied !== 'boolean' || !('text' in o)) throw bad()
  if (o.text !== null && (typeof o.text !== 'string' || !withinLimit(o.text, RESULT_LIMIT))) throw bad()
  return { text: o.text as string | null, copied: o.copied }
}

export function createScriptPlugins(deps: PluginDeps) {
  const state = reactive({
    listing: false,
    running: false,
    enabling: false,
    list: emptyList() as PluginList,
    selectedId: '',
    listError: '',
    unmounted: false,
  })
  const busy = () => state.running || state.enabling || state.listing
  let refreshing: Promise<boolean> | null = null

  // The list; with `rescan` the back end scans the script folder again first (重新加载).
  function refresh(rescan = false): Promise<boolean> {
    if (refreshing) return refreshing
    state.listing = true
    refreshing = (async () => {
      try {
        const list = (await deps.invoke(rescan ? 'script_plugin_reload' : 'script_plugin_list')) as PluginList
        if (state.unmounted) return false
        state.list = list
        return true
      } catch (e) {
        state.listError = errorText(e)
        return false
      } finally {
        state.listing = false
        refreshing = null
      }
    })()
    return refreshing
  }

  async function open(): Promise<void> {
    if (state.running || state.enabling) return
    state.listError = ''
    if (await refresh()) {
      if (!state.list.plugins.some((p) => p.id === state.selectedId)) state.selectedId = state.list.plugins[0]?.id ?? ''
    }
  }

  const selected = () => state.list.plugins.find((p) => p.id === state.selectedId)

  // 重新加载: scripts added, changed or removed in the folder show without a restart.
  async function reload(): Promise<void> {
    if (busy()) return
    state.listError = ''
    if (await refresh(true)) {
      if (!state.list.plugins.some((p) => p.id === state.selectedId)) state.selectedId = state.list.plugins[0]?.id ?? ''
    }
  }

  function select(id: string): void {
    if (busy()) return
    state.selectedId = id
    state.listError = ''
  }

  async function setEnabled(value: boolean): Promise<void> {
    const p = selected()
    if (!p || busy()) return
    state.enabling = true
    try {
      await deps.invoke('script_plugin_enable', { id: p.id, enabled: value })
      p.enabled = value
      state.listError = ''
    } catch (e) {
      deps.error(errorText(e))
    } finally {
      state.enabling = false
    }
  }

  async function revealFolder(): Promise<void> {
    if (busy() || !state.list.directory) return
    try {
      await deps.invoke('reveal_in_folder', { path: state.list.directory })
    } catch (e) {
      deps.error(`打开 script 文件夹失败：${errorText(e)}`)
    }
  }

  async function getBoardCommands(): Promise<PluginCommand[]> {
    if (state.running || state.enabling) return []
    if (!(await refresh())) throw state.listError
    return commandsFor(state.list, 'board-context')
  }

  async function run(pluginId: string, kind: EntryKind, game: unknown, selection: string[] | null, stillValid: () => boolean): Promise<void> {
    if (busy()) {
      deps.info('脚本正在处理，请稍候')
      return
    }
    state.running = true
    let name = pluginId
    try {
      if (!(await refresh())) throw new Error(state.listError)
      if (state.unmounted || !stillValid()) return
      const p = state.list.plugins.find((x) => x.id === pluginId)
      if (!p) throw new Error('脚本不存在，请重启软件重新加载')
      name = p.manifest.name
      if (!p.enabled) throw new Error('脚本已停用')
      if (!p.compatible) throw new Error(p.incompatibility || '脚本不适用当前Zentho版本')
      if (!p.manifest.entries.includes(kind)) throw new Error(`此脚本的运行入口为：${entriesText(p)}`)
      const answer = await withBridge(deps.invoke, deps.openChannel, (bridge) => deps.invoke('script_plugin_run', { id: p.id, game, selection, bridge }), deps.warn)
      const result = checkResult(answer)
      if (state.unmounted) return
      if (result.copied) deps.success('脚本执行完成，已复制到剪贴板')
      if (result.text) await deps.showResult(`${name} · 处理结果`, result.text)
      else if (!result.copied) deps.success('脚本执行完成')
    } catch (e) {
      if (!state.unmounted) deps.error(`脚本「${name}」执行失败：${errorText(e)}`)
    } finally {
      state.running = false
    }
  }

  function runBoard(pluginId: string, boardId: string, board: BoardAccess): Promise<void> {
    if (!pluginId || board.shownBoardId() !== boardId) return Promise.resolve()
    const rec = board.record(boardId)
    if (!rec || board.isPractice(boardId)) {
      deps.error('请在普通打谱标签中运行脚本，练习谱不支持脚本')
      return Promise.resolve()
    }
    const game = gameSnapshot(rec, board.currentFen(boardId))
    const stillValid = () => board.shownBoardId() === boardId && board.record(boardId) === rec && !board.isPractice(boardId)
    return run(pluginId, 'board-context', game, null, stillValid)
  }

  function runSelection(pluginId: string, paths: string[], managerActive: () => boolean, waive = false): Promise<void> {
    if (paths.length === 0 || paths.length > MAX_SELECTION || (!waive && !managerActive())) return Promise.resolve()
    return run(pluginId, 'library-context', null, [...paths], () => waive || managerActive())
  }

  return {
    state, busy, refresh, open, reload, select, selected, setEnabled, revealFolder, getBoardCommands, run, runBoard, runSelection,
    dispose: () => void (state.unmounted = true),
  }
}

export type ScriptPlugins = ReturnType<typeof createScriptPlugins>
