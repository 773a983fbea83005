// The command flows of the record manager's dialogs, apart from their components so that
// each rule and refusal runs without a page: every flow gets the channel, the message
// functions and the page's hooks.
import { decode } from '@msgpack/msgpack'
import { CBL_NOT_INDEXED } from '../operations'
import type { FolderNode } from '@/shell/saveRules'
import type {
  BulkPropertiesResult, DialogHooks, ExportFormat, ExportResult, ManagerItem, NewLibraryResult, RenameResult,
  TargetMode, TargetPickerResult,
} from './index'
import {
  EXPORT_FORMATS, errText, expectedTitle, exportFailureText, exportSummary, folderExportPath, folderName, fileNameOf,
  isLibraryLabel, libraryNameError, parentOf, proposedExportPath, renamedPath, renameTarget, repairErrorsText,
  repairSummaryText, samePath, templatesOf, withExtension, ztlEntryRef, ztlVirtualPathWithTitle, decodeTree, pruneLibraries,
  type RepairSummary,
} from './rules'

export type MessageType = 'success' | 'warning' | 'error' | 'info'
export interface NotifyOptions { title: string; message: string; type: MessageType; duration?: number }

export interface Deps {
  invoke: (command: string, args?: Record<string, unknown>) => Promise<unknown>
  message: (type: MessageType, text: string) => void
  notify: (o: NotifyOptions) => void
  hooks: DialogHooks
  // System dialogs (export).
  saveDialog?: (o: { title: string; defaultPath: string; filters: { name: string; extensions: string[] }[] }) => Promise<string | null>
  folderDialog?: (o: { title: string }) => Promise<string | null>
  // The input box of the entry rename: the text, or null when cancelled.
  prompt?: (o: { title: string; message: string; value: string; validate: (v: string) => string | true }) => Promise<string | null>
  log?: (...a: unknown[]) => void
}

const refresh = async (d: Deps) => {
  await d.hooks.refresh?.()
}

// ---- new folder ----

export async function createFolder(d: Deps, parentPath: string, name: string): Promise<string | null> {
  const n = name.trim()
  if (n === '') return null
  try {
    await d.invoke('create_folder', { path: parentPath, name: n })
  } catch (e) {
    ;(d.log ?? console.error)('新建文件夹失败:', e)
    return null
  }
  await refresh(d)
  return parentPath.replace(/[\\/]+$/, '') + '/' + n
}

// ---- new library ----

export interface LibraryForm { name: string; author: string; description: string }

export async function createLibrary(
  d: Deps, parentPath: string, form: LibraryForm, clipboardCount?: number,
): Promise<NewLibraryResult | null> {
  const refusal = libraryNameError(form.name)
  if (refusal) {
    d.message('warning', refusal)
    return null
  }
  const name = form.name.trim()
  const description = form.description === '' ? null : form.description
  try {
    if (clipboardCount !== undefined) {
      const r = (await d.invoke('ubb_batch_to_ztl', {
        preview: false, parentPath, name, author: form.author === '' ? null : form.author, description,
      })) as { converted?: number; skipped?: number } | null
      const converted = typeof r?.converted === 'number' ? r.converted : clipboardCount
      const skipped = typeof r?.skipped === 'number' && r.skipped > 0 ? `，跳过 ${r.skipped} 段` : ''
      d.message('success', `已从剪贴板创建棋库（${converted} 局${skipped}）`)
      await refresh(d)
      return { name, converted }
    }
    await d.invoke('create_ztl', { parentPath, ztlInfo: { name, author: form.author, description } })
  } catch (e) {
    d.message('error', '创建失败:' + errText(e))
    return null
  }
  d.message('success', '创建成功！')
  await refresh(d)
  return { name }
}

// ---- rename ----

// The 确定 button: disabled while the trimmed text is empty or equals the current name.
export const renameDisabled = (text: string, current: string) => text.trim() === '' || text.trim() === current

// `undefined` when the text changes nothing (the dialog just closes).
export async function renameItem(d: Deps, item: ManagerItem, text: string): Promise<RenameResult | null | undefined> {
  const library = item.kind === 'ztl'
  const newName = renameTarget(text, library)
  if (newName === '' || newName === item.name) return undefined
  try {
    await d.invoke('deal_file', { path: item.path, model: 'rename', dealPaths: [], newName })
  } catch (e) {
    d.message('error', typeof e === 'string' ? e : e instanceof Error ? e.message : '重命名失败')
    return null
  }
  const newPath = renamedPath(item.path, newName)
  d.hooks.renameOpenedPaths?.([[item.path, newPath]], item.kind === 'folder' || library)
  await refresh(d)
  d.message('success', '操作成功！')
  return { oldPath: item.path, newPath }
}

export async function renameLibraryEntry(d: Deps, item: ManagerItem): Promise<RenameResult | null> {
  if (item.kind !== '内嵌zt' && item.ext !== '内嵌zt') {
    d.message('warning', '该文件不支持此操作，请使用“重命名”')
    return null
  }
  if (!d.prompt) return null
  const text = await d.prompt({
    title: '重命名棋谱', message: '请输入棋谱新标题', value: item.name,
    validate: (v) => (v.trim() === '' ? '标题不能为空' : true),
  })
  if (text === null) return null
  const title = text.trim()
  if (title === '') return null
  const ref = ztlEntryRef(item.path)
  if (ref && ref.title === title) return null
  const expected = expectedTitle(item.path)
  if (expected === null) {
    d.message('error', '重命名失败：无效的路径')
    return null
  }
  try {
    await d.invoke('organize_ztl', {
      path: parentOf(item.path), index: Number(item.id), action: 'rename', expectedTitle: expected, newTitle: title,
    })
  } catch (e) {
    d.message('error', '重命名失败：' + errText(e))
    return null
  }
  const newPath = ztlVirtualPathWithTitle(item.path, title)
  d.hooks.renameOpenedPaths?.([[item.path, newPath]])
  d.message('success', '重命名成功！')
  await refresh(d)
  return { oldPath: item.path, newPath }
}

// ---- target picker ----

export const PICKER_TITLES: Record<TargetMode, string> = {
  addToZtl: '添加到棋库', moveToZtl: '移动到棋库', moveToFolder: '移动到文件夹',
}

export async function loadPickerTree(d: Deps, mode: TargetMode): Promise<FolderNode | null> {
  try {
    return decodeTree(await d.invoke('get_folder_tree', { model: mode === 'moveToFolder' ? 'writable' : 'ztl' }))
  } catch {
    d.message('error', '获取目录树失败')
    return null
  }
}

// Whether a node can be the target: folders when relocating, libraries otherwise.
export const acceptsNode = (mode: TargetMode, node: FolderNode) =>
  mode === 'moveToFolder' ? !isLibraryLabel(node.label) : isLibraryLabel(node.label)

// The library made with 新建棋库 inside the picker: the tree read again, the new library's
// node in it and the ids from the root down to that node (to expand them); null when the tree
// cannot be read.
export async function treeWithNewLibrary(
  d: Deps, mode: TargetMode, parentPath: string, name: string,
): Promise<{ tree: FolderNode; node: FolderNode | null; trail: (number | string)[] } | null> {
  const tree = await loadPickerTree(d, mode)
  if (!tree) return null
  const want = parentPath.replace(/[\\/]+$/, '') + '/' + name + '.ztl'
  const trail: (number | string)[] = []
  const find = (n: FolderNode): FolderNode | null => {
    trail.push(n.id)
    if (isLibraryLabel(n.label) && samePath(String(n.path ?? ''), want)) return n
    for (const c of n.children ?? []) {
      const f = find(c)
      if (f) return f
    }
    trail.pop()
    return null
  }
  const node = find(tree)
  return { tree, node, trail }
}

// What the description of moved items says: "{} 个棋谱" and "{} 个棋库" joined by " + ".
export function movedDescription(items: ManagerItem[]): string {
  const libs = items.filter((i) => i.kind === 'ztl').length
  const games = items.length - libs
  const parts: string[] = []
  if (games) parts.push(`${games} 个棋谱`)
  if (libs) parts.push(`${libs} 个棋库`)
  return parts.join(' + ')
}

export async function confirmPicker(
  d: Deps, mode: TargetMode, items: ManagerItem[], target: string | null, currentPath: string,
): Promise<TargetPickerResult | null> {
  if (mode === 'addToZtl') {
    if (!target) return d.message('warning', '请选择保存的棋库!'), null
    if (items.length === 0) return d.message('warning', '请重新选择要添加的棋谱'), null
    let answer: unknown
    try {
      answer = await d.invoke('add_in_ztl_batch', { ztlPath: target, filePaths: items.map((i) => i.path) })
    } catch (e) {
      d.message('error', '添加进棋库失败：' + errText(e))
      return null
    }
    // The answer counts games: a PGN file can hold many.
    d.message('success', typeof answer === 'number' ? `添加成功（${answer} 局）！` : `添加成功（${items.length} 项）！`)
    await refresh(d)
    return { target, ok: true, clearSelection: false, goRoot: false }
  }
  if (mode === 'moveToZtl') {
    if (!target) return d.message('warning', '请选择目标棋库!'), null
    if (items.length === 0) return d.message('warning', '请重新选择要移动的棋谱'), null
    if (items.some((i) => samePath(parentOf(i.path), target))) {
      d.message('warning', '目标棋库与源棋库相同，无需移动！')
      return null
    }
    let ok = true
    try {
      await d.invoke('move_in_ztl_batch', {
        targetZtlPath: target,
        sources: items.map((i) => ({ ztlPath: parentOf(i.path), index: Number(i.id), expectedTitle: i.name })),
      })
      d.message('success', `移动成功（${items.length} 项）！`)
    } catch (e) {
      ok = false
      d.message('error', '移动未全部完成，部分棋谱可能已移动，请重新选择：' + errText(e))
    }
    try {
      await refresh(d)
    } catch (e) {
      d.message('error', '刷新失败：' + errText(e))
    }
    return { target, ok, clearSelection: true, goRoot: false }
  }
  if (!target) return d.message('warning', '请选择目标文件夹!'), null
  let ok = true
  try {
    await d.invoke('deal_file', { path: target, model: 'cutPaste', dealPaths: items.map((i) => i.path), newName: '' })
    d.message('success', `已移动 ${movedDescription(items)} 到「${target}」（索引正在后台同步）`)
  } catch (e) {
    ok = false
    d.message('error', '移动未全部完成，请核对刷新后的列表：' + errText(e))
  }
  const goRoot = items.some((i) => samePath(i.path, currentPath))
  await refresh(d)
  return { target, ok, clearSelection: true, goRoot }
}

// ---- properties ----

export interface PropertiesAnswer {
  kind?: string
  file?: { name?: string; path?: string; size?: number | null; modified_at?: number | null }
  chess?: Record<string, unknown>
  ztl?: Record<string, unknown>
  error?: string
}

export async function loadProperties(d: Deps, item: ManagerItem): Promise<PropertiesAnswer | null> {
  try {
    return ((await d.invoke('get_properties', { path: item.path })) ?? {}) as PropertiesAnswer
  } catch (e) {
    d.message('error', '读取属性失败：' + errText(e))
    return null
  }
}

export const INFO_KEYS = [
  'title', 'ecco', 'chess_nature', 'author', 'result', 'red_player', 'black_player', 'red_team', 'black_team',
  'red_time', 'black_time', 'event', 'site', 'category', 'date', 'round', 'table', 'referee', 'time_control',
  'recorder', 'position',
] as const

export type GameForm = Record<string, string | number>

// The edit form as loaded: texts, result "*" when absent, position 1 only when the game says 1.
export function gameFormOf(chess: Record<string, unknown> | undefined): GameForm {
  const f: GameForm = {}
  for (const k of INFO_KEYS) {
    const v = chess?.[k]
    f[k] = k === 'position' ? (Number(v) === 1 ? 1 : 0) : typeof v === 'string' ? v : v == null ? '' : String(v)
  }
  if (f.result === '') f.result = '*'
  return f
}

// Saves a library's information or a game's; the row's path and name afterwards, or null.
export async function saveProperties(
  d: Deps, item: ManagerItem, kind: string, form: GameForm, library: { author: string; description: string },
): Promise<{ path: string; name: string } | null> {
  let path = item.path
  let name = item.name
  try {
    if (kind === 'ztl') {
      await d.invoke('update_ztl_info', { ztlPath: item.path, author: library.author, description: library.description })
    } else {
      const info: Record<string, unknown> = {}
      for (const k of INFO_KEYS) info[k] = form[k]
      info.moves = []
      const answer = await d.invoke('update_chess_properties', { path: item.path, info })
      if (ztlEntryRef(item.path) && typeof answer === 'string' && answer !== '') {
        const newPath = ztlVirtualPathWithTitle(item.path, answer)
        if (newPath !== item.path) d.hooks.renameOpenedPaths?.([[item.path, newPath]])
        path = newPath
        name = answer
      }
    }
  } catch (e) {
    d.message('error', '保存失败：' + errText(e))
    return null
  }
  d.message('success', '属性已保存')
  await refresh(d)
  return { path, name }
}

// ---- batch editing ----

export async function runBulkEdit(
  d: Deps, items: ManagerItem[], smart: boolean, fields: Record<string, string>,
): Promise<BulkPropertiesResult | null> {
  let s: RepairSummary
  try {
    s = ((await d.invoke('repair_chess_properties', {
      paths: items.map((i) => i.path), edit: { smart_patch: smart, templates: templatesOf(fields, smart) },
    })) ?? {}) as RepairSummary
  } catch (e) {
    d.message('error', '编辑失败：' + errText(e))
    return null
  }
  if (Array.isArray(s.renamed_paths) && s.renamed_paths.length) d.hooks.renameOpenedPaths?.(s.renamed_paths)
  const summary = repairSummaryText(s)
  const errors = Array.isArray(s.errors) ? s.errors : []
  if (errors.length) d.notify({ title: '批量属性编辑', message: repairErrorsText(summary, errors), type: 'warning', duration: 9000 })
  else d.message('success', `编辑完成：${summary}（索引正在后台同步）`)
  await refresh(d)
  return { scanned: s.scanned ?? 0, changed: s.updated ?? 0, errors: errors.length }
}

// ---- export ----

export async function exportEntries(
  d: Deps, items: ManagerItem[], format: ExportFormat, currentPath: string,
): Promise<ExportResult | null> {
  const entries = items.filter((i) => i.kind === '内嵌zt' || i.ext === '内嵌zt')
  if (entries.length === 0) return d.message('warning', '请选择棋库内的棋谱'), null
  const { ext, filter } = EXPORT_FORMATS[format]
  if (entries.length === 1) {
    const item = entries[0]
    let chosen: string | null
    try {
      chosen = (await d.saveDialog?.({
        title: '导出为单棋谱', defaultPath: proposedExportPath(item, ext), filters: [{ name: filter, extensions: [ext] }],
      })) ?? null
    } catch {
      d.message('error', '打开保存对话框失败')
      return null
    }
    if (!chosen) return null
    const targetPath = withExtension(chosen, ext)
    const folder = parentOf(targetPath)
    try {
      const answer = (await d.invoke('export_ztl_games', { items: [{ virtualPath: item.path, targetPath }], unique: false })) as { error?: string }[]
      const first = Array.isArray(answer) ? answer[0] : undefined
      if (!first || (first.error != null && first.error !== '')) throw first?.error ?? '导出失败'
    } catch (e) {
      d.message('error', '导出失败：' + errText(e))
      return null
    } finally {
      if (samePath(folder, currentPath)) await refresh(d)
    }
    d.message('success', '导出成功：' + fileNameOf(chosen))
    return { exported: 1, failed: 0, folder }
  }
  let folder: string | null
  try {
    folder = (await d.folderDialog?.({ title: `选择导出文件夹（共 ${entries.length} 个棋谱）` })) ?? null
  } catch {
    d.message('error', '打开文件夹对话框失败')
    return null
  }
  if (!folder) return null
  const dir = folder.replace(/[\\/]+$/, '')
  let answer: { error?: string }[]
  try {
    const a = await d.invoke('export_ztl_games', {
      items: entries.map((i) => ({ virtualPath: i.path, targetPath: folderExportPath(dir, i, ext) })), unique: true,
    })
    answer = Array.isArray(a) ? a : []
  } catch (e) {
    d.message('error', '导出失败：' + errText(e))
    return null
  } finally {
    if (samePath(dir, currentPath)) await refresh(d)
  }
  const { ok, failedNames } = exportSummary(entries, answer)
  if (failedNames.length) d.notify({ title: '导出完成', message: exportFailureText(ok, failedNames), type: 'warning' })
  else d.notify({ title: '导出成功', message: `已导出 ${ok} 个棋谱到：${dir}`, type: 'success' })
  return { exported: ok, failed: failedNames.length, folder: dir }
}

// ---- library import ----

export async function copyLibraryInto(d: Deps, path: string, folder: string): Promise<boolean> {
  if (!folder) {
    d.message('warning', '请先选择要导入到的文件夹')
    return false
  }
  try {
    await d.invoke('deal_file', { path: folder, model: 'copyPaste', dealPaths: [path], newName: '' })
  } catch (e) {
    d.message('error', errText(e))
    return false
  }
  d.message('success', /\.cbl$/i.test(path)
    ? `已导入「${fileNameOf(path)}」到「${folderName(folder)}」。${CBL_NOT_INDEXED}`
    : `已导入「${fileNameOf(path)}」到「${folderName(folder)}」，索引正在后台同步`)
  return true
}

export interface LibraryRow { id?: number; name: string; type_?: string; size?: string; path?: string; ext?: string }

export const isZtlLibrary = (path: string) => {
  const i = path.lastIndexOf('.')
  return i >= 0 && path.slice(i + 1).toLowerCase() === 'ztl'
}

// The games of the library and the folders of the record tree; throws the error to show.
export async function loadLibraryImport(d: Deps, path: string): Promise<{ rows: LibraryRow[]; tree: FolderNode | null }> {
  let rows: LibraryRow[]
  if (isZtlLibrary(path)) {
    const bytes = await d.invoke('expand_ztl', { ztlPath: path })
    const data = bytes instanceof Uint8Array ? bytes : bytes instanceof ArrayBuffer ? new Uint8Array(bytes) : null
    if (!data) throw '棋库数据格式不正确'
    const list = decode(data)
    rows = (Array.isArray(list) ? list : []).filter((r: LibraryRow) => r?.type_ === 'file')
  } else {
    const list = await d.invoke('get_chess_files', { currentPath: path })
    rows = (Array.isArray(list) ? list : []).filter((r: LibraryRow) => r?.type_ !== 'folder')
  }
  const tree = pruneLibraries(decodeTree(await d.invoke('get_folder_tree', { model: 'writable' })))
  return { rows, tree }
}
