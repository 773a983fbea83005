// Cloud rows of the shown position: loaded after every change of position while the cloud
// column is open; only the answer for the newest position is shown.
import { onScopeDispose, ref, shallowRef, watch } from 'vue'
import { settingsStore } from '@/settings/settingsStore'
import { getYkData, type YkRow } from './cloud'
import { afterColumnFrame, cancelColumnWork, inColumnFrame } from '@/shell/columnFrame'

let panels = 0

export function useCloud(fen: () => string, practice: () => boolean, load: typeof getYkData = getYkData) {
  const ykData = shallowRef<YkRow[]>([])
  const ykState = ref({ loading: false, error: '' })
  const showYkPanel = ref(settingsStore.mirror.show_yk_panel !== false)
  let seq = 0
  // What the panel shows goes out in the reading column's frame, not in the board's.
  const key = `cloud${++panels}`
  let rowsShown = false
  const show = (rows: YkRow[], state: { loading: boolean; error: string }) => {
    rowsShown = rows.length > 0
    inColumnFrame(key, () => {
      ykData.value = rows
      ykState.value = state
    })
  }
  // The wait shows only when the answer is slow. A panel that has no moves to show (the cloud not
  // configured, an error, no data) keeps its text meanwhile: the same text gone and back on every
  // step cost a step taken alone a frame over its budget. The previous position's moves go at
  // once: a click on one would play it on the new position.
  const WAIT_SHOWN_MS = 300
  let waitTimer: ReturnType<typeof setTimeout> | null = null
  const stopWait = () => {
    if (waitTimer) clearTimeout(waitTimer)
    waitTimer = null
  }

  async function loadYkData(f: string) {
    if (!f || !showYkPanel.value) return
    const mine = ++seq
    stopWait()
    if (rowsShown) show([], { loading: true, error: '' })
    else
      waitTimer = setTimeout(() => {
        waitTimer = null
        if (mine === seq) show([], { loading: true, error: '' })
      }, WAIT_SHOWN_MS)
    // The request starts once the frames of the new position are drawn (the board's, then the
    // column's with this panel): handing it to the network layer takes longer than a step may.
    await afterColumnFrame()
    if (!showYkPanel.value || mine !== seq) return
    let rows: YkRow[] = []
    let error = ''
    try {
      rows = await load(f)
    } catch (e) {
      error = e instanceof Error ? e.message : String(e)
    }
    if (mine !== seq) return
    stopWait()
    show(rows, { loading: false, error })
  }
  function setOpen(open: boolean): string | null {
    if (practice()) return '练习不修改云库开关，请退出后调整。'
    showYkPanel.value = open
    if (open) loadYkData(fen())
    else {
      seq++
      stopWait()
      rowsShown = false
      cancelColumnWork(key)
      ykData.value = []
      ykState.value = { loading: false, error: '' }
    }
    settingsStore.set('show_yk_panel', open).catch(() => console.error('云库面板状态保存失败'))
    return null
  }
  watch(fen, (f) => loadYkData(f), { immediate: true })
  onScopeDispose(stopWait)
  return { ykData, ykState, showYkPanel, loadYkData, setOpen }
}
