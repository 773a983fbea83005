import { afterEach, describe, expect, it, vi } from 'vitest'
import { renamePath } from '@/shell/paths'
import { DIRTY_MARK, initialTabs, joinDirtyNames, nextNewGameTitle, withMark, withoutMark, type TabRecord } from '@/shell/tabs'
import { colorTriplet, createOverlay } from '@/shell/overlay'

describe('path renaming', () => {
  it.each([
    // [path, changes, descendants, result]
    ['C:\\棋谱\\a.xqf', [['c:/棋谱/A.XQF', 'C:\\棋谱\\b.xqf']], false, 'C:\\棋谱\\b.xqf'],
    ['\\\\?\\C:\\棋谱\\a.xqf', [['C:/棋谱/a.xqf', 'C:/x.xqf']], false, 'C:/x.xqf'],
    ['\\\\?\\UNC\\srv\\s\\a.pgn', [['//srv/s/a.pgn', '//srv/s/b.pgn']], false, '//srv/s/b.pgn'],
    ['C:\\棋谱\\sub\\a.xqf', [['C:\\棋谱', 'D:\\新']], false, 'C:\\棋谱\\sub\\a.xqf'],
    ['C:\\棋谱\\sub\\a.xqf', [['C:\\棋谱\\', 'D:\\新']], true, 'D:\\新\\sub\\a.xqf'],
    ['/home/u/棋谱/sub/a.xqf', [['/home/u/棋谱', '/home/u/新']], true, '/home/u/新/sub/a.xqf'],
    // a library renamed with descendants carries its entries
    ['C:\\库\\a.ztl\\第一局.zt', [['C:\\库\\a.ztl', 'C:\\库\\b.ztl']], true, 'C:\\库\\b.ztl\\第一局.zt'],
    // a library entry matches only in the same case
    ['C:\\库\\a.ztl\\Game.zt', [['C:\\库\\A.ZTL\\Game.zt', 'C:\\库\\a.ztl\\New.zt']], false, 'C:\\库\\a.ztl\\New.zt'],
    ['C:\\库\\a.ztl\\game.zt', [['C:\\库\\a.ztl\\Game.zt', 'C:\\库\\a.ztl\\New.zt']], false, 'C:\\库\\a.ztl\\game.zt'],
    // the first change that applies wins
    ['/a/x.pgn', [['/a/y.pgn', '/q'], ['/a/x.pgn', '/b/x.pgn'], ['/a/x.pgn', '/c/x.pgn']], false, '/b/x.pgn'],
    ['/a/x.pgn', [], true, '/a/x.pgn'],
  ])('%s', (path, changes, desc, want) => {
    expect(renamePath(path, changes as [string, string][], desc)).toBe(want)
  })
})

describe('tab titles', () => {
  const tabs = (...titles: string[]): TabRecord[] => {
    const t = initialTabs()
    t.splice(2, 0, ...titles.map((title, i) => ({ title, name: 'n' + i, icon: '', boardId: 'chess_' + i })))
    return t
  }
  it.each([
    [[], '新象棋1'],
    [['新象棋1', '新象棋3'], '新象棋4'],
    [['新象棋1', withMark('新象棋7')], '新象棋2'],
    [['新象棋', '新象棋x'], '新象棋1'],
    [['对局', '新象棋2'], '新象棋3'],
  ])('after %j comes %s', (titles, want) => expect(nextNewGameTitle(tabs(...titles))).toBe(want))

  it('adds the dirty mark once and removes exactly it', () => {
    expect(withMark(withMark('对局'))).toBe(DIRTY_MARK + '对局')
    expect(withoutMark(withMark('对局'))).toBe('对局')
    expect(withoutMark('对局')).toBe('对局')
  })

  it.each([
    [['A'], 'A'],
    [['A', 'B'], 'A、B'],
    [['A', 'B', 'C'], 'A、B、C'],
    [['A', 'B', 'C', 'D', 'E'], 'A、B、C 等 5 个'],
  ])('dirty names %j', (names, want) => expect(joinDirtyNames(names)).toBe(want))
})

describe('progress overlay', () => {
  afterEach(() => vi.useRealTimers())
  it('shows percent and an endless bar, hides 3 s after done and restarts on a second done', () => {
    vi.useFakeTimers()
    let done = 0
    const o = createOverlay(() => done++)
    o.apply({ phase: 'start', total: 0 })
    expect(o.state).toMatchObject({ visible: true, indeterminate: true, percent: 0, message: '正在处理...' })
    o.apply({ phase: 'running', current: 33, total: 200, imported: 4 })
    expect(o.state).toMatchObject({ indeterminate: false, percent: 16, imported: 4 })
    o.apply({ phase: 'done', current: 1, total: 200 })
    expect(o.state.percent).toBe(100)
    expect(done).toBe(1)
    vi.advanceTimersByTime(2000)
    o.apply({ phase: 'done' })
    vi.advanceTimersByTime(2000)
    expect(o.state.visible).toBe(true)
    vi.advanceTimersByTime(1001)
    expect(o.state.visible).toBe(false)
    o.apply({ phase: 'start', total: 0 })
    o.apply({ phase: 'aborted', total: 0 })
    expect(o.state).toMatchObject({ visible: false, indeterminate: false })
  })

  it('keeps a finished sync with the files it could not read until it is closed', () => {
    vi.useFakeTimers()
    const o = createOverlay()
    o.apply({ phase: 'processing', current: 1, total: 2 })
    o.apply({ phase: 'done', current: 2, total: 2, message: '同步完成! 新增: 1, 跳过: 0, 失败: 1', errors: ['坏谱.xqf: 数据错误！'] })
    vi.advanceTimersByTime(60000)
    expect(o.state).toMatchObject({ visible: true, keep: true, errors: ['坏谱.xqf: 数据错误！'] })
    o.hide()
    expect(o.state.visible).toBe(false)
  })

  it('keeps showing a new run that starts while the hide of a finished one is pending', () => {
    vi.useFakeTimers()
    const o = createOverlay()
    o.apply({ phase: 'done' })
    vi.advanceTimersByTime(1000)
    o.apply({ phase: 'start', total: 0, message: '开始下载新版本...' })
    vi.advanceTimersByTime(5000)
    expect(o.state).toMatchObject({ visible: true, phase: 'start', message: '开始下载新版本...' })
    o.apply({ phase: 'done' })
    vi.advanceTimersByTime(3001)
    expect(o.state.visible).toBe(false)
  })

  it.each([
    ['#f80', '255 136 0'],
    [' #0a0B0c ', '10 11 12'],
    ['rgb(1, 2, 3)', '1 2 3'],
    ['rgba(4,5,6,0.5)', '4 5 6'],
    ['red', null],
    ['#12', null],
    [7, null],
  ])('colour %j', (v, want) => expect(colorTriplet(v)).toBe(want))
})
