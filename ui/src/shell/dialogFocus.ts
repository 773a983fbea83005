// Keyboard habits of dialogs and secondary windows.
// A dialog puts the caret into its first text field when it opens, so typing goes there (and
// Ctrl+A selects that field, not the page). Bound to the dialog's open-auto-focus event: the
// focus trap then focuses the dialog itself, so the field is focused right after that.
const FIELD =
  'input:not([type=hidden]):not([type=checkbox]):not([type=radio]):not([disabled]):not([readonly]), textarea:not([disabled]):not([readonly])'
const shown = (e: Element) => e.getClientRects().length > 0

export function focusFirstField() {
  setTimeout(focusNow, 0)
}
function focusNow() {
  const dialog = [...document.querySelectorAll('.el-dialog')].filter(shown).pop()
  const field = [...(dialog?.querySelectorAll<HTMLInputElement | HTMLTextAreaElement>(FIELD) ?? [])].find(shown)
  if (!field) return
  field.focus()
  field.select()
}

// Whether a dialog, message box or drop-down of element-plus is open (they take Escape first).
export function overlayShown(): boolean {
  return [...document.querySelectorAll('.el-overlay, .el-message-box__wrapper, .el-select__popper, .el-dropdown__popper, .el-picker__popper')].some(
    (e) => shown(e) && (e as HTMLElement).getAttribute('aria-hidden') !== 'true',
  )
}
