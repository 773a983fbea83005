// The advanced-search window works on the main window's library state: it asks main to run
// library actions ("advanced-search-request" / "-response") and mirrors main's clipboard,
// library revision and last rename ("advanced-search-state").
import { currentLabel, emitTo, listen, type UnlistenFn } from '@/platform'
import { errorText } from '@/shell/services'
import type { PathChange } from '@/shell/paths'

export const SEARCH_LABEL = 'advancedSearch'
export const REQUEST_EVENT = 'advanced-search-request'
export const RESPONSE_EVENT = 'advanced-search-response'
export const STATE_EVENT = 'advanced-search-state'
export const MAIN_TIMEOUT_MS = 120000
export const MAIN_SILENT = '主窗口未响应，请回到主窗口确认是否仍在处理'

export interface RenameBatch {
  version: number
  changes: PathChange[]
  descendants: boolean
}
export interface StateSnapshot {
  sequence: number
  clipboard: string[]
  libraryRevision: number
  rename: RenameBatch | null
}

export interface Bus {
  listen: <T>(event: string, handler: (e: { payload: T }) => void) => Promise<UnlistenFn>
  emitTo: (target: string, event: string, payload: unknown) => Promise<void>
  // The sending window's label (default: this page's window).
  label?: string
}
const platformBus: Bus = { listen, emitTo }

// ---- search window side ----

// Runs `action` in the main window; resolves with its value, rejects with its error text.
export async function callMainWindow<T = unknown>(action: string, data?: unknown, bus: Bus = platformBus, timeoutMs = MAIN_TIMEOUT_MS): Promise<T> {
  const requestId = `${Date.now()}-${Math.random()}`
  let un: UnlistenFn | null = null
  let timer: ReturnType<typeof setTimeout> | undefined
  try {
    return await new Promise<T>((resolve, reject) => {
      bus
        .listen<{ requestId?: unknown; value?: unknown; error?: unknown }>(RESPONSE_EVENT, (e) => {
          const p = e.payload
          if (!p || p.requestId !== requestId) return
          if (p.error !== undefined && p.error !== null) reject(String(p.error))
          else resolve(p.value as T)
        })
        .then((u) => {
          un = u
          timer = setTimeout(() => reject(MAIN_SILENT), timeoutMs)
          return bus.emitTo('main', REQUEST_EVENT, { requestId, action, data: data ?? null, window: bus.label ?? currentLabel() })
        })
        .catch(reject)
    })
  } finally {
    clearTimeout(timer)
    ;(un as UnlistenFn | null)?.()
  }
}

// The search window's copy of main's library state; a snapshot applies only when it is
// newer than the last one, its rename only when that is newer than the last rename.
export function createStateMirror(apply: { clipboard(entries: string[]): void; revision(n: number): void; rename(b: RenameBatch): void }) {
  let sequence = -Infinity
  let renameVersion = -Infinity
  return {
    apply(s: StateSnapshot | null | undefined) {
      if (!s || typeof s.sequence !== 'number' || s.sequence <= sequence) return
      sequence = s.sequence
      if (Array.isArray(s.clipboard)) apply.clipboard([...s.clipboard])
      // The rename first: a search that the new revision runs again sees the renamed scopes.
      const r = s.rename
      if (r && typeof r.version === 'number' && r.version > renameVersion) {
        renameVersion = r.version
        apply.rename(r)
      }
      if (typeof s.libraryRevision === 'number') apply.revision(s.libraryRevision)
    },
  }
}

// ---- main window side ----

export interface MainLibrary {
  clipboard(): string[]
  // Adds one entry; answers false when it is already there, throws for a bad one.
  append(entry: string): boolean
  libraryRevision(): number
  rename(): RenameBatch | null
  renameOpenedPaths(changes: PathChange[], descendants: boolean): void
  notifyLibraryChanged(): void
  pluginList(): Promise<unknown>
  runPlugin(request: unknown): Promise<unknown> | unknown
  showMain(): Promise<void>
  openSearchResults(files: { path: string; name: string; id: unknown }[], fen?: string): Promise<void>
}

const isPair = (c: unknown) => Array.isArray(c) && c.length === 2 && c.every((s) => typeof s === 'string' && s !== '')

// Answers the search window's requests and sends it a snapshot whenever asked to.
export function createSearchRequestHandler(lib: MainLibrary, bus: Bus = platformBus) {
  let sequence = 0
  let opening = false
  const snapshot = (): StateSnapshot => ({
    sequence: ++sequence,
    clipboard: [...lib.clipboard()],
    libraryRevision: lib.libraryRevision(),
    rename: lib.rename(),
  })

  async function run(action: unknown, data: Record<string, unknown> | null): Promise<unknown> {
    switch (action) {
      case 'state':
        return snapshot()
      case 'clipboard': {
        const entries = data?.entries
        if (!Array.isArray(entries)) throw '无效的待粘贴列表'
        let added = 0
        for (const e of entries) {
          if (typeof e !== 'string' || !/^(copy|cut):.+/s.test(e)) throw '无效的待粘贴路径'
          if (lib.append(e)) added++
        }
        return { added, state: snapshot() }
      }
      case 'rename': {
        const changes = data?.changes
        if (!Array.isArray(changes) || !changes.every(isPair)) throw '无效的重命名路径'
        lib.renameOpenedPaths(changes as PathChange[], Boolean(data?.descendants))
        return snapshot()
      }
      case 'changed':
        lib.notifyLibraryChanged()
        return snapshot()
      case 'plugins':
        return lib.pluginList()
      case 'plugin':
        await lib.showMain()
        await lib.runPlugin(data?.request)
        return null
      case 'open': {
        if (opening) throw '正在打开棋谱，请稍候'
        opening = true
        try {
          const files = data?.files
          const valid = Array.isArray(files) && files.length > 0 &&
            files.every((f) => f && typeof f === 'object' && typeof (f as { path?: unknown }).path === 'string' && (f as { path: string }).path !== '')
          if (!valid) throw '请选择有效棋谱'
          const fen = typeof data?.fen === 'string' && data.fen.trim() !== '' ? data.fen : undefined
          const chosen = files as { path: string; name: string; id: unknown }[]
          await (fen ? lib.openSearchResults(chosen, fen) : lib.openSearchResults(chosen))
          await lib.showMain()
        } finally {
          opening = false
        }
        return null
      }
      default:
        throw '不支持的搜索窗口操作'
    }
  }

  return {
    async handle(p: { requestId?: unknown; action?: unknown; data?: unknown; window?: unknown } | null | undefined) {
      if (!p || p.window !== SEARCH_LABEL || typeof p.requestId !== 'string') return
      let value: unknown = null
      let error: string | null = null
      try {
        value = await run(p.action, (p.data ?? null) as Record<string, unknown> | null)
      } catch (e) {
        error = errorText(e)
      }
      await bus.emitTo(SEARCH_LABEL, RESPONSE_EVENT, { requestId: p.requestId, value: value ?? null, error }).catch(() => {})
    },
    // Called by main whenever its clipboard, revision or rename batch changes.
    broadcast() {
      bus.emitTo(SEARCH_LABEL, STATE_EVENT, snapshot()).catch(() => {})
    },
  }
}
