import { describe, expect, it, vi } from 'vitest'
import { encode } from '@msgpack/msgpack'
import { packAnswer, relayRequest, withinLimit } from '@/plugins/bridge'
import { createScriptPlugins, gameSnapshot, pluginSelection, type PluginEntry, type PluginList } from '@/plugins/scriptPlugins'

const plugin = (id: string, o: Partial<PluginEntry> = {}, entries = ['board-context', 'library-context']): PluginEntry => ({
  id, enabled: true, compatible: true, incompatibility: null,
  manifest: { name: `N-${id}`, version: '1.0.0', description: '', author: '', minVersion: null, maxVersion: null, entries },
  ...o,
})
const listOf = (...plugins: PluginEntry[]): PluginList => ({ directory: '/x/script', plugins, errors: [] })

// A scripted back end: handlers per command, every call recorded; channels are opened through
// `send`, which delivers a message to the open channel.
function harness(handlers: Record<string, (args: any) => unknown>) {
  const calls: [string, any][] = []
  let deliver: ((m: unknown) => void) | null = null
  const notices: [string, string][] = []
  const boxes: [string, string][] = []
  const deps = {
    invoke: async (c: string, a?: unknown) => {
      calls.push([c, a])
      const h = handlers[c]
      if (!h) throw `Command ${c} not found`
      return h(a)
    },
    openChannel: async (on: (m: unknown) => void) => {
      deliver = on
      return { id: '__CHANNEL__:7', close: () => (deliver = null) }
    },
    info: (t: string) => notices.push(['info', t]),
    success: (t: string) => notices.push(['success', t]),
    error: (t: string) => notices.push(['error', t]),
    showResult: async (title: string, text: string) => void boxes.push([title, text]),
    warn: vi.fn(),
  }
  const send = (m: unknown) => deliver?.(m)
  return { p: createScriptPlugins(deps), calls, notices, boxes, deps, send, channelOpen: () => deliver !== null }
}
const flush = () => new Promise((r) => setTimeout(r, 0))

describe('list, dialog and switch', () => {
  it('opening selects the first plug-in when the selected one is gone, and keeps a list error', async () => {
    let list = listOf(plugin('a.js'), plugin('b.js'))
    const h = harness({ script_plugin_list: () => list })
    await h.p.open()
    expect(h.p.state.selectedId).toBe('a.js')
    h.p.select('b.js')
    list = listOf(plugin('c.js'))
    await h.p.open()
    expect(h.p.state.selectedId).toBe('c.js')
    list = listOf()
    await h.p.open()
    expect(h.p.state.selectedId).toBe('')

    const bad = harness({ script_plugin_list: () => Promise.reject('加载脚本失败：x') })
    await bad.p.open()
    expect(bad.p.state.listError).toBe('加载脚本失败：x')
    expect(bad.p.state.listing).toBe(false)
  })

  it('concurrent refreshes share one call; opening during a run does not list', async () => {
    let release!: () => void
    const h = harness({ script_plugin_list: () => new Promise((r) => (release = () => r(listOf(plugin('a.js'))))) })
    const a = h.p.refresh()
    const b = h.p.refresh()
    expect(h.p.busy()).toBe(true)
    release()
    expect(await Promise.all([a, b])).toEqual([true, true])
    expect(h.calls.filter((c) => c[0] === 'script_plugin_list')).toHaveLength(1)

    h.p.state.running = true
    await h.p.open()
    expect(h.calls.filter((c) => c[0] === 'script_plugin_list')).toHaveLength(1)
  })

  it('the switch updates the kept list on success and only notices a failure', async () => {
    let fail = false
    const h = harness({
      script_plugin_list: () => listOf(plugin('a.js')),
      script_plugin_enable: () => (fail ? Promise.reject('保存脚本状态失败：disk') : null),
    })
    await h.p.open()
    await h.p.setEnabled(false)
    expect(h.calls[h.calls.length - 1]).toEqual(['script_plugin_enable', { id: 'a.js', enabled: false }])
    expect(h.p.selected()?.enabled).toBe(false)
    fail = true
    await h.p.setEnabled(true)
    expect(h.p.selected()?.enabled).toBe(false)
    expect(h.notices).toEqual([['error', '保存脚本状态失败：disk']])
    expect(h.p.state.enabling).toBe(false)
    expect(h.calls.filter((c) => c[0] === 'script_plugin_list')).toHaveLength(1)
  })

  it('board commands: enabled, compatible plug-ins with the board entry, none while running, list error thrown', async () => {
    const h = harness({
      script_plugin_list: () => listOf(plugin('a.js'), plugin('b.js', { enabled: false }), plugin('c.js', { compatible: false }), plugin('d.js', {}, ['library-context']), plugin('e.js')),
    })
    expect((await h.p.getBoardCommands()).map((c) => [c.label, c.pluginCommand.pluginId])).toEqual([['N-a.js', 'a.js'], ['N-e.js', 'e.js']])
    h.p.state.running = true
    expect(await h.p.getBoardCommands()).toEqual([])
    const bad = harness({ script_plugin_list: () => Promise.reject('boom') })
    await expect(bad.p.getBoardCommands()).rejects.toBe('boom')
  })
})

describe('run', () => {
  const run = (h: ReturnType<typeof harness>, id = 'a.js', kind: 'board-context' | 'library-context' = 'board-context') =>
    h.p.run(id, kind, kind === 'board-context' ? { g: 1 } : null, kind === 'board-context' ? null : ['x.zt'], () => true)

  it.each([
    ['copied and text', { text: 'hello', copied: true }, [['success', '脚本执行完成，已复制到剪贴板']], [['N-a.js · 处理结果', 'hello']]],
    ['text only', { text: '<b>x</b>', copied: false }, [], [['N-a.js · 处理结果', '<b>x</b>']]],
    ['nothing', { text: '', copied: false }, [['success', '脚本执行完成']], []],
    ['null text, copied', { text: null, copied: true }, [['success', '脚本执行完成，已复制到剪贴板']], []],
    ['extra key', { text: 'x', copied: false, more: 1 }, [['error', '脚本「N-a.js」执行失败：脚本返回结果无效']], []],
    ['no text', { copied: false }, [['error', '脚本「N-a.js」执行失败：脚本返回结果无效']], []],
    ['copied not boolean', { text: 'x', copied: 1 }, [['error', '脚本「N-a.js」执行失败：脚本返回结果无效']], []],
    ['a list', [], [['error', '脚本「N-a.js」执行失败：脚本返回结果无效']], []],
    ['text over 8 MiB in UTF-8', { text: '中'.repeat(2_796_203), copied: false }, [['error', '脚本「N-a.js」执行失败：脚本返回结果无效']], []],
  ])('result %s', async (_n, answer, notices, boxes) => {
    const h = harness({ script_plugin_list: () => listOf(plugin('a.js')), script_plugin_run: () => answer })
    await run(h)
    expect(h.notices).toEqual(notices)
    expect(h.boxes).toEqual(boxes)
    expect(h.p.state.running).toBe(false)
  })

  it.each([
    ['missing', listOf(), 'zz.js', '脚本「zz.js」执行失败：脚本不存在，请重启软件重新加载'],
    ['disabled', listOf(plugin('zz.js', { enabled: false })), 'zz.js', '脚本「N-zz.js」执行失败：脚本已停用'],
    ['incompatible, message', listOf(plugin('zz.js', { enabled: false, compatible: false, incompatibility: '需要 Zentho 9.0.0 或更高版本' })), 'zz.js', '脚本「N-zz.js」执行失败：脚本已停用'],
    ['incompatible', listOf(plugin('zz.js', { compatible: false, incompatibility: '需要 Zentho 9.0.0 或更高版本' })), 'zz.js', '脚本「N-zz.js」执行失败：需要 Zentho 9.0.0 或更高版本'],
    ['incompatible, empty message', listOf(plugin('zz.js', { compatible: false, incompatibility: '' })), 'zz.js', '脚本「N-zz.js」执行失败：脚本不适用当前Zentho版本'],
    ['wrong entry', listOf(plugin('zz.js', {}, ['library-context'])), 'zz.js', '脚本「N-zz.js」执行失败：此脚本的运行入口为：棋谱管理页 · 选中棋谱 → 右键 → 数据插件'],
  ])('refused before the run: %s', async (_n, list, id, text) => {
    const h = harness({ script_plugin_list: () => list, script_plugin_run: () => ({ text: null, copied: false }) })
    await run(h, id)
    expect(h.notices).toEqual([['error', text]])
    expect(h.calls.some((c) => c[0] === 'script_plugin_run')).toBe(false)
  })

  it('a back-end failure, a second run while busy, a stale request and a removed component', async () => {
    let release!: (v: unknown) => void
    const h = harness({ script_plugin_list: () => listOf(plugin('a.js')), script_plugin_run: () => new Promise((r) => (release = r)) })
    const first = run(h)
    await flush()
    expect(h.p.state.running).toBe(true)
    await run(h)
    expect(h.notices).toEqual([['info', '脚本正在处理，请稍候']])
    release(Promise.reject('脚本运行超时，已中止（执行最多 30 秒）'))
    await first
    expect(h.notices[h.notices.length - 1]).toEqual(['error', '脚本「N-a.js」执行失败：脚本运行超时，已中止（执行最多 30 秒）'])

    const stale = harness({ script_plugin_list: () => listOf(plugin('a.js')), script_plugin_run: () => ({ text: 'x', copied: false }) })
    await stale.p.run('a.js', 'board-context', {}, null, () => false)
    expect(stale.calls.map((c) => c[0])).toEqual(['script_plugin_list'])
    expect(stale.notices).toEqual([])

    const gone = harness({ script_plugin_list: () => listOf(plugin('a.js')), script_plugin_run: () => Promise.reject('x') })
    const p = run(gone)
    gone.p.dispose()
    await p
    expect(gone.notices).toEqual([])
    expect(gone.p.state.running).toBe(false)
  })

  it('passes id, game, selection and the channel, relays bridged commands while running and refuses them after', async () => {
    let h!: ReturnType<typeof harness>
    h = harness({
      script_plugin_list: () => listOf(plugin('a.js')),
      mate_check: (a: any) => ({ mate: false, fen: a.fen }),
      script_plugin_reply: () => null,
      script_plugin_run: async () => {
        h.send({ request_id: 'r1', command: 'mate_check', args: { fen: 'F' }, response: 'json' })
        h.send({ request_id: 'r2', command: 'no_such', args: {}, response: 'json' })
        await flush()
        return { text: null, copied: true }
      },
    })
    await h.p.run('a.js', 'library-context', null, ['a.ztl\\1', 'b.zt'], () => true)
    const run = h.calls.find((c) => c[0] === 'script_plugin_run')!
    expect(run[1]).toEqual({ id: 'a.js', game: null, selection: ['a.ztl\\1', 'b.zt'], bridge: '__CHANNEL__:7' })
    const replies = h.calls.filter((c) => c[0] === 'script_plugin_reply').map((c) => c[1])
    expect(replies).toEqual([
      { requestId: 'r1', value: { mate: false, fen: 'F' }, error: null },
      { requestId: 'r2', value: null, error: 'Command no_such not found' },
    ])
    expect(h.channelOpen()).toBe(false)
  })
})

describe('bridge', () => {
  it('relay: a closed bridge, a failing reply answered once more, and a second failure only warned', async () => {
    const calls: [string, any][] = []
    let replyFails = 0
    const invoke = async (c: string, a?: any) => {
      calls.push([c, a])
      if (c === 'script_plugin_reply' && replyFails-- > 0) throw '命令返回数据 内容超过长度限制'
      return [1, 2]
    }
    await relayRequest(invoke, { request_id: 'r', command: 'x', args: {} }, false)
    expect(calls).toEqual([['script_plugin_reply', { requestId: 'r', value: null, error: '脚本已结束，不再提交新命令' }]])
    calls.length = 0
    replyFails = 1
    await relayRequest(invoke, { request_id: 'r', command: 'x', args: { a: 1 } }, true)
    expect(calls).toEqual([
      ['x', { a: 1 }],
      ['script_plugin_reply', { requestId: 'r', value: [1, 2], error: null }],
      ['script_plugin_reply', { requestId: 'r', value: null, error: '命令回执失败：命令返回数据 内容超过长度限制' }],
    ])
    const warn = vi.fn()
    replyFails = 2
    await relayRequest(invoke, { request_id: 'r', command: 'x', args: {} }, true, warn)
    expect(warn).toHaveBeenCalledWith('脚本命令回执连接中断:', '命令返回数据 内容超过长度限制')
  })

  const BIN = '该命令返回二进制，请指定 {response: "msgpack"} 或 {response: "bytes"}'
  const NOT_BIN = '该命令未返回二进制，请使用默认的 JSON 响应方式'
  it.each([
    ['list as bytes', [1, 2, 3], 'bytes', [1, 2, 3]],
    ['list as json', [1, 2, 3], 'json', [1, 2, 3]],
    ['empty list as bytes', [], 'bytes', []],
    ['buffer as bytes', new Uint8Array([9, 8]), 'bytes', [9, 8]],
    ['buffer as json', new Uint8Array([9]), 'json', BIN],
    ['object as msgpack', { a: 1 }, 'msgpack', NOT_BIN],
    ['list over 255 as bytes', [1, 256], 'bytes', NOT_BIN],
    ['undefined as json', undefined, 'json', null],
    ['msgpack map with bin and safe int64', encode({ b: new Uint8Array([1, 2]), n: BigInt(5) }, { useBigInt64: true }), 'msgpack', { b: [1, 2], n: 5 }],
    ['msgpack int64 beyond 2^53', encode({ n: BigInt('9007199254740993'), m: BigInt('-9007199254740993') }, { useBigInt64: true }), 'msgpack', { n: '9007199254740993', m: '-9007199254740993' }],
    ['list decoded as msgpack', Array.from(encode([7, 'x'])), 'msgpack', [7, 'x']],
  ])('pack %s', (_n, answer, format, expected) => {
    if (typeof expected === 'string' && (expected === BIN || expected === NOT_BIN)) expect(() => packAnswer(answer, format)).toThrow(expected)
    else expect(packAnswer(answer, format)).toEqual(expected)
  })

  it('the 32 MiB answer limit counts UTF-16 units and UTF-8 bytes', () => {
    expect(withinLimit('a'.repeat(10), 10)).toBe(true)
    expect(withinLimit('中'.repeat(4), 11)).toBe(false)
    expect(withinLimit('😀', 4)).toBe(true)
    expect(() => packAnswer('中'.repeat(11_184_811))).toThrow('命令返回数据超过 32 MiB，请缩小查询范围或分页读取')
  })
})

describe('run arguments', () => {
  it('game snapshot', () => {
    const g = gameSnapshot(
      {
        info: { title: '对局', red_player: 5, position: '1', extra: 'x' },
        moves: {
          root: { id: 'root', from: '', to: '', piece: '', notation: '', note: '', fen: 'F0', next: ['m1', 'm2'] },
          m1: { id: 'm1', from: '77', to: '47', piece: 'C', notation: '炮二平五', note: '', fen: 'F1', next: null },
          m2: { id: 'm2', from: '17', to: '27', piece: 'C', notation: '炮八平七', note: 'n', fen: 'F2', next: 'm3' as any },
        },
        currentMoveId: 'm1',
        branchSelections: { root: 'm1' },
      },
      'CUR',
    )
    expect(Object.keys(g.info)).toHaveLength(20)
    expect(Object.keys(g.info)[0]).toBe('title')
    expect(Object.keys(g.info)[19]).toBe('recorder')
    expect([g.info.title, g.info.red_player, g.info.ecco]).toEqual(['对局', '5', ''])
    expect(g.position).toBe(1)
    expect(g.currentFen).toBe('CUR')
    expect(g.activeMoveId).toBe('m1')
    expect(g.moves.map((m) => m.next)).toEqual([['m1', 'm2'], null, 'm3'])
    expect(g.branchSelections).toEqual([['root', 'm1']])
  })

  it.each([
    ['games of a library and files, repeats dropped', [{ path: 'a.ztl\\1', ext: '内嵌zt' }, { path: 'b.XQF' }, { path: 'b.XQF' }, { path: 'c.pgn' }], ['a.ztl\\1', 'b.XQF', 'c.pgn']],
    ['a folder among games', [{ path: 'b.zt' }, { path: 'dir', isDir: true }], null],
    ['a game inside a CBL library', [{ path: 'b.zt' }, { path: 'lib.CBL\\3', ext: '内嵌zt' }], null],
    ['another file type', [{ path: 'x.txt' }], null],
    ['a row without path', [{ ext: '内嵌zt' }], null],
    ['nothing', [], null],
  ])('selection: %s', (_n, rows, expected) => {
    expect(pluginSelection(rows)).toEqual(expected)
  })

  it('selection: 10,000 games qualify, 10,001 do not', () => {
    const rows = Array.from({ length: 10_001 }, (_, i) => ({ path: `g${i}.zt` }))
    expect(pluginSelection(rows.slice(0, 10_000))).toHaveLength(10_000)
    expect(pluginSelection(rows)).toBeNull()
  })

  it('board run: only on the shown tab; a practice tab gets the notice; the library run needs the manager page', async () => {
    const h = harness({ script_plugin_list: () => listOf(plugin('a.js')), script_plugin_run: () => ({ text: null, copied: false }) })
    const rec = { info: { title: 't' }, moves: { root: { id: 'root', from: '', to: '', piece: '', notation: '', note: '', fen: 'F', next: null } }, currentMoveId: 'root', branchSelections: {} }
    let practice = false
    const board = { shownBoardId: () => 'chess_1', record: () => rec, isPractice: () => practice, currentFen: () => 'F' }
    await h.p.runBoard('a.js', 'chess_2', board)
    expect(h.calls).toEqual([])
    practice = true
    await h.p.runBoard('a.js', 'chess_1', board)
    expect(h.notices).toEqual([['error', '请在普通打谱标签中运行脚本，练习谱不支持脚本']])
    practice = false
    await h.p.runBoard('a.js', 'chess_1', board)
    expect(h.calls.find((c) => c[0] === 'script_plugin_run')![1].game.currentFen).toBe('F')

    h.calls.length = 0
    await h.p.runSelection('a.js', ['x.zt'], () => false)
    expect(h.calls).toEqual([])
    await h.p.runSelection('a.js', ['x.zt'], () => false, true)
    expect(h.calls.find((c) => c[0] === 'script_plugin_run')![1].selection).toEqual(['x.zt'])
  })
})
