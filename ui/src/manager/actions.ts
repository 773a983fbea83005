// The context menu's entries, which rows show them, and the actions allowed for a selection
// of several rows.
import type { RowKind } from './paths'

export interface MenuEntry {
  label: string
  action: string
  kinds: RowKind[]
  children?: { label: string; action: string }[]
}

export const MENU_ENTRIES: MenuEntry[] = [
  { label: '刷新', action: 'refresh', kinds: [''] },
  { label: '新建棋库', action: 'newZtl', kinds: [''] },
  { label: '新建文件夹', action: 'newFolder', kinds: [''] },
  { label: '导入棋谱', action: 'importFiles', kinds: [''] },
  { label: '以批量UBB新建棋库', action: 'importUbbZtl', kinds: [''] },
  { label: '打开', action: 'openFile', kinds: ['file', 'folder', '内嵌zt', 'ztl', 'cbl', 'cbr'] },
  { label: '删除', action: 'deleteFile', kinds: ['file', 'folder', '内嵌zt', 'ztl', 'cbl'] },
  { label: '复制', action: 'copy', kinds: ['file'] },
  { label: '剪切', action: 'cut', kinds: ['file'] },
  { label: '重命名', action: 'reName', kinds: ['file', 'folder', 'ztl'] },
  { label: '打开路径', action: 'openPath', kinds: ['file', 'folder', 'ztl', 'cbl'] },
  { label: '移动到文件夹', action: 'moveToFolder', kinds: ['ztl'] },
  { label: '上移  Alt+↑', action: 'moveUp', kinds: ['内嵌zt'] },
  { label: '下移  Alt+↓', action: 'moveDown', kinds: ['内嵌zt'] },
  { label: '添加到棋库', action: 'addToZtl', kinds: ['file', '内嵌zt'] },
  { label: '移动到棋库', action: 'moveToZtl', kinds: ['内嵌zt'] },
  { label: '转换为zt格式', action: 'toZt', kinds: ['file', 'cbl'] },
  { label: '转换为ztl棋库', action: 'cblToZtl', kinds: ['cbl'] },
  { label: '全量转换为zt', action: 'allToZt', kinds: ['folder'] },
  { label: '全量转换为棋库', action: 'allToZtl', kinds: ['folder'] },
  { label: '重命名棋谱', action: 'ztlRename', kinds: ['内嵌zt'] },
  { label: '复制嵌入链接', action: 'copyLink', kinds: ['file', '内嵌zt'] },
  {
    label: '导出为单棋谱', action: 'exportGame', kinds: ['内嵌zt'],
    children: [
      { label: 'Zentho棋谱 (.zt)', action: 'exportZt' },
      { label: 'XQF 棋谱 (.xqf)', action: 'exportXqf' },
      { label: 'UBB 棋谱 (.dxq)', action: 'exportDxq' },
    ],
  },
  { label: '复盘分析', action: 'review', kinds: ['file', '内嵌zt', 'cbr'] },
  {
    label: '跑库（存入局面库）', action: 'positionBuild', kinds: ['file', 'folder', 'ztl', '内嵌zt'],
    children: [
      { label: '深度跑库（20 层 · 每局面 8 秒）', action: 'positionBuildDeep' },
      { label: '快速跑库（14 层 · 每局面 0.4 秒）', action: 'positionBuildFast' },
    ],
  },
  { label: '批量属性编辑', action: 'repairProps', kinds: ['file', 'folder', 'ztl', '内嵌zt'] },
  { label: '查看属性', action: 'properties', kinds: ['file', '内嵌zt', 'ztl', 'cbr'] },
]

const MULTI_ALLOWED: Record<string, string[]> = {
  file: ['openFile', 'deleteFile', 'copy', 'cut', 'addToZtl', 'toZt', 'repairProps'],
  内嵌zt: ['openFile', 'deleteFile', 'addToZtl', 'moveToZtl', 'exportGame', 'repairProps'],
  ztl: ['openFile', 'deleteFile', 'moveToFolder', 'repairProps'],
  folder: ['openFile', 'deleteFile', 'allToZt', 'allToZtl', 'repairProps'],
  cbl: ['openFile', 'deleteFile', 'toZt', 'cblToZtl'],
  cbr: ['openFile'],
}
const SINGLE_ONLY = new Set(['review', 'reName', 'ztlRename', 'moveUp', 'moveDown', 'copyLink', 'openPath', 'properties'])

// Actions of a selection of several rows: allowed for every kind present; 打开 only when every
// row is a file (in the results mode also library and CBL games).
export function allowedActions(kinds: RowKind[], resultsMode = false): string[] {
  const present = [...new Set(kinds)]
  if (present.length === 0) return []
  let out = MULTI_ALLOWED[present[0]] ?? []
  for (const k of present.slice(1)) out = out.filter((a) => (MULTI_ALLOWED[k] ?? []).includes(a))
  out = out.filter((a) => !SINGLE_ONLY.has(a))
  const openable = resultsMode ? ['file', '内嵌zt', 'cbr'] : ['file']
  if (!present.every((k) => openable.includes(k))) out = out.filter((a) => a !== 'openFile')
  return out
}

export interface HiddenContext {
  practice?: boolean
  searchResults?: boolean
  resultsMode?: boolean
  currentPath: string
  // The rows the menu acts on.
  targets?: { name: string; ext?: string; type_?: string }[]
}
export function hiddenActions(c: HiddenContext): string[] {
  const out: string[] = []
  if (c.practice) out.push('review', 'positionBuild', 'importFiles', 'importUbbZtl', 'openPath', 'toZt', 'allToZt', 'allToZtl', 'cblToZtl', 'copyLink', 'exportGame')
  if (c.searchResults) out.push('importFiles')
  if (c.resultsMode) out.push('newFolder', 'newZtl', 'paste', 'importUbbZtl')
  if (/\.(ztl|cbl)$/i.test(c.currentPath)) out.push('newFolder', 'newZtl', 'paste', 'importUbbZtl')
  if (/\.cbl$/i.test(c.currentPath)) out.push('importFiles')
  // A .zt file is in the zt format already.
  const t = c.targets ?? []
  if (t.length && t.every((r) => r.ext !== '内嵌zt' && r.type_ !== 'folder' && /\.zt$/i.test(r.name))) out.push('toZt')
  return [...new Set(out)]
}

// The entries the menu shows: for one row (or none) those whose kinds include the kind, for
// several rows those allowed; then 粘贴 on empty space when the clipboard has items.
export function menuEntries(opts: { kind: RowKind; allowed: string[] | null; hidden: string[]; clipboardCount: number }): MenuEntry[] {
  const hidden = new Set(opts.hidden)
  const out = MENU_ENTRIES.filter((e) =>
    !hidden.has(e.action) && (opts.allowed ? opts.allowed.includes(e.action) : e.kinds.includes(opts.kind)))
  if (opts.kind === '' && !opts.allowed && opts.clipboardCount > 0 && !hidden.has('paste'))
    out.push({ label: '粘贴', action: 'paste', kinds: [''] })
  return out
}

const PLUGIN_GAME = /\.(zt|xqf|pgn|dxq|cbr)$/i
// The paths a script plug-in may get for a selection: 1 to 10,000 games, none inside a CBL
// library, without repeats; otherwise none.
export function pluginPaths(rows: { path: string; ext: string; type_: string }[]): string[] {
  if (rows.length < 1 || rows.length > 10000) return []
  for (const r of rows) {
    if (r.type_ === 'folder') return []
    if (/\.cbl[\\/]/i.test(r.path)) return []
    if (r.ext !== '内嵌zt' && !PLUGIN_GAME.test(r.path)) return []
  }
  return [...new Set(rows.map((r) => r.path))]
}
