import { beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { createEngineClient } from '@/engine/engineClient'
import { engineArrowsOf, mergeEngineRows, pvColor, scoreCell, scoreView, type AnalysisRow } from '@/engine/analysis'
import { createEngineEditor, newEngineEntry, applyChosenPath, splitSize, stepSize } from '@/engine/engineList'
import { getYkData, parseCloudAnswer } from '@/engine/cloud'
import { useChessStore } from '@/stores/chess'
import { INIT_FEN } from '@/chess/fen'

const tick = () => new Promise((r) => setTimeout(r, 0))

// A fake back end: every analysis/engine call stays open until the test ends it with its
// bestmove; "stop" ends the running analysis, as a real engine answers "bestmove".
function fakeBackEnd() {
  const started = new Set<(e: { payload: unknown }) => void>()
  const open = new Map<string, (v: unknown) => void>()
  const calls: { cmd: string; requestId?: string }[] = []
  let last: string | null = null
  const invoke = async (cmd: string, args?: Record<string, unknown>) => {
    const info = (args?.info ?? {}) as { requestId?: string }
    calls.push({ cmd, requestId: info.requestId })
    if (cmd === 'stop') {
      if (last) open.get(last)?.({ bestmove: 'h2e2' })
      return 'ok!'
    }
    last = info.requestId!
    return new Promise((res) => open.set(info.requestId!, res))
  }
  const listen = async (_: string, cb: (e: { payload: unknown }) => void) => {
    started.add(cb)
    return () => started.delete(cb)
  }
  const confirm = (requestId: string, multiPv = 1) => started.forEach((cb) => cb({ payload: { requestId, multiPv } }))
  return { invoke: invoke as never, listen: listen as never, calls, confirm, finish: (id: string, v: unknown) => open.get(id)?.(v) }
}

describe('engine client', () => {
  it('two quick starts: the older is stopped after its start is confirmed and only the newest events count', async () => {
    const be = fakeBackEnd()
    const c = createEngineClient(be.invoke, be.listen)
    const req = { fen: INIT_FEN, boardId: 'chess_0' }
    const first = c.startAnalysis(req)
    await tick()
    const second = c.startAnalysis(req)
    await tick()
    expect(be.calls.map((x) => x.cmd)).toEqual(['analysis']) // no stop before the engine confirmed the start
    expect(c.isCurrentEngineEvent({ requestId: '1', boardId: 'chess_0', fen: INIT_FEN }, 'chess_0', INIT_FEN)).toBe(false) // overtaken
    be.confirm('1')
    await tick()
    await tick()
    expect(be.calls.map((x) => x.cmd)).toEqual(['analysis', 'stop', 'analysis'])
    expect(await first).toBeNull()
    be.confirm('2', 3)
    const ev = { requestId: '2', boardId: 'chess_0', fen: INIT_FEN }
    expect(c.isCurrentEngineEvent(ev, 'chess_0', INIT_FEN)).toBe(true)
    expect(c.runningMultiPv()).toBe(3)
    for (const [p, b, f] of [[{ ...ev, requestId: '1' }, 'chess_0', INIT_FEN], [{ ...ev, boardId: 'chess_1' }, 'chess_0', INIT_FEN], [ev, 'chess_0', 'other w']] as const)
      expect(c.isCurrentEngineEvent(p, b, f)).toBe(false)
    be.finish('2', { bestmove: 'b2e2' })
    expect(await second).toEqual({ bestmove: 'b2e2' })
    expect(c.isCurrentEngineEvent(ev, 'chess_0', INIT_FEN)).toBe(false) // finished
  })

  it('starts in the same moment: only the newest is sent', async () => {
    const be = fakeBackEnd()
    const c = createEngineClient(be.invoke, be.listen)
    const req = { fen: INIT_FEN, boardId: 'b' }
    const all = [c.startAnalysis(req), c.startAnalysis(req), c.startAnalysis(req)]
    await tick()
    expect(be.calls).toEqual([{ cmd: 'analysis', requestId: '3' }])
    be.finish('3', { bestmove: 'h2e2' })
    expect(await Promise.all(all)).toEqual([null, null, { bestmove: 'h2e2' }])
  })

  it('a cancel stops the running request and discards its answer; an unwanted request never starts', async () => {
    const be = fakeBackEnd()
    const c = createEngineClient(be.invoke, be.listen)
    const r = c.requestEngineMove({ fen: INIT_FEN, boardId: 'b' })
    await tick()
    be.confirm('1')
    const cancel = c.cancelEngineRequest()
    await tick()
    be.finish('1', { bestmove: 'h2e2' })
    await cancel
    expect(await r).toBeNull()
    expect(await c.startAnalysis({ fen: INIT_FEN, boardId: 'b' }, () => false)).toBeNull()
    expect(be.calls.filter((x) => x.cmd === 'analysis')).toHaveLength(0)
  })

  it('after a stop the engine move is asked for only once the stopped search has answered', async () => {
    const calls: string[] = []
    let endAnalysis: (v: unknown) => void = () => {}
    let started: (e: { payload: unknown }) => void = () => {}
    const invoke = async (cmd: string) => {
      calls.push(cmd)
      if (cmd === 'stop') return 'ok!' // the stopped search's bestmove comes later
      if (cmd === 'analysis') return new Promise((res) => (endAnalysis = res))
      return { bestmove: 'b9c7' }
    }
    const listen = async (_: string, cb: (e: { payload: unknown }) => void) => ((started = cb), () => {})
    const c = createEngineClient(invoke as never, listen as never)
    c.startAnalysis({ fen: INIT_FEN, boardId: 'b' })
    await tick()
    started({ payload: { requestId: '1', multiPv: 1 } })
    const cancel = c.cancelEngineRequest()
    const move = c.requestEngineMove({ fen: 'rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C2C4/9/RNBAKABNR b', boardId: 'b' })
    for (let i = 0; i < 5; i++) await tick()
    expect(calls).toEqual(['analysis', 'stop'])
    endAnalysis({ bestmove: 'h2e2' })
    await cancel
    expect(await move).toEqual({ bestmove: 'b9c7' })
    expect(calls).toEqual(['analysis', 'stop', 'engine'])
  })

  it('an error of the newest request is thrown; of an overtaken one it is swallowed', async () => {
    const c = createEngineClient((async () => Promise.reject('无法解析当前局面')) as never, (async () => () => {}) as never)
    await expect(c.startAnalysis({ fen: 'x', boardId: 'b' })).rejects.toBe('无法解析当前局面')
    const a = c.startAnalysis({ fen: 'x', boardId: 'b' })
    c.startAnalysis({ fen: 'x', boardId: 'b' }).catch(() => {})
    expect(await a).toBeNull()
  })

  it('takes the running analysis result for an engine action', async () => {
    const be = fakeBackEnd()
    const c = createEngineClient(be.invoke, be.listen)
    c.startAnalysis({ fen: INIT_FEN, boardId: 'b', excludedMoves: ['h2e2'] })
    await tick()
    be.confirm('1')
    expect(await c.takeRunningResult({ fen: INIT_FEN, boardId: 'other' })).toBeNull()
    const r = await c.takeRunningResult({ fen: INIT_FEN, boardId: 'b' })
    expect(r).toEqual({ kind: 'analysis', requestId: '1', result: { bestmove: 'h2e2' }, excludedMoves: ['h2e2'] })
  })
})

const row = (depth: number | null, multipv: number | null, moveStr = 'h2e2', extra: Partial<AnalysisRow> = {}): AnalysisRow => ({ depth, multipv, moveStr, redScore: depth, ...extra })

describe('merging engine rows', () => {
  it('multiPv 1: rows grow newest first; lines without depth or of other lines are dropped', () => {
    let rows: AnalysisRow[] = []
    for (const d of [1, 2, 3]) rows = mergeEngineRows(rows, [row(d, null)], 1).rows
    expect(rows.map((r) => r.depth)).toEqual([3, 2, 1])
    const m = mergeEngineRows(rows, [row(0, 1), row(null, 1), row(4, 2), row(5, 1)], 1)
    expect(m.rows.map((r) => r.depth)).toEqual([5, 3, 2, 1])
    expect(m.changed.map((r) => r.depth)).toEqual([5])
  })

  it('multiPv 3: one row per line, replaced only by equal or greater depth', () => {
    const cases: [AnalysisRow[], number[][]][] = [
      [[row(10, 2, 'b2e2'), row(10, 1), row(10, 3, 'h0g2')], [[1, 10], [2, 10], [3, 10]]],
      [[row(9, 1, 'c3c4')], [[1, 10], [2, 10], [3, 10]]], // shallower: kept out
      [[row(11, 2, 'b0c2'), row(11, 4, 'a3a4'), row(12, 1, 'xx')], [[1, 10], [2, 11], [3, 10]]], // line 4 and a bad move ignored
      [[row(10, 3, 'g3g4')], [[1, 10], [2, 11], [3, 10]]], // equal depth replaces
    ]
    let rows: AnalysisRow[] = []
    for (const [infos, want] of cases) {
      const before = rows
      const m = mergeEngineRows(rows, infos, 3)
      rows = m.rows
      expect(rows.map((r) => [r.multipv, r.depth])).toEqual(want)
      expect(m.changed.every((r) => !before.includes(r))).toBe(true)
    }
    expect(rows[2].moveStr).toBe('g3g4')
    expect(mergeEngineRows(rows, [], 'x').rows).toHaveLength(3) // not a number → 1 line: old rows kept as they are
  })

  it('arrows: two moves for one line, PV labels for several, the final best move keeps the second arrow', () => {
    const one = engineArrowsOf({ depth: 5, pvMoves: ['h2e2', 'h9g7', 'h0g2'] }, 1)!
    expect(one).toEqual([{ from: '7,7', to: '4,7', color: 'red' }, { from: '7,0', to: '6,2', color: 'blue' }])
    expect(engineArrowsOf({ moveStr: 'h2e2', showType: 'analysis' }, 1, one)).toEqual(one)
    expect(engineArrowsOf({ moveStr: 'b2e2', showType: 'analysis' }, 1, one)).toHaveLength(1)
    expect(engineArrowsOf({ depth: 5, multipv: 2, pvMoves: ['b2e2', 'h9g7'] }, 3)).toEqual([
      { from: '1,7', to: '4,7', color: pvColor(2), label: 'PV2', labelAt: 52, level: 12 },
    ])
    expect(engineArrowsOf({ depth: 5, multipv: 4, pvMoves: ['b2e2'] }, 3)).toBeNull()
    expect(engineArrowsOf({ depth: 5, pvMoves: ['h2h2', 'h9g7'] }, 1)).toEqual([])
    expect([1, 5, 6, 0].map(pvColor)).toEqual(['#d94841', '#b77917', '#d94841', '#d94841'])
  })
})

describe('score bar and score texts', () => {
  it.each([
    [{ score: 0, red: 0, black: 0 }, 50, false, '0', null],
    // No analysis yet (or none running): an even bar without a number.
    [{ score: null, red: 0, black: 0 }, 50, false, '', null],
    [{ score: 200 }, 60, true, '200', null],
    [{ score: -1000 }, 3, false, '1000', null],
    [{ score: 5000 }, 97, true, '5000', null],
    [{ score: null, red: 300, black: 100 }, 60, true, '200', null],
    [{ score: '被3步杀' }, 0, false, '被3步杀', 'black'],
    [{ score: '5步杀' }, 100, true, '5步杀', 'red'],
    [{ score: 40, mate: true }, 100, true, '红优', 'red'],
    [{ score: 300, winner: 'black' as const }, 0, false, '黑胜', 'black'],
    [{ score: 300, mate: false }, 65, true, '300', null],
  ])('%j → red %d%%', (input, share, onRed, label, decided) => {
    const v = scoreView(input)
    expect(v).toEqual({ redShare: share, labelOnRed: onRed, label, decided })
  })

  it('a mate text under a rule verdict shows the verdict; a number stays', () => {
    const foul = { level: 'foul', badge: '长将判负', text: '红方长将犯规，判负（黑方胜）' }
    expect(scoreCell({ redScore: '5步杀' }, foul)).toEqual({ text: '长将判负', title: foul.text })
    expect(scoreCell({ redScore: 35 }, foul)).toEqual({ text: '35' })
    expect(scoreCell({ redScore: '5步杀' }, { level: 'warn', text: '还剩 5 回合（无吃子）' })).toEqual({ text: '5步杀' })
  })
})

describe('engine list editor', () => {
  it('adds, edits in place, cancels an add without keeping it, deletes by path', () => {
    const list = [{ ...newEngineEntry(), path: '/e/a', name: 'a' }]
    const ed = createEngineEditor(list)
    ed.add()
    expect(ed.save()).toBe('请选择引擎！')
    expect(ed.state.open).toBe(true)
    applyChosenPath(ed.state.form!, '/opt/engines/pikafish-avx2')
    expect(ed.state.form).toMatchObject({ name: 'pikafish-avx2', agree: 'uci', thinkModel: 'depth', depth: 20, time: 3, hash: 250, thread: 1, slide: 'all', multi_pv: 1 })
    expect(ed.save()).toBeNull()
    expect(ed.state.list.map((e) => e.name)).toEqual(['a', 'pikafish-avx2'])
    ed.add()
    applyChosenPath(ed.state.form!, 'C:\\engines\\x.exe')
    ed.cancel()
    expect(ed.state.list).toHaveLength(2)
    ed.state.selected = ed.state.list[1]
    ed.edit()
    ed.state.form!.depth = 25
    ed.cancel() // typed changes stay
    expect(ed.state.list[1].depth).toBe(25)
    expect(ed.state.list[0].depth).toBe(20)
    expect(ed.remove()).toBe(true)
    expect(ed.state.list.map((e) => e.name)).toEqual(['a'])
    expect(ed.remove()).toBe(false) // no selection
  })

  it.each([
    ['1.5', 'vw', 1, 14, '1.6'],
    ['1.5', 'vw', -1, 14, '1.4'],
    ['abc', 'px', 1, 14, '15'],
    ['', 'px', 1, 12, '13'],
    ['0.1', 'vw', -1, 14, '0.1'],
    ['16', 'rem', -1, 14, '15'],
  ] as const)('size %s %s, step %d, base %d → %s', (num, unit, dir, base, want) => {
    expect(stepSize(num, unit, dir, base)).toBe(want)
  })
  it('splits size texts', () => {
    expect(splitSize('1.5vw')).toEqual({ num: '1.5', unit: 'vw' })
    expect(splitSize('80%')).toEqual({ num: '80', unit: '%' })
    expect(splitSize('big')).toEqual({ num: '14', unit: 'px' })
    expect(splitSize(null)).toEqual({ num: '14', unit: 'px' })
  })
})

describe('cloud answers', () => {
  it('reads moves in Chinese notation and refuses anything else', () => {
    const rows = parseCloudAnswer('move:h2e2,score:1,rank:2,note:! (22-00),winrate:50.05|move:b2e2,score:-3,rank:1,note:*,winrate:49\0', INIT_FEN)
    expect(rows).toEqual([
      { notation: '炮二平五', rank: '2', score: '1', from: '7,7', to: '4,7' },
      { notation: '炮八平五', rank: '1', score: '-3', from: '1,7', to: '4,7' },
    ])
    expect(() => parseCloudAnswer('unknown', INIT_FEN)).toThrow('云库暂无此局面')
    for (const bad of ['<html>502</html>', 'move:zz99,score:1', 'invalid board', ''])
      expect(() => parseCloudAnswer(bad, INIT_FEN)).toThrow('云库返回了无法识别的数据')
  })
  it('reports HTTP errors, offline and time-outs as texts', async () => {
    const origin = 'https://cloud.test'
    const res = (status: number, body = '') => (async () => new Response(body, { status })) as unknown as typeof fetch
    await expect(getYkData(INIT_FEN, { origin, fetchImpl: res(500) })).rejects.toThrow('云库请求失败（HTTP 500）')
    await expect(getYkData(INIT_FEN, { origin, fetchImpl: (async () => { throw new TypeError('Failed to fetch') }) as never })).rejects.toThrow('无法连接云库（可能处于离线状态）')
    const hang = ((_: string, o: { signal: AbortSignal }) => new Promise((_r, rej) => o.signal.addEventListener('abort', () => rej(Object.assign(new Error('a'), { name: 'AbortError' }))))) as never
    await expect(getYkData(INIT_FEN, { origin, fetchImpl: hang, timeoutMs: 20 })).rejects.toThrow('云库请求超时')
  })
  it('sends nothing when no cloud database is configured', async () => {
    let asked = 0
    const fetchImpl = (async () => { asked++; return new Response('move:h2e2,score:1,rank:2') }) as unknown as typeof fetch
    await expect(getYkData(INIT_FEN, { fetchImpl })).rejects.toThrow('未配置云库地址，不查询云库')
    await expect(getYkData(INIT_FEN, { origin: '', fetchImpl })).rejects.toThrow('未配置云库地址，不查询云库')
    expect(asked).toBe(0)
  })
})

describe('engine state of the store', () => {
  beforeEach(() => setActivePinia(createPinia()))
  it('focuses one analysing board and builds the engine position of a node', () => {
    const s = useChessStore()
    s.initializeBoard('a')
    s.initializeBoard('b')
    expect(s.buildEnginePosition('a')).toEqual({})
    s.playMove('a', '7,7', '4,7')
    s.playMove('a', '7,0', '6,2')
    expect(s.buildEnginePosition('a')).toEqual({ rootFen: INIT_FEN, moves: ['h2e2', 'h9g7'] })
    s.engineState('a')
    s.focusAnalysis('b')
    expect([s.engineConfig.a.isAnalyzing, s.engineConfig.b.label, s.engineConfig.b.icon, s.analysisState]).toEqual([false, '停止', 'stop', true])
    s.focusAnalysis(null)
    expect([s.engineConfig.b.isAnalyzing, s.engineConfig.b.label, s.analysisState]).toEqual([false, '分析', false])
  })
})
