import { describe, expect, it } from 'vitest'
import {
  PanelHistory, UNDO_LIMIT, addedPanel, canvasRatios, checkViewsForSave, workspaceRatio, findView, loadFreeViews, newViewId, normalizeRect,
  snapMove, snapResize, templatePanels, viewSizes, type FreePanel,
} from '@/views/boardViews'

describe('view sizes', () => {
  it.each([
    ['standard', [10, 90], [25, 65]], ['immersive', [10, 90], [16, 34]], ['standard', [50, 30], [50, 30]],
    ['standard', [1], [43.6, 38]], ['immersive', [NaN, 20], [23, 25]], ['standard', 'x', [43.6, 38]],
  ])('%s %j → %j', (v, s, want) => expect(viewSizes(v as 'standard', s)).toEqual(want))
})

describe('rectangles and free views', () => {
  it.each([
    [{ x: 90, y: 0, w: 30, h: 10 }, { x: 70, y: 0, w: 30, h: 10 }],
    [{ x: 10, y: 10, w: 0.1, h: 200 }, { x: 10, y: 0, w: 0.5, h: 100 }],
    [{ x: -5, y: 1.23456, w: 10, h: 10 }, { x: 0, y: 1.235, w: 10, h: 10 }],
    [{ x: Infinity, y: 0, w: 10, h: 10 }, null],
    [{ x: '1', y: 0, w: 10, h: 10 }, null],
  ])('%j → %j', (r, want) => expect(normalizeRect(r)).toEqual(want))

  it('drops malformed views and panels when loading', () => {
    const views = loadFreeViews([
      { id: 'mine', label: 'x', panels: [] },
      { id: 'free-a', label: '  ' + '长'.repeat(70), fullscreen: 'yes', panels: [
        { id: 'board', x: 0, y: 0, w: 50, h: 50, title: 1 }, { id: 'board', x: 50, y: 0, w: 50, h: 50 },
        { id: 'nope', x: 0, y: 0, w: 5, h: 5 }, { id: 'note', x: 0, y: 0, w: NaN, h: 5 }, { id: 'moves', x: 60, y: 0, w: 20, h: 20, title: true },
      ] },
      { id: 'free-a', label: 'dup', panels: [] },
      { id: 'free-b', panels: 'x' },
      null,
    ])
    expect(views.map((v) => v.id)).toEqual(['free-a', 'free-b'])
    expect(views[0].label).toBe('长'.repeat(60))
    expect(views[0].fullscreen).toBe(false)
    expect(views[0].panels).toEqual([
      { id: 'board', x: 0, y: 0, w: 50, h: 50, title: false }, { id: 'moves', x: 60, y: 0, w: 20, h: 20, title: true },
    ])
    expect(views[1].label).toBe('自由视图')
    expect(findView('free-b', views).label).toBe('自由视图')
    expect(findView('immersive', views).label).toBe('沉浸视图')
    expect(findView('free-zz', views).id).toBe('standard')
  })

  it('templates, added panels and new ids', () => {
    expect(templatePanels('standard')).toHaveLength(8)
    expect(templatePanels('focus')[2]).toEqual({ id: 'moves', x: 65, y: 0, w: 35, h: 55, title: true })
    expect(templatePanels('blank')).toEqual([])
    expect(addedPanel('note', 3)).toEqual({ id: 'note', x: 13, y: 13, w: 30, h: 40, title: true })
    expect(addedPanel('board', 0)).toEqual({ id: 'board', x: 4, y: 4, w: 45, h: 40, title: false })
    expect(addedPanel('score', 30)).toMatchObject({ x: 70, y: 60, h: 5, title: false })
    expect(addedPanel('actions', 1)).toMatchObject({ h: 9, title: false })
    expect(newViewId([{ id: 'free-1' }, { id: 'free-3' }])).toEqual({ id: 'free-2', label: '自由视图 2' })
  })
})

describe('snapping', () => {
  const tile = { x: 40, y: 10, w: 20, h: 20 }
  it.each([
    ['left edge near 50 snaps to 50', { dx: 9.7, dy: 0 }, {}, { x: 50, y: 10 }, [50]],
    ['middle near 50 snaps (tile centred)', { dx: 0.3, dy: 0 }, {}, { x: 40, y: 10 }, [50]],
    ['Alt: no snap', { dx: 9.7, dy: 0 }, { snap: false }, { x: 49.7, y: 10 }, []],
    ['no candidate near, grid rounds', { dx: 3.3, dy: 0 }, { grid: true }, { x: 43, y: 10 }, []],
    ['no candidate near, kept', { dx: 3.3, dy: 0 }, {}, { x: 43.3, y: 10 }, []],
    ['kept inside the page', { dx: 70, dy: 0 }, {}, { x: 80, y: 10 }, []],
  ])('move: %s', (_n, d, opt, want, gx) => {
    const r = snapMove(tile, d.dx, d.dy, [], opt)
    expect(r.rect).toMatchObject(want)
    expect(r.guides.x).toEqual(gx)
  })

  it('snaps to other tiles and resizes by the handle letters', () => {
    const other = { x: 70, y: 0, w: 10, h: 50 }
    expect(snapMove(tile, 9.8, 0, [other]).rect.x).toBe(50)
    // The right edge comes near the other's start (70).
    expect(snapResize(tile, 'e', 9.5, 0, [other]).rect).toEqual({ x: 40, y: 10, w: 30, h: 20 })
    expect(snapResize(tile, 'se', 100, 100, []).rect).toEqual({ x: 40, y: 10, w: 60, h: 90 })
    expect(snapResize(tile, 'nw', 30, 30, [], { snap: false }).rect).toEqual({ x: 59.5, y: 29.5, w: 0.5, h: 0.5 })
    expect(snapResize(tile, 'n', 0, -9.5, []).rect).toEqual({ x: 40, y: 0, w: 20, h: 30 })
  })
})

describe('undo and saving views', () => {
  const p = (x: number): FreePanel[] => [{ id: 'board', x, y: 0, w: 10, h: 10, title: false }]
  it('keeps at most the limit and clears redo on a new change', () => {
    const h = new PanelHistory()
    for (let i = 0; i <= UNDO_LIMIT + 5; i++) h.push(p(i % 90))
    expect(h.undo).toHaveLength(UNDO_LIMIT)
    expect(h.undo[0][0].x).toBe(6)
    const back = h.undoFrom(p(1))!
    expect(back[0].x).toBe((UNDO_LIMIT + 5) % 90)
    expect(h.redoFrom(back)![0].x).toBe(1)
    h.undoFrom(p(1))
    h.push(p(2))
    expect(h.redo).toEqual([])
    expect(new PanelHistory().undoFrom(p(0))).toBeNull()
  })

  it.each([
    [[{ label: '分析', n: 1 }, { label: '分析', n: 1 }], { index: 1, message: '请为每套视图填写不重复的名称。' }],
    [[{ label: ' ', n: 1 }], { index: 0, message: '请为每套视图填写不重复的名称。' }],
    [[{ label: 'a', n: 1 }, { label: 'b', n: 0 }], { index: 1, message: '请添加至少一个组件，或删除这个空视图。' }],
    [[{ label: 'a', n: 1 }, { label: 'b', n: 2 }], null],
  ])('views %j: %j', (rows, want) => {
    const views = rows.map((r, i) => ({ id: `free-${i}`, label: r.label, fullscreen: false, panels: p(0).slice(0, r.n) }))
    expect(checkViewsForSave(views)).toEqual(want)
  })
})

describe('canvas ratios of the view dialog', () => {
  it.each([
    [1600, 900, 16 / 9, 4], [0, 500, 16 / 9, 4], [1184, 600, 1184 / 600, 5], [900, 1600, 9 / 16, 4],
  ])('workspace %i × %i → %d with %i choices', (w, h, r, n) => {
    expect(workspaceRatio(w, h)).toBeCloseTo(r)
    const list = canvasRatios(workspaceRatio(w, h))
    expect(list.length).toBe(n)
    if (n === 5) expect(list[4]).toEqual(['当前工作区', r])
  })
})
