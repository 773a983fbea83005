// The progress overlay of a window: shown for index synchronisation and update downloads.
import { reactive } from 'vue'

export interface ProgressPayload {
  phase?: string
  current?: number
  total?: number
  imported?: number
  message?: string
  title?: string
  over_title?: string
  // A finished synchronisation's files that could not be read ("name: reason"); a payload
  // that carries the list stays shown when done, until it is closed.
  errors?: string[]
}

export const HIDE_DELAY_MS = 3000

export function progressPercent(p: ProgressPayload): number {
  if (p.phase === 'done') return 100
  const total = Number(p.total)
  const current = Number(p.current)
  if (total > 0 && Number.isFinite(current)) return Math.max(0, Math.min(100, Math.floor((current / total) * 100)))
  return 0
}

export function createOverlay(onDone: () => void = () => {}) {
  const state = reactive({
    visible: false, percent: 0, phase: '', imported: 0, message: '', title: '', over_title: '', indeterminate: false,
    errors: [] as string[], keep: false,
  })
  let timer: ReturnType<typeof setTimeout> | null = null
  const cancelTimer = () => {
    if (timer) clearTimeout(timer)
    timer = null
  }
  function apply(p: ProgressPayload) {
    const phase = p.phase ?? ''
    // A hide still pending from a finished run must not hide the progress of the next one.
    if (phase !== 'done') cancelTimer()
    Object.assign(state, {
      visible: true,
      phase,
      percent: progressPercent(p),
      imported: Number(p.imported) || 0,
      message: p.message ?? '正在处理...',
      title: p.title ?? '',
      over_title: p.over_title ?? '',
      indeterminate: phase !== 'done' && phase !== 'aborted' && !(Number(p.total) > 0),
      errors: phase === 'done' && Array.isArray(p.errors) ? p.errors.map(String) : [],
      keep: phase === 'done' && Array.isArray(p.errors),
    })
    if (phase === 'aborted') {
      cancelTimer()
      state.indeterminate = false
      state.visible = false
    } else if (phase === 'done') {
      onDone()
      cancelTimer()
      // A sync's result stays until the user closes it.
      if (state.keep) return
      timer = setTimeout(() => {
        timer = null
        state.visible = false
      }, HIDE_DELAY_MS)
    }
  }
  function hide() {
    cancelTimer()
    state.visible = false
  }
  return { state, apply, hide, dispose: cancelTimer }
}

// A colour as three decimal numbers separated by blanks, or null.
export function colorTriplet(v: unknown): string | null {
  if (typeof v !== 'string') return null
  const s = v.trim()
  let m = /^#([0-9a-f])([0-9a-f])([0-9a-f])$/i.exec(s)
  if (m) return [m[1], m[2], m[3]].map((d) => parseInt(d + d, 16)).join(' ')
  m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(s)
  if (m) return [m[1], m[2], m[3]].map((d) => parseInt(d, 16)).join(' ')
  if (/^rgba?\(/i.test(s)) {
    const nums = s.match(/-?\d+/g)
    if (nums && nums.length >= 3) return nums.slice(0, 3).join(' ')
  }
  return null
}
