// The hand-off that starts a practice lesson in the main window, and the calibration demo's
// anchor rules.
import { currentLabel, emit, emitTo, getWindow, listen } from '@/platform'

export const PRACTICE_REQUEST = 'guide-practice-request'
export const PRACTICE_ACCEPTED = 'guide-practice-accepted'
export const HANDOFF_TIMEOUT_MS = 5000
export const NO_MAIN_ANSWER = '主窗口没有响应，请回到主窗口从「帮助」开始'

export async function requestPracticeLesson(task: string, timeoutMs = HANDOFF_TIMEOUT_MS): Promise<void> {
  if (currentLabel() === 'main') {
    await emit(PRACTICE_REQUEST, { task })
    return
  }
  const requestId = `${Date.now()}-${Math.random().toString(36).slice(2)}`
  let unlisten: (() => void) | null = null
  let timer: ReturnType<typeof setTimeout> | undefined
  try {
    await new Promise<void>((resolve, reject) => {
      timer = setTimeout(() => reject(new Error(NO_MAIN_ANSWER)), timeoutMs)
      listen<{ requestId?: string }>(PRACTICE_ACCEPTED, (e) => {
        if (e.payload?.requestId === requestId) resolve()
      })
        .then((u) => {
          unlisten = u
          return emitTo('main', PRACTICE_REQUEST, { task, requestId })
        })
        .catch(reject)
    })
    const main = await getWindow('main')
    if (main) {
      await main.unminimize().catch(() => {})
      await main.show().catch(() => {})
      await main.setFocus().catch(() => {})
    }
  } finally {
    clearTimeout(timer)
    ;(unlisten as (() => void) | null)?.()
  }
}

// Calibration demonstration: the two anchors keep at least 80 × 90 apart inside the drawing.
export interface Point { x: number; y: number }
export function clampAnchor(which: 'tl' | 'br', p: Point, other: Point): Point {
  const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), hi)
  if (which === 'tl') return { x: clamp(p.x, 20, other.x - 80), y: clamp(p.y, 15, other.y - 90) }
  return { x: clamp(p.x, other.x + 80, 320), y: clamp(p.y, other.y + 90, 325) }
}
export const CAL_TARGETS = { tl: { x: 50, y: 35 }, br: { x: 290, y: 305 } }
export const CAL_START = { tl: { x: 67, y: 49 }, br: { x: 276, y: 290 } }
export const aligned = (tl: Point, br: Point) =>
  [[tl, CAL_TARGETS.tl], [br, CAL_TARGETS.br]].every(([a, b]) => Math.hypot(a.x - b.x, a.y - b.y) <= 3)
