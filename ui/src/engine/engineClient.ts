// The window's engine client: starts `analysis` and `engine` requests one at a time, stops
// the previous one first, and tells which engine events belong to the newest request.
import { invoke as defaultInvoke, listen as defaultListen } from '@/platform'

export interface EngineRequest {
  fen: string
  boardId: string
  rootFen?: string
  moves?: string[]
  excludedMoves?: string[]
  layer?: number
}
export interface EventPayload {
  requestId?: string | null
  boardId?: string | null
  fen?: string
  data?: unknown
}
type Invoke = <T = unknown>(command: string, args?: Record<string, unknown>) => Promise<T>
type Listen = <T>(event: string, cb: (e: { payload: T }) => void) => Promise<() => void>
type Wanted = () => boolean

interface Running {
  kind: 'analysis' | 'engine'
  boardId: string
  fen: string
  history: string
  requestId: string
  excludedMoves: string[]
  finished: boolean
  started: Promise<void>
  resolveStarted: () => void
  multiPv: number
  promise: Promise<unknown>
  stopRequested: boolean
  stopPromise: Promise<unknown> | null
  actionRequested: boolean
}

export interface RunningResult {
  kind: 'analysis' | 'engine'
  requestId: string
  result: unknown
  excludedMoves: string[]
}

const history = (r: { rootFen?: string; moves?: string[] }) => JSON.stringify([r.rootFen ?? '', r.moves ?? []])

export function createEngineClient(invoke: Invoke = defaultInvoke as Invoke, listen: Listen = defaultListen as Listen) {
  let running: Running | null = null
  let counter = 0
  let queue: Promise<unknown> = Promise.resolve()
  const subscribed: Promise<unknown> = listen<{ requestId?: string; multiPv?: unknown }>('engine_started', (e) => {
    const p = e.payload
    if (!running || p?.requestId !== running.requestId) return
    const n = Number(p.multiPv)
    running.multiPv = Number.isFinite(n) ? Math.max(1, n) : 1
    running.resolveStarted()
  }).catch((err) => console.error('监听引擎启动失败:', err))

  const newest = (id: string) => id === String(counter)

  function stopRequest(r: Running): Promise<unknown> {
    r.stopRequested = true
    if (!r.stopPromise) {
      r.stopPromise = (async () => {
        await r.started
        if (running === r && !r.finished) await invoke('stop')
      })().catch((e) => {
        r.stopPromise = null
        throw e
      })
    }
    return r.stopPromise
  }

  async function finishPrevious() {
    const prev = running
    if (!prev) return
    if (prev.kind === 'analysis') await stopRequest(prev).catch(() => {})
    await prev.promise.catch(() => {})
    if (running === prev) running = null
  }

  function start(kind: 'analysis' | 'engine', request: EngineRequest, stillWanted: Wanted): Promise<unknown> {
    const requestId = String(++counter)
    const step = queue.then(async () => {
      await subscribed
      await finishPrevious()
      if (!newest(requestId) || !stillWanted()) return { skipped: true }
      let resolveStarted = () => {}
      const started = new Promise<void>((res) => (resolveStarted = res))
      const rec: Running = {
        kind, boardId: request.boardId, fen: request.fen, history: history(request), requestId,
        excludedMoves: [...(request.excludedMoves ?? [])], finished: false, started, resolveStarted,
        multiPv: 1, promise: Promise.resolve(), stopRequested: false, stopPromise: null, actionRequested: false,
      }
      running = rec
      rec.promise = invoke(kind, { info: { ...request, requestId } })
      rec.promise.then(
        () => ((rec.finished = true), rec.resolveStarted()),
        () => ((rec.finished = true), rec.resolveStarted()),
      )
      return { rec }
    })
    queue = step.catch(() => {})
    return step.then(async (s) => {
      if ('skipped' in s) return null
      try {
        const result = await s.rec.promise
        return newest(requestId) && stillWanted() ? result : null
      } catch (e) {
        if (!newest(requestId) || !stillWanted()) return null
        throw typeof e === 'string' ? e : e instanceof Error ? e.message : e
      }
    })
  }

  return {
    startAnalysis: (request: EngineRequest, stillWanted: Wanted = () => true) => start('analysis', request, stillWanted),
    requestEngineMove: (request: EngineRequest, stillWanted: Wanted = () => true) =>
      start('engine', { ...request, layer: request.layer ?? 20 }, stillWanted),

    async takeRunningResult(position: { boardId: string; fen: string; rootFen?: string; moves?: string[] }, stillWanted: Wanted = () => true): Promise<RunningResult | null> {
      await queue
      const r = running
      if (!r || !newest(r.requestId) || r.boardId !== position.boardId || r.fen !== position.fen) return null
      if (r.history !== history(position) || r.actionRequested || !stillWanted()) return null
      r.actionRequested = true
      try {
        await stopRequest(r)
        const result = await r.promise
        if (!newest(r.requestId) || !stillWanted()) return null
        return { kind: r.kind, requestId: r.requestId, result, excludedMoves: [...r.excludedMoves] }
      } catch (e) {
        r.actionRequested = false
        throw e
      }
    },

    async cancelEngineRequest(): Promise<void> {
      counter++
      const r = running
      if (!r) return
      await stopRequest(r).catch(() => {})
      await r.promise.catch(() => {})
      if (running === r) running = null
    },

    async stopAnalysisOnly(): Promise<void> {
      if (running?.kind === 'analysis') return this.cancelEngineRequest()
      counter++
    },

    isCurrentEngineEvent(payload: EventPayload | null | undefined, boardId: string, fen: string): boolean {
      const r = running
      if (!r || r.finished || r.stopRequested || !newest(r.requestId) || !payload) return false
      return payload.requestId === r.requestId && payload.boardId === boardId && payload.fen === fen && r.boardId === boardId && r.fen === fen
    },

    runningMultiPv: () => running?.multiPv ?? 1,
    runningKind: () => running?.kind ?? null,
  }
}
export type EngineClient = ReturnType<typeof createEngineClient>

let shared: EngineClient | null = null
// One client per window, shared by every board tab.
export function engineClient(): EngineClient {
  return (shared ??= createEngineClient())
}
