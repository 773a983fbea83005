// Name fields that hold a proposal ("默认名称", a game's title): focusing the field selects the
// whole text, so typing replaces it. A click that focuses the field would put the caret at the
// pointer when the button is released; that first release is swallowed.
export function selectOnFocus(e: FocusEvent) {
  const el = e.target
  if (!(el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement)) return
  el.select()
  const keep = (ev: Event) => ev.preventDefault()
  el.addEventListener('mouseup', keep, { once: true })
  setTimeout(() => el.removeEventListener('mouseup', keep), 500)
}
