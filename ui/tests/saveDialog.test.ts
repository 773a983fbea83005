import { describe, expect, it, vi } from 'vitest'
import { encode } from '@msgpack/msgpack'
import {
  displayName, displayPath, isSavableInPlace, isSingleLine, isValidName, proposeName, relativeLibraryLinks,
  targetPath, treeFilter,
} from '@/shell/saveRules'
import { createSaveFlow, type SaveDeps } from '@/shell/saveFlow'
import type { GameRecord } from '@/stores/chess'
import type { MoveMap } from '@/chess/moveTree'

const node = (id: string, next: string | string[] | null, note = '') =>
  ({ id, from: '', to: '', piece: '', notation: '', note, fen: 'f', next })

describe('save rules', () => {
  it.each([
    ['D:\\x\\g.xqf', true], ['/r/棋谱/g.ZT', true], ['/r/g.dxq', true], ['/r/g.pgn', true],
    ['/r/lib.ztl\\Game 1.zt', true], ['/r/lib.ZTL\\Game', true], ['/r/a.cbl\\g.zt', false],
    ['/r/a.cbl/x/g.xqf', false], ['/r/g.cbr', false], ['/r/g.txt', false], ['', false], [null, false],
  ])('savable in place: %s → %s', (p, ok) => expect(isSavableInPlace(p as string)).toBe(ok))

  it.each([
    ['a/b:c.', 'a_b_c'], ['   ', '新建棋谱'], ['', ''], [undefined, ''], ['默认名称', ''], ['x\u0001y?', 'x_y_'],
    ['名局 . ', '名局'], ['...', '新建棋谱'],
  ])('proposed name of %j is %j', (t, n) => expect(proposeName(t)).toBe(n))

  it.each([
    ['好棋', true], ['  好棋  ', true], ['', false], ['  ', false], ['a/b', false], ['a|b', false], ['a.', false],
    ['con', false], ['COM1.txt', false], ['lpt9', false], ['com10', true], ['console', true], ['a\tb', false],
  ])('name %j valid: %s', (n, ok) => expect(isValidName(n)).toBe(ok))

  it.each([
    ['/r/棋谱/lib.ztl', 'zt', '/r/棋谱/lib.ztl\\局.zt'],
    ['/r/棋谱/lib.ZTL', 'pgn', '/r/棋谱/lib.ZTL\\局.zt'],
    ['/r/棋谱/古谱', 'xqf', '/r/棋谱/古谱/局.xqf'],
    ['D:\\谱', 'dxq', 'D:\\谱\\局.dxq'],
  ])('target in %s as %s', (sel, f, want) => expect(targetPath(sel, '局', f as 'zt')).toBe(want))

  it('display path and name', () => {
    expect(displayPath('\\\\?\\UNC\\srv\\s\\a')).toBe('\\\\srv\\s\\a')
    expect(displayPath('\\\\?\\D:\\a')).toBe('D:\\a')
    expect(displayName('/r/棋谱/古谱/')).toBe('古谱')
    expect(displayName('/')).toBe('/')
  })

  it('single line and tree filter', () => {
    expect(isSingleLine({ root: node('root', 'a'), a: node('a', null) } as MoveMap)).toBe(true)
    expect(isSingleLine({ root: node('root', ['a', 'b']), a: node('a', null), b: node('b', null) } as MoveMap)).toBe(false)
    // A node off the main line (nothing leads to it) also makes the game more than one line.
    expect(isSingleLine({ root: node('root', 'a'), a: node('a', null), z: node('z', null) } as MoveMap)).toBe(false)
    expect(treeFilter('  ', 'x')).toBe(true)
    expect(treeFilter('ABC', 'xabcx.ztl')).toBe(true)
    expect(treeFilter('q', 'abc')).toBe(false)
  })

  it('library links in notes become relative', () => {
    const moves = [node('a', null, '<a href="/r/lib.ztl\\Other.zt">x</a> <a href="/r/x.ztl\\B.zt">y</a>')]
    const changed = relativeLibraryLinks(moves, '/r/lib.ztl')
    expect(changed.get('a')).toBe('<a href="./Other.zt">x</a> <a href="/r/x.ztl\\B.zt">y</a>')
  })
})

function setup(rec: Partial<GameRecord>, answers: Record<string, (a: Record<string, unknown>) => unknown>) {
  const record: GameRecord = {
    moves: { root: node('root', 'a'), a: node('a', null) } as MoveMap, activeSpanId: 'root', currentMoveId: 'root',
    branchSelections: {}, filePath: '', index: null, info: { title: '局', position: 0 }, version: 0, ...rec,
  }
  const records: Record<string, GameRecord> = { b: record }
  let revision = 1
  const calls: [string, Record<string, unknown>][] = []
  const messages: [string, string][] = []
  const deps: SaveDeps = {
    invoke: vi.fn(async (c: string, a: Record<string, unknown>) => {
      calls.push([c, a])
      const f = answers[c]
      if (!f) throw `Command ${c} not found`
      return f(a)
    }),
    record: (b) => records[b],
    revision: () => revision,
    markClean: (_b, r) => r === revision,
    removeTabStatue: vi.fn(),
    renameOpenedPaths: vi.fn(),
    notifyLibraryChanged: vi.fn(),
    message: (k, t) => void messages.push([k, t]),
  }
  return { flow: createSaveFlow(deps), record, records, calls, messages, deps, bump: () => revision++ }
}
const tree = { id: 1, label: '棋谱', path: '/r/棋谱', children: [{ id: 2, label: 'lib.ztl', path: '/r/棋谱/lib.ztl', children: [] }] }
const treeAnswer = () => encode(tree)
const tick = () => new Promise((r) => setTimeout(r, 0))

describe('save flow', () => {
  it('a game with a file saves there at once, not create-only', async () => {
    const t = setup({ filePath: 'D:\\x\\g.xqf' }, { save_file: () => 'ok!' })
    expect(await t.flow.save('b')).toBe(true)
    expect(t.calls.map((c) => [c[0], c[1].path, c[1].createOnly])).toEqual([['save_file', 'D:\\x\\g.xqf', false]])
    expect((t.calls[0][1].info as { moves: unknown[] }).moves).toHaveLength(2)
    expect(t.messages).toEqual([['success', '保存成功！']])
    expect(t.deps.removeTabStatue).toHaveBeenCalledWith('b')
  })

  it('a library entry saves through save_ztl_entry and follows the stored title', async () => {
    const t = setup({ filePath: '/r/lib.ztl\\旧.zt', index: 3, info: { title: '新', position: 0 } }, { save_ztl_entry: () => '新' })
    expect(await t.flow.save('b')).toBe(true)
    expect(t.calls[0][0]).toBe('save_ztl_entry')
    expect(t.calls[0][1]).toMatchObject({ ztlPath: '/r/lib.ztl', index: 3, expectedTitle: '旧' })
    expect(t.record.filePath).toBe('/r/lib.ztl\\新.zt')
    expect(t.deps.renameOpenedPaths).toHaveBeenCalledWith([['/r/lib.ztl\\旧.zt', '/r/lib.ztl\\新.zt']])
  })

  it.each([
    ['failure text', () => '写入失败', '保存失败：写入失败'],
    ['thrown error', () => { throw 'disk full' }, '保存失败：disk full'],
  ])('a direct save that fails (%s) stays dirty', async (_n, answer, shown) => {
    const t = setup({ filePath: '/r/g.zt' }, { save_file: answer })
    expect(await t.flow.save('b')).toBe(false)
    expect(t.messages).toEqual([['error', shown]])
    expect(t.deps.removeTabStatue).not.toHaveBeenCalled()
  })

  it('a change during the write keeps the board dirty', async () => {
    const t = setup({ filePath: '/r/g.zt' }, { save_file: () => (t.bump(), 'ok!') })
    expect(await t.flow.save('b')).toBe(false)
    expect(t.messages.slice(-1)[0]).toEqual(['warning', '棋谱已保存，但保存期间又有修改，请重新保存'])
  })

  it('a CBL game opens the dialog; a library target sends lib\\name.zt create-only', async () => {
    const t = setup({ filePath: '/r/a.cbl\\g', info: { title: 'a/b:c.', position: 0 } }, { get_folder_tree: treeAnswer, save_file: () => 'ok!' })
    const done = t.flow.save('b')
    await tick()
    expect(t.flow.state.open).toBe(true)
    expect(t.flow.state.name).toBe('a_b_c')
    expect(await t.flow.save('b')).toBe(false)
    expect(t.messages.slice(-1)[0]).toEqual(['info', '请先完成或取消当前保存'])
    await t.flow.confirm()
    expect(t.messages.slice(-1)[0]).toEqual(['warning', '请选择保存的文件夹或 ZTL 棋库'])
    t.flow.select(tree.children[0])
    t.flow.state.name = 'con'
    await t.flow.confirm()
    expect(t.messages.slice(-1)[0]).toEqual(['warning', '名称不能为空，不能含路径符号、保留名称或以点结尾'])
    t.flow.state.name = ' 好局 '
    t.flow.state.format = 'pgn'
    await t.flow.confirm()
    expect(await done).toBe(true)
    const [cmd, args] = t.calls.slice(-1)[0]!
    expect(cmd).toBe('save_file')
    expect(args).toMatchObject({ path: '/r/棋谱/lib.ztl\\好局.zt', createOnly: true })
    expect((args.info as { title: string }).title).toBe('好局')
    expect(t.record.filePath).toBe('/r/棋谱/lib.ztl\\好局.zt')
    expect(t.record.info.title).toBe('好局')
    expect(t.flow.state.open).toBe(false)
  })

  it('PGN with variations is refused before any command and the dialog stays open', async () => {
    const moves = { root: node('root', ['a', 'b']), a: node('a', null), b: node('b', null) } as MoveMap
    const t = setup({ moves }, { get_folder_tree: treeAnswer, save_file: () => 'ok!' })
    void t.flow.save('b')
    await tick()
    t.flow.select(tree)
    t.flow.state.format = 'pgn'
    await t.flow.confirm()
    expect(t.messages.slice(-1)[0]).toEqual(['error', '保存失败：PGN 格式不支持分支变招，请选择 ZT 或 XQF 等格式'])
    expect(t.calls.map((c) => c[0])).toEqual(['get_folder_tree'])
    expect(t.flow.state.open).toBe(true)
  })

  it('a taken library title fails inside the dialog; cancel then answers false', async () => {
    const t = setup({}, { get_folder_tree: treeAnswer, save_file: () => '棋库中已存在同名棋谱，请更换标题' })
    const done = t.flow.save('b')
    await tick()
    t.flow.select(tree.children[0])
    await t.flow.confirm()
    expect(t.messages.slice(-1)[0]).toEqual(['error', '保存失败：棋库中已存在同名棋谱，请更换标题'])
    expect(t.flow.state.open).toBe(true)
    t.flow.cancel()
    expect(await done).toBe(false)
  })

  it('practice games: the dialog shows but nothing is written', async () => {
    const t = setup({ filePath: '/r/g.zt', info: { title: 'p', position: 0, practiceOnly: true } }, { get_folder_tree: treeAnswer, save_file: () => 'ok!' })
    const done = t.flow.save('b')
    await tick()
    expect(t.flow.state.open && t.flow.state.practice).toBe(true)
    t.flow.select(tree)
    await t.flow.confirm()
    expect(t.calls.map((c) => c[0])).toEqual(['get_folder_tree'])
    t.flow.cancelForBoard('b')
    expect(await done).toBe(false)
  })

  it('a tree that cannot be fetched, and a record replaced meanwhile', async () => {
    const t = setup({}, { get_folder_tree: () => { throw 'no root' } })
    expect(await t.flow.save('b')).toBe(false)
    expect(t.messages).toEqual([['error', '获取保存位置失败：no root']])
    const u = setup({}, { get_folder_tree: () => ((u.records.b = { ...u.record }), treeAnswer()) })
    expect(await u.flow.save('b')).toBe(false)
    expect(u.flow.state.open).toBe(false)
  })

  it('the board closed while the dialog was open', async () => {
    const t = setup({}, { get_folder_tree: treeAnswer, save_file: () => 'ok!' })
    void t.flow.save('b')
    await tick()
    t.flow.select(tree)
    delete t.records.b
    await t.flow.confirm()
    expect(t.messages.slice(-1)[0]).toEqual(['error', '保存失败：原棋谱已关闭，请取消保存'])
    expect(t.calls.map((c) => c[0])).toEqual(['get_folder_tree'])
  })
})
