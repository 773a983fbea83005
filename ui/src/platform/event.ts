// Window events. The back end delivers every event of a window by calling
// window.__zentho_event(name, payload) in its page; `listen` also tells the back end
// which events this window takes ("plugin:event|listen"), which the access check may
// refuse.
import { invoke } from './ipc'
import { currentLabel } from './label'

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

export async function listen<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  await invoke('plugin:event|listen', { event, target: currentLabel() })
  const id = nextId++
  let set = handlers.get(event)
  if (!set) handlers.set(event, (set = new Map()))
  set.set(id, handler as EventCallback<unknown>)
  return () => {
    const s = handlers.get(event)
    if (!s || !s.delete(id)) return
    if (s.size === 0) {
      handlers.delete(event)
      invoke('plugin:event|unlisten', { event, target: currentLabel() }).catch(() => {})
    }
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
