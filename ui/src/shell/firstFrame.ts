// The main window's first frame comes from index.html (#zt-first-frame: the board page's
// outline over the app's still empty root). It is removed in the animation frame in which the
// app's own board is laid out, so the screen goes from the one straight to the other.
export const FIRST_FRAME_ID = 'zt-first-frame'

const boardDrawn = () => {
  const board = document.querySelector('[data-testid="board"]')
  return !!board && board.getBoundingClientRect().width > 0
}

// Waits for `ready` (the router's first navigation) and then, frame by frame, for the board;
// after `limit` ms the frame goes anyway (a page without a board, a failed start).
export function takeOverFirstFrame(ready: Promise<unknown>, limit = 3000): Promise<void> {
  const frame = document.getElementById(FIRST_FRAME_ID)
  if (!frame) return Promise.resolve()
  const until = performance.now() + limit
  return new Promise((resolve) => {
    let done = false
    const remove = () => {
      if (done) return
      done = true
      frame.remove()
      document.documentElement.classList.remove(FIRST_FRAME_ID)
      performance.mark('zentho:mounted')
      resolve()
    }
    const check = () => {
      if (done) return
      if (boardDrawn() || performance.now() >= until) remove()
      else requestAnimationFrame(check)
    }
    // A hidden page draws no frames: the timer ends the wait there.
    setTimeout(remove, limit)
    ready.then(() => requestAnimationFrame(check), () => requestAnimationFrame(check))
  })
}
