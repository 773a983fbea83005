import { describe, expect, it, vi } from 'vitest'
import fs from 'node:fs'
import path from 'node:path'

const backend = vi.hoisted(() => ({ calls: [] as string[] }))
vi.mock('@/platform', () => ({ invoke: async (c: string) => void backend.calls.push(c) }))

import { decode } from '@msgpack/msgpack'
import { createPracticeSession, NOT_IN_PRACTICE, PRACTICE_ROOT } from '@/practice/session'

const R = PRACTICE_ROOT
const real = JSON.parse(fs.readFileSync(path.join(__dirname, 'fixtures/library-answers.json'), 'utf8'))

// Keys in order and the type of each value, recursively (first element of arrays).
function shape(v: unknown): unknown {
  if (Array.isArray(v)) return v.length ? [shape(v[0])] : []
  if (v && typeof v === 'object') return Object.entries(v).map(([k, x]) => [k, shape(x)])
  return v === null ? 'null' : typeof v
}

function fresh() {
  const reports: Record<string, any>[] = []
  const s = createPracticeSession((r) => reports.push(r))
  // The byte answers (as the real commands give them) decoded.
  const run = (c: string, a: Record<string, unknown> = {}) => s.invoke(c, a).then((v) => (v instanceof Uint8Array ? decode(v) : v)) as Promise<any>
  const names = async (p = R) => (await run('get_chess_files', { currentPath: p })).map((r: any) => r.name)
  return { s, run, reports, names }
}

describe('practice library answers', () => {
  it('have the keys, types and order of the real commands', async () => {
    const { run, s } = fresh()
    for (const c of ['expand_ztl', 'get_folder_tree', 'get_files_meta'])
      expect(await s.invoke(c, { ztlPath: `${R}/练习棋库.ztl`, paths: [] }), c).toBeInstanceOf(Uint8Array)
    const rows = await run('get_chess_files', { currentPath: R })
    expect(shape(rows)).toEqual(shape(real.get_chess_files))
    expect(rows.map((r: any) => [r.name, r.type_, r.ext])).toEqual([
      ['待整理', 'folder', 'folder'], ['已整理', 'folder', 'folder'], ['练习甲.zt', 'file', 'zt'], ['练习乙.zt', 'file', 'zt'],
      ['练习丙.zt', 'file', 'zt'], ['练习棋库.ztl', 'file', 'ztl'], ['目标棋库.ztl', 'file', 'ztl'],
    ])
    const games = await run('expand_ztl', { ztlPath: `${R}/练习棋库.ztl` })
    expect(shape(games)).toEqual(shape(real.expand_ztl))
    expect(games.map((g: any) => [g.id, g.path])).toEqual([0, 1, 2].map((i) => [i, `${R}/练习棋库.ztl\\${['第一局', '第二局', '第三局'][i]}.zt`]))
    const tree = await run('get_folder_tree')
    expect(Object.keys(tree)).toEqual(Object.keys(real.get_folder_tree))
    expect(tree.label).toBe('练习棋谱（内存）')
    expect(tree.children.map((c: any) => c.label)).toEqual(['待整理', '已整理', '练习棋库.ztl', '目标棋库.ztl'])
    const meta = await run('get_files_meta', { paths: [`${R}/练习甲.zt`, `${R}/练习棋库.ztl/第二局.zt`] })
    expect(Object.keys(meta[0])).toEqual(Object.keys(real.get_files_meta[0]))
    expect([meta[0].result, meta[1].red_player]).toEqual([3, '练习红方'])
    expect(shape(await run('get_properties', { path: `${R}/练习甲.zt` }))).toEqual(shape(real['get_properties:file']))
    expect(shape(await run('get_properties', { path: `${R}/练习棋库.ztl` }))).toEqual(shape(real['get_properties:ztl']))
    const found = await run('search_files', { conditions: { query: '练习甲', redPlayer: '', result: 9, fen: '', scopes: [] }, currentPath: R, page: 1, pageSize: 50 })
    expect(shape(found)).toEqual(shape(real.search_files))
    const rep = await run('repair_chess_properties', { paths: [`${R}/练习甲.zt`], edit: { smart_patch: false, templates: { event: '{red_player}-{date}' } } })
    expect(rep).toEqual({ scanned: 1, updated: 1, fields_written: 1, errors: [] })
    for (const k of Object.keys(rep)) expect(typeof real.repair_chess_properties[k]).toBe(typeof rep[k])
  })
})

describe('practice library safety', () => {
  const outside = ['/home/u/棋谱', 'C:\\棋谱\\a.xqf', 'practice:/其他', 'practice:/棋谱x', `${R}/../etc`, `${R}/待整理/./a`]
  const commands: [string, (p: string) => Record<string, unknown>][] = [
    ['get_chess_files', (p) => ({ currentPath: p })],
    ['create_folder', (p) => ({ path: p, name: 'x' })],
    ['create_ztl', (p) => ({ parentPath: p, ztlInfo: { name: 'x' } })],
    ['deal_file', (p) => ({ model: 'del', path: p, dealPaths: [], newName: '' })],
    ['deal_file', (p) => ({ model: 'copyPaste', path: `${R}/待整理`, dealPaths: [p], newName: '' })],
    ['add_in_ztl_batch', (p) => ({ ztlPath: `${R}/目标棋库.ztl`, filePaths: [p] })],
    ['batch_delete', (p) => ({ filePaths: [p], ztlGames: [] })],
    ['update_chess_properties', (p) => ({ path: p, info: { event: 'x' } })],
    ['repair_chess_properties', (p) => ({ paths: [p], edit: { smart_patch: false, templates: { event: 'x' } } })],
    ['search_files', (p) => ({ conditions: { scopes: [p] }, currentPath: R })],
  ]
  it('refuses every path outside the practice root and changes nothing', async () => {
    const { run, s, reports } = fresh()
    const before = s.paths()
    for (const [c, args] of commands)
      for (const p of outside)
        await expect(run(c, args(p)), `${c} ${p}`).rejects.toThrow(p.includes('/.') ? /不能跳出练习目录|练习只能操作专用内存目录/ : /练习只能操作专用内存目录/)
    expect(s.paths()).toEqual(before)
    expect(reports).toEqual([])
    expect(backend.calls).toEqual([])
  })
  it.each(['save_file_inner', 'parse_file_content', 'export_ztl_games', 'sync_chess_files', 'reveal_in_folder', 'toString', '__proto__'])(
    'refuses %s', async (c) => {
      const { run } = fresh()
      await expect(run(c, { path: R })).rejects.toThrow(NOT_IN_PRACTICE)
    })
})

describe('practice library commands', () => {
  it('copies and moves with the name and nesting rules', async () => {
    const { run, names } = fresh()
    const copy = (src: string, to: string, model = 'copyPaste') => run('deal_file', { model, path: `${R}/${to}`, dealPaths: [`${R}/${src}`], newName: '' })
    await copy('练习甲.zt', '待整理')
    await expect(copy('练习甲.zt', '待整理')).rejects.toThrow('目标已有同名项目，请换一个文件夹')
    await expect(copy('待整理', '待整理', 'cutPaste')).rejects.toThrow('不能移入自身或子目录')
    await copy('待整理', '已整理', 'cutPaste')
    expect(await names(`${R}/已整理/待整理`)).toEqual(['回看练习.zt', '练习甲.zt'])
    expect(await names()).not.toContain('待整理')
    await expect(run('deal_file', { model: 'del', path: R })).rejects.toThrow('不能修改练习根目录')
    await expect(run('deal_file', { model: 'zip', path: `${R}/已整理` })).rejects.toThrow('练习不提供此文件操作')
  })

  it('adds with unique titles and moves between libraries', async () => {
    const { run } = fresh()
    const target = `${R}/目标棋库.ztl`
    await run('add_in_ztl_batch', { ztlPath: target, filePaths: [`${R}/练习甲.zt`] })
    await run('add_in_ztl_batch', { ztlPath: target, filePaths: [`${R}/练习甲.zt`] })
    const titles = async (p: string) => (await run('expand_ztl', { ztlPath: p })).map((g: any) => g.name)
    expect(await titles(target)).toEqual(['目标原有局', '练习甲', '练习甲(2)'])
    const lib = `${R}/练习棋库.ztl`
    await expect(run('move_in_ztl_batch', { targetZtlPath: lib, sources: [{ ztlPath: lib, index: 0, expectedTitle: '第一局' }] })).rejects.toThrow('不能移动到同一个棋库')
    await expect(run('move_in_ztl_batch', { targetZtlPath: target, sources: [{ ztlPath: lib, index: 1, expectedTitle: '第三局' }] })).rejects.toThrow('棋库条目已变化，请重新选择')
    await run('move_in_ztl_batch', { targetZtlPath: target, sources: [{ ztlPath: lib, index: 1, expectedTitle: '第二局' }] })
    expect(await titles(lib)).toEqual(['第一局', '第三局'])
    expect((await titles(target)).at(-1)).toBe('第二局')
  })

  it('reorders and renames library entries', async () => {
    const { run, reports } = fresh()
    const lib = `${R}/练习棋库.ztl`
    expect(await run('move_ztl_entry', { virtualPath: `${lib}/第一局.zt`, action: 'up' })).toBe(false)
    expect(await run('move_ztl_entry', { virtualPath: `${lib}/第二局.zt`, action: 'up' })).toBe(true)
    expect((await run('expand_ztl', { ztlPath: lib })).map((g: any) => g.name)).toEqual(['第二局', '第一局', '第三局'])
    await expect(run('organize_ztl', { path: lib, index: 0, expectedTitle: '第二局', action: 'rename', newTitle: '第一局' })).rejects.toThrow('已有同名棋谱')
    await run('organize_ztl', { path: lib, index: 0, expectedTitle: '第二局', action: 'rename', newTitle: ' 复盘重点 ' })
    const last = reports[reports.length - 1]
    expect(last.action).toMatchObject({ command: 'organize_ztl', result: null, args: { newTitle: ' 复盘重点 ' } })
    expect(last.version).toBe(last.action.sequence)
    expect(reports.filter((r) => r.action).map((r) => r.action.result)).toEqual([false, true, null])
  })

  it.each(['a/b', 'x.', '', '  ', '..', 'a:b', 'a|b'])('refuses the folder name %j', async (n) => {
    const { run } = fresh()
    await expect(run('deal_file', { model: 'rename', path: `${R}/待整理`, dealPaths: [], newName: n })).rejects.toThrow('名称不能为空，也不能包含路径或特殊字符')
  })

  it('creates folders and libraries once', async () => {
    const { run, names } = fresh()
    await run('create_folder', { path: R, name: '我的分类' })
    await expect(run('create_folder', { path: R, name: '我的分类' })).rejects.toThrow('该名称已经存在')
    await run('create_ztl', { parentPath: R, ztlInfo: { name: '我的棋库.ZTL', author: '', description: '' } })
    await expect(run('create_ztl', { parentPath: R, ztlInfo: { name: '我的棋库' } })).rejects.toThrow('该名称已经存在')
    await expect(run('create_folder', { path: `${R}/练习甲.zt`, name: 'x' })).rejects.toThrow('请选择文件夹')
    expect(await names()).toEqual(expect.arrayContaining(['我的分类', '我的棋库.ztl']))
  })

  it('searches by scope, players and refuses a position search', async () => {
    const { run, reports } = fresh()
    const search = (conditions: Record<string, unknown>) => run('search_files', { conditions, currentPath: R })
    expect((await search({ scopes: [`${R}/待整理`] })).files.map((f: any) => f.name)).toEqual(['回看练习.zt'])
    expect((await search({ query: '练习甲' })).total_count).toBe(1)
    expect((await search({ redPlayer: ' 练习红方 ', result: 3 })).total_count).toBe(8)
    expect((await search({ result: 1 })).total_count).toBe(0)
    await expect(search({ fen: 'x w' })).rejects.toThrow('管理练习不提供局面检索，请清空 FEN；真实用法见说明书')
    expect(reports[reports.length - 1]).toEqual({ searchResult: { result: 1 } })
  })

  it('writes bulk templates and refuses title templates and smart patching', async () => {
    const { run } = fresh()
    const edit = (templates: Record<string, string>, smart_patch = false) =>
      run('repair_chess_properties', { paths: [`${R}/待整理`, `${R}/待整理/回看练习.zt`, `${R}/练习甲.zt`], edit: { smart_patch, templates } })
    expect(await edit({ event: '{red_player}-{date}', site: '{nope}' })).toEqual({ scanned: 2, updated: 2, fields_written: 2, errors: [] })
    expect((await run('get_properties', { path: `${R}/练习甲.zt` })).chess.event).toBe('练习红方-2026')
    await edit({ event: '{空}' })
    expect((await run('get_properties', { path: `${R}/练习甲.zt` })).chess.event).toBe('')
    await expect(edit({ event: '先写', title: 'x' })).rejects.toThrow('批量改标题请在真实棋库中使用；本课练习赛事等资料字段')
    expect((await run('get_properties', { path: `${R}/练习甲.zt` })).chess.event).toBe('') // nothing written
    await expect(edit({ event: 'x' }, true)).rejects.toThrow('智能修补需要真实着法与开局驱动，练习请取消勾选并使用模板')
  })

  it('deletes entries before paths and checks everything first', async () => {
    const { run, names } = fresh()
    const lib = `${R}/练习棋库.ztl`
    await expect(run('batch_delete', { filePaths: [`${R}/练习丙.zt`], ztlGames: [{ path: lib, indices: [0], expectedTitles: ['第二局'] }] })).rejects.toThrow('棋库条目已变化，请重新选择')
    expect(await names()).toContain('练习丙.zt')
    await run('batch_delete', { filePaths: [`${R}/练习丙.zt`, `${R}/待整理`], ztlGames: [{ path: lib, indices: [0, 2], expectedTitles: ['第一局', '第三局'] }] })
    expect(await names()).not.toContain('练习丙.zt')
    expect((await run('expand_ztl', { ztlPath: lib })).map((g: any) => g.name)).toEqual(['第二局'])
    await expect(run('batch_delete', { filePaths: [R], ztlGames: [] })).rejects.toThrow('不能删除练习根目录')
  })

  it('edits properties with the title rules and reports the opening of properties', async () => {
    const { run, reports } = fresh()
    const lib = `${R}/练习棋库.ztl`
    expect(await run('update_chess_properties', { path: `${lib}/第一局.zt`, info: { event: '复盘练习' } })).toBe('第一局')
    await expect(run('update_chess_properties', { path: `${lib}/第一局.zt`, info: { title: '第二局' } })).rejects.toThrow('已有同名棋谱')
    await expect(run('update_chess_properties', { path: `${lib}/第九局.zt`, info: {} })).rejects.toThrow('练习棋谱已变化，请重新选择')
    await run('get_properties', { path: lib })
    expect(reports[reports.length - 1]).toEqual({ propertiesOpen: true })
    await run('update_ztl_info', { ztlPath: lib, author: 'a', description: 'd' })
    expect((await run('get_properties', { path: lib })).ztl).toMatchObject({ author: 'a', description: 'd', game_count: 3, version: 1 })
  })

  it('hands out copies', async () => {
    const { run } = fresh()
    const p = await run('get_properties', { path: `${R}/练习甲.zt` })
    p.chess.title = 'changed'
    expect((await run('get_properties', { path: `${R}/练习甲.zt` })).chess.title).toBe('练习甲')
  })
})
