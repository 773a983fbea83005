// The advanced-search window's logic: conditions from the form, moves on a FEN, the preview
// and trail, the statistics, the search answer, the scope picker and the window requests.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { encode } from '@msgpack/msgpack'
import { INIT_FEN } from '@/chess/fen'
import {
  applyMoveToFen, buildConditions, decodeSearchAnswer, displayedTrail, distribution, emptyForm, normalizeFen,
  percentText, preview, scopeButtonText, BAD_FEN_HINT, FEN_ERROR, MOVE_INVALID, MOVE_MISMATCH, PREVIEW_HINT, YEAR_ERROR,
  type LastResult, type SearchStats,
} from '@/search/advancedSearch'
import { reduceScopes } from '@/manager/search'
import { callMainWindow, createSearchRequestHandler, createStateMirror, MAIN_SILENT, type Bus, type MainLibrary } from '@/search/searchWindow'
import SearchStatistics from '@/components/search/SearchStatistics.vue'

const AFTER_C2E2 = 'rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C2C4/9/RNBAKABNR b'
const capture = (f: () => unknown) => {
  try {
    f()
    return null
  } catch (e) {
    return e
  }
}

describe('conditions from the form', () => {
  it.each([
    // [year, expected year or error]
    ['', ''],
    [' 2019 ', '2019'],
    ['7', '7'],
    ['20190', YEAR_ERROR],
    ['2019年', YEAR_ERROR],
    ['-1', YEAR_ERROR],
    ['２０１９', YEAR_ERROR],
  ])('year %j', (year, want) => {
    const form = { ...emptyForm(), year }
    const got = capture(() => buildConditions(form)) ?? buildConditions(form).year
    expect(got).toBe(want)
  })

  it('keeps the other texts untrimmed, normalises the FEN and copies the scopes', () => {
    const form = { ...emptyForm(), query: ' 中炮 ', redPlayer: '许银川 ', result: 3, fen: '  rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR r ', scopes: ['/r/棋谱/a'] }
    const c = buildConditions(form)
    expect(c).toEqual({ query: ' 中炮 ', redPlayer: '许银川 ', blackPlayer: '', event: '', year: '', result: 3, fen: INIT_FEN, scopes: ['/r/棋谱/a'] })
    expect(c.scopes).not.toBe(form.scopes)
    expect(buildConditions(form, '').fen).toBe('')
    expect(capture(() => buildConditions(form, '9/9 w'))).toBe(FEN_ERROR)
    expect(normalizeFen('   ')).toBe('')
  })
})

describe('moves on a FEN', () => {
  it.each([
    // [fen, move, result or error]
    [INIT_FEN, { from: '7,7', to: '4,7' }, AFTER_C2E2],
    // a capture takes the piece off
    ['4k4/9/9/9/9/9/9/9/4r4/R3K4 w', { from: '0,9', to: '0,0' }, 'R3k4/9/9/9/9/9/9/9/4r4/4K4 b'],
    [INIT_FEN, { from: '7,7', to: '7,7' }, MOVE_INVALID],
    [INIT_FEN, { from: '9,7', to: '4,7' }, MOVE_INVALID],
    [INIT_FEN, { from: 77, to: '4,7' }, MOVE_INVALID],
    ['bad', { from: '7,7', to: '4,7' }, MOVE_INVALID],
    // nothing there, the other side's piece, or onto an own piece
    [INIT_FEN, { from: '4,5', to: '4,4' }, MOVE_MISMATCH],
    [INIT_FEN, { from: '1,2', to: '4,2' }, MOVE_MISMATCH],
    [INIT_FEN, { from: '0,9', to: '1,9' }, MOVE_MISMATCH],
  ])('%s %j', (fen, move, want) => {
    expect(capture(() => applyMoveToFen(fen, move)) ?? applyMoveToFen(fen, move)).toBe(want)
  })
})

describe('preview and trail', () => {
  const last = (fen: string, history = [{ fen, notation: '' }]): LastResult => ({
    conditions: { fen }, history, files: [], total: 0, statistics: { results: { red: 0, black: 0, draw: 0, unknown: 0 }, reference_only: 0, next_moves: [] },
  })
  it.each([
    // [form FEN, last result FEN, shown fen, matches, hint]
    ['', undefined, INIT_FEN, false, PREVIEW_HINT],
    ['', AFTER_C2E2, AFTER_C2E2, true, ''],
    [AFTER_C2E2, INIT_FEN, AFTER_C2E2, false, PREVIEW_HINT],
    ['xyz', AFTER_C2E2, AFTER_C2E2, false, BAD_FEN_HINT],
    ['xyz', undefined, INIT_FEN, false, BAD_FEN_HINT],
  ])('form %j, last %j', (formFen, lastFen, fen, matches, hint) => {
    expect(preview(formFen, lastFen)).toEqual({ fen, matches, hint })
  })

  it('shows the local trail, else the result trail, else the preview alone', () => {
    const resultTrail = [{ fen: INIT_FEN, notation: '' }, { fen: AFTER_C2E2, notation: '炮二平五', from: '7,7', to: '4,7' }]
    const r = last(AFTER_C2E2, resultTrail)
    const local = [{ fen: INIT_FEN, notation: '' }]
    expect(displayedTrail(local, r, preview('', AFTER_C2E2))).toBe(resultTrail)
    expect(displayedTrail(local, r, preview(INIT_FEN, AFTER_C2E2))).toBe(local)
    expect(displayedTrail([], r, preview('4k4/9/9/9/9/9/9/9/9/4K4 w', AFTER_C2E2))).toEqual([{ fen: '4k4/9/9/9/9/9/9/9/9/4K4 w', notation: '' }])
    // a result searched without a position has no trail of its own
    expect(displayedTrail([], last(INIT_FEN, []), preview(INIT_FEN, INIT_FEN))).toEqual([{ fen: INIT_FEN, notation: '' }])
  })
})

describe('scopes', () => {
  it('keeps a folder and drops what lies below it', () => {
    expect(reduceScopes(['/r/棋谱/a/b', '/r/棋谱/a', '/r/棋谱/ab', '/r/棋谱/a/', '/r/棋谱/a/c.ztl'])).toEqual(['/r/棋谱/a', '/r/棋谱/ab'])
    expect(reduceScopes(['C:\\棋谱\\a\\x.ztl', 'C:\\棋谱\\a\\'])).toEqual(['C:\\棋谱\\a\\'])
    expect(scopeButtonText([])).toBe('范围：全部棋谱库')
    expect(scopeButtonText(['a', 'b'])).toBe('范围 (2)')
  })
})

const counts = (red: number, black: number, draw: number, unknown: number) => ({ red, black, draw, unknown })

describe('result distribution', () => {
  it.each([
    [counts(0, 0, 0, 0), 0, '—'],
    [counts(0, 0, 0, 4), 0, '—'],
    [counts(1, 1, 1, 9), 3, '33.3% / 33.3% / 33.3%'],
    [counts(120, 60, 70, 5), 250, '48.0% / 28.0% / 24.0%'],
  ])('%j', (r, known, text) => {
    expect(distribution(r).known).toBe(known)
    expect(distribution(r).total).toBe(known + r.unknown)
    expect(percentText(r)).toBe(text)
  })
})

describe('search answer', () => {
  it('decodes the MessagePack answer, statistics absent or present', () => {
    const stats = { results: counts(2, 1, 0, 0), reference_only: 1, next_moves: [{ code: 6367, from: '7,7', to: '4,7', notation: '炮二平五', results: counts(2, 0, 0, 0), reference_games: 0 }] }
    const file = { id: 1, name: 'a.xqf', type_: 'file', size: '1 KB', modified_at: 1, path: '/a.xqf', ext: 'xqf' }
    expect(decodeSearchAnswer(encode({ files: [file], total_count: 3, statistics: stats }))).toEqual({ files: [file], total_count: 3, statistics: stats })
    expect(decodeSearchAnswer(encode({ files: [], total_count: 0, statistics: null })).statistics).toBeNull()
  })
})

describe('SearchStatistics', () => {
  const stats = (next_moves: SearchStats['next_moves'], reference_only = 0): SearchStats => ({ results: counts(3, 0, 1, 1), reference_only, next_moves })
  const row = (code: number, notation: string) => ({ code, from: '7,7', to: '4,7', notation, results: counts(1, 0, 1, 0), reference_games: 1 })

  it.each([
    // [fen, next moves, reference only, expected texts, absent texts]
    ['', [], 0, ['命中 5 局', '对局结果 5 局', '结果已知 4 · 未知 1', '红胜 3 · 75.0%'], ['后续着法', '仅参考变招', '同局循环去重']],
    [INIT_FEN, [], 2, ['实战主线 5 局', '仅参考变招命中 2 局', '命中棋谱在此局面没有可用的后续着法。', '同局循环去重'], ['后续着法 ']],
    [INIT_FEN, [row(1, '炮二平五'), row(2, '马二进三')], 0, ['后续着法 2 种 · 按采用过该着法的局数统计', '50.0% / 50.0% / 0.0%'], ['没有可用的后续着法']],
  ])('fen %j', (fen, moves, refOnly, present, absent) => {
    const w = mount(SearchStatistics, { props: { statistics: stats(moves, refOnly), total: 5, fen } })
    for (const t of present) expect(w.text()).toContain(t)
    for (const t of absent) expect(w.text()).not.toContain(t)
  })

  it('emits the row of a clicked move, and not while disabled', async () => {
    const w = mount(SearchStatistics, { props: { statistics: stats([row(6367, '炮二平五')]), total: 5, fen: INIT_FEN } })
    await w.get('button[title="走 炮二平五，搜索后续局面"]').trigger('click')
    expect(w.emitted('select-move')?.[0]).toEqual([row(6367, '炮二平五')])
    await w.setProps({ disabled: true })
    expect(w.get('button.ss-move').attributes('disabled')).toBeDefined()
  })
})

// ---- window requests ----

// A bus of two windows in one test: emitTo delivers to the listeners of the named window.
function twoWindows() {
  const listeners: Record<string, Map<string, Set<(e: { payload: unknown }) => void>>> = { main: new Map(), advancedSearch: new Map() }
  const sent: { target: string; event: string; payload: unknown }[] = []
  const bus = (own: string): Bus => ({
    label: own,
    listen: async (event, handler) => {
      const set = listeners[own].get(event) ?? new Set()
      listeners[own].set(event, set)
      set.add(handler as (e: { payload: unknown }) => void)
      return () => set.delete(handler as (e: { payload: unknown }) => void)
    },
    emitTo: async (target, event, payload) => {
      sent.push({ target, event, payload })
      queueMicrotask(() => listeners[target]?.get(event)?.forEach((h) => h({ payload })))
    },
  })
  return { bus, sent, listeners }
}

function mainLibrary(over: Partial<MainLibrary> = {}): MainLibrary & { list: string[]; revision: number } {
  const lib: MainLibrary & { list: string[]; revision: number } = {
    list: [] as string[],
    revision: 0,
    clipboard: (): string[] => lib.list,
    append: (e: string) => (lib.list.includes(e) ? false : (lib.list.push(e), true)),
    libraryRevision: () => lib.revision,
    rename: () => null,
    renameOpenedPaths: vi.fn(),
    notifyLibraryChanged: () => lib.revision++,
    pluginList: async () => [{ id: 'p' }],
    runPlugin: vi.fn(),
    showMain: vi.fn(async () => {}),
    openSearchResults: vi.fn(async () => {}),
    ...over,
  }
  return lib
}

describe('advanced-search requests', () => {
  afterEach(() => vi.useRealTimers())

  function connect(lib: MainLibrary) {
    const w = twoWindows()
    const handler = createSearchRequestHandler(lib, w.bus('main'))
    w.bus('main').listen('advanced-search-request', (e) => void handler.handle(e.payload as never))
    const call = <T = unknown>(action: string, data?: unknown) => callMainWindow<T>(action, data, w.bus('advancedSearch'))
    return { ...w, handler, call }
  }

  it.each([
    // [action, data, value or error]
    ['clipboard', { entries: ['copy:/a', 'cut:/b', 'copy:/a'] }, { added: 2 }],
    ['clipboard', { entries: 'copy:/a' }, '无效的待粘贴列表'],
    ['clipboard', { entries: ['copy:/a', 'copy:'] }, '无效的待粘贴路径'],
    ['rename', { changes: [['/a', '']] }, '无效的重命名路径'],
    ['rename', { changes: [['/a']] }, '无效的重命名路径'],
    ['open', { files: [] }, '请选择有效棋谱'],
    ['open', { files: [{ path: '/a.xqf' }, { name: 'x' }] }, '请选择有效棋谱'],
    ['plugins', null, [{ id: 'p' }]],
    ['delete', null, '不支持的搜索窗口操作'],
  ])('%s %j', async (action, data, want) => {
    const { call } = connect(mainLibrary())
    const got = await call(action, data).catch((e) => e)
    if (typeof want === 'string') expect(got).toBe(want)
    else expect(got).toMatchObject(want)
  })

  it('keeps the entries before a bad clipboard entry and counts up the snapshots', async () => {
    const lib = mainLibrary()
    const { call } = connect(lib)
    await expect(call('clipboard', { entries: ['copy:/a', 'bad'] })).rejects.toBe('无效的待粘贴路径')
    expect(lib.list).toEqual(['copy:/a'])
    const s1 = await call<{ sequence: number }>('state')
    const s2 = await call<{ sequence: number; libraryRevision: number }>('changed')
    expect(s2.sequence).toBeGreaterThan(s1.sequence)
    expect(s2.libraryRevision).toBe(1)
  })

  it('opens one request at a time and shows main afterwards', async () => {
    let finish = () => {}
    const lib = mainLibrary()
    vi.mocked(lib.openSearchResults).mockImplementationOnce(() => new Promise<void>((r) => (finish = r)))
    const { call } = connect(lib)
    const files = [{ path: '/r/a.ztl\\x.zt', name: 'x', id: 3 }]
    const first = call('open', { files })
    await vi.waitFor(() => expect(lib.openSearchResults).toHaveBeenCalledWith(files))
    await expect(call('open', { files })).rejects.toBe('正在打开棋谱，请稍候')
    finish()
    await expect(first).resolves.toBeNull()
    expect(lib.showMain).toHaveBeenCalledTimes(1)
    await expect(call('open', { files })).resolves.toBeNull()
  })

  it('ignores requests of other windows or without a text id', async () => {
    const lib = mainLibrary()
    const { handler, sent } = connect(lib)
    await handler.handle({ requestId: '1', action: 'state', window: 'setting' })
    await handler.handle({ requestId: 1, action: 'state', window: 'advancedSearch' })
    expect(sent.filter((s) => s.event === 'advanced-search-response')).toEqual([])
  })

  it('fails a call that main never answers after 120 s and stops listening', async () => {
    vi.useFakeTimers()
    const w = twoWindows()
    const p = callMainWindow('state', null, w.bus('advancedSearch')).catch((e) => e)
    await vi.advanceTimersByTimeAsync(119_999)
    expect(w.listeners.advancedSearch.get('advanced-search-response')?.size).toBe(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(await p).toBe(MAIN_SILENT)
    expect(w.listeners.advancedSearch.get('advanced-search-response')?.size).toBe(0)
  })

  it('mirrors only newer snapshots and each rename once', () => {
    const seen = { clipboard: [] as string[][], revision: [] as number[], rename: [] as number[] }
    const m = createStateMirror({ clipboard: (c) => seen.clipboard.push(c), revision: (n) => seen.revision.push(n), rename: (b) => seen.rename.push(b.version) })
    const batch = (version: number) => ({ version, changes: [['/a', '/b']] as [string, string][], descendants: false })
    m.apply({ sequence: 2, clipboard: ['copy:/a'], libraryRevision: 5, rename: batch(1) })
    m.apply({ sequence: 1, clipboard: [], libraryRevision: 4, rename: batch(2) })
    m.apply({ sequence: 3, clipboard: ['copy:/a'], libraryRevision: 6, rename: batch(1) })
    m.apply({ sequence: 4, clipboard: [], libraryRevision: 6, rename: batch(2) })
    expect(seen.revision).toEqual([5, 6, 6])
    expect(seen.rename).toEqual([1, 2])
    expect(seen.clipboard).toEqual([['copy:/a'], ['copy:/a'], []])
  })
})
