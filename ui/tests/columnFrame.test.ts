import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope, nextTick, ref } from 'vue'
import { fakeFrames } from './fakeFrames'

// The scheduler keeps its state between calls: each test gets a fresh copy.
let frames: ReturnType<typeof fakeFrames>
let cf: typeof import('@/shell/columnFrame')
beforeEach(async () => {
  vi.useFakeTimers()
  frames = fakeFrames()
  vi.resetModules()
  cf = await import('@/shell/columnFrame')
})
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

describe('the column painted apart from the board', () => {
  it.each([
    ['after a board change, in the next frame', true, [[], ['a']]],
    ['without one, in the first frame', false, [['a'], []]],
  ] as const)('runs its work %s', (_, board, want) => {
    const ran: string[] = []
    if (board) cf.boardChanged()
    cf.inColumnFrame('a', () => ran.push('a'))
    for (const shown of want) {
      ran.length = 0
      frames.frame()
      expect(ran).toEqual(shown)
    }
  })

  it('runs only the newest work of a key, every key once, in order', () => {
    const ran: string[] = []
    cf.boardChanged()
    cf.inColumnFrame('list', () => ran.push('list 1'))
    cf.inColumnFrame('cloud', () => ran.push('cloud'))
    cf.inColumnFrame('list', () => ran.push('list 2'))
    cf.inColumnFrame('note', () => ran.push('note'))
    cf.cancelColumnWork('note')
    frames.frame()
    frames.frame()
    expect(ran).toEqual(['cloud', 'list 2'])
  })

  it('waits one frame at most when the board changes in every frame', () => {
    const ran: number[] = []
    for (let i = 1; i <= 4; i++) {
      cf.boardChanged()
      cf.inColumnFrame('list', () => ran.push(i))
      frames.frame()
    }
    expect(ran).toEqual([2, 4])
  })

  it('runs at once on a hidden page and after 250 ms when the frames stop', () => {
    const ran: string[] = []
    cf.inColumnFrame('a', () => ran.push('stalled'))
    vi.advanceTimersByTime(249)
    expect(ran).toEqual([])
    vi.advanceTimersByTime(1)
    expect(ran).toEqual(['stalled'])
    vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden')
    cf.inColumnFrame('a', () => ran.push('hidden'))
    expect(ran).toEqual(['stalled', 'hidden'])
  })

  it('lets work wait for the frame that shows the column', async () => {
    const order: string[] = []
    cf.boardChanged()
    cf.inColumnFrame('a', () => order.push('column'))
    void cf.afterColumnFrame().then(() => order.push('after'))
    frames.frame()
    await vi.advanceTimersByTimeAsync(5)
    expect(order).toEqual([])
    frames.frame()
    expect(order).toEqual(['column'])
    await vi.advanceTimersByTimeAsync(0)
    expect(order).toEqual(['column', 'after'])
    await expect(cf.afterColumnFrame()).resolves.toBeUndefined()
    // Work dropped before its frame lets its waiters go on at that frame.
    cf.inColumnFrame('b', () => order.push('dropped'))
    const released = cf.afterColumnFrame().then(() => order.push('released'))
    cf.cancelColumnWork('b')
    frames.frame()
    await vi.advanceTimersByTimeAsync(0)
    await released
    expect(order).toEqual(['column', 'after', 'released'])
  })

  it('follows a step in the column frame and shows the rest at once', async () => {
    const scope = effectScope()
    const src = ref({ board: 'b1', id: 'a' })
    const shown = scope.run(() => cf.followInColumnFrame(() => src.value, (n, o) => n.board !== o.board))!
    src.value = { board: 'b1', id: 'b' }
    await nextTick()
    src.value = { board: 'b1', id: 'c' }
    await nextTick()
    frames.frame()
    expect(shown.value.id).toBe('a')
    frames.frame()
    expect(shown.value.id).toBe('c')
    // Another board: at once, and a step still pending is dropped.
    src.value = { board: 'b1', id: 'd' }
    await nextTick()
    src.value = { board: 'b2', id: 'x' }
    await nextTick()
    expect(shown.value).toEqual({ board: 'b2', id: 'x' })
    frames.drain()
    expect(shown.value).toEqual({ board: 'b2', id: 'x' })
    scope.stop()
  })
})

describe('the cloud panel', () => {
  it('shows the wait and the answer in the column frame and asks only after it', async () => {
    const { useCloud } = await import('@/engine/useCloud')
    const asked: string[] = []
    const load = vi.fn(async (f: string) => {
      asked.push(f)
      return [{ move: f }] as never
    })
    const fen = ref('f1')
    const scope = effectScope()
    const cloud = scope.run(() => useCloud(() => fen.value, () => false, load))!
    for (let i = 0; i < 3; i++) {
      frames.drain()
      await vi.advanceTimersByTimeAsync(0)
    }
    expect(asked).toEqual(['f1'])
    expect(cloud.ykData.value).toEqual([{ move: 'f1' }])
    fen.value = 'f2'
    await nextTick()
    cf.boardChanged()
    frames.frame()
    // the board's frame: the panel still shows the last answer, nothing asked yet
    expect(cloud.ykState.value.loading).toBe(false)
    expect(cloud.ykData.value).toEqual([{ move: 'f1' }])
    frames.frame()
    expect(cloud.ykState.value.loading).toBe(true)
    expect(asked).toEqual(['f1'])
    for (let i = 0; i < 3; i++) {
      await vi.advanceTimersByTimeAsync(0)
      frames.frame()
    }
    expect(asked).toEqual(['f1', 'f2'])
    expect(cloud.ykData.value).toEqual([{ move: 'f2' }])
    // Closed with an answer on its way: the answer is not shown.
    fen.value = 'f3'
    await nextTick()
    cloud.setOpen(false)
    frames.drain()
    await vi.advanceTimersByTimeAsync(0)
    expect(cloud.ykData.value).toEqual([])
    expect(cloud.ykState.value.loading).toBe(false)
    scope.stop()
  })
})
