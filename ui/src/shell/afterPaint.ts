// Resolves after the next frame has been drawn (a task after its animation frame). A hidden
// page draws no frames: there it resolves after `limit` ms. A shown page waits for its frame
// however long the frame takes (the first one of a window comes only after the page has been
// laid out), up to a second in case the frames stop.
const SHOWN_LIMIT = 1000

export function afterPaint(limit = 100): Promise<void> {
  return new Promise((resolve) => {
    let done = false
    const run = () => {
      if (done) return
      done = true
      resolve()
    }
    const frames = typeof requestAnimationFrame === 'function'
    if (frames) requestAnimationFrame(() => setTimeout(run, 0))
    const hidden = !frames || (typeof document !== 'undefined' && document.visibilityState === 'hidden')
    setTimeout(run, hidden ? limit : Math.max(limit, SHOWN_LIMIT))
  })
}
