import { describe, expect, it } from 'vitest'
import {
  SETTINGS_KEYS, DEFAULT_LIST_COLUMNS, listColumns, columnWidths, workspaceSizes,
  manualPanelSizes, manualPanelDefault, markRecord, moveToMark, SELECTION_MARK_DEFAULT,
  MOVE_TO_MARK_DEFAULT, validMarkImage, fmTheme, moveView, chessDisplayMode, shownUnlessFalse,
  dynamicBoard, pieceSize, moveAnimMs, moveFromColor, fontSizes, analysisSizeNumber, boardSkin,
  pieceSet, backgroundPicture, bgColor, noteFontFamily,
} from '@/settings/keys'

describe('store.json keys', () => {
  it('lists the 33 stored keys once each', () => {
    expect(SETTINGS_KEYS.length).toBe(33)
    expect(new Set(SETTINGS_KEYS).size).toBe(33)
  })
})

describe('list columns', () => {
  it.each([
    [['red', 'red_player', 'unknown', 'size'], ['red_player', 'size']],
    [['black', 'ecco', 'ecco', 'name'], ['black_player', 'ecco']],
    [[], []],
    ['ext', DEFAULT_LIST_COLUMNS],
    [null, DEFAULT_LIST_COLUMNS],
    [undefined, DEFAULT_LIST_COLUMNS],
  ])('%j reads as %j', (stored, read) => {
    expect(listColumns(stored)).toEqual(read)
  })
  it('has the seven default columns in order', () => {
    expect(DEFAULT_LIST_COLUMNS).toEqual(['ext', 'red_player', 'black_player', 'result', 'event', 'size', 'modified'])
  })
})

describe('column widths', () => {
  it.each([
    [{ event: 40, name: 300.4 }, { name: 300 }],
    [{ ext: 55.5, size: 55.4, bogus: 100, date: '120' }, { ext: 56 }],
    [{ modified: Infinity, red_player: 120 }, { red_player: 120 }],
    [[100, 200], {}],
    [null, {}],
    ['wide', {}],
  ])('%j reads as %j', (stored, read) => {
    expect(columnWidths(stored)).toEqual(read)
  })
})

describe('board workspace sizes', () => {
  it.each([
    [{ standard: [90, 10] }, undefined, { standard: [65, 20], immersive: [23, 25] }],
    [{ immersive: [1, 99] }, undefined, { standard: [43.6, 38], immersive: [16, 34] }],
    [{ standard: [30, 'x'], immersive: [20, 20, 20] }, undefined, { standard: [43.6, 38], immersive: [23, 25] }],
    [undefined, 50, { standard: [50, 38], immersive: [23, 25] }],
    [{}, 80, { standard: [65, 38], immersive: [23, 25] }],
    [{ standard: [30, 30] }, 50, { standard: [30, 30], immersive: [23, 25] }],
    [{ standard: null }, 50, { standard: [43.6, 38], immersive: [23, 25] }],
    ['bad', undefined, { standard: [43.6, 38], immersive: [23, 25] }],
  ])('%j with split %j reads as %j', (stored, legacy, read) => {
    expect(workspaceSizes(stored, legacy)).toEqual(read)
  })
})

describe('moves panel sizes', () => {
  it('scales three positive numbers to 100', () => {
    const s = manualPanelSizes([1, 1, 2])
    expect(s).toEqual([25, 25, 50])
  })
  it.each([[[46, 0, 35]], [[1, 2]], [[1, 2, NaN]], [[-1, 2, 3]], ['x'], [null]])('%j gives the default', (v) => {
    expect(manualPanelSizes(v)).toEqual([46, 19, 35])
    expect(manualPanelSizes(v, manualPanelDefault({ vertical: true }))).toEqual([46, 22, 32])
    expect(manualPanelSizes(v, manualPanelDefault({ single: true }))).toEqual([30, 19, 51])
  })
})

describe('mark records', () => {
  it('fills defaults and clamps', () => {
    expect(markRecord(undefined)).toEqual(SELECTION_MARK_DEFAULT)
    expect(markRecord({ style: 'halo', color: '#AABBCCDD', animation: 'spin', duration: 50, scale: 900, image: 'a.PNG' }))
      .toEqual({ style: 'halo', color: '#AABBCCDD', animation: 'spin', duration: 600, scale: 150, image: 'a.PNG' })
    expect(markRecord({ style: 'wobble', color: 'red', animation: 'jump', duration: 'x', scale: null }))
      .toEqual(SELECTION_MARK_DEFAULT)
  })
  it('builds the target mark over the older keys', () => {
    expect(moveToMark(undefined)).toEqual(MOVE_TO_MARK_DEFAULT)
    expect(moveToMark(undefined, 'rings', '#123456')).toEqual({ ...MOVE_TO_MARK_DEFAULT, style: 'rings', color: '#123456' })
    expect(moveToMark({ color: '#654321' }, 'rings', '#123456')).toEqual({ ...MOVE_TO_MARK_DEFAULT, style: 'rings', color: '#654321' })
    expect(moveToMark({}, 'bogus', 'green')).toEqual(MOVE_TO_MARK_DEFAULT)
  })
  it.each([
    ['mark.png', true], ['标记.webp', true], ['a.ICO', true], ['a.svg', false], ['a', false],
    ['a/b.png', false], ['a\\b.png', false], ['a:b.png', false], ['a?.png', false], ['a*.png', false],
    ['a|.png', false], ['a".png', false], ['<a>.png', false], ['a\u0001.png', false], ['a.png ', false],
    ['x'.repeat(252) + '.png', false], ['x'.repeat(251) + '.png', true], ['', false], [5, false],
  ])('image %j valid: %s', (name, ok) => {
    expect(validMarkImage(name)).toBe(ok)
  })
})

describe('single values', () => {
  it.each([
    [fmTheme, 'night', 'night'], [fmTheme, 'neon', 'paper'], [fmTheme, undefined, 'paper'],
    [moveView, 'tree', 'tree'], [moveView, 'grid', 'list'], [moveView, undefined, 'list'],
    [chessDisplayMode, 'single', 'single'], [chessDisplayMode, 'triple', 'double'],
    [shownUnlessFalse, false, false], [shownUnlessFalse, undefined, true], [shownUnlessFalse, 0, true],
    [dynamicBoard, true, true], [dynamicBoard, 'true', false], [dynamicBoard, undefined, false],
    [pieceSize, 0, null], [pieceSize, 97, 97], [pieceSize, '97', null], [pieceSize, -3, null],
    [moveAnimMs, -5, 0], [moveAnimMs, undefined, 200], [moveAnimMs, 'fast', 0], [moveAnimMs, 350, 350],
    [moveFromColor, '#ff00aa', '#ff00aa'], [moveFromColor, 'red', null], [moveFromColor, undefined, null],
    [boardSkin, null, '清新.jfif'], [boardSkin, '', '清新.jfif'], [boardSkin, '竹排.png', '竹排.png'],
    [backgroundPicture, undefined, 'builtin'], [backgroundPicture, 'none', 'none'],
    [bgColor, '', 'white'], [bgColor, '#282c34', '#282c34'],
    [noteFontFamily, undefined, "'zsFont', 'STXingkai', serif"],
    [analysisSizeNumber, { analysis_size: '16px' }, 16], [analysisSizeNumber, { analysis_size: '-2px' }, 14],
    [analysisSizeNumber, undefined, 14],
  ] as [(v: unknown) => unknown, unknown, unknown][])('%o(%j) = %j', (fn, stored, read) => {
    expect(fn(stored)).toEqual(read)
  })
  it('reads piece sets and font sizes', () => {
    expect(pieceSet('init')).toBeNull()
    expect(pieceSet(undefined)).toBeNull()
    expect(pieceSet('木刻|||png')).toEqual({ folder: '木刻', ext: 'png', label: '木刻' })
    expect(fontSizes(undefined)).toEqual({ note_size: '20px', analysis_size: '14px' })
    expect(fontSizes({ note_size: '1.5vw' })).toEqual({ note_size: '1.5vw', analysis_size: '14px' })
  })
})
