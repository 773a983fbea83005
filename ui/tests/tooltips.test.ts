// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest'
import { installTooltips } from '@/shell/tooltips'

const tick = () => new Promise((r) => setTimeout(r, 0))

describe('page tooltips', () => {
  it('moves every title to data-tip, follows the page changing and clearing it', async () => {
    document.body.innerHTML = '<button id="a" title="工具">x</button>'
    installTooltips()
    const a = document.getElementById('a')!
    expect([a.getAttribute('title'), a.getAttribute('data-tip')]).toEqual(['', '工具'])
    // A later title, an added element, and titles taken away (Vue writes the empty property, then removes the attribute).
    a.title = '帮助'
    const b = document.createElement('span')
    b.innerHTML = '<i id="c" title="内层"></i>'
    b.title = '外层'
    document.body.appendChild(b)
    await tick()
    expect([a.getAttribute('data-tip'), b.getAttribute('data-tip'), document.getElementById('c')!.getAttribute('data-tip')]).toEqual(['帮助', '外层', '内层'])
    expect(document.querySelectorAll('[title]:not([title=""])').length).toBe(0)
    a.title = ''
    a.removeAttribute('title')
    b.removeAttribute('title')
    await tick()
    expect([a.hasAttribute('data-tip'), b.hasAttribute('data-tip')]).toEqual([false, false])
  })
})
