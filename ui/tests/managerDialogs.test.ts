import { describe, expect, it } from 'vitest'
import { encode } from '@msgpack/msgpack'
import {
  confirmPicker, copyLibraryInto, createFolder, createLibrary, exportEntries, gameFormOf, loadLibraryImport,
  renameDisabled, renameItem, renameLibraryEntry, runBulkEdit, saveProperties, type Deps,
} from '@/manager/dialogs/flows'
import {
  bulkFormatWarning, canStartBulk, folderName, gameRows, hiddenFieldsLine, INFO_FIELDS_SHOWN, proposedExportPath,
  pruneLibraries, repairSummaryText, resultChip, fileSizeText, withExtension, templatesOf,
} from '@/manager/dialogs/rules'
import { creationFolder, type ManagerItem } from '@/manager/dialogs'

type Answer = unknown | ((args: Record<string, unknown>) => unknown)

// A scripted back end: answers by command (a thrown text when the answer is an Error).
function fake(answers: Record<string, Answer> = {}, extra: Partial<Deps> = {}) {
  const calls: [string, Record<string, unknown>][] = []
  const messages: [string, string][] = []
  const notes: { title: string; message: string; type: string }[] = []
  const renames: unknown[] = []
  let refreshes = 0
  const deps: Deps = {
    invoke: async (c, a = {}) => {
      calls.push([c, a])
      const r = answers[c]
      const v = typeof r === 'function' ? (r as (x: Record<string, unknown>) => unknown)(a) : r
      if (v instanceof Error) throw v.message
      return v
    },
    message: (t, m) => void messages.push([t, m]),
    notify: (o) => void notes.push(o),
    hooks: { refresh: () => void refreshes++, renameOpenedPaths: (c, d) => void renames.push([c, d]) },
    log: () => {},
    ...extra,
  }
  return { deps, calls, messages, notes, renames, refreshes: () => refreshes }
}

const entry = (title: string, id = 0, lib = 'D:\\棋谱\\L.ztl'): ManagerItem => ({ path: `${lib}\\${title}.zt`, name: title, kind: '内嵌zt', ext: '内嵌zt', id })

describe('new folder and library', () => {
  it('puts creations in the current path or the root\'s 棋谱 folder', () => {
    expect(creationFolder('D:/r/棋谱/a', 'D:/r')).toBe('D:/r/棋谱/a')
    expect(creationFolder('', 'D:/r/')).toBe('D:/r/棋谱')
  })

  it('creates a folder only for a non-blank name and stays open on failure', async () => {
    const f = fake({ create_folder: null })
    expect(await createFolder(f.deps, 'P', '  ')).toBeNull()
    expect(f.calls).toEqual([])
    expect(await createFolder(f.deps, 'P', ' 新 ')).toBe('P/新')
    expect(f.calls).toEqual([['create_folder', { path: 'P', name: '新' }]])
    const bad = fake({ create_folder: new Error('已存在') })
    expect(await createFolder(bad.deps, 'P', 'x')).toBeNull()
    expect(bad.messages).toEqual([])
    expect(bad.refreshes()).toBe(0)
  })

  it.each([
    ['', '棋库名称不能为空'],
    ['   ', '棋库名称不能为空'],
    ['象'.repeat(51), '名称不能超过50个字符'],
  ])('refuses the library name %j before any command', async (name, text) => {
    const f = fake()
    expect(await createLibrary(f.deps, 'P', { name, author: '', description: '' })).toBeNull()
    expect(f.calls).toEqual([])
    expect(f.messages).toEqual([['warning', text]])
  })

  it('creates a library (description null when empty) and reports failures', async () => {
    const f = fake({ create_ztl: null })
    expect(await createLibrary(f.deps, 'P', { name: '象'.repeat(50), author: '甲', description: '' })).toEqual({ name: '象'.repeat(50) })
    expect(f.calls[0]).toEqual(['create_ztl', { parentPath: 'P', ztlInfo: { name: '象'.repeat(50), author: '甲', description: null } }])
    expect(f.messages).toEqual([['success', '创建成功！']])
    expect(f.refreshes()).toBe(1)
    const bad = fake({ create_ztl: new Error('棋库文件已存在') })
    expect(await createLibrary(bad.deps, 'P', { name: 'a', author: '', description: 'd' })).toBeNull()
    expect(bad.messages).toEqual([['error', '创建失败:棋库文件已存在']])
  })

  it.each([
    [{ converted: 12, skipped: 0 }, '已从剪贴板创建棋库（12 局）'],
    [{ converted: 10, skipped: 2 }, '已从剪贴板创建棋库（10 局，跳过 2 段）'],
    [null, '已从剪贴板创建棋库（7 局）'],
  ])('clipboard mode answers %j with its count', async (answer, text) => {
    const f = fake({ ubb_batch_to_ztl: answer })
    await createLibrary(f.deps, 'P', { name: 'n', author: '', description: '' }, 7)
    expect(f.calls[0]).toEqual(['ubb_batch_to_ztl', { preview: false, parentPath: 'P', name: 'n', author: null, description: null }])
    expect(f.messages).toEqual([['success', text]])
  })
})

describe('rename', () => {
  const lib: ManagerItem = { path: 'D:/棋谱/A.ztl', name: 'A.ztl', kind: 'ztl' }

  it.each([
    ['B', 'B.ztl'],
    [' B.ZTL ', 'B.ZTL'],
  ])('renaming library A.ztl to %j sends %j and carries open paths along', async (text, sent) => {
    const f = fake({ deal_file: null })
    expect(await renameItem(f.deps, lib, text)).toEqual({ oldPath: lib.path, newPath: 'D:/棋谱/' + sent })
    expect(f.calls).toEqual([['deal_file', { path: lib.path, model: 'rename', dealPaths: [], newName: sent }]])
    expect(f.renames).toEqual([[[[lib.path, 'D:/棋谱/' + sent]], true]])
    expect(f.messages).toEqual([['success', '操作成功！']])
  })

  it('renaming A.ztl to A closes without a command; a file keeps its text', async () => {
    const f = fake({ deal_file: null })
    expect(await renameItem(f.deps, lib, 'A')).toBeUndefined()
    expect(f.calls).toEqual([])
    await renameItem(f.deps, { path: 'D:\\x\\a.xqf', name: 'a.xqf', kind: 'file' }, 'b')
    expect(f.calls[0][1].newName).toBe('b')
    expect(f.renames[0]).toEqual([[['D:\\x\\a.xqf', 'D:\\x\\b']], false])
  })

  it('disables 确定 for blank and unchanged text; shows the failure', async () => {
    expect([renameDisabled(' ', 'a'), renameDisabled(' a ', 'a'), renameDisabled('b', 'a')]).toEqual([true, true, false])
    const f = fake({ deal_file: () => new Error('目标已存在') })
    expect(await renameItem(f.deps, lib, 'B')).toBeNull()
    expect(f.messages).toEqual([['error', '目标已存在']])
  })

  it('renames a library entry with its expected title, refusing other rows', async () => {
    const f = fake({ organize_ztl: null }, { prompt: async () => '  新题  ' })
    expect(await renameLibraryEntry(f.deps, { path: 'D:/a.xqf', name: 'a', kind: 'file' })).toBeNull()
    expect(f.messages).toEqual([['warning', '该文件不支持此操作，请使用“重命名”']])
    const r = await renameLibraryEntry(f.deps, entry('旧题', 3))
    expect(f.calls).toEqual([['organize_ztl', { path: 'D:\\棋谱\\L.ztl', index: 3, action: 'rename', expectedTitle: '旧题', newTitle: '新题' }]])
    expect(r).toEqual({ oldPath: 'D:\\棋谱\\L.ztl\\旧题.zt', newPath: 'D:\\棋谱\\L.ztl\\新题.zt' })
    const same = fake({}, { prompt: async () => '旧题' })
    expect(await renameLibraryEntry(same.deps, entry('旧题'))).toBeNull()
    expect(same.calls).toEqual([])
  })
})

describe('target picker', () => {
  it('asks for a target, and refuses moving entries of L into L (any case, either separator)', async () => {
    const f = fake()
    expect(await confirmPicker(f.deps, 'addToZtl', [entry('a')], null, '')).toBeNull()
    expect(await confirmPicker(f.deps, 'moveToZtl', [entry('a'), entry('b', 1, 'D:\\其他\\M.ztl')], 'd:/棋谱/l.ztl/', '')).toBeNull()
    expect(await confirmPicker(f.deps, 'moveToFolder', [], null, '')).toBeNull()
    expect(f.calls).toEqual([])
    expect(f.messages.map((m) => m[1])).toEqual(['请选择保存的棋库!', '目标棋库与源棋库相同，无需移动！', '请选择目标文件夹!'])
  })

  it('moves entries with one source each and closes even when the move fails', async () => {
    const f = fake({ move_in_ztl_batch: new Error('标题不符') })
    const r = await confirmPicker(f.deps, 'moveToZtl', [entry('a', 4)], 'D:\\棋谱\\M.ztl', '')
    expect(f.calls[0]).toEqual(['move_in_ztl_batch', { targetZtlPath: 'D:\\棋谱\\M.ztl', sources: [{ ztlPath: 'D:\\棋谱\\L.ztl', index: 4, expectedTitle: 'a' }] }])
    expect(r).toEqual({ target: 'D:\\棋谱\\M.ztl', ok: false, clearSelection: true, goRoot: false })
    expect(f.messages).toEqual([['error', '移动未全部完成，部分棋谱可能已移动，请重新选择：标题不符']])
    expect(f.refreshes()).toBe(1)
  })

  it('adds to a library, staying open on failure', async () => {
    const ok = fake({ add_in_ztl_batch: null })
    const files: ManagerItem[] = [{ path: 'D:/a.xqf', name: 'a.xqf', kind: 'file' }, { path: 'D:/b.pgn', name: 'b.pgn', kind: 'file' }]
    expect((await confirmPicker(ok.deps, 'addToZtl', files, 'D:/L.ztl', ''))?.ok).toBe(true)
    expect(ok.calls[0]).toEqual(['add_in_ztl_batch', { ztlPath: 'D:/L.ztl', filePaths: ['D:/a.xqf', 'D:/b.pgn'] }])
    expect(ok.messages).toEqual([['success', '添加成功（2 项）！']])
    // the answer counts the games a many-game PGN brought in
    const many = fake({ add_in_ztl_batch: 1125 })
    await confirmPicker(many.deps, 'addToZtl', files.slice(1), 'D:/L.ztl', '')
    expect(many.messages).toEqual([['success', '添加成功（1125 局）！']])
    const bad = fake({ add_in_ztl_batch: new Error('坏了') })
    expect(await confirmPicker(bad.deps, 'addToZtl', files, 'D:/L.ztl', '')).toBeNull()
    expect(bad.messages).toEqual([['error', '添加进棋库失败：坏了']])
  })

  it('relocates libraries and sends the page to the root when it showed one of them', async () => {
    const f = fake({ deal_file: null })
    const libs: ManagerItem[] = [{ path: 'D:/r/A.ztl', name: 'A.ztl', kind: 'ztl' }]
    const r = await confirmPicker(f.deps, 'moveToFolder', libs, 'D:/r/新', 'D:\\r\\a.ztl')
    expect(f.calls[0]).toEqual(['deal_file', { path: 'D:/r/新', model: 'cutPaste', dealPaths: ['D:/r/A.ztl'], newName: '' }])
    expect(f.messages).toEqual([['success', '已移动 1 个棋库 到「D:/r/新」（索引正在后台同步）']])
    expect(r?.goRoot).toBe(true)
  })
})

describe('export of library entries', () => {
  it('proposes a_b_c.xqf beside the library and turns a chosen .txt into .xqf', async () => {
    const item = entry('a/b:c')
    expect(proposedExportPath(item, 'xqf')).toBe('D:\\棋谱\\a_b_c.xqf')
    expect(proposedExportPath(entry(''), 'zt')).toBe('D:\\棋谱\\未命名.zt')
    let asked: unknown
    const f = fake({ export_ztl_games: [{ targetPath: 'D:/out/x.xqf' }] }, {
      saveDialog: async (o) => ((asked = o), 'D:/out/x.txt'),
    })
    const r = await exportEntries(f.deps, [item], 'xqf', 'D:/out')
    expect(asked).toEqual({ title: '导出为单棋谱', defaultPath: 'D:\\棋谱\\a_b_c.xqf', filters: [{ name: 'XQF 棋谱', extensions: ['xqf'] }] })
    expect(f.calls[0]).toEqual(['export_ztl_games', { items: [{ virtualPath: item.path, targetPath: 'D:/out/x.xqf' }], unique: false }])
    expect(f.messages).toEqual([['success', '导出成功：x.txt']])
    expect(r).toEqual({ exported: 1, failed: 0, folder: 'D:/out' })
    expect(f.refreshes()).toBe(1)
  })

  it.each([
    ['D:/o/x', 'D:/o/x.dxq'],
    ['D:/o/x.DXQ', 'D:/o/x.DXQ'],
    ['D:/o.d/x', 'D:/o.d/x.dxq'],
    ['D:/o/x.', 'D:/o/x.dxq'],
  ])('the chosen path %j becomes %j', (p, want) => expect(withExtension(p, 'dxq')).toBe(want))

  it('counts items carrying an error as failures and names at most three', async () => {
    const items = ['a', 'b', 'c', 'd', 'e'].map((t, i) => entry(t, i))
    const f = fake({ export_ztl_games: items.map((_, i) => (i === 0 ? { targetPath: 'x' } : { targetPath: '', error: '坏' })) }, {
      folderDialog: async () => 'D:/out/',
    })
    const r = await exportEntries(f.deps, [...items, { path: 'D:/z.xqf', name: 'z', kind: 'file' }], 'zt', '')
    expect((f.calls[0][1].items as { targetPath: string }[])[0].targetPath).toBe('D:/out/a.zt')
    expect(f.calls[0][1].unique).toBe(true)
    expect(f.notes).toEqual([{ title: '导出完成', message: '成功 1 个，失败 4 个（b、c、d 等）', type: 'warning' }])
    expect(r).toEqual({ exported: 1, failed: 4, folder: 'D:/out' })
    const none = fake()
    expect(await exportEntries(none.deps, [{ path: 'D:/z.xqf', name: 'z', kind: 'file' }], 'zt', '')).toBeNull()
    expect(none.messages).toEqual([['warning', '请选择棋库内的棋谱']])
  })

  it('a failing save dialog and a cancelled one send nothing', async () => {
    const f = fake({}, { saveDialog: async () => { throw 'x' } })
    expect(await exportEntries(f.deps, [entry('a')], 'zt', '')).toBeNull()
    const c = fake({}, { saveDialog: async () => null })
    expect(await exportEntries(c.deps, [entry('a')], 'zt', '')).toBeNull()
    expect([...f.calls, ...c.calls]).toEqual([])
    expect(f.messages).toEqual([['error', '打开保存对话框失败']])
  })
})

describe('properties', () => {
  it.each([['1-0', '红胜'], ['0-1', '黑胜'], ['1/2-1/2', '和棋'], ['*', '未知'], ['', '未知'], ['红先胜', '红先胜']])(
    'result %j shows %j', (r, chip) => expect(resultChip(r)).toBe(chip))

  it.each([[undefined, '--'], [1023, '1023 B'], [1536, '1.5 KB'], [3 * 1024 * 1024, '3.00 MB']])(
    'size %j reads %j', (n, t) => expect(fileSizeText(n)).toBe(t))

  it('hides the fields PGN cannot store and names them', () => {
    const chess = { event: '全国赛', table: '3', time_control: '60分', chess_nature: '全局', recorder: '甲', round: '2', position: 1 }
    expect(gameRows(chess, 'pgn')).toEqual([{ label: '赛事', value: '全国赛' }, { label: '轮次', value: '2' }])
    expect(gameRows(chess, 'zt').map((r) => r.label)).toEqual(['赛事', '轮次', '台次', '时间规则', '记录员', '棋局性质', '棋局立场'])
    expect(gameRows(chess, 'zt').pop()?.value).toBe('黑方立场')
    expect(hiddenFieldsLine('pgn', INFO_FIELDS_SHOWN)).toBe('PGN 格式不保存这些字段，已隐藏：台次、时间规则、记录员、棋局性质、棋局立场')
    expect(hiddenFieldsLine('zt', INFO_FIELDS_SHOWN)).toBeNull()
  })

  it('saves an entry and takes its new title from the answer', async () => {
    const f = fake({ update_chess_properties: '新题' })
    const form = gameFormOf({ title: '新题', red_time: '10', position: 1 })
    expect([form.result, form.position, form.red_time]).toEqual(['*', 1, '10'])
    const r = await saveProperties(f.deps, entry('旧'), 'file', form, { author: '', description: '' })
    expect(r).toEqual({ path: 'D:\\棋谱\\L.ztl\\新题.zt', name: '新题' })
    expect((f.calls[0][1].info as Record<string, unknown>).red_time).toBe('10')
    expect(f.renames).toEqual([[[['D:\\棋谱\\L.ztl\\旧.zt', 'D:\\棋谱\\L.ztl\\新题.zt']], undefined]])
    const bad = fake({ update_ztl_info: new Error('只读') })
    expect(await saveProperties(bad.deps, { path: 'D:/L.ztl', name: 'L.ztl', kind: 'ztl' }, 'ztl', form, { author: 'a', description: '' })).toBeNull()
    expect(bad.messages).toEqual([['error', '保存失败：只读']])
  })
})

describe('batch editing', () => {
  it('keeps 开始 disabled with smart repair off and every template blank', () => {
    expect(canStartBulk({ title: ' ', event: '' }, false)).toBe(false)
    expect(canStartBulk({}, true)).toBe(true)
    expect(canStartBulk({ event: '{空}' }, false)).toBe(true)
    expect(templatesOf({ title: ' {file_name} ', red_player: '张', event: '' }, true)).toEqual({ title: '{file_name}' })
  })

  it('warns about formats that drop template fields', () => {
    const items: ManagerItem[] = [{ path: 'a.xqf', name: 'a', kind: 'file', ext: 'xqf' }, { path: 'd', name: 'd', kind: 'folder' }, entry('e')]
    expect(bulkFormatWarning(items)).toBe('目标里有格式存不下这些属性，填了不会生效：XQF 不保存：开局编号、记录员')
    expect(bulkFormatWarning([entry('e')])).toBeNull()
  })

  it('summarises the answer, with the first five errors in a notification', async () => {
    const answer = { scanned: 9, updated: 3, red_filled: 2, titles_deduped: 1, errors: ['e1', 'e2', 'e3', 'e4', 'e5', 'e6'], renamed_paths: [['a', 'b']] as [string, string][] }
    expect(repairSummaryText(answer)).toBe('扫描 9 局，改写 3 局，补红方 2，标题重名加序号 1 局')
    const f = fake({ repair_chess_properties: answer })
    const r = await runBulkEdit(f.deps, [entry('x')], false, { event: ' 赛 ' })
    expect(f.calls[0]).toEqual(['repair_chess_properties', { paths: [entry('x').path], edit: { smart_patch: false, templates: { event: '赛' } } }])
    expect(f.notes[0].message).toBe('完成：扫描 9 局，改写 3 局，补红方 2，标题重名加序号 1 局\n6 处未处理：\ne1\ne2\ne3\ne4\ne5\n…')
    expect(f.renames).toEqual([[[['a', 'b']], undefined]])
    expect(r).toEqual({ scanned: 9, changed: 3, errors: 6 })
    const clean = fake({ repair_chess_properties: { scanned: 1, updated: 0 } })
    await runBulkEdit(clean.deps, [entry('x')], true, {})
    expect(clean.messages).toEqual([['success', '编辑完成：扫描 1 局，改写 0 局（索引正在后台同步）']])
  })
})

describe('library import', () => {
  const tree = {
    id: 0, label: '棋谱', path: 'D:/r/棋谱', children: [
      { id: 1, label: 'A.ztl', path: 'D:/r/棋谱/A.ztl', children: [] },
      { id: 2, label: '只有棋库', path: 'D:/r/棋谱/只有棋库', children: [{ id: 3, label: 'B.CBL', path: 'D:/r/棋谱/只有棋库/B.CBL' }] },
    ],
  }

  it('keeps only folders, a folder holding only libraries listed empty', () => {
    expect(pruneLibraries(tree)).toEqual({
      id: 0, label: '棋谱', path: 'D:/r/棋谱', children: [{ id: 2, label: '只有棋库', path: 'D:/r/棋谱/只有棋库', children: [] }],
    })
  })

  it.each([['D:/r/棋谱', '棋谱'], ['D:\\r\\棋谱\\', '棋谱'], ['', '棋谱根目录']])('folder %j is named %j', (p, n) => expect(folderName(p)).toBe(n))

  it('lists a ztl library\'s games and a CBL library\'s rows', async () => {
    const rows = [{ id: 0, name: 'g1', type_: 'file', size: '1 KB' }, { id: 1, name: 'x', type_: 'folder' }]
    const f = fake({ expand_ztl: encode(rows), get_chess_files: rows, get_folder_tree: encode(tree) })
    const z = await loadLibraryImport(f.deps, 'D:/L.ZTL')
    expect(z.rows.map((r) => r.name)).toEqual(['g1'])
    expect(z.tree?.children?.map((c) => c.label)).toEqual(['只有棋库'])
    const c = await loadLibraryImport(f.deps, 'D:/L.cbl')
    expect(c.rows.map((r) => r.name)).toEqual(['g1'])
    expect(f.calls.map((x) => x[0])).toEqual(['expand_ztl', 'get_folder_tree', 'get_chess_files', 'get_folder_tree'])
    const bad = fake({ expand_ztl: new Error('加载棋库失败: 坏') })
    await expect(loadLibraryImport(bad.deps, 'D:/L.ztl')).rejects.toBe('加载棋库失败: 坏')
  })

  it('copies the library into the chosen folder, keeping the dialog on failure', async () => {
    const f = fake({ deal_file: null })
    expect(await copyLibraryInto(f.deps, 'E:\\下载\\L.ztl', 'D:/r/棋谱/新')).toBe(true)
    expect(f.calls).toEqual([['deal_file', { path: 'D:/r/棋谱/新', model: 'copyPaste', dealPaths: ['E:\\下载\\L.ztl'], newName: '' }]])
    expect(f.messages).toEqual([['success', '已导入「L.ztl」到「新」，索引正在后台同步']])
    // a CBL is not indexed: said once, with what makes its games searchable
    const cbl = fake({ deal_file: null })
    await copyLibraryInto(cbl.deps, 'E:\\下载\\何顺安.CBL', 'D:/r/棋谱/新')
    expect(cbl.messages).toEqual([['success', '已导入「何顺安.CBL」到「新」。CBL 棋库不进搜索索引：其中的棋谱要在右键「转换为ztl棋库」后才能被搜索到']])
    const bad = fake({ deal_file: new Error('目标已有同名文件') })
    expect(await copyLibraryInto(bad.deps, 'L.ztl', 'D:/r')).toBe(false)
    expect(bad.messages).toEqual([['error', '目标已有同名文件']])
    expect(await copyLibraryInto(bad.deps, 'L.ztl', '')).toBe(false)
    expect(bad.calls).toHaveLength(1)
  })
})
