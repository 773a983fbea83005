import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { fakeFrames } from './fakeFrames'
import { FIRST_FRAME_ID, takeOverFirstFrame } from '@/shell/firstFrame'

// The document's first frame over the app's root, and a board that is laid out on demand.
function page() {
  document.documentElement.classList.add(FIRST_FRAME_ID)
  document.body.innerHTML = `<div id="app"></div><div id="${FIRST_FRAME_ID}"></div>`
  return {
    frameShown: () => !!document.getElementById(FIRST_FRAME_ID) && document.documentElement.classList.contains(FIRST_FRAME_ID),
    layOutBoard() {
      const board = document.createElement('div')
      board.dataset.testid = 'board'
      board.getBoundingClientRect = () => ({ width: 520, height: 578 }) as DOMRect
      document.getElementById('app')!.appendChild(board)
    },
  }
}

describe('taking the first frame over', () => {
  let frames: ReturnType<typeof fakeFrames>
  beforeEach(() => {
    vi.useFakeTimers()
    frames = fakeFrames()
  })
  afterEach(() => {
    frames.drain()
    vi.useRealTimers()
    vi.unstubAllGlobals()
    document.documentElement.className = ''
  })

  it('keeps the frame until the router is ready and the board is laid out, then removes it in a frame', async () => {
    const p = page()
    let ready!: () => void
    const taken = takeOverFirstFrame(new Promise<void>((r) => (ready = r)))
    p.layOutBoard()
    frames.frame()
    expect(p.frameShown()).toBe(true) // the first navigation is still pending
    ready()
    await Promise.resolve()
    await Promise.resolve()
    expect(p.frameShown()).toBe(true) // removed in an animation frame, not in between
    frames.frame()
    expect(p.frameShown()).toBe(false)
    await taken
  })

  it('waits frame by frame for the board', async () => {
    const p = page()
    void takeOverFirstFrame(Promise.resolve())
    await Promise.resolve()
    await Promise.resolve()
    for (let i = 0; i < 3; i++) frames.frame()
    expect(p.frameShown()).toBe(true)
    p.layOutBoard()
    frames.frame()
    expect(p.frameShown()).toBe(false)
  })

  it('removes the frame after the limit when no board comes or no frame is drawn', async () => {
    const p = page()
    void takeOverFirstFrame(Promise.reject(new Error('navigation failed')), 3000)
    vi.advanceTimersByTime(2999)
    expect(p.frameShown()).toBe(true)
    vi.advanceTimersByTime(1)
    expect(p.frameShown()).toBe(false)
  })

  it('does nothing on a page without the frame', async () => {
    document.body.innerHTML = '<div id="app"></div>'
    await expect(takeOverFirstFrame(Promise.resolve())).resolves.toBeUndefined()
  })
})
