import type { ElMessageBox } from 'element-plus'

// Element Plus's message boxes (confirm, alert), loaded at their first use: the board page
// draws none at start, and their input, buttons and focus trap are a good part of its script.
// The page loads them after its first paint, so a box asked for later opens at once.
let loading: Promise<typeof ElMessageBox> | null = null
export function messageBox(): Promise<typeof ElMessageBox> {
  loading ??= import('./messageBoxPart').then((m) => m.ElMessageBox)
  // A failed load is tried again at the next use.
  loading.catch(() => (loading = null))
  return loading
}
