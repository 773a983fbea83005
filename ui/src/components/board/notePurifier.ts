// The sanitiser of notes, loaded when the first note is shown (not with the first page).
import { shallowRef } from 'vue'
import type { DOMPurify } from 'dompurify'

export const purifier = shallowRef<DOMPurify | null>(null)
let loading: Promise<DOMPurify> | null = null

export function loadPurifier(): Promise<DOMPurify> {
  loading ??= import('dompurify').then(({ default: purify }) => {
    // Links in notes open in the system's browser, never in this window.
    purify.addHook('afterSanitizeAttributes', (node) => {
      if (node.tagName === 'A') {
        node.setAttribute('target', '_blank')
        node.setAttribute('rel', 'noopener noreferrer')
      }
    })
    purifier.value = purify
    return purify
  })
  return loading
}

const FORBID = { FORBID_TAGS: ['style', 'form', 'input', 'button', 'textarea', 'select'], FORBID_ATTR: ['style'] }

// A note as HTML with its line breaks kept: sanitised, or, while the sanitiser loads, the
// escaped text of a note without markup and nothing for one with markup.
export function noteToHtml(text: string, purify: DOMPurify | null): string {
  const marked = /<[a-z!/]/i.test(text)
  const html = (marked ? text : text.replace(/&/g, '&amp;').replace(/</g, '&lt;')).replace(/\r?\n/g, '<br>')
  if (!purify) return marked ? '' : html
  return purify.sanitize(html, FORBID)
}
