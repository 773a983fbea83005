import { describe, expect, it } from 'vitest'
import { applyLook, applyLookEvent } from '@/shell/look'

const props = (mirror: Record<string, unknown>) => {
  const root = document.createElement('div')
  applyLook(mirror, root)
  const get = (k: string) => root.style.getPropertyValue(k)
  return { root, get }
}

describe('look settings as custom properties', () => {
  it('uses the defaults for an empty settings mirror', () => {
    const { get } = props({})
    expect([get('--analysis-font-size'), get('--note-font-size'), get('--bg-color'), get('--move-anim-ms'), get('--piece-size')]).toEqual([
      '14px', '20px', 'white', '200ms', '',
    ])
    expect(localStorage.getItem('noteSize')).toBe('20px')
  })

  it.each([
    [{ move_anim_ms: -5 }, '--move-anim-ms', '0ms'],
    [{ move_anim_ms: 'fast' }, '--move-anim-ms', '0ms'],
    [{ move_anim_ms: 350 }, '--move-anim-ms', '350ms'],
    [{ piece_size: 0 }, '--piece-size', ''],
    [{ piece_size: 90 }, '--piece-size', '90%'],
    [{ move_from_color: '#f80' }, '--last-from-color', '255 136 0'],
    [{ move_to_color: 'rgb(1,2,3)' }, '--last-to-color', '1 2 3'],
    [{ move_to_color: 'blue' }, '--last-to-color', ''],
    [{ font_size_config: { note_size: '24px' } }, '--note-font-size', '24px'],
  ])('%j', (mirror, key, want) => expect(props(mirror).get(key)).toBe(want))

  it('takes live changes', () => {
    const { root, get } = props({})
    const mirror: Record<string, unknown> = {}
    applyLookEvent('moveAnimChange', -20, mirror, root)
    applyLookEvent('pieceSizeChange', '88%', mirror, root)
    applyLookEvent('bgColorChange', '', mirror, root)
    applyLookEvent('moveFromColorChange', 'nonsense', mirror, root)
    applyLookEvent('branchArrowsChange', false, mirror, root)
    expect([get('--move-anim-ms'), get('--piece-size'), get('--bg-color')]).toEqual(['0ms', '88%', 'white'])
    expect(mirror.branch_arrows).toBe(false)
    for (const bad of ['abc', '0%', -5, null]) applyLookEvent('pieceSizeChange', bad, mirror, root)
    expect(get('--piece-size')).toBe('88%')
    applyLookEvent('pieceSizeChange', 60, mirror, root)
    expect(get('--piece-size')).toBe('60%')
  })
})
