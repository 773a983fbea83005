import { describe, expect, it, vi } from 'vitest'
import { allDirectlyIn, breadcrumbs, isAtOrBelow, pasteTarget, rowKind, type Row } from '@/manager/paths'
import { allowedActions, hiddenActions, menuEntries, pluginPaths } from '@/manager/actions'
import { createMetaLoader, metaWindow } from '@/manager/metadata'
import { addToClipboard, appendClipboard, clipboardMessage, createMoveRunner, deleteCommand, deleteQuestion, deleteTitle, droppableFiles, movedDescription, paste, renameClipboard } from '@/manager/operations'
import { reduceScopes, searchKind } from '@/manager/search'
import { cellText, visibleColumns } from '@/manager/columns'
import { listColumns } from '@/settings/keys'

const row = (path: string, over: Partial<Row> = {}): Row => ({
  id: 0, name: path.split(/[\\/]/).pop()!, type_: 'file', size: '1 KB', modified_at: 0, path, ext: path.split('.').pop()!.toLowerCase(), ...over,
})
const entry = (lib: string, title: string, id: number) => row(`${lib}\\${title}.zt`, { id, ext: '内嵌zt', name: title })

describe('breadcrumbs', () => {
  it.each([
    ['', [['棋谱', '']]],
    ['D:\\Data\\resources\\棋谱\\2024\\春', [['棋谱', ''], ['2024', 'D:\\Data\\resources\\棋谱\\2024'], ['春', 'D:\\Data\\resources\\棋谱\\2024\\春']]],
    ['/home/u/res/棋谱/a/b.ztl', [['棋谱', ''], ['a', '/home/u/res/棋谱/a'], ['b.ztl', '/home/u/res/棋谱/a/b.ztl']]],
    ['/srv/games/x', [['srv', '/srv'], ['games', '/srv/games'], ['x', '/srv/games/x']]],
    ['C:\\games', [['C:\\', 'C:\\'], ['games', 'C:\\games']]],
    ['\\\\?\\D:\\棋谱\\甲', [['棋谱', ''], ['甲', 'D:\\棋谱\\甲']]],
  ])('%s', (path, want) => {
    expect(breadcrumbs(path).map((c) => [c.name, c.path])).toEqual(want)
  })
})

describe('row kinds and path rules', () => {
  it.each([
    [entry('/r/a.ztl', 'g', 1), '内嵌zt'],
    [row('/r/a.ztl'), 'ztl'],
    [row('/r/b.CBL', { ext: 'cbl' }), 'cbl'],
    [row('/r/b.cbl/g1.cbr', { ext: 'cbr' }), 'cbr'],
    [row('/r/loose.cbr'), 'file'],
    [row('/r/dir', { type_: 'folder', ext: '' }), 'folder'],
    [null, ''],
  ])('kind of %#', (r, kind) => expect(rowKind(r as Row | null)).toBe(kind))

  it('compares paths below, directly in, and the paste target', () => {
    expect(isAtOrBelow('/r/a/b', '/r/a')).toBe(true)
    expect(isAtOrBelow('/r/ab', '/r/a')).toBe(false)
    expect(isAtOrBelow('/r/a/', '/r/a')).toBe(true)
    expect(allDirectlyIn(['/r/a/x.zt', '/r/a/y.xqf'], '/r/a/')).toBe(true)
    expect(allDirectlyIn(['/r/a/x.zt', '/r/y.xqf'], '/r/a')).toBe(false)
    expect(pasteTarget('', '/opt/z/resources/')).toBe('/opt/z/resources/棋谱')
    expect(pasteTarget('/r//a', '/x')).toBe('/r/a')
  })
})

describe('menu actions', () => {
  it.each([
    [['folder', 'ztl'], ['deleteFile', 'repairProps']],
    [['file', 'file'], ['openFile', 'deleteFile', 'copy', 'cut', 'addToZtl', 'toZt', 'repairProps']],
    [['内嵌zt', '内嵌zt'], ['deleteFile', 'addToZtl', 'moveToZtl', 'exportGame', 'repairProps']],
    [['file', '内嵌zt'], ['deleteFile', 'addToZtl', 'repairProps']],
    [['cbl', 'file'], ['deleteFile', 'toZt']],
    [['cbr', 'folder'], []],
  ])('several rows of %j allow %j', (kinds, want) => {
    expect(allowedActions(kinds as never)).toEqual(want)
  })
  it('opens library and CBL games together in the results mode only', () => {
    expect(allowedActions(['内嵌zt', 'cbr'], true)).toEqual(['openFile'])
    expect(allowedActions(['内嵌zt', 'cbr'], false)).toEqual([])
  })
  it('shows a folder and a library only 删除 and 批量属性编辑', () => {
    const shown = menuEntries({ kind: 'folder', allowed: allowedActions(['folder', 'ztl']), hidden: [], clipboardCount: 0 }).map((e) => e.label)
    expect(shown).toEqual(['删除', '批量属性编辑'])
  })
  it('offers 粘贴 on empty space only with a clipboard, and hides entries inside a library', () => {
    const labels = (clip: number, currentPath: string) =>
      menuEntries({ kind: '', allowed: null, hidden: hiddenActions({ currentPath }), clipboardCount: clip }).map((e) => e.action)
    expect(labels(0, '/r')).toEqual(['refresh', 'newZtl', 'newFolder', 'importFiles', 'importUbbZtl'])
    expect(labels(2, '/r')).toContain('paste')
    expect(labels(2, '/r/a.ztl')).toEqual(['refresh', 'importFiles'])
    expect(labels(2, '/r/a.cbl')).toEqual(['refresh'])
  })
  it('gives plug-ins de-duplicated game paths only', () => {
    const g = row('/r/a.xqf')
    expect(pluginPaths([g, g, entry('/r/l.ztl', 't', 0)])).toEqual(['/r/a.xqf', '/r/l.ztl\\t.zt'])
    expect(pluginPaths([g, row('/r/d', { type_: 'folder', ext: '' })])).toEqual([])
    expect(pluginPaths([row('/r/b.cbl/x.cbr', { ext: 'cbr' })])).toEqual([])
    expect(pluginPaths([row('/r/a.txt')])).toEqual([])
  })
})

describe('metadata batching', () => {
  it.each([
    // visible, rendered, forward, count → asked
    [[100, 110], [94, 116], true, 1000, [92, 142]],
    [[100, 110], [94, 116], false, 1000, [68, 118]],
    [[0, 10], [0, 16], true, 20, [0, 19]],
  ])('window of %j', (v, r, fwd, n, want) => {
    const w = metaWindow({ first: v[0], last: v[1] }, { first: r[0], last: r[1] }, fwd as boolean, n as number)
    expect([w.first, w.last]).toEqual(want)
  })

  it('sends one call per pause for uncached game rows, and drops answers of an old listing', async () => {
    vi.useFakeTimers()
    const calls: string[][] = []
    let answer: (v: unknown) => void = () => {}
    const loader = createMetaLoader((paths) => {
      calls.push(paths)
      return new Promise((r) => (answer = r))
    }, () => {})
    const rows = [row('/r/a.xqf'), row('/r/d', { type_: 'folder', ext: '' }), row('/r/l.ztl'), row('/r/b.pgn'), entry('/r/l.ztl', 'x', 0)]
    loader.request(rows, { first: 0, last: 2 })
    vi.advanceTimersByTime(50)
    loader.request(rows, { first: 0, last: 4 })
    vi.advanceTimersByTime(79)
    expect(calls).toEqual([])
    vi.advanceTimersByTime(1)
    expect(calls).toEqual([['/r/a.xqf', '/r/b.pgn', '/r/l.ztl\\x.zt']])
    loader.request(rows, { first: 0, last: 4 }) // in flight: not asked again
    vi.advanceTimersByTime(100)
    expect(calls.length).toBe(1)
    answer([{ path: '/r/a.xqf', red_player: '甲' }])
    await vi.runAllTimersAsync()
    expect(loader.get('/r/a.xqf')).toEqual({ path: '/r/a.xqf', red_player: '甲' })
    expect(loader.get('/r/b.pgn')).toEqual({}) // without an answer: never asked again
    loader.request(rows, { first: 0, last: 4 })
    vi.advanceTimersByTime(100)
    expect(calls.length).toBe(1)

    // Rows scrolled past before the pause leave the queue: one call for the last window.
    const long = Array.from({ length: 300 }, (_, i) => row(`/r/long${i}.xqf`))
    for (let first = 0; first <= 200; first += 20) {
      loader.request(long, { first, last: first + 40 })
      vi.advanceTimersByTime(20)
    }
    vi.advanceTimersByTime(80)
    expect(calls.slice(1)).toEqual([long.slice(200, 241).map((r) => r.path)])

    loader.request([row('/r/new.zt')], { first: 0, last: 0 })
    vi.advanceTimersByTime(80)
    loader.reset()
    answer([{ path: '/r/new.zt', red_player: '旧' }])
    await vi.runAllTimersAsync()
    expect(loader.has('/r/new.zt')).toBe(false)
    vi.useRealTimers()
  })
})

describe('cells and columns', () => {
  it('reads stored column settings and widths', () => {
    const cols = visibleColumns(listColumns(['red', 'black', 'red', 'nope']), { red_player: 40, black_player: 150 })
    expect(cols.map((c) => [c.key, c.width])).toEqual([['name', 260], ['red_player', 120], ['black_player', 150]])
  })
  it.each([
    ['ext', row('/r/d', { type_: 'folder', ext: '' }), undefined, '文件夹'],
    ['ext', row('/r/a.xqf'), undefined, 'XQF'],
    ['red_player', row('/r/d', { type_: 'folder', ext: '' }), undefined, '—'],
    ['red_player', row('/r/a.xqf'), undefined, ''],
    ['red_player', row('/r/a.xqf'), { red_player: '  ' }, '—'],
    ['result', row('/r/a.xqf'), { result: 2 }, '黑胜'],
    ['result', row('/r/a.xqf'), { result: 0 }, '未知'],
    ['result', row('/r/a.xqf'), { result: null }, '—'],
    ['ecco', row('/r/a.xqf'), { ecco: 'A10', ecco_name: '飞相局' }, 'A10 飞相局'],
    ['modified', row('/r/a.xqf'), undefined, '--'],
  ])('%s cell', (key, r, meta, want) => expect(cellText(r, key, meta as never)).toBe(want))
})

describe('deleting', () => {
  const warning = '\n如果是文件夹会递归删除所有子文件夹，请谨慎操作！'
  const dir = row('/r/古谱', { name: '古谱', type_: 'folder', ext: '' })
  // The title names the kind; only a folder among the targets brings the warning.
  it.each([
    [[row('/r/a.xqf', { name: 'a.xqf' })], '删除棋谱文件', '确定删除棋谱文件「a.xqf」？'],
    [[dir], '删除文件夹', '确定删除文件夹「古谱」？' + warning],
    [[row('/r/L.ztl', { name: 'L.ztl', ext: 'ztl' })], '删除棋库', '确定删除棋库「L.ztl」？'],
    [[row('/r/C.cbl', { name: 'C.cbl', ext: 'cbl' })], '删除棋库', '确定删除棋库「C.cbl」？'],
    [[entry('/r/L.ztl', '第一局', 0)], '删除棋库中的棋谱', '确定删除棋库中的棋谱「第一局」？'],
    [[entry('/r/L.ztl', '甲', 0), entry('/r/L.ztl', '乙', 1)], '删除棋库中的棋谱', '确定删除选中的 2 个棋库中的棋谱？\n「甲」、「乙」'],
    [['a', 'b'].map((n) => row(`/r/${n}.pgn`, { name: `${n}.pgn` })), '删除棋谱文件', '确定删除选中的 2 个棋谱文件？\n「a.pgn」、「b.pgn」'],
    [[row('/r/a.pgn', { name: 'a.pgn' }), dir], '删除文件/文件夹', '确定删除选中的 2 个文件/文件夹？\n「a.pgn」、「古谱」' + warning],
    [[1, 2, 3, 4, 5, 6, 7].map((n) => row(`/r/${n}.pgn`, { name: `${n}.pgn` })), '删除棋谱文件', '确定删除选中的 7 个棋谱文件？\n「1.pgn」、「2.pgn」、「3.pgn」、「4.pgn」、「5.pgn」 等 7 项'],
  ])('question %#', (targets, title, want) => {
    expect(deleteTitle(targets)).toBe(title)
    expect(deleteQuestion(targets)).toBe(want)
  })

  it('sends one entry, one file or one batch with an item per library', () => {
    expect(deleteCommand([entry('/r/L.ztl', 'g', 3)])).toEqual({
      command: 'organize_ztl', args: { path: '/r/L.ztl', index: 3, expectedTitle: 'g', action: 'delete' },
    })
    expect(deleteCommand([row('/r/a.xqf')]).args).toEqual({ path: '/r/a.xqf', model: 'del', dealPaths: [], newName: '' })
    const batch = deleteCommand([entry('/r/B.ztl', 'x', 1), row('/r/a.xqf'), entry('/r/A.ztl', 'y', 2), entry('/r/B.ztl', 'z', 0)])
    expect(batch).toEqual({
      command: 'batch_delete',
      args: {
        filePaths: ['/r/a.xqf'],
        ztlGames: [{ path: '/r/B.ztl', indices: [1, 0], expectedTitles: ['x', 'z'] }, { path: '/r/A.ztl', indices: [2], expectedTitles: ['y'] }],
      },
    })
  })
})

describe('manager clipboard', () => {
  it('adds each text once, keeps copy and cut apart and refuses other texts', () => {
    const list: string[] = []
    const append = (t: string) => appendClipboard(list, t)
    expect(clipboardMessage('copy', 1, addToClipboard(append, 'copy', ['/r/a.xqf']))).toBe('已加入待复制列表')
    expect(clipboardMessage('copy', 1, addToClipboard(append, 'copy', ['/r/a.xqf']))).toBe('该文件已在待复制列表中')
    expect(clipboardMessage('cut', 1, addToClipboard(append, 'cut', ['/r/a.xqf']))).toBe('已加入待剪切列表')
    expect(clipboardMessage('copy', 3, addToClipboard(append, 'copy', ['/r/a.xqf', '/r/b.zt', '/r/b.zt']))).toBe('已加入待复制列表 1 项')
    expect(list).toEqual(['copy:/r/a.xqf', 'cut:/r/a.xqf', 'copy:/r/b.zt'])
    expect(() => append('move:/r/x')).toThrow('无效的待粘贴路径')
    renameClipboard(list, [['/r/b.zt', '/r/c.zt']], false)
    expect(list[2]).toBe('copy:/r/c.zt')
  })

  it('keeps the copy part when it fails and still performs the cut part', async () => {
    const sent: unknown[] = []
    const invoke = async (c: string, a: Record<string, unknown>) => {
      sent.push([c, a.model, a.dealPaths])
      if (a.model === 'copyPaste') throw '目标已存在同名文件'
      return null
    }
    const out = await paste(['copy:/r/a.xqf', 'cut:/r/b.zt', 'copy:/r/c.pgn'], '/r/t', invoke)
    expect(sent).toEqual([['deal_file', 'copyPaste', ['/r/a.xqf', '/r/c.pgn']], ['deal_file', 'cutPaste', ['/r/b.zt']]])
    expect(out.remaining).toEqual(['copy:/r/a.xqf', 'copy:/r/c.pgn'])
    expect(out.messages).toEqual([
      { type: 'error', text: '复制未全部完成，待处理项已保留，请核对列表后重试：目标已存在同名文件' },
      { type: 'success', text: '已成功剪切粘贴 1 个文件' },
    ])
  })
})

describe('dragging and dropping', () => {
  it('describes moved items and takes record files only', () => {
    expect(movedDescription(['/r/a.xqf', '/r/b.ztl', '/r/c.zt'])).toBe('2 个棋谱 + 1 个棋库')
    expect(droppableFiles(['/x/a.TXT', '/x/b.XQF', '/x/c', '/x/d.ztl'])).toEqual(['/x/b.XQF', '/x/d.ztl'])
  })
})

describe('moving library entries', () => {
  it('collapses presses made during a running move into one further move and stops at the end', async () => {
    const steps: string[] = []
    const gates: (() => void)[] = []
    let place = 0
    const runner = createMoveRunner((dir) => {
      steps.push(dir)
      return new Promise((r) => gates.push(() => r(dir === 'down' ? ++place <= 1 : true)))
    })
    const first = runner.request('down')
    runner.request('down')
    runner.request('down')
    gates.shift()!()
    await vi.waitFor(() => expect(gates.length).toBe(1))
    gates.shift()!()
    await first
    expect(steps).toEqual(['down', 'down'])
    expect(runner.busy).toBe(false)
    const third = runner.request('down')
    runner.request('up') // the end stops the run: this one is dropped
    gates.shift()!()
    await third
    expect(steps).toEqual(['down', 'down', 'down'])
  })
})

describe('search', () => {
  it.each([
    [{ query: '胡荣华' }, 'query'],
    [{ query: '胡荣华', result: 1 }, 'paged'],
    [{ query: '', result: 9, redPlayer: ' ' }, 'none'],
    [{ query: '', event: '全国赛' }, 'paged'],
    [{ query: 'x', scopes: [] }, 'query'],
    [{ query: 'x', scopes: ['/r/a'] }, 'paged'],
  ])('%j is %s', (c, kind) => expect(searchKind(c)).toBe(kind))
  it('keeps scopes that do not lie under another', () => {
    expect(reduceScopes(['/r/a/b', '/r/a', '/r/ab', 'D:\\x\\y', 'D:\\x'])).toEqual(['/r/a', 'D:\\x', '/r/ab'])
  })
})

// The dialogs' flows as the manager's actions reach them (rows turned into dialog items).
describe('dialog flows reached from the menu', async () => {
  const { renameItem, confirmPicker } = await import('@/manager/dialogs/flows')
  const deps = () => {
    const sent: [string, unknown][] = []
    const shown: string[] = []
    return {
      sent, shown,
      d: { invoke: async (c: string, a?: unknown) => (sent.push([c, a]), null), message: (_t: string, m: string) => shown.push(m), notify: () => {}, hooks: {} },
    }
  }
  it('renames the library A.ztl to B as B.ztl, and to A.ztl without a command', async () => {
    const { sent, d } = deps()
    const item = { path: '/r/A.ztl', name: 'A.ztl', kind: 'ztl' as const }
    await renameItem(d, item, 'B')
    expect(sent).toEqual([['deal_file', { path: '/r/A.ztl', model: 'rename', dealPaths: [], newName: 'B.ztl' }]])
    await renameItem(d, item, 'A.ztl')
    expect(sent.length).toBe(1)
  })
  it('refuses moving entries of L into L before any command', async () => {
    const { sent, shown, d } = deps()
    const items = [entry('/r/L.ztl', 'g', 0), entry('/r/M.ztl', 'h', 1)].map((r) => ({ path: r.path, name: r.name, kind: rowKind(r), id: r.id, ext: r.ext }))
    expect(await confirmPicker(d, 'moveToZtl', items, '/r/L.ztl', '')).toBeNull()
    expect(sent).toEqual([])
    expect(shown).toEqual(['目标棋库与源棋库相同，无需移动！'])
  })
})
