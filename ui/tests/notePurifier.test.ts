import { describe, expect, it } from 'vitest'
import { loadPurifier, noteToHtml, purifier } from '@/components/board/notePurifier'

describe('noteToHtml', () => {
  it('never shows markup before the sanitiser is there, plain text escaped', () => {
    expect(purifier.value).toBeNull()
    expect(noteToHtml('a & b <3\nnext', null)).toBe('a &amp; b &lt;3<br>next')
    expect(noteToHtml('<img src=x onerror=alert(1)>hi', null)).toBe('')
    expect(noteToHtml('<b>bold</b>', null)).toBe('')
  })

  it('sanitises once loaded: scripts, handlers and styles dropped', async () => {
    const purify = await loadPurifier()
    expect(purifier.value).toBe(purify)
    expect(await loadPurifier()).toBe(purify)
    // The test DOM serialises some elements its own way: what matters is what is gone.
    for (const note of ['<img src=x onerror=alert(1)>hi', '<script>alert(1)</script>hi', '<span style="color:red">hi</span>']) {
      const html = noteToHtml(note, purify)
      expect(html).toContain('hi')
      expect(html).not.toMatch(/<script|onerror|style=/)
    }
  })
})
