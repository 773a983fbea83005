// The label of the window that holds this page, from the desktop layer's bridge.
export interface ZenthoBridge {
  label?: string
  invoke?: (command: string, args?: unknown) => Promise<unknown>
  listen?: (event: string, handler: (e: { event: string; payload: unknown }) => void) => () => void
  __dispatch?: (event: string, payload: unknown) => void
}
declare global {
  interface Window {
    __ZENTHO__?: ZenthoBridge
  }
}

export function currentLabel(): string {
  return (typeof window !== 'undefined' && window.__ZENTHO__?.label) || 'main'
}
