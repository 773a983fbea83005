// The notice where the user searches when the record folder holds game files that the index
// does not know or that changed after it (copied in or changed by other programs): a cheap
// check of names and times at start and whenever a search view is shown, and the sync that
// brings the index up to date (incremental for new files; a rebuild when indexed files changed).
import { reactive } from 'vue'

export interface DriftDeps {
  invoke: (command: string, args?: Record<string, unknown>) => Promise<unknown>
  error: (text: string) => void
  now?: () => number
}

export const DRIFT_CHECK_MIN_GAP_MS = 2000

export const driftText = (n: number) => `${n} 个文件未入索引 · 同步`

export function createIndexDrift(deps: DriftDeps) {
  const state = reactive({ unindexed: 0, changed: 0, syncing: false })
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
      const r = (await deps.invoke('index_folder_drift')) as { unindexed?: unknown; changed?: unknown } | null
      if (mine !== seq) return
      state.unindexed = Number(r?.unindexed) || 0
      state.changed = Number(r?.changed) || 0
    } catch {
      // The index may still be starting: no notice rather than a wrong one.
      if (mine === seq) state.unindexed = state.changed = 0
    }
  }

  async function sync(): Promise<void> {
    if (state.syncing) return
    state.syncing = true
    try {
      await deps.invoke('sync_chess_files', { rebuild: state.changed > 0 })
    } catch (e) {
      deps.error('同步指令发送失败: ' + (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e)))
    } finally {
      state.syncing = false
    }
    await check(true)
  }

  return { state, count, check, sync }
}
