import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, effectScope, nextTick, ref } from 'vue'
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

describe('the cloud panel without moves to show', () => {
  it('keeps its text through a quick answer, shows the wait for a slow one, and asks only for the newest position', async () => {
    const { useCloud } = await import('@/engine/useCloud')
    const asked: string[] = []
    const answers = new Map<string, () => void>()
    const load = vi.fn((f: string) => {
      asked.push(f)
      return new Promise<never>((_, reject) => answers.set(f, () => reject(new Error('云库未配置'))))
    })
    const fen = ref('f1')
    const scope = effectScope()
    const cloud = scope.run(() => useCloud(() => fen.value, () => false, load))!
    const settle = async () => {
      for (let i = 0; i < 3; i++) {
        frames.frame()
        await vi.advanceTimersByTimeAsync(0)
      }
    }
    const state = () => [cloud.ykState.value.loading, cloud.ykState.value.error]
    await settle()
    answers.get('f1')!()
    await settle()
    expect(state()).toEqual([false, '云库未配置'])
    // A step as the board page makes one: the board's change, and the list's in the column frame.
    const step = async (f: string) => {
      cf.boardChanged()
      cf.inColumnFrame('list', () => {})
      fen.value = f
      await nextTick()
    }
    // Two quick steps: the first position is never asked, the panel keeps its text until the answer.
    await step('f2')
    await step('f3')
    await settle()
    expect(asked).toEqual(['f1', 'f3'])
    expect(state()).toEqual([false, '云库未配置'])
    answers.get('f3')!()
    await settle()
    expect(state()).toEqual([false, '云库未配置'])
    await vi.advanceTimersByTimeAsync(400)
    frames.frame()
    expect(state()).toEqual([false, '云库未配置'])
    // A slow answer: the wait shows 300 ms after the step.
    await step('f4')
    await settle()
    await vi.advanceTimersByTimeAsync(299)
    frames.frame()
    expect(state()).toEqual([false, '云库未配置'])
    await vi.advanceTimersByTimeAsync(1)
    frames.frame()
    expect(state()).toEqual([true, ''])
    answers.get('f4')!()
    await settle()
    expect(state()).toEqual([false, '云库未配置'])
    scope.stop()
  })
})

describe('the engine panel and the score bar while an analysis runs', () => {
  // A back end whose analysis stays open until "stop"; events are delivered by hand.
  async function analysingBoard() {
    const { setTransport, deliverEvent } = await import('@/platform')
    const { createPinia, setActivePinia } = await import('pinia')
    setActivePinia(createPinia())
    const { useChessStore } = await import('@/stores/chess')
    const { useBoardEngine } = await import('@/engine/useBoardEngine')
    const open: { requestId: string; fen: string; end: (v: unknown) => void }[] = []
    const asked: string[] = []
    setTransport(async (cmd, args) => {
      if (cmd === 'stop') {
        for (const o of open.splice(0)) o.end({ bestmove: 'h2e2' })
        return 'ok!'
      }
      if (cmd !== 'analysis') return null
      const info = (args as { info: { requestId: string; fen: string } }).info
      asked.push(info.fen)
      return new Promise((end) => open.push({ ...info, end }))
    })
    const chess = useChessStore()
    chess.initializeBoard('chess_0')
    const board = ref('chess_0')
    // Mounted as the board page mounts it; `scope.stop()` unmounts.
    let engine!: ReturnType<typeof useBoardEngine>
    const { mount } = await import('@vue/test-utils')
    const page = mount(defineComponent({ setup: () => ((engine = useBoardEngine(board, ref(true))), () => null) }))
    const scope = { stop: () => page.unmount() }
    // Lets the client's queue and the page's watchers run.
    const settle = async () => {
      for (let i = 0; i < 5; i++) await vi.advanceTimersByTimeAsync(0)
    }
    const started = async () => {
      await settle()
      const r = open[open.length - 1]
      deliverEvent('engine_started', { requestId: r.requestId, multiPv: 1 })
      return r
    }
    const say = (r: { requestId: string; fen: string }, depth: number, score: number) => {
      const tags = { boardId: 'chess_0', requestId: r.requestId, fen: r.fen }
      deliverEvent('engine_message', { ...tags, data: { depth, redScore: score, time: 1, details: ['x'], moveStr: 'h2e2', pvMoves: ['h2e2', 'h9g7'], multipv: null, showType: 'analysis' } })
      deliverEvent('analysis_score', { ...tags, data: { score, red: 0, black: 0, mate: false } })
    }
    const shown = () => ({ depths: engine.rows.value.map((r) => r.depth), score: engine.score.value.score, arrows: engine.engineArrows.value.length })
    await settle()
    void engine.toggleAnalysis()
    const first = await started()
    return { chess, board, engine, scope, open, asked, settle, started, say, shown, first, setTransport }
  }

  it('shows new lines in the next frame, and on a step keeps the old ones until the column frame', async () => {
    const t = await analysingBoard()
    t.say(t.first, 5, 30)
    // lines, score and arrows go out together in the next frame
    expect(t.shown()).toEqual({ depths: [], score: null, arrows: 0 })
    frames.frame()
    expect(t.shown()).toEqual({ depths: [5], score: 30, arrows: 2 })

    t.chess.playMove('chess_0', '7,7', '4,7')
    await nextTick()
    // the old position's arrows leave with the board's frame; its lines and score stay there
    expect(t.shown()).toEqual({ depths: [5], score: 30, arrows: 0 })
    frames.frame()
    expect(t.shown()).toEqual({ depths: [5], score: 30, arrows: 0 })
    frames.frame()
    expect(t.shown()).toEqual({ depths: [], score: null, arrows: 0 })

    // The new position's analysis; a late line of the old one changes nothing.
    const second = await t.started()
    expect(second.fen).toBe(t.chess.currentFen('chess_0'))
    t.say(t.first, 9, 99)
    t.say(second, 1, -10)
    t.say(second, 2, -12)
    expect(t.shown().depths).toEqual([])
    frames.frame()
    expect(t.shown()).toEqual({ depths: [2, 1], score: -12, arrows: 2 })
    t.scope.stop()
    t.setTransport(null)
  })

  it('asks the engine about a new position once both its frames are drawn, and not about one left before', async () => {
    const t = await analysingBoard()
    const start = t.chess.currentFen('chess_0')
    t.chess.playMove('chess_0', '1,7', '4,7')
    await nextTick()
    t.chess.playMove('chess_0', '7,0', '6,2')
    await nextTick()
    await t.settle()
    expect(t.asked).toEqual([start])
    frames.frame() // the board's frame
    await t.settle()
    expect(t.asked).toEqual([start])
    frames.frame()
    await t.settle()
    expect(t.asked).toEqual([start, t.chess.currentFen('chess_0')])
    t.scope.stop()
    t.setTransport(null)
  })

  it('clears at once when the analysis stops or another board is shown', async () => {
    for (const change of ['stop', 'board'] as const) {
      const t = await analysingBoard()
      t.say(t.first, 4, 20)
      frames.frame()
      expect(t.shown()).toEqual({ depths: [4], score: 20, arrows: 2 })
      if (change === 'stop') await t.engine.toggleAnalysis()
      else {
        t.chess.initializeBoard('chess_1')
        t.board.value = 'chess_1'
        await nextTick()
      }
      expect(t.shown().depths, change).toEqual([])
      expect(t.shown().arrows, change).toBe(0)
      if (change === 'board') expect(t.shown().score).toBe(null)
      frames.drain()
      t.scope.stop()
      t.setTransport(null)
    }
  })
})
