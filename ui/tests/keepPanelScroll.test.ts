import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { clearScrollRecords, createScrollKeeper, scrollRecord } from '@/views/keepPanelScroll'

describe('panel scroll keeping', () => {
  let el: HTMLElement
  let key = 'chess_1|/a.pgn'
  beforeEach(() => {
    vi.useFakeTimers()
    clearScrollRecords()
    el = document.createElement('div')
    document.body.appendChild(el)
  })
  afterEach(() => {
    vi.useRealTimers()
    el.remove()
  })
  const keeper = (delay?: number) => {
    const k = createScrollKeeper(() => el, 'listTop', { key: () => key, view: () => 'standard', startDelay: delay })
    k.attach()
    return k
  }

  it('saves the position 150 ms after the last scroll, per board and file', () => {
    keeper()
    el.scrollTop = 120
    el.dispatchEvent(new Event('scroll'))
    vi.advanceTimersByTime(100)
    el.scrollTop = 240
    el.dispatchEvent(new Event('scroll'))
    vi.advanceTimersByTime(100)
    expect(scrollRecord(key).listTop).toBeUndefined()
    vi.advanceTimersByTime(60)
    expect(scrollRecord(key).listTop).toBe(240)
    expect(scrollRecord('chess_1|/b.pgn').listTop).toBeUndefined()
  })

  it('keeps the last position when saving a panel that left the document (an inactive page)', () => {
    const k = keeper()
    el.scrollTop = 240
    k.save()
    el.remove()
    el.scrollTop = 0
    k.save()
    expect(scrollRecord(key).listTop).toBe(240)
  })

  it('gives each view its own position and puts it back when the view returns', () => {
    const k = keeper()
    el.scrollTop = 300
    k.viewChanged('free-1', 'standard')
    vi.advanceTimersByTime(0)
    // A view seen for the first time keeps the current position.
    expect(el.scrollTop).toBe(300)
    el.dispatchEvent(new Event('wheel'))
    el.scrollTop = 40
    k.viewChanged('standard', 'free-1')
    // The element was moved and starts at the top again.
    el.scrollTop = 0
    vi.advanceTimersByTime(0)
    expect(el.scrollTop).toBe(300)
    k.viewChanged('free-1', 'standard')
    vi.advanceTimersByTime(0)
    expect(el.scrollTop).toBe(40)
  })

  it('follows the layout until the user scrolls by hand; activation applies the saved record with the start delay', () => {
    const k = keeper(150)
    el.scrollTop = 80
    k.save()
    el.scrollTop = 0
    k.activated()
    vi.advanceTimersByTime(100)
    expect(el.scrollTop).toBe(0)
    vi.advanceTimersByTime(60)
    expect([el.scrollTop, k.following]).toEqual([80, true])
    el.dispatchEvent(new KeyboardEvent('keydown', { key: 'PageDown' }))
    expect(k.following).toBe(false)
    k.activated()
    vi.advanceTimersByTime(150 + 2500)
    expect(k.following).toBe(false)
    key = 'chess_2|'
    k.dispose()
    expect(scrollRecord('chess_2|').listTop).toBe(80)
  })
})
