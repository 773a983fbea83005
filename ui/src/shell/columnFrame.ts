// The board and the reading column beside it are drawn in different frames. A step that
// changes both has WebKit lay out and paint both in the one frame after the key; so the step's
// board change goes out in that frame, and what the column shows for it (the current row, the
// variations, the note, the cloud rows) is handed to `inColumnFrame`, which runs it in the next
// frame that shows no change of the board, at most one frame later. Work handed in again under
// the same key before it ran replaces the earlier: several steps before that frame show only the
// newest.
import { onScopeDispose, shallowRef, watch, type Ref } from 'vue'

const queued = new Map<string, () => void>()
let requested = false
let postponed = false
let fallback: ReturnType<typeof setTimeout> | null = null
// A board change that the coming frame shows.
let boardPending = false
// A page whose frames stopped while it is shown still gets its column after this long.
const STALL_MS = 250

const framesRun = () => typeof requestAnimationFrame === 'function' && !(typeof document !== 'undefined' && document.visibilityState === 'hidden')

// One callback per frame serves both: whether the frame shows a board change, and the
// column's work when it does not.
function request() {
  if (requested) return
  requested = true
  requestAnimationFrame(onFrame)
}

function onFrame() {
  requested = false
  const board = boardPending
  boardPending = false
  // Everything pending was dropped: nothing to draw, nothing to wait for.
  if (!queued.size) return flush()
  if (board && !postponed) {
    postponed = true
    request()
    return
  }
  flush()
}

// Tells the column that the board changes in the coming frame.
export function boardChanged(): void {
  if (!framesRun()) return
  boardPending = true
  request()
}

export function inColumnFrame(key: string, run: () => void): void {
  queued.delete(key)
  if (!framesRun()) {
    run()
    return
  }
  queued.set(key, run)
  request()
  fallback ??= setTimeout(flush, STALL_MS)
}

// Resolves after the frame that shows the column's pending work has been drawn (a task after
// it), or at once when nothing is pending: for work that should not delay either frame of a
// step.
const waiting: (() => void)[] = []
export function afterColumnFrame(): Promise<void> {
  if (!queued.size) return Promise.resolve()
  return new Promise((resolve) => waiting.push(resolve))
}

// Drops the work of `key` that has not run yet.
export function cancelColumnWork(key: string): void {
  queued.delete(key)
}

function flush() {
  postponed = false
  if (fallback) clearTimeout(fallback)
  fallback = null
  const runs = [...queued.values()]
  queued.clear()
  for (const run of runs) run()
  if (waiting.length) {
    const done = waiting.splice(0)
    setTimeout(() => done.forEach((r) => r()), 0)
  }
}

let keys = 0

// A ref that follows `source` into the column's frame: a change of `source` is a board change
// and shows in the ref in the column's frame, unless `atOnce(new, old)` says it must show at
// once, as everything else does (another board, an edit that does not move).
export function followInColumnFrame<T>(source: () => T, atOnce: (next: T, prev: T) => boolean): Readonly<Ref<T>> {
  const shown = shallowRef(source())
  const key = `follow${++keys}`
  watch(source, (value, prev) => {
    if (atOnce(value, prev)) {
      cancelColumnWork(key)
      shown.value = value
      return
    }
    boardChanged()
    inColumnFrame(key, () => (shown.value = source()))
  })
  onScopeDispose(() => cancelColumnWork(key))
  return shown
}
