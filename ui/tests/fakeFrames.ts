import { vi } from 'vitest'

// Animation frames run by hand: `frame()` runs, as one frame, the callbacks asked for before it
// (those asked for while it runs go to the next one).
export function fakeFrames() {
  let pending: FrameRequestCallback[] = []
  let now = 0
  vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => pending.push(cb))
  return {
    frame() {
      const run = pending
      pending = []
      now += 16
      for (const cb of run) cb(now)
    },
    // Frames until nothing more is asked for, so the next test starts with none pending.
    drain() {
      for (let i = 0; i < 10 && pending.length; i++) this.frame()
    },
  }
}
