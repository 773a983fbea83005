// The save of a board's game: straight to its file when it has a savable place, else through
// the dialog (the component supplies `openDialog` and shows the state kept here).
import { reactive } from 'vue'
import { decode } from '@msgpack/msgpack'
import {
  DEFAULT_SAVE_NAME, MSG, isLibraryPath, isSavableInPlace, isSingleLine, isValidName, movesForSave, proposeName,
  relativeLibraryLinks, splitLibraryEntry, targetPath, type FolderNode, type SaveFormat,
} from './saveRules'
import type { GameRecord } from '@/stores/chess'

export interface SaveDeps {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>
  record(boardId: string): GameRecord | undefined
  revision(boardId: string): number
  markClean(boardId: string, revision: number): boolean
  removeTabStatue(boardId: string): void
  renameOpenedPaths(changes: [string, string][]): void
  notifyLibraryChanged(): void
  message(kind: 'success' | 'info' | 'warning' | 'error', text: string): void
  reportPractice?(boardId: string, state: { open: boolean; search: string; selected: string | null }): void
}

const errText = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e))

export function createSaveFlow(deps: SaveDeps) {
  const state = reactive({
    open: false,
    loading: false,
    saving: false,
    boardId: null as string | null,
    tree: [] as FolderNode[],
    search: '',
    selectedId: null as number | null,
    selectedPath: null as string | null,
    expanded: [] as number[],
    name: '',
    format: 'zt' as SaveFormat,
    practice: false,
  })
  let record: GameRecord | null = null
  let settle: ((ok: boolean) => void) | null = null
  let alive = true

  const report = () => {
    if (state.boardId) deps.reportPractice?.(state.boardId, { open: state.open, search: state.search, selected: state.selectedPath })
  }

  function close(ok: boolean) {
    const s = settle
    settle = null
    state.open = false
    state.loading = false
    report()
    state.boardId = null
    record = null
    state.tree = []
    state.selectedId = null
    state.selectedPath = null
    s?.(ok)
  }

  // The write of the remembered record; throws the text to show.
  async function write(boardId: string, rec: GameRecord, target?: { path: string; title: string }): Promise<boolean> {
    if (deps.record(boardId) !== rec) throw MSG.closed
    if (rec.info?.practiceOnly) throw MSG.practice
    const dest = target ? target.path : rec.filePath
    if (/\.pgn$/i.test(dest) && !isSingleLine(rec.moves)) throw MSG.pgnBranches
    const revision = deps.revision(boardId)
    const oldPath = rec.filePath
    const moves = movesForSave(rec.moves)
    const entry = !target ? splitLibraryEntry(dest) : null
    const title = target ? target.title : String(rec.info?.title ?? '')
    let rewritten = new Map<string, string>()
    if (entry) rewritten = relativeLibraryLinks(moves, entry.library)
    const info = { ...rec.info, title, moves }
    delete (info as Record<string, unknown>).filePath
    delete (info as Record<string, unknown>).practiceOnly
    let newPath = dest
    let savedTitle = title
    if (entry) {
      const stored = await deps.invoke('save_ztl_entry', { ztlPath: entry.library, index: rec.index ?? 0, expectedTitle: entry.title, info })
      savedTitle = String(stored)
      newPath = `${entry.library}\\${savedTitle}.zt`
    } else {
      const answer = await deps.invoke('save_file', { path: dest, info, createOnly: Boolean(target) })
      if (answer !== 'ok!') throw errText(answer)
      const e = splitLibraryEntry(dest)
      const t = title.trim()
      if (e && t !== '' && e.title !== t) newPath = `${e.library}\\${t}.zt`
    }
    deps.notifyLibraryChanged()
    if (deps.record(boardId) !== rec || rec.filePath !== oldPath) {
      deps.message('warning', MSG.moved)
      return false
    }
    if (entry && newPath !== oldPath) deps.renameOpenedPaths([[oldPath, newPath]])
    rec.filePath = newPath
    rec.info = { ...rec.info, filePath: newPath }
    if (target) rec.index = null
    if (deps.revision(boardId) === revision) {
      rec.info.title = savedTitle
      for (const [id, note] of rewritten) if (rec.moves[id]) rec.moves[id].note = note
    }
    if (deps.markClean(boardId, revision)) {
      deps.removeTabStatue(boardId)
      deps.message('success', MSG.ok)
      return true
    }
    deps.message('warning', MSG.changed)
    return false
  }

  async function save(boardId: string): Promise<boolean> {
    const rec = deps.record(boardId)
    if (!rec) return false
    if (settle || state.loading || state.saving) {
      deps.message('info', MSG.busy)
      return false
    }
    if (!rec.info?.practiceOnly && isSavableInPlace(rec.filePath)) {
      state.saving = true
      try {
        return await write(boardId, rec)
      } catch (e) {
        deps.message('error', MSG.failed + errText(e))
        return false
      } finally {
        state.saving = false
      }
    }
    record = rec
    state.boardId = boardId
    state.practice = Boolean(rec.info?.practiceOnly)
    state.name = proposeName(rec.info?.title)
    state.format = 'zt'
    state.search = ''
    state.selectedId = null
    state.selectedPath = null
    state.loading = true
    const done = new Promise<boolean>((resolve) => (settle = resolve))
    const mine = settle
    try {
      const bytes = await deps.invoke('get_folder_tree', { model: 'writable' })
      if (!alive || settle !== mine || deps.record(boardId) !== rec) {
        if (settle === mine) close(false)
      } else {
        const data = bytes instanceof Uint8Array ? bytes : bytes instanceof ArrayBuffer ? new Uint8Array(bytes) : null
        if (!data) throw '目录数据格式不正确'
        const root = decode(data) as FolderNode
        if (!root || typeof root !== 'object') throw '目录数据格式不正确'
        state.tree = [root]
        state.expanded = [root.id]
        state.open = true
        report()
      }
    } catch (e) {
      deps.message('error', MSG.treeFailed + errText(e))
      if (settle === mine) close(false)
    } finally {
      state.loading = false
    }
    return done
  }

  async function confirm(): Promise<void> {
    const boardId = state.boardId
    if (state.saving || !boardId || !record || state.practice) return
    if (!state.selectedPath) {
      deps.message('warning', MSG.noTarget)
      return
    }
    const name = state.name.trim() || DEFAULT_SAVE_NAME
    if (!isValidName(name)) {
      deps.message('warning', MSG.badName)
      return
    }
    const path = targetPath(state.selectedPath, name, state.format)
    state.saving = true
    try {
      const ok = await write(boardId, record, { path, title: name })
      close(ok)
    } catch (e) {
      deps.message('error', MSG.failed + errText(e))
    } finally {
      state.saving = false
    }
  }

  function select(node: FolderNode) {
    if (state.saving) return
    state.selectedId = node.id
    state.selectedPath = node.path
    report()
  }

  function setSearch(text: string) {
    state.search = text
    state.selectedId = null
    state.selectedPath = null
    report()
  }

  function cancel() {
    if (state.saving) return
    if (settle) close(false)
  }

  // Closes a dialog pending for the board (its tab is closing, or its record was replaced).
  function cancelForBoard(boardId: string) {
    if (state.boardId === boardId && settle) close(false)
  }

  // Called when the board's record may have been replaced.
  function check() {
    if (settle && state.boardId && record && deps.record(state.boardId) !== record) close(false)
  }

  function dispose() {
    alive = false
    if (settle) close(false)
  }

  const isLibraryTarget = () => isLibraryPath(state.selectedPath)
  return { state, save, confirm, select, setSearch, cancel, cancelForBoard, check, dispose, isLibraryTarget }
}
export type SaveFlow = ReturnType<typeof createSaveFlow>
