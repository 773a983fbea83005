// Resolves after the next frame has been drawn (a task after its animation frame), or after
// `limit` ms where no frames come (a hidden window draws none).
export function afterPaint(limit = 100): Promise<void> {
  return new Promise((resolve) => {
    let done = false
    const run = () => {
      if (done) return
      done = true
      resolve()
    }
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => setTimeout(run, 0))
    setTimeout(run, limit)
  })
}
