// Window events. The desktop layer evaluates a dispatch call of its bridge
// (window.__ZENTHO__.__dispatch) in the target pages; handlers registered here hear every
// event delivered to this page. Without the bridge (tests) window.__zentho_event(name,
// payload) delivers an event.
import { invoke } from './ipc'

export interface ZenthoEvent<T> {
  event: string
  id: number
  payload: T
}
export type EventCallback<T> = (event: ZenthoEvent<T>) => void
export type UnlistenFn = () => void

const handlers = new Map<string, Map<number, EventCallback<unknown>>>()
let nextId = 1

declare global {
  interface Window {
    __zentho_event?: (name: string, payload: unknown) => void
  }
}

export function deliverEvent(name: string, payload: unknown): void {
  const set = handlers.get(name)
  if (!set) return
  for (const [id, cb] of [...set]) {
    try {
      cb({ event: name, id, payload })
    } catch (e) {
      console.error('事件处理失败:', name, e)
    }
  }
}

if (typeof window !== 'undefined') window.__zentho_event = deliverEvent

const bridgeHooks = new Map<string, UnlistenFn>()

// One bridge subscription per event name feeds the handlers of this module.
function hookBridge(event: string): void {
  const bridge = typeof window !== 'undefined' ? window.__ZENTHO__ : undefined
  if (!bridge?.listen || bridgeHooks.has(event)) return
  bridgeHooks.set(event, bridge.listen(event, (e) => deliverEvent(event, e.payload)))
}

// The access check is the window's, the same for every event: one call per page (per bridge)
// answers it for every subscription, so a page that subscribes to twenty events at start makes
// one round trip. A refusal is not kept: the next subscription asks again.
const listenChecks = new WeakMap<object, Promise<unknown>>()
function checkListen(bridge: object, event: string): Promise<unknown> {
  let check = listenChecks.get(bridge)
  if (!check) {
    check = invoke('plugin:event|listen', { event })
    listenChecks.set(bridge, check)
    check.catch(() => listenChecks.delete(bridge))
  }
  return check
}

// In the desktop layer the subscription first passes the window's access check: a window
// that may not listen gets the refusal and hears nothing.
export async function listen<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  const bridge = typeof window !== 'undefined' ? window.__ZENTHO__ : undefined
  if (bridge?.listen) await checkListen(bridge, event)
  const id = nextId++
  let set = handlers.get(event)
  if (!set) handlers.set(event, (set = new Map()))
  set.set(id, handler as EventCallback<unknown>)
  hookBridge(event)
  return () => {
    const s = handlers.get(event)
    if (!s || !s.delete(id) || s.size > 0) return
    handlers.delete(event)
    bridgeHooks.get(event)?.()
    bridgeHooks.delete(event)
  }
}

export async function once<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  const un = await listen<T>(event, (e) => {
    un()
    handler(e)
  })
  return un
}

// To every window.
export function emit(event: string, payload?: unknown): Promise<void> {
  return invoke('plugin:event|emit', { event, payload: payload ?? null })
}

// To the window with that label.
export function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  return invoke('plugin:event|emit_to', { target, event, payload: payload ?? null })
}
