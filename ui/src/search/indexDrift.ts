// The notice where the user searches when the record folder holds game files that the index
// does not know or that changed after it read them (copied in or changed by other programs),
// told apart from the files that could not be read: a cheap check of names, sizes and times
// at start, whenever a search view is shown and every little while it stays shown, and the
// sync that brings the index up to date (it reads only the new and changed files; a rebuild
// only when a library changed, whose entries only a rebuild reads again).
import { reactive } from 'vue'

export interface DriftDeps {
  invoke: (command: string, args?: Record<string, unknown>) => Promise<unknown>
  error: (text: string) => void
  now?: () => number
}

export const DRIFT_CHECK_MIN_GAP_MS = 2000
// While a search view stays shown, files copied in meanwhile are noticed this often.
export const DRIFT_POLL_MS = 10000

export interface UnreadableFile { path: string; reason: string }

export const driftText = (n: number) => `${n} 个文件未入索引 · 同步`
export const unreadableText = (n: number) => `${n} 个文件无法读取`
export const DRIFT_TIP = '这些棋谱文件是新放入或改动过的，搜索还不包含它们；点击同步'
export const UNREADABLE_TIP = '这些文件已试过读取但读不出（文件损坏或格式不对），同步也不会再读它们，除非文件有改动；点击查看清单'
export const unreadableList = (files: UnreadableFile[]) => files.map((f) => `${f.path}：${f.reason}`).join('\n')

export function createIndexDrift(deps: DriftDeps) {
  const state = reactive({ unindexed: 0, changed: 0, changedLibraries: 0, unreadable: [] as UnreadableFile[], syncing: false })
  const now = deps.now ?? Date.now
  let lastCheck = -Infinity
  let seq = 0

  const count = () => state.unindexed + state.changed

  // force: even right after another check (after a sync).
  async function check(force = false): Promise<void> {
    if (state.syncing || (!force && now() - lastCheck < DRIFT_CHECK_MIN_GAP_MS)) return
    lastCheck = now()
    const mine = ++seq
    try {
      const r = (await deps.invoke('index_folder_drift')) as Record<string, unknown> | null
      if (mine !== seq) return
      state.unindexed = Number(r?.unindexed) || 0
      state.changed = Number(r?.changed) || 0
      state.changedLibraries = Number(r?.changed_libraries) || 0
      const bad = Array.isArray(r?.unreadable) ? (r!.unreadable as unknown[]) : []
      state.unreadable = bad.map((b) => {
        const o = (b && typeof b === 'object' ? b : {}) as Record<string, unknown>
        return { path: String(o.path ?? ''), reason: String(o.reason ?? '') }
      })
    } catch {
      // The index may still be starting: no notice rather than a wrong one.
      if (mine === seq) {
        state.unindexed = state.changed = state.changedLibraries = 0
        state.unreadable = []
      }
    }
  }

  async function sync(): Promise<void> {
    if (state.syncing) return
    state.syncing = true
    try {
      await deps.invoke('sync_chess_files', { rebuild: state.changedLibraries > 0 })
    } catch (e) {
      deps.error('同步指令发送失败: ' + (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e)))
    } finally {
      state.syncing = false
    }
    await check(true)
  }

  return { state, count, check, sync }
}

// A search refused because the index was cut off midway answers these words: a plain sync
// mends it, and the page offers that sync.
export const INDEX_NEEDS_SYNC = '同步一次棋谱库即可修复'
export const needsIndexSync = (text: string) => text.includes(INDEX_NEEDS_SYNC)

// Asks whether to sync now; runs the sync when the user agrees. Answers whether it synced.
export async function offerIndexSync(
  text: string,
  d: { confirm: (text: string) => Promise<boolean>; invoke: DriftDeps['invoke']; error: (text: string) => void },
): Promise<boolean> {
  if (!(await d.confirm(text))) return false
  try {
    await d.invoke('sync_chess_files', { rebuild: false })
    return true
  } catch (e) {
    d.error('同步失败：' + (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e)))
    return false
  }
}
