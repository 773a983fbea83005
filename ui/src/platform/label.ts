// The label of the window that holds this page; the back end sets it before any page
// script runs (window.__ZENTHO__.label).
declare global {
  interface Window {
    __ZENTHO__?: { label?: string }
  }
}

export function currentLabel(): string {
  return (typeof window !== 'undefined' && window.__ZENTHO__?.label) || 'main'
}
