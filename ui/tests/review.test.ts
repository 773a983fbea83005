import { describe, expect, it, vi } from 'vitest'
import { INIT_FEN, applyMove, generateFen, parseFen } from '@/chess/fen'
import type { MoveMap, MoveNode } from '@/chess/moveTree'
import {
  applyValues, bestMoveOf, chartRuns, chartScale, chartY, collectReviewPlies, filterRows, gradeMove, hoverIndex, keyMoves,
  moveAccuracy, moveRows, phaseLines, redShare, reviewFens, runReview, scoreText, sideReport, sourceLine, turningPoint,
  valueCounts, verdict, yLabels, backRoute, type ReviewValue, type Value,
} from '@/review/review'
import {
  checkpointNote, exportName, exportNote, importNote, killImportNote, positionDbActions, statsRows, trimNote, type PositionDbState,
} from '@/engine/positionDb'
import { reviewGameRefusal, reviewRow, buildSummary } from '@/manager/reviewEntry'
import { reviewRefusal } from '@/components/toolbar/toolbarState'

const v = (cp: number, o: Partial<ReviewValue> = {}): ReviewValue => ({ cp, depth: 18, src: 0, best: '', cached: false, ...o })
const node = (id: string, o: Partial<MoveNode>): MoveNode => ({ id, from: '', to: '', piece: '', notation: '', note: '', fen: '', next: null, ...o })

// A straight game of `moves` (from, to) from the start position: ids m1, m2, ...
function game(moves: [string, string][], start = INIT_FEN): MoveMap {
  const map: MoveMap = { root: node('root', { fen: start }) }
  let pos = parseFen(start)!
  let prev = 'root'
  moves.forEach(([from, to], i) => {
    const id = `m${i + 1}`
    const pieces = applyMove(pos.chessList, from, to)
    const side = pos.currentMoveSide === 'w' ? 'b' : 'w'
    map[id] = node(id, { from, to, fen: generateFen(pieces, side) })
    map[prev].next = id
    pos = { chessList: pieces, currentMoveSide: side }
    prev = id
  })
  return map
}
// 炮二平五 马８进７ 马二进三 车９平８
const OPENING: [string, string][] = [['7,7', '4,7'], ['7,0', '6,2'], ['7,9', '6,7'], ['8,0', '7,0']]

describe('the line of a review', () => {
  it('follows the chosen branch, makes missing notations and the FEN list', () => {
    const moves = game(OPENING)
    moves.m1.notation = '炮二平五'
    moves.alt = node('alt', { from: '1,7', to: '4,7', fen: moves.m1.fen })
    moves.root.next = ['m1', 'alt']
    const line = collectReviewPlies({ moves, branchSelections: { root: 'm1', m2: 'gone' } })
    expect(line.plies.map((p) => [p.ply, p.side, p.notation])).toEqual([
      [1, 'red', '炮二平五'], [2, 'black', '马８进７'], [3, 'red', '马二进三'], [4, 'black', '车９平８'],
    ])
    expect(reviewFens(line)).toEqual([INIT_FEN, moves.m1.fen, moves.m2.fen, moves.m3.fen, moves.m4.fen])
  })

  const broken: [string, (m: MoveMap) => unknown, string][] = [
    ['closed board', () => 'closed', '当前棋谱已关闭，请返回打谱页后重新进入复盘'],
    ['root without FEN', (m) => (m.root.fen = ''), '当前棋谱没有初始局面'],
    ['root without pieces', (m) => (m.root.fen = 'x'), '棋谱初始局面无效，无法复盘'],
    ['child without to', (m) => (m.m2.to = ''), '棋谱着法链不完整，无法复盘'],
    ['missing child', (m) => (m.m2.next = 'nowhere'), '棋谱着法链不完整，无法复盘'],
    ['a cycle', (m) => (m.m4.next = 'm2'), '棋谱着法链不完整，无法复盘'],
    ['child FEN unreadable', (m) => (m.m3.fen = '9/9 w'), '棋谱着法局面无效，无法复盘'],
    ['no moves', (m) => void (m.root.next = null), '当前棋谱没有可复盘的着法'],
  ]
  it.each(broken)('%s', (_, spoil, text) => {
    const moves = game(OPENING)
    const rec = spoil(moves) === 'closed' ? null : { moves, branchSelections: {} }
    expect(() => collectReviewPlies(rec)).toThrow(text)
  })

  it('takes 2047 plies and refuses 2048', () => {
    // Two horses shuffling back and forth.
    const shuffle = (n: number) => Array.from({ length: n }, (_, i) => (
      [['1,9', '2,7'], ['1,0', '2,2'], ['2,7', '1,9'], ['2,2', '1,0']] as [string, string][])[i % 4])
    expect(collectReviewPlies({ moves: game(shuffle(2047)), branchSelections: {} }).plies).toHaveLength(2047)
    expect(() => collectReviewPlies({ moves: game(shuffle(2048)), branchSelections: {} })).toThrow('单次复盘最多支持 2047 手')
  })

  it('starts the move list with an empty red cell when black moves first', () => {
    const start = INIT_FEN.replace(' w', ' b')
    const line = collectReviewPlies({ moves: game([['7,0', '6,2'], ['7,7', '4,7'], ['1,0', '2,2']], start), branchSelections: {} })
    const rows = moveRows(line.plies)
    expect(rows.map((r) => [r.no, r.red?.ply ?? null, r.black?.ply ?? null])).toEqual([[1, null, 1], [2, 2, 3]])
  })
})

describe('grading', () => {
  type Move = { side: 'red' | 'black'; from: string; to: string }
  const red: Move = { side: 'red', from: '7,7', to: '4,7' }
  const black: Move = { side: 'black', from: '7,0', to: '6,2' }
  const cases: [string, Move, Value, Value, number | null, string | null][] = [
    ['unknown after', red, v(10), null, null, null],
    ['played the stored best', red, v(50, { best: 'h2e2' }), v(-800), 0, 'best'],
    ['loss 40', red, v(100), v(60), 40, 'excellent'],
    ['loss 41', red, v(100), v(59), 41, 'good'],
    ['loss 180', red, v(100), v(-80), 180, 'inaccuracy'],
    ['loss 350', red, v(100), v(-250), 350, 'mistake'],
    ['loss 351', red, v(100), v(-251), 351, 'blunder'],
    ['a gain is no loss', red, v(0), v(200), 0, 'excellent'],
    ['black from -300 to -100', black, v(-300), v(-100), 200, 'mistake'],
    ['red misses a mate', red, v(20500), v(1500), 19000, 'missed_mate'],
    ['red +25000 into +15000', red, v(25000), v(15000), 10000, 'missed_mate'],
    ['black -25000 into -15000', black, v(-25000), v(-15000), 10000, 'missed_mate'],
    ['black best move', black, v(0, { best: 'h9g7' }), v(300), 0, 'best'],
  ]
  it.each(cases)('%s', (_, ply, before, after, loss, grade) => {
    expect(gradeMove(ply, before, after)).toEqual({ cpLoss: loss, grade })
  })

  it('accuracy: 0 for a missed mate, the exponential otherwise, null without a grade', () => {
    expect(moveAccuracy({ grade: 'missed_mate', cpLoss: 19000 })).toBe(0)
    expect(moveAccuracy({ grade: 'mistake', cpLoss: 400 })).toBeCloseTo(100 * Math.exp(-1))
    expect(moveAccuracy({ grade: null, cpLoss: null })).toBeNull()
  })
})

describe('figures of a reviewed game', () => {
  const line = collectReviewPlies({ moves: game(OPENING), branchSelections: {} })
  // red +30 → +20 (loss 10), black → +420 (loss 400), red → +20 (loss 400), black unknown
  const values: Value[] = [v(30, { cached: true }), v(20, { cached: true }), v(420), v(20), null]
  const plies = applyValues(line.plies, values)

  it('grades, side reports and key moves', () => {
    expect(plies.map((p) => [p.cpBefore, p.cpAfter, p.cpLoss, p.grade])).toEqual([
      [30, 20, 10, 'excellent'], [20, 420, 400, 'blunder'], [420, 20, 400, 'blunder'], [20, null, null, null],
    ])
    const r = sideReport(plies, 'red')
    expect(r.metrics.map((m) => m.value)).toEqual([
      `${((100 * Math.exp(-10 / 400) + 100 * Math.exp(-1)) / 2).toFixed(1)}%`, '205 分', '50%', '0/1',
    ])
    expect(r.distribution.map((d) => [d.key, d.count, d.share])).toEqual([['excellent', 1, 50], ['blunder', 1, 50]])
    const b = sideReport(plies, 'black')
    expect([b.graded, b.plies, b.score]).toEqual([1, 2, Math.max(0, 100 * Math.exp(-1) * 0.7 - 2)])
    expect(keyMoves(plies, 'black')).toEqual({ items: [plies[1]], avg: 400 })
    expect(filterRows(moveRows(plies), 'key').map((r) => r.no)).toEqual([1, 2])
    expect(filterRows(moveRows(plies), 'black').map((r) => [r.red, r.black?.ply])).toEqual([[null, 2], [null, 4]])
  })

  it('key moves are the plies the report counts as mistakes, missed mates and blunders', () => {
    // black loses 250 (mistake), red misses a mate losing 300, black loses 150 (inaccuracy)
    const graded = applyValues(line.plies, [v(0), v(20000), v(20250), v(19950), v(20100)])
    expect(graded.map((p) => p.grade)).toEqual(['excellent', 'mistake', 'missed_mate', 'inaccuracy'])
    const report = sideReport(graded, 'black')
    const keys = keyMoves(graded, 'black')
    expect([report.mistakes + report.blunders, keys.items.length, keys.avg]).toEqual([1, 1, 250])
    expect(keyMoves(graded, 'red')).toEqual({ items: [graded[2]], avg: 300 })
    expect(filterRows(moveRows(graded), 'key').map((r) => r.no)).toEqual([1, 2])
  })

  it('turning point and phase lines take the earliest largest loss', () => {
    expect(turningPoint(plies)?.ply).toBe(2)
    expect(phaseLines(plies, line.plies[3].fen).map((p) => p.text)).toEqual([
      '第 2 手评分下降（败着）', '第 2 手黑方评分下降', '棋谱记录到第 4 手，当前盘面尚余 32 子',
    ])
  })

  it('a game without values shows dashes and no key moves', () => {
    const bare = applyValues(line.plies, [])
    const r = sideReport(bare, 'red')
    expect([r.score, ...r.metrics.map((m) => m.value)]).toEqual([null, '—', '—', '—', '—'])
    expect(keyMoves(bare, 'red').items).toHaveLength(0)
    expect(turningPoint(bare)).toBeNull()
    expect(phaseLines(bare, INIT_FEN)[0].text).toBe('前 4 手暂无显著评分下降（未评估着法除外）')
  })

  it('counts the sources of the values', () => {
    expect(valueCounts(values, 4)).toEqual({ cached: 2, found: 2, missing: 1, cachedMoves: 1, foundMoves: 2 })
  })
})

describe('texts of the shown position', () => {
  it.each([
    [null, '—'], [29995, '5 步杀'], [-29990, '10 步杀'], [30000, '+杀'], [-30001, '-杀'], [12.6, '+13'], [-40, '-40'], [0, '0'],
  ])('score text of %s', (cp, text) => expect(scoreText(cp as number | null)).toBe(text))

  it.each([
    [null, null, '尚未评估', 50], [25000, null, '红方杀棋', 100], [-1200, null, '黑方胜势', 50 + 50 * Math.tanh(-1.2)],
    [300, null, '红方优势', 50 + 50 * Math.tanh(0.3)], [-80, null, '黑方稍优', 50 + 50 * Math.tanh(-0.08)], [79, null, '均势', 50 + 50 * Math.tanh(0.079)],
    [500, 'black', '黑方胜', 0],
  ] as const)('verdict and bar of %s (winner %s)', (cp, winner, text, share) => {
    expect(verdict(cp, winner)).toBe(text)
    expect(redShare(cp, winner)).toBeCloseTo(share)
  })

  it.each([
    [null, '尚未评估'], [v(1, { cached: true, src: 0, depth: 22 }), '局面库 · 历史引擎 22 层'], [v(1, { cached: true, src: 1 }), '局面库 · 云库评分'],
    [v(1, { cached: true, src: 2 }), '局面库 · 导入评分（深度未核实）'], [v(1, { depth: 18 }), 'pikafish · 18 层（本次）'],
  ] as const)('source line %#', (value, text) => expect(sourceLine(value, 'pikafish')).toBe(text))

  it('best move of a position with its notation', () => {
    expect(bestMoveOf(v(35, { best: 'h2e2' }), INIT_FEN)).toEqual({ from: '7,7', to: '4,7', notation: '炮二平五', cp: 35 })
    expect(bestMoveOf(v(35, { best: '(none)' }), INIT_FEN)).toBeNull()
  })

  it('back to the board the review came from', () => {
    expect([backRoute('chess_ab12'), backRoute('board7')]).toEqual(['/chess/ab12', '/chess/0'])
  })
})

describe('the evaluation chart', () => {
  it('scale from the 90th percentile, rounded up to 1-2-5 and kept in 300…20000', () => {
    expect(chartScale([])).toBe(300)
    expect(chartScale([v(100), v(-200), v(25000)])).toBe(500)
    expect(chartScale([v(100), v(-150)])).toBe(300)
    expect(chartScale([v(1000), v(-1500), null])).toBe(2000)
    expect(chartScale([v(5000), v(-19000)])).toBe(20000)
  })
  it('y compresses beyond the scale and labels are signed', () => {
    expect(chartY(0, 300)).toBe(75)
    expect(chartY(300, 300)).toBeCloseTo(75 - 0.92 * 69)
    expect(chartY(-600, 300)).toBeCloseTo(75 + (0.92 + Math.tanh(1) * 0.08) * 69)
    expect(chartY(NaN, 300)).toBe(75)
    expect(yLabels(300).map((l) => l.text)).toEqual(['+300', '+150', '+75', '0', '-75', '-150', '-300'])
  })
  it('an unknown value breaks the line; a lone point draws nothing', () => {
    const runs = chartRuns([v(0), v(300), null, v(0), null], 4, 300)
    expect(runs).toHaveLength(2)
    expect(runs[0].line).toBe(`M0 75 L250 ${Math.round((75 - 0.92 * 69) * 100) / 100}`)
    expect(runs[0].area.startsWith('M0 75 ')).toBe(true)
    expect(runs[1]).toEqual({ line: '', area: '' })
  })
  it('the pointer maps to the nearest ply inside the plot insets', () => {
    expect([hoverIndex(0, 0, 1070, 10), hoverIndex(56 + 500, 0, 1070, 10), hoverIndex(2000, 0, 1070, 10)]).toEqual([0, 5, 10])
  })
})

describe('running a review', () => {
  function harness(answer: () => Promise<unknown>) {
    let handler: ((e: { payload: unknown }) => void) | null = null
    const seen: Value[][] = []
    const statuses: string[] = []
    let alive = true
    const unlisten = vi.fn()
    const invoke = vi.fn(async (cmd: string) => {
      expect(cmd).toBe('review_positions')
      return answer()
    })
    const hooks = {
      invoke, alive: () => alive, onValues: (x: Value[]) => seen.push(x), onStatus: (t: string) => statuses.push(t),
      listen: async (_: string, cb: (e: { payload: unknown }) => void) => ((handler = cb), unlisten),
    }
    return { hooks, seen, statuses, unlisten, emit: (p: unknown) => handler?.({ payload: p }), leave: () => (alive = false), invoke }
  }

  it('takes the events of its own request only and the answer last', async () => {
    let finish!: (x: unknown) => void
    const h = harness(() => new Promise((r) => (finish = r)))
    const run = runReview('me', ['a', 'b', 'c'], h.hooks)
    await vi.waitFor(() => expect(h.invoke).toHaveBeenCalledWith('review_positions', { requestId: 'me', fens: ['a', 'b', 'c'] }))
    h.emit({ requestId: 'other', values: [v(1), v(2), v(3)] })
    h.emit({ requestId: 'me', values: [v(5, { cached: true }), null, null] })
    h.emit({ requestId: 'me', current: 1, total: 2 })
    h.emit({ requestId: 'me', indexes: [1, 2], value: v(9) })
    finish({ values: [v(5, { cached: true }), v(9), v(9)], engineName: 'pikafish', cancelled: false, error: null })
    const out = await run
    expect(h.seen.map((s) => s.map((x) => x?.cp ?? null))).toEqual([[5, null, null], [5, 9, 9], [5, 9, 9]])
    expect(h.statuses).toEqual(['正在分析缺失局面 1 / 2'])
    expect(out).toMatchObject({ engineName: 'pikafish', warning: '' })
    expect(h.unlisten).toHaveBeenCalled()
  })

  it.each([
    ['cancelled without error', { values: [], engineName: '', cancelled: true, error: null }, '局面库', '复盘已取消，仍可查看已获得的局面评分'],
    ['ended early', { values: [], engineName: 'e', cancelled: false, error: '复盘引擎意外退出' }, 'e', '复盘引擎意外退出'],
  ])('%s', async (_, answer, engine, warning) => {
    const h = harness(async () => answer)
    expect(await runReview('me', [], h.hooks)).toMatchObject({ engineName: engine, warning })
  })

  it('a refused call becomes the warning; events after leaving are ignored', async () => {
    const h = harness(async () => {
      h.leave()
      h.emit({ requestId: 'me', values: [v(1)] })
      throw '已有复盘正在进行，请等待或返回后重试'
    })
    expect((await runReview('me', ['a'], h.hooks)).warning).toBe('已有复盘正在进行，请等待或返回后重试')
    expect(h.seen).toEqual([])
    expect(h.unlisten).toHaveBeenCalled()
  })
})

describe('position-database dialog', () => {
  it('figures', () => {
    expect(statsRows({ count: 12, avg_depth: 23.456, max_depth: 30, size_mb: 1.5 }).map((r) => r.value)).toEqual(['12', '23.5', '30', '1.5 MB'])
    expect(statsRows({ count: 0, avg_depth: null, max_depth: null, size_mb: 0.1 }).map((r) => r.value)).toEqual(['0', '—', '—', '0.1 MB'])
    expect(statsRows({}).map((r) => r.value)).toEqual(['0', '—', '—', '—'])
  })

  it('answer texts', () => {
    expect(checkpointNote({ busy: true, freed_mb: 3 })).toEqual({ type: 'warning', text: '局面库正被占用，本次未能合并，稍后再试' })
    expect(checkpointNote({ busy: false, freed_mb: 2.5 }).text).toBe('已合并落盘，WAL 释放 2.5 MB')
    expect(checkpointNote({ busy: false, freed_mb: 0 }).text).toBe('已合并落盘（WAL 本来就是空的）')
    expect([trimNote(0).text, trimNote(7).text]).toEqual(['当前未超上限，无需清理', '已清理 7 条（先删深度最低的）'])
    expect(importNote('/x/Backup.DB', { added: 3, after: 10 }).text).toBe('合并完成：新增 3 条（同局面只在深度不低于原值时覆盖），现在共 10 条')
    expect(importNote('/x/backup.db.txt', { entries: 5 }).text).toBe('导入完成：5 条有效，0 条跳过')
    expect(importNote('/x/hostile.db', { added: 2, after: 2, skipped: 8 }))
      .toEqual({ type: 'warning', text: '合并完成：新增 2 条（同局面只在深度不低于原值时覆盖），现在共 2 条；8 条内容不合局面表（着法过长或数值越界），已跳过' })
    // rows the database did not take are not hidden behind a success
    expect(importNote('/x/e.txt', { entries: 5, bad: 1, write_failed: 5, write_error: '局面库未初始化' }))
      .toEqual({ type: 'warning', text: '导入完成：5 条有效，1 条跳过；写入局面库失败 5 条：局面库未初始化' })
    expect(exportNote(5452595, '/b.db').text).toBe('已导出 5.2 MB 到：/b.db')
    expect(exportName(new Date('2026-03-04T23:30:00Z'))).toBe('zt_position_db_2026-03-04.db')
  })

  it('mate-import notice', () => {
    const plain = killImportNote(2, { lines: 10, positions: 8, imported: 8, engine_best: 3, confirmed: 4, groups: 1, shorter_mate: 0, bad: 0, elapsed_ms: 1234, errors: [] })
    expect(plain).toEqual({ title: '杀法题目导入', type: 'success', message: '2 个文件 / 10 行，有效局面 8，入库 8，引擎确认杀棋 4 条（补到 best 3），耗时 1.2s' })
    const rough = killImportNote(1, { groups: 3, shorter_mate: 2, bad: 1, errors: ['e1', 'e2', 'e3', 'e4', 'e5'] })
    expect(rough.type).toBe('warning')
    expect(rough.message).toBe('1 个文件 / 0 行，有效局面 0，入库 0，引擎确认杀棋 0 条（补到 best 0），按手数分 3 组，引擎给出更短杀 2 条，耗时 0.0s，跳过 1 行\ne1\ne2\ne3\ne4')
  })

  function dialogHarness(replies: Record<string, unknown>, picked: unknown = null) {
    const state: PositionDbState = { visible: false, loading: false, stats: {}, mateMoves: 5, mateRunning: false }
    const calls: [string, unknown][] = []
    const notes: string[] = []
    const a = positionDbActions(state, {
      invoke: async (c, args) => {
        calls.push([c, args])
        const r = replies[c]
        if (r instanceof Error) throw r.message
        return r
      },
      open: async () => picked as string | string[] | null,
      save: async (o) => (picked === null ? null : `${o.defaultPath}`),
      confirmClear: async () => picked !== null,
      note: (n) => notes.push(`${n.type}:${n.text}`),
      notify: (n) => notes.push(`${n.type}:${n.title}`),
    })
    return { state, calls, notes, a }
  }

  it('actions call their commands, refresh after a change and report errors with their prefix', async () => {
    const h = dialogHarness({ position_db_stats: { count: 4 }, position_db_trim: 0, position_db_clear: 4, position_import_kill_fens: { bad: 0, errors: [] } }, ['/k.txt'])
    await h.a.show()
    expect([h.state.visible, h.state.stats]).toEqual([true, { count: 4 }])
    await h.a.trim()
    await h.a.clear()
    await h.a.importKill()
    expect(h.calls.map((c) => c[0])).toEqual([
      'position_db_stats', 'position_db_trim', 'position_db_stats', 'position_db_clear', 'position_db_stats', 'position_import_kill_fens', 'position_db_stats',
    ])
    expect(h.calls[1][1]).toEqual({ maxRows: 50000000 })
    expect(h.calls[5][1]).toEqual({ paths: ['/k.txt'], mateMoves: 5 })
    expect(h.state.mateRunning).toBe(false)
    const bad = dialogHarness({ position_db_stats: new Error('局面库未初始化'), position_db_export: new Error('导出失败: disk') }, '/x.db')
    await bad.a.refresh()
    await bad.a.exportBackup()
    expect(bad.notes).toEqual(['error:读取局面库统计失败：局面库未初始化', 'error:导出失败：导出失败: disk'])
    expect(bad.state.loading).toBe(false)
  })

  it('nothing chosen or not confirmed: no command', async () => {
    const h = dialogHarness({})
    await h.a.clear()
    await h.a.importFile()
    await h.a.importKill()
    await h.a.exportBackup()
    expect(h.calls).toEqual([])
  })

  it('import picks the merge for .db files', async () => {
    const db = dialogHarness({ position_db_import_db: { added: 1, after: 2 }, position_db_stats: {} }, '/a/Backup.DB')
    await db.a.importFile()
    const txt = dialogHarness({ position_db_import_text: { entries: 1, bad: 0 }, position_db_stats: {} }, '/a/backup.db.txt')
    await txt.a.importFile()
    expect([db.calls[0], txt.calls[0]]).toEqual([
      ['position_db_import_db', { sourcePath: '/a/Backup.DB' }],
      ['position_db_import_text', { sourcePath: '/a/backup.db.txt', defaultDepth: null, srcTag: null }],
    ])
  })

  it('a running merge can be cancelled; what it merged is shown', async () => {
    let finish: (e: unknown) => void = () => {}
    const state: PositionDbState = { visible: true, loading: false, stats: {}, mateMoves: 2, mateRunning: false }
    const calls: string[] = []
    const notes: string[] = []
    const a = positionDbActions(state, {
      invoke: (c) => {
        calls.push(c)
        if (c === 'position_db_import_db') return new Promise((_, reject) => { finish = reject })
        return Promise.resolve(c === 'position_db_stats' ? { count: 2000 } : null)
      },
      open: async () => '/a/big.db',
      save: async () => null,
      confirmClear: async () => false,
      note: (n) => notes.push(`${n.type}:${n.text}`),
      notify: () => {},
    })
    const running = a.importFile()
    await vi.waitFor(() => expect(state.merging).toBe(true))
    await a.cancelMerge()
    finish('局面库导入已取消（已合并的部分保留）')
    await running
    expect(state.merging).toBe(false)
    expect(calls).toEqual(['position_db_import_db', 'position_db_import_cancel', 'position_db_stats'])
    expect(notes).toEqual(['error:导入失败：局面库导入已取消（已合并的部分保留）'])
    expect(state.stats).toEqual({ count: 2000 })
  })
})

describe('entries into a review', () => {
  it('the board refuses a game without moves', () => {
    expect([reviewRefusal(1), reviewRefusal(2)]).toEqual(['当前棋谱还没有着法，暂无法复盘。', null])
  })

  it('the manager refuses short games and variations', () => {
    expect(reviewGameRefusal(game(OPENING.slice(0, 2)))).toBe('棋谱不足 3 步，无法复盘分析')
    expect(reviewGameRefusal(game(OPENING.slice(0, 3)))).toBeNull()
    const branchy = game(OPENING)
    branchy.root.next = ['m1', 'm3']
    expect(reviewGameRefusal(branchy)).toBe('该棋谱含变着（多分支），暂不支持复盘分析')
  })

  const gameArray = (moves: MoveMap, position = 0) => {
    const arr: unknown[] = Array(22).fill('')
    arr[0] = '测试局'
    arr[1] = Object.values(moves).map((m) => [m.id, m.from, m.to, m.piece, m.notation, m.note, m.fen, m.next])
    arr[21] = position
    return arr
  }
  function entryHarness(reply: unknown) {
    const log: string[] = []
    const deps = {
      run: async (c: string, a: Record<string, unknown>) => {
        log.push(`${c} ${JSON.stringify(a)}`)
        if (reply instanceof Error) throw reply.message
        return reply
      },
      newBoardId: () => 'n1',
      openTab: (id: string, title: string) => void log.push(`tab ${id} ${title}`),
      load: (b: string, g: { info: { position: number } }, path: string, index: number | null) => void log.push(`load ${b} ${path} ${index} ${g.info.position}`),
      go: (b: string) => void log.push(`review ${b}`),
      warn: (t: string) => void log.push(`warn ${t}`),
      error: (t: string) => void log.push(`error ${t}`),
    }
    return { log, deps }
  }
  const row = (path: string, ext: string, id = 0) => ({ id, name: path.split(/[\\/]/).pop()!, type_: 'file', size: '', modified_at: 0, path, ext })

  it('a library game opens through open_ztl_zt in a new tab, then the review', async () => {
    const h = entryHarness([gameArray(game(OPENING), 1)])
    h.deps.run = async (c, a) => {
      h.log.push(`${c} ${JSON.stringify(a)}`)
      return c === 'open_ztl_zt' ? gameArray(game(OPENING), 1) : null
    }
    expect(await reviewRow(row('/r/甲.ztl\\第一局.zt', '内嵌zt', 2), h.deps)).toBe(true)
    expect(h.log).toEqual([
      'open_ztl_zt {"ztlPath":"/r/甲.ztl","index":2}', 'tab n1 第一局', 'load chess_n1 /r/甲.ztl\\第一局.zt 2 1', 'review chess_n1',
    ])
  })

  it.each([
    ['a folder', row('/r/古谱', 'folder'), null, 'warn 该类型暂不支持复盘分析'],
    ['an unreadable file', row('/r/a.xqf', 'xqf'), new Error('无法读取文件'), 'error 解析棋谱失败：无法读取文件'],
    ['a short game', row('/r/a.xqf', 'xqf'), [gameArray(game(OPENING.slice(0, 1)))], 'warn 棋谱不足 3 步，无法复盘分析'],
  ])('refuses %s', async (_, r, reply, last) => {
    if (r.ext === 'folder') r.type_ = 'folder'
    const h = entryHarness(reply)
    expect(await reviewRow(r, h.deps)).toBe(false)
    expect(h.log[h.log.length - 1]).toBe(last)
    expect(h.log.some((l) => l.startsWith('tab'))).toBe(false)
  })

  it('batch analysis summary', () => {
    expect(buildSummary({ games: 2, positions: 80, local_hit: 30, engine: 50, failed: 0, cancelled: false, elapsed_ms: 2500, errors: [] })).toEqual({
      type: 'success', title: '跑库完成', message: '棋谱 2 局，局面 80 个；库中已有 30，引擎分析 50，失败 0；耗时 2.5s',
    })
    expect(buildSummary({ games: 1, positions: 3, engine: 3, elapsed_ms: 100, write_failed: 3, write_error: 'disk I/O error' })).toMatchObject({
      type: 'warning', message: '棋谱 1 局，局面 3 个；库中已有 0，引擎分析 3，失败 0；耗时 0.1s；写入局面库失败 3 条：disk I/O error',
    })
    // a deep run over what a fast run stored: nothing analysed, and the reason is given
    expect(buildSummary({ games: 1, positions: 108, local_hit: 108, engine: 0, elapsed_ms: 10, local_shallow: 108, target_depth: 20 }).message)
      .toBe('棋谱 1 局，局面 108 个；库中已有 108，引擎分析 0，失败 0；耗时 0.0s\n库中已有的局面不再重新分析：其中 108 个存的深度低于 20 层')
    const r = buildSummary({ cancelled: true, failed: 1, errors: ['a: x', 'b: y', 'c: z', 'd: w'] })
    expect([r.type, r.title, r.message.split('\n').slice(1)]).toEqual(['warning', '跑库已停止', ['a: x', 'b: y', 'c: z']])
  })
})

