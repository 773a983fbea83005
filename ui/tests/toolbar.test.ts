import { describe, expect, it } from 'vitest'
import {
  BOARD_BUTTONS, PRACTICE_ALLOWED, dropdownPlace, isDisabled, menuButtons, newGameNeedsQuestion, saveAsName,
  saveAsTitle, splitOpened, viewItems, type ToolbarContext,
} from '@/components/toolbar/toolbarState'

const base: ToolbarContext = { practice: false, analysing: false, engineAction: false, enginePlaysSideToMove: false, viewSwitching: false }
const ctx = (o: Partial<ToolbarContext>) => ({ ...base, ...o })

describe('toolbar enabled states', () => {
  // Columns: idle, analysing, practice, engine action running while analysing, engine plays the side to move,
  // view switching. true = disabled.
  const matrix: [string, boolean[]][] = [
    ['new', [false, true, false, true, false, false]],
    ['red', [false, true, false, true, false, false]],
    ['black', [false, true, false, true, false, false]],
    ['instantly', [true, false, true, true, false, true]],
    ['change', [true, false, true, true, true, true]],
    ['script_plugins', [false, false, true, false, false, false]],
    ['view:standard', [false, false, true, false, false, true]],
    ['view:free-a', [false, false, true, false, false, true]],
    ['analysis', [false, false, false, false, false, false]],
    ['save', [false, false, false, false, false, false]],
    ['pin', [false, false, false, false, false, false]],
  ]
  const states = [
    base, ctx({ analysing: true }), ctx({ practice: true }), ctx({ engineAction: true, analysing: true }),
    ctx({ enginePlaysSideToMove: true }), ctx({ viewSwitching: true }),
  ]
  it.each(matrix)('%s', (action, want) => {
    const got = states.map((s) => isDisabled(action, s))
    expect(got).toEqual(want)
  })

  it('practice boards keep only help, practice, save, analysis and flip', () => {
    expect([...PRACTICE_ALLOWED].sort()).toEqual(['analysis', 'help', 'practice', 'save', 'upsideDown'])
  })
})

describe('toolbar menus', () => {
  it('lists the menus, the board buttons and the view entries', () => {
    const views = [
      { id: 'standard', label: '标准视图', fullscreen: false },
      { id: 'immersive', label: '沉浸视图', fullscreen: true },
      { id: 'free-1', label: '大棋盘', fullscreen: true },
      { id: 'free-2', label: '双栏', fullscreen: false },
    ]
    expect(menuButtons(views).map((m) => m.label)).toEqual(['新局', '打开', '保存', '另存为', '编辑', '工具', '视图', '设置', '帮助', '关于'])
    expect(viewItems(views).map((i) => i.label)).toEqual(['标准视图', '沉浸视图', '大棋盘（网页全屏 · F11）', '双栏', '配置视图'])
    expect(viewItems(views).map((i) => i.action)).toEqual(['view:standard', 'view:immersive', 'view:free-1', 'view:free-2', 'manage_free_views'])
    expect(BOARD_BUTTONS.map((b) => b.action)).toEqual(['upsideDown', 'deduce', 'red', 'black', 'analysis', 'instantly', 'change', 'pin'])
  })

  // A clean game with moves or another start (an opened file) is in its file: no question.
  it.each([[false, false], [true, true]])('new game asks (dirty %s): %s', (dirty, ask) => expect(newGameNeedsQuestion(dirty)).toBe(ask))

  it.each([
    ['✏️对局', '对局.zt'], ['对局.xqf', '对局.zt'], ['打谱', '新建棋谱.zt'], ['', '新建棋谱.zt'], [undefined, '新建棋谱.zt'],
  ])('save-as name for tab %j is %s', (t, want) => expect(saveAsName(t)).toBe(want))

  it.each([
    ['默认名称', '/a/好局.pgn', '好局'], ['', 'D:\\x\\g.xqf', 'g'], ['名局', '/a/x.zt', '名局'],
  ])('save-as title of %j to %s is %s', (t, p, want) => expect(saveAsTitle(t, p)).toBe(want))

  it('open dialog: record files open, only the first library is imported', () => {
    expect(splitOpened(['/a/x.ZTL', '/a/g.xqf', '/a/y.cbl'])).toEqual({ files: ['/a/g.xqf'], library: '/a/x.ZTL', more: true })
    expect(splitOpened(['/a/g.pgn'])).toEqual({ files: ['/a/g.pgn'], library: null, more: false })
  })

  it.each([
    [{ left: 100, bottom: 30 }, { width: 1200, height: 700 }, { width: 184, top: 34, left: 100, maxHeight: 654 }],
    [{ left: 1150, bottom: 690 }, { width: 1200, height: 700 }, { width: 184, top: 520, left: 1008, maxHeight: 168 }],
    [{ left: -5, bottom: -20 }, { width: 150, height: 250 }, { width: 134, top: 8, left: 8, maxHeight: 230 }],
  ])('drop-down of a free view at %j in %j', (b, w, want) => expect(dropdownPlace(b, w)).toEqual(want))
})
