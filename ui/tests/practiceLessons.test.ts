import { describe, expect, it } from 'vitest'
import { BOARD_STEPS, LESSONS, LIBRARY_STEPS, practiceGame, stepsOf, type BoardView, type Report, type Step } from '@/practice/lessons'
import { boxAround, placePanel } from '@/practice/placement'
import { ROOT, type MoveMap } from '@/chess/moveTree'

const R = 'practice:/棋谱'
const step = (lesson: string, id: string): Step => stepsOf(lesson).find((s) => s.id === id)!
const board = (moves: MoveMap, current: string, analysing = false): BoardView => ({ moves, current, analysing })
const passes = (lesson: string, id: string, b: BoardView | null, report: Report = {}) => step(lesson, id).check!({ board: b, report })

// A game with the moves added after the root, by [id, parent, from, to].
function game(base: MoveMap, ...added: [string, string, string, string][]): MoveMap {
  const m: MoveMap = structuredClone(base)
  for (const [id, parent, from, to] of added) {
    m[id] = { id, from, to, piece: '', notation: '', note: '', fen: m[parent].fen, next: null }
    const n = m[parent].next
    m[parent].next = n == null ? id : Array.isArray(n) ? [...n, id] : [n, id]
  }
  return m
}

describe('lesson table', () => {
  it('has the 22 lessons in order with their steps', () => {
    expect(LESSONS.map((l) => l.id)).toHaveLength(22)
    expect(LESSONS.filter((l) => !l.area).map((l) => l.id)).toEqual(['overview', 'record', 'navigate', 'variations', 'notes', 'save', 'analysis'])
    for (const l of LESSONS) expect(stepsOf(l.id).length, l.id).toBeGreaterThan(0)
    expect(Object.keys(BOARD_STEPS).length + Object.keys(LIBRARY_STEPS).length).toBe(22)
    expect(stepsOf('manager-clipboard').map((s) => s.id)).toEqual(['m-copy', 'm-enter-pending', 'm-paste-copy', 'm-cut', 'm-home', 'm-enter-done', 'm-paste-cut'])
    expect(step('manager-drag', 'm-drag-folder')).toMatchObject({ target: 'item:练习甲.zt', second: 'item:待整理' })
  })

  it('prepares the practice game', () => {
    const g = practiceGame('navigate')
    expect(Object.keys(g)).toEqual(['root', '1.guide-main', '2.guide-main', '3.guide-main', '4.guide-main', '2.guide-alt'])
    expect(g['1.guide-main']).toMatchObject({ from: '7,7', to: '4,7', notation: '炮二平五', piece: 'wc' })
    expect(g['1.guide-main'].next).toEqual(['2.guide-main', '2.guide-alt'])
    expect(g['4.guide-main'].fen).toMatch(/ w$/)
    expect(Object.keys(practiceGame('record'))).toEqual(['root'])
    expect(practiceGame('notes')['1.guide-main'].next).toBe('2.guide-main')
  })
})

describe('board step checks', () => {
  const empty = practiceGame('record')
  const red = game(empty, ['a', ROOT, '7,7', '4,7'])
  const wrongRed = game(empty, ['a', ROOT, '1,7', '4,7'])
  const both = game(red, ['b', 'a', '7,0', '6,2'])
  const main = practiceGame('variations')
  const forked = game(main, ['x', '1.guide-main', '1,0', '2,2'])
  const otherReply = game(main, ['y', '1.guide-main', '1,9', '2,7'])
  const noted = (note: string) => {
    const m = practiceGame('notes')
    m['1.guide-main'].note = note
    return m
  }

  it.each([
    // [lesson, step, board, report, passes]
    ['record', 'red-move', board(red, 'a'), { manualMove: '7,7>4,7' }, true],
    ['record', 'red-move', board(wrongRed, 'a'), { manualMove: '1,7>4,7' }, false],
    ['record', 'red-move', board(red, 'a'), {}, false], // reached without a move by hand
    ['record', 'black-move', board(both, 'b'), { manualMove: '7,0>6,2' }, true],
    ['record', 'back-one', board(both, 'a'), {}, true],
    ['record', 'back-one', board(red, 'a'), {}, false], // no black reply yet
    ['record', 'forward-two', board(both, 'b'), {}, true],
    ['navigate', 'fork', board(main, '1.guide-main'), {}, true],
    ['navigate', 'alternate', board(practiceGame('navigate'), '2.guide-alt'), {}, true],
    ['navigate', 'alternate', board(practiceGame('navigate'), '2.guide-main'), {}, false],
    ['variations', 'new-branch', board(forked, 'x'), { manualMove: '1,0>2,2' }, true],
    ['variations', 'new-branch', board(otherReply, 'y'), { manualMove: '1,9>2,7' }, false], // a variation, but another reply
    ['variations', 'new-branch', board(game(empty, ['x', ROOT, '1,0', '2,2']), 'x'), { manualMove: '1,0>2,2' }, false], // no fork
    ['variations', 'original', board(forked, '2.guide-main'), {}, true],
    ['variations', 'original', board(main, '2.guide-main'), {}, false],
    ['notes', 'write-note', board(noted('<p>中炮</p>'), '1.guide-main'), {}, true],
    ['notes', 'write-note', board(noted(' \u00a0 &nbsp;<br>'), '1.guide-main'), {}, false],
    ['notes', 'note-return', board(noted('x'), '1.guide-main'), {}, true],
    ['notes', 'note-return', board(noted('x'), ROOT), {}, false],
    ['save', 'save-search', null, { dialogOpen: true, search: ' 古 ' }, true],
    ['save', 'save-search', null, { dialogOpen: false, search: '古' }, false],
    ['save', 'save-clear', null, { dialogOpen: true, search: '', selected: null }, true],
    ['save', 'save-clear', null, { dialogOpen: true, search: '', selected: '/r/古谱' }, false],
    ['save', 'save-close', null, { dialogOpen: false }, true],
    ['analysis', 'engine-output', board(main, '1.guide-main', true), { engineOutput: 2 }, true],
    ['analysis', 'engine-output', board(main, '1.guide-main', false), { engineOutput: 2 }, false],
    ['analysis', 'engine-stop', board(main, '1.guide-main', false), { analysisStopped: true }, true],
    ['analysis', 'engine-stop', board(main, '1.guide-main', true), { analysisStopped: true }, false],
  ] as [string, string, BoardView | null, Report, boolean][])('%s %s → %s', (lesson, id, b, report, want) => {
    expect(passes(lesson, id, b, report)).toBe(want)
  })

  it('a move on another board does not count: no board, no pass', () => {
    expect(passes('record', 'red-move', null, { manualMove: '7,7>4,7' })).toBe(false)
  })
})

describe('library step checks', () => {
  const m = (o: Record<string, unknown>) => ({ manager: { path: '', view: 'icon', contentMode: 'list', treeKeyword: '', selected: [], files: [], clipboard: [], ...o } })
  const act = (command: string, args: Record<string, unknown>, result: unknown = null) => ({ action: { command, args, sequence: 1, result } })
  it.each([
    ['manager-views', 'm-content-icon', m({ view: 'tree', contentMode: 'icon' }), true],
    ['manager-views', 'm-content-icon', m({ view: 'icon', contentMode: 'icon' }), false],
    ['manager-views', 'm-home', m({ path: R }), true],
    ['manager-views', 'm-enter-pending', m({ path: `${R}\\待整理` }), true],
    ['manager-select', 'm-one', m({ selected: [`${R}/练习甲.zt`] }), true],
    ['manager-select', 'm-one', m({ selected: [`${R}/练习甲.zt`, `${R}/练习乙.zt`] }), false],
    ['manager-select', 'm-all', { ...m({ selected: [`${R}/a`, `${R}/b`], files: [`${R}/a`, `${R}/b`] }), selectAll: true }, true],
    ['manager-select', 'm-all', { ...m({ selected: [`${R}/a`], files: [`${R}/a`, `${R}/b`] }), selectAll: true }, false],
    ['manager-drag', 'm-drag-folder', { drag: { kind: 'folder', sources: [`${R}/练习甲.zt`], target: `${R}/待整理` } }, true],
    ['manager-drag', 'm-drag-folder', { drag: { kind: 'folder', sources: [`${R}/练习甲.zt`], target: `${R}/已整理` } }, false],
    ['manager-tree-drag', 'm-drag-tree', { drag: { kind: 'folder', sources: [`${R}/练习甲.zt`], target: `${R}/已整理` } }, false],
    ['manager-crumb-drag', 'm-drag-crumb', { drag: { kind: 'breadcrumb', sources: [`${R}/待整理/回看练习.zt`], target: R } }, true],
    ['manager-clipboard', 'm-cut', m({ clipboard: [`cut:${R}/待整理/练习甲.zt`] }), true],
    ['manager-clipboard', 'm-cut', m({ clipboard: [`copy:${R}/待整理/练习甲.zt`] }), false],
    ['manager-clipboard', 'm-paste-copy', act('deal_file', { model: 'copyPaste', path: `${R}/待整理` }), true],
    ['manager-clipboard', 'm-paste-copy', act('deal_file', { model: 'cutPaste', path: `${R}/待整理` }), false],
    ['manager-ztl', 'm-added', act('add_in_ztl_batch', { ztlPath: `${R}/目标棋库.ztl`, filePaths: [`${R}/练习甲.zt`] }), true],
    ['manager-ztl', 'm-added', act('add_in_ztl_batch', { ztlPath: `${R}/练习棋库.ztl`, filePaths: [`${R}/练习甲.zt`] }), false], // the wrong library
    ['manager-ztl', 'm-moved-library', act('move_in_ztl_batch', { targetZtlPath: `${R}/目标棋库.ztl`, sources: [{ ztlPath: `${R}/练习棋库.ztl`, index: 1, expectedTitle: '第二局' }] }), true],
    ['manager-ztl', 'm-moved-library', act('move_in_ztl_batch', { targetZtlPath: `${R}/已整理.ztl`, sources: [{ expectedTitle: '第二局' }] }), false],
    ['manager-order', 'm-order-up', act('move_ztl_entry', { virtualPath: `${R}/练习棋库.ztl\\第二局.zt`, action: 'up' }, true), true],
    ['manager-order', 'm-order-up', act('move_ztl_entry', { virtualPath: `${R}/练习棋库.ztl\\第二局.zt`, action: 'up' }, false), false],
    ['manager-search', 'm-search-scoped', { searchResult: { query: '', redPlayer: '', scopes: [`${R}/待整理`] } }, true],
    ['manager-search', 'm-search-scoped', { searchResult: { query: '练习', scopes: [`${R}/待整理`] } }, false],
    ['manager-search', 'm-search-reset', { ...m({ files: ['a', 'b'] }), searchResult: null }, true],
    ['manager-bulk', 'm-bulk-save', act('repair_chess_properties', { edit: { templates: { event: '批量复盘' } } }), true],
    ['manager-library-move', 'm-library-move', act('deal_file', { model: 'cutPaste', dealPaths: [`${R}/练习棋库.ztl`], path: `${R}/已整理` }), true],
    ['manager-library-move', 'm-library-move', act('deal_file', { model: 'copyPaste', dealPaths: [`${R}/练习棋库.ztl`], path: `${R}/已整理` }), false],
    ['manager-delete', 'm-delete', act('batch_delete', { filePaths: [`${R}/练习丙.zt`] }), true],
    ['manager-delete', 'm-delete', act('deal_file', { model: 'del', path: `${R}/练习乙.zt` }), false],
  ] as [string, string, Report, boolean][])('%s %s', (lesson, id, report, want) => {
    expect(passes(lesson, id, null, report)).toBe(want)
  })
})

describe('coach placement', () => {
  const view = { w: 1200, h: 700 }
  const size = { w: 330, h: 310 }
  it('takes the bottom-right corner unless a highlight or a dialog is there', () => {
    expect(placePanel(size, view, [], null)).toEqual({ left: 854, top: 374 })
    expect(placePanel(size, view, [{ x: 900, y: 500, w: 40, h: 40 }], null)).toEqual({ left: 16, top: 374 })
    expect(placePanel(size, view, [], { x: 700, y: 300, w: 400, h: 300 })).toEqual({ left: 16, top: 374 })
    // every corner touches a wide dialog: the one keeping clear of its buttons
    expect(placePanel(size, view, [{ x: 820, y: 590, w: 70, h: 32 }], { x: 300, y: 100, w: 600, h: 530 })).toEqual({ left: 16, top: 374 })
  })
  it('draws no box for a target that is empty or off screen, and keeps boxes inside', () => {
    expect(boxAround({ left: 10, top: 10, width: 0, height: 10 }, 5, 800, 600)).toBeNull()
    expect(boxAround({ left: 10, top: 700, width: 10, height: 10 }, 5, 800, 600)).toBeNull()
    expect(boxAround({ left: 0, top: 100, width: 50, height: 20 }, 5, 800, 600)).toEqual({ x: 4, y: 95, w: 51, h: 30 })
  })
})
