import { afterEach, describe, expect, it, vi } from 'vitest'
import { setTransport } from '@/platform'
import { anchorsFromConfig, clampAnchor, clear_board_config_cache, configFromAnchors, lookup_board_config, percentText, startAnchors } from '@/skins/calibration'
import { boardOptions, filterOptions, normaliseRoot, pieceOptions, selectionFirst, thumbnailUrl, backgroundOptions } from '@/skins/options'
import { loadAllCustomAudios, soundSlot, type SoundPlayer, type SoundState } from '@/skins/sounds'

afterEach(() => {
  setTransport(null)
  clear_board_config_cache()
})

describe('calibration from anchors', () => {
  it.each([
    [{ x: 0.1, y: 0.1 }, { x: 0.9, y: 0.9 }, { left: '5%', right: '5%', top: '5.55556%', bottom: '5.55556%' }],
    [{ x: 0.05, y: 0.04 }, { x: 0.95, y: 0.96 }, { left: '-0.625%', right: '-0.625%', top: '-1.11111%', bottom: '-1.11111%' }],
  ])('%o … %o', (first, last, margins) => {
    expect(configFromAnchors(first, last, { width: 900, height: 1000 })).toEqual({ width: 900, height: 1000, ...margins })
  })

  it.each([
    ['first left of the image', { x: -0.01, y: 0.1 }, { x: 0.9, y: 0.9 }, { width: 9, height: 10 }],
    ['last below the image', { x: 0.1, y: 0.1 }, { x: 0.9, y: 1.01 }, { width: 9, height: 10 }],
    ['columns closer than 0.08', { x: 0.1, y: 0.1 }, { x: 0.179, y: 0.9 }, { width: 9, height: 10 }],
    ['rows closer than 0.09', { x: 0.1, y: 0.1 }, { x: 0.9, y: 0.189 }, { width: 9, height: 10 }],
    ['no image size', { x: 0.1, y: 0.1 }, { x: 0.9, y: 0.9 }, { width: 0, height: 10 }],
    ['not a number', { x: NaN, y: 0.1 }, { x: 0.9, y: 0.9 }, { width: 9, height: 10 }],
  ])('none when %s', (_, first, last, image) => {
    expect(configFromAnchors(first, last, image)).toBeNull()
  })

  it('exactly the minimal distance is allowed', () => {
    expect(configFromAnchors({ x: 0.1, y: 0.1 }, { x: 0.18, y: 0.19 }, { width: 9, height: 10 })).not.toBeNull()
  })

  it('percent texts drop trailing zeros and negative zero', () => {
    expect([percentText(0.05), percentText(-0), percentText(1 / 3), percentText(0.1)]).toEqual(['5%', '0%', '33.33333%', '10%'])
  })
})

describe('anchors from a calibration', () => {
  it('round-trips with the calibration the anchors give', () => {
    const cfg = configFromAnchors({ x: 0.12, y: 0.07 }, { x: 0.87, y: 0.93 }, { width: 900, height: 1000 })!
    const a = anchorsFromConfig(cfg)
    expect(a.first.x).toBeCloseTo(0.12, 6)
    expect(a.first.y).toBeCloseTo(0.07, 6)
    expect(a.last.x).toBeCloseTo(0.87, 6)
    expect(a.last.y).toBeCloseTo(0.93, 6)
  })

  it('takes container fractions into the image drawn to fit and centred', () => {
    // A 1000 × 1000 container showing a 500 × 1000 image: the image spans x 250…750.
    const a = anchorsFromConfig({ left: '25%', right: '25%', top: '0', bottom: '0' }, { width: 1000, height: 1000 }, { width: 500, height: 1000 })
    expect(a.first.x).toBeCloseTo(1 / 18, 9)
    expect(a.last.x).toBeCloseTo(1 - 1 / 18, 9)
    expect(a.first.y).toBeCloseTo(1 / 20, 9)
  })

  it('margins without a leading number count as 0; an unusable calibration starts at 0.1 … 0.9', () => {
    expect(anchorsFromConfig({ left: 'abc', right: '', top: undefined, bottom: '2%x' }).last.y).toBeCloseTo(1 - 0.02 - 0.98 / 20, 9)
    expect(startAnchors({ left: '60%', right: '60%', top: '0', bottom: '0' }, null, { width: 9, height: 10 })).toEqual({ first: { x: 0.1, y: 0.1 }, last: { x: 0.9, y: 0.9 } })
  })

  it('moving an anchor stops before the other one and at the image edge', () => {
    const last = { x: 0.5, y: 0.5 }
    const near = clampAnchor('first', { x: 0.49, y: 0.6 }, last)
    expect(near.x).toBeCloseTo(0.42, 12)
    expect(near.y).toBeCloseTo(0.41, 12)
    expect(clampAnchor('first', { x: -1, y: -1 }, last)).toEqual({ x: 0, y: 0 })
    const far = clampAnchor('last', { x: 2, y: 0 }, { x: 0.2, y: 0.2 })
    expect(far.x).toBe(1)
    expect(far.y).toBeCloseTo(0.29, 12)
  })
})

describe('lookup_board_config', () => {
  it('settings entry first, then one shared request per name, cached (null too)', async () => {
    const calls: unknown[] = []
    setTransport(async (cmd, args) => {
      calls.push([cmd, args])
      await new Promise((r) => setTimeout(r, 5))
      return (args as { name: string }).name === 'a.png' ? { width: 1, height: 2, top: '1%', bottom: '0', left: '0', right: '0' } : null
    })
    const configs = { 's.png': { width: 9, height: 10, top: '3%', bottom: '0', left: '0', right: '0' } }
    expect(await lookup_board_config('s.png', configs)).toMatchObject({ top: '3%' })
    const [x, y] = await Promise.all([lookup_board_config('a.png', {}), lookup_board_config('a.png', {})])
    expect(x).toEqual(y)
    expect(x).toMatchObject({ top: '1%' })
    expect(await lookup_board_config('none.png', {})).toBeNull()
    expect(await lookup_board_config('none.png', {})).toBeNull()
    expect(await lookup_board_config('', {})).toBeNull()
    expect(calls).toEqual([['board_image_config', { name: 'a.png' }], ['board_image_config', { name: 'none.png' }]])
  })

  it('a failed read is null and logged', async () => {
    setTransport(async () => {
      throw '无法定位棋盘图片: x'
    })
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    expect(await lookup_board_config('b.png', {})).toBeNull()
    expect(warn.mock.calls[0][0]).toBe('读取棋盘图片自带配置失败（b.png）:')
    warn.mockRestore()
  })
})

describe('picker options', () => {
  it('labels, built-in entries and the selection first, each value once', () => {
    const boards = boardOptions(['水墨.png', 'a.b.jpg', '水墨.png'])
    expect(boards.map((o) => o.label)).toEqual(['清新（原生自带）', '水墨', 'a', '水墨'])
    expect(selectionFirst(boards, 'a.b.jpg', '').map((o) => o.value)).toEqual(['a.b.jpg', '', '水墨.png'])
    expect(selectionFirst(boards, 'gone.png', '').map((o) => o.value)).toEqual(['', '水墨.png', 'a.b.jpg'])
    const pieces = pieceOptions(['木|||png', '石|||webp'])
    expect(pieces).toEqual([{ value: 'init', label: '原生自带棋子' }, { value: '木|||png', label: '木' }, { value: '石|||webp', label: '石' }])
    expect(backgroundOptions(['云.jpg']).map((o) => o.value)).toEqual(['云.jpg', 'none'])
  })

  it('filters by the trimmed text in lower case', () => {
    const o = boardOptions(['Wood.png', 'stone.png', '水墨.png'])
    expect(filterOptions(o, '  WOOD ').map((x) => x.value)).toEqual(['Wood.png'])
    expect(filterOptions(o, '墨').map((x) => x.value)).toEqual(['水墨.png'])
    expect(filterOptions(o, '   ')).toHaveLength(4)
  })

  it('thumbnail addresses per kind', () => {
    const root = normaliseRoot('C:\\zt\\resources\\')
    expect(root).toBe('C:/zt/resources')
    const dec = (u: string) => decodeURIComponent(u.replace('asset://localhost/', ''))
    expect(dec(thumbnailUrl('board', '水墨.png', root))).toBe('C:/zt/resources/棋盘/水墨.png')
    expect(dec(thumbnailUrl('bg', '云.jpg', root))).toBe('C:/zt/resources/背景/云.jpg')
    expect(dec(thumbnailUrl('piece', '木|||webp', root))).toBe('C:/zt/resources/棋子/木/br.webp')
    expect(thumbnailUrl('piece', 'broken', root)).toBe('')
    expect(thumbnailUrl('board', '水墨.png', '')).toBe('')
    expect(thumbnailUrl('bg', 'none', '')).toBe('none')
    expect(thumbnailUrl('board', '', '')).not.toBe('')
  })
})

describe('custom sounds', () => {
  it.each([
    ['Move1.wav', 'move'], ['走子.mp3', 'move'], ['pata.wav', 'eat'], ['pa.wav', 'move'], ['space.ogg', 'move'],
    ['eat.flac', 'eat'], ['吃.mp3', 'eat'], ['jjun.mp3', 'jjun'], ['将军.wav', 'jjun'], ['JS.mp3', 'js'], ['绝杀.m4a', 'js'],
    ['bell.wav', null],
  ])('%s → %s', (name, slot) => {
    expect(soundSlot(name)).toBe(slot)
  })

  function fakePlayer(failOn?: string) {
    const loaded: string[] = []
    const player = {
      muted: undefined as boolean | undefined,
      setMuted(m: boolean) { this.muted = m },
      async loadAudioBuffer(u: string) {
        loaded.push(u)
        if (u === failOn) throw new Error('decode')
        return {} as AudioBuffer
      },
    }
    return { player: player as unknown as SoundPlayer & { muted?: boolean }, loaded }
  }
  const state = (): SoundState => ({ isMuted: false, isAudioLoaded: false, customAudioFiles: {} })
  const backEnd = (files: { name: string; path: string }[]) => async (cmd: string, args?: Record<string, unknown>): Promise<unknown> =>
    cmd === 'get_custom_audio_files' ? files.map((f) => ({ extension: 'wav', ...f })) : { dataUrl: 'data:audio/wav;base64,' + btoa(String(args!.path)) }

  it('the later file of a slot wins; unknown names are skipped; loads once', async () => {
    const s = state()
    const { player, loaded } = fakePlayer()
    const call = vi.fn(backEnd([{ name: 'pa.wav', path: '/s/pa.wav' }, { name: 'bell.wav', path: '/s/bell.wav' }, { name: 'move2.wav', path: '/s/move2.wav' }]))
    await loadAllCustomAudios(s, player, call, { no_sound: true })
    expect(s.customAudioFiles).toEqual({ move: 'data:audio/wav;base64,' + btoa('/s/move2.wav') })
    expect(loaded).toHaveLength(2)
    expect([s.isAudioLoaded, s.isMuted, player.muted]).toEqual([true, true, true])
    await loadAllCustomAudios(s, player, call)
    expect(call).toHaveBeenCalledTimes(3)
  })

  it('a sound that cannot be decoded stops the loading, keeps its slot and allows a retry', async () => {
    const s = state()
    const bad = 'data:audio/wav;base64,' + btoa('/s/eat.wav')
    const { player } = fakePlayer(bad)
    const err = vi.spyOn(console, 'error').mockImplementation(() => {})
    await loadAllCustomAudios(s, player, backEnd([{ name: 'eat.wav', path: '/s/eat.wav' }, { name: 'js.wav', path: '/s/js.wav' }]))
    expect(s.customAudioFiles).toEqual({ eat: bad })
    expect(s.isAudioLoaded).toBe(false)
    expect(err.mock.calls[0][0]).toBe('Store 加载自定义音频失败:')
    err.mockRestore()
  })
})

describe('board points under a calibration', () => {
  it('the built-in grid and a calibrated one: each point is found again where it is drawn', async () => {
    const { pointFraction, pointNear } = await import('@/skins/boardSkin')
    expect(pointFraction({ left: '0', right: '0', top: '0', bottom: '0' }, 0, 0)).toEqual([40 / 720, 40 / 800])
    const cfg = { left: '5%', right: '7%', top: '-1%', bottom: '4.5%' }
    const [fx, fy] = pointFraction(cfg, 8, 9)
    expect(fx).toBeCloseTo(0.05 + 0.88 * (8.5 / 9), 9)
    expect(fy).toBeCloseTo(-0.01 + 0.965 * (9.5 / 10), 9)
    for (const [x, y] of [[0, 0], [4, 5], [8, 9]]) expect(pointNear(cfg, ...pointFraction(cfg, x, y))).toEqual([x, y])
    expect(pointNear(cfg, 0.01, 0.5)).toBeNull()
  })
})

describe('board marks', () => {
  it('image paths only for valid names, with the revision in the address', async () => {
    const { mark_image_path, markImageAddress } = await import('@/skins/marks')
    expect(mark_image_path('C:\\z\\res\\', 'a.PNG')).toBe('C:/z/res/mark/a.PNG')
    for (const bad of ['../a.png', 'a/b.png', 'a.txt', 'a.png ', 'a|b.png', ''])
      expect(mark_image_path('/r', bad)).toBeNull()
    expect(mark_image_path('', 'a.png')).toBeNull()
    expect(markImageAddress('/r', 'x.png', 1700)).toMatch(/\?v=1700$/)
    expect(markImageAddress('/r', 'x.png', undefined)).toMatch(/\?v=0$/)
    expect(markImageAddress('/r', 'x/y.png', 5)).toBe('')
  })

  it('a custom mark without a usable picture is drawn as corners; none draws nothing', async () => {
    const { mount, flushPromises } = await import('@vue/test-utils')
    const SelectionMark = (await import('@/components/skins/SelectionMark.vue')).default
    const { markRecord } = await import('@/settings/keys')
    const custom = markRecord({ style: 'custom', image: 'x.png' })
    const w = mount(SelectionMark, { props: { config: custom, image: '' } })
    expect(w.attributes('data-mark-style')).toBe('corners')
    await w.setProps({ image: 'asset://localhost/x.png?v=1' })
    expect(w.attributes('data-mark-style')).toBe('custom')
    await w.find('img').trigger('error')
    expect(w.attributes('data-mark-style')).toBe('corners')
    await w.setProps({ image: 'asset://localhost/x.png?v=2' })
    await flushPromises()
    expect(w.attributes('data-mark-style')).toBe('custom')
    await w.setProps({ config: markRecord({ style: 'none' }) })
    expect(w.find('.selection-mark').exists()).toBe(false)
  })
})
