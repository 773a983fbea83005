// Keeps the scroll position of a reading panel (move list, variation list, note) across view
// switches, board switches and the page going inactive: a panel moved into another view's
// tile or shown at another size would otherwise start at the top again.
import { onActivated, onDeactivated, onMounted, onUnmounted, watch } from 'vue'

export type ScrollField = 'listTop' | 'varTop' | 'noteTop'
// The scroll record of each board and file path.
const records = new Map<string, Partial<Record<ScrollField, number>>>()
// The position of each panel per board, file and view.
const perView = new Map<string, number>()

export const scrollRecord = (key: string) => records.get(key) ?? {}
export function clearScrollRecords() {
  records.clear()
  perView.clear()
}

const SAVE_DELAY = 150
const FOLLOW_MS = 2500
const SETTLE_MS = 260
const NAV_KEYS = new Set(['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'PageUp', 'PageDown', 'Home', 'End', ' '])

export interface KeepScrollOptions {
  // board id and file path of the shown game
  key: () => string
  view: () => string
  // a wait before the first application (the note panel draws late)
  startDelay?: number
}

// The controller of one panel's element (found lazily: the element may appear later).
export function createScrollKeeper(getEl: () => Element | null | undefined, field: ScrollField, o: KeepScrollOptions) {
  let el: Element | null = null
  let saveTimer: ReturnType<typeof setTimeout> | null = null
  let settleTimer: ReturnType<typeof setTimeout> | null = null
  let followUntil = 0
  let wanted: number | null = null
  let lastResize = 0
  let observer: ResizeObserver | null = null
  // null until the observer's first call after attaching
  let lastSize: string | null = null

  function save(key = o.key()) {
    if (saveTimer) clearTimeout(saveTimer)
    saveTimer = null
    // A panel out of the document (the page just went inactive) reads 0: keep the last position.
    if (!el || !el.isConnected) return
    records.set(key, { ...records.get(key), [field]: el.scrollTop })
  }
  const stopFollowing = () => {
    wanted = null
    followUntil = 0
  }
  function onScroll() {
    // A scroll right after a resize is the browser's, not the user's.
    if (wanted !== null && Date.now() - lastResize < SAVE_DELAY) return
    if (saveTimer) clearTimeout(saveTimer)
    saveTimer = setTimeout(() => save(), SAVE_DELAY)
  }
  const byHand = () => stopFollowing()
  const onKey = (e: Event) => NAV_KEYS.has((e as KeyboardEvent).key) && stopFollowing()
  function onResize() {
    const size = el ? `${el.clientWidth}x${el.clientHeight}` : ''
    const first = lastSize === null
    if (size === lastSize) return
    lastSize = size
    if (wanted === null || Date.now() > followUntil) return
    lastResize = Date.now()
    el!.scrollTop = wanted
    // the first call after attaching keeps the follow's own end
    if (first) return
    if (settleTimer) clearTimeout(settleTimer)
    settleTimer = setTimeout(stopFollowing, SETTLE_MS)
  }
  function attach() {
    const next = getEl() ?? null
    if (next === el) return el
    detach()
    el = next
    if (!el) return null
    el.addEventListener('scroll', onScroll, { passive: true })
    for (const t of ['wheel', 'touchstart', 'pointerdown']) el.addEventListener(t, byHand, { passive: true })
    el.addEventListener('keydown', onKey)
    // The observer's first call, after the next layout, records the size: reading it here
    // would lay out the page in the middle of mounting it.
    lastSize = null
    if (typeof ResizeObserver !== 'undefined') {
      observer = new ResizeObserver(onResize)
      observer.observe(el)
    }
    return el
  }
  function detach() {
    if (!el) return
    el.removeEventListener('scroll', onScroll)
    for (const t of ['wheel', 'touchstart', 'pointerdown']) el.removeEventListener(t, byHand)
    el.removeEventListener('keydown', onKey)
    observer?.disconnect()
    observer = null
    el = null
  }
  // Puts the panel at top and keeps it there while it is still being laid out.
  function apply(top: number | undefined) {
    const run = () => {
      if (!attach() || top === undefined) return
      wanted = top
      followUntil = Date.now() + FOLLOW_MS
      lastResize = Date.now()
      el!.scrollTop = top
      if (settleTimer) clearTimeout(settleTimer)
      settleTimer = setTimeout(stopFollowing, FOLLOW_MS)
    }
    // after the parts have been moved into the new view's places
    setTimeout(run, o.startDelay ?? 0)
  }
  function viewChanged(next: string, old: string) {
    const key = o.key()
    if (attach()) perView.set(`${key}|${old}`, el!.scrollTop)
    apply(perView.get(`${key}|${next}`) ?? el?.scrollTop ?? scrollRecord(key)[field])
  }
  const activated = () => apply(scrollRecord(o.key())[field])
  function dispose() {
    save()
    if (settleTimer) clearTimeout(settleTimer)
    detach()
  }
  return { attach, save, viewChanged, activated, dispose, get following() { return wanted !== null } }
}

// The keeper bound to the component that calls it.
export function keepPanelScroll(getEl: () => Element | null | undefined, field: ScrollField, o: KeepScrollOptions) {
  const k = createScrollKeeper(getEl, field, o)
  watch(o.view, (next, old) => k.viewChanged(next, old), { flush: 'post' })
  watch(o.key, (_, old) => {
    k.save(old)
    k.activated()
  })
  onMounted(() => k.attach())
  onActivated(k.activated)
  onDeactivated(() => k.save())
  onUnmounted(k.dispose)
  return k
}
