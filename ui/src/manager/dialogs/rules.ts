// Rules of the record manager's dialogs that need no page: names, paths, field support by
// format, the texts built from command answers.
import { decode } from '@msgpack/msgpack'
import { normalizePath } from '@/shell/paths'
import { splitLibraryEntry, type FolderNode } from '@/shell/saveRules'
import type { ManagerItem } from './index'

export const errText = (e: unknown): string =>
  typeof e === 'string' ? e : e instanceof Error ? e.message : e == null ? '' : String(e)

export const isBlank = (s: unknown) => typeof s !== 'string' || s.trim() === ''

// ---- names ----

export const LIBRARY_NAME_MAX = 50

// The refusal of a new library's name, or null when it is usable.
export function libraryNameError(name: string): string | null {
  if (name.trim() === '') return '棋库名称不能为空'
  if ([...name].length > LIBRARY_NAME_MAX) return '名称不能超过50个字符'
  return null
}

// The name a rename sends: trimmed, and for a library with ".ztl" unless it ends so already.
export function renameTarget(text: string, library: boolean): string {
  const t = text.trim()
  return library && !/\.ztl$/i.test(t) ? t + '.ztl' : t
}

// How much of a name the rename field selects: a file's or library's name without its
// extension (a name that only begins with its dot is taken whole), a folder's whole name.
export function renameSelectionEnd(name: string, kind: string): number {
  if (kind === 'folder') return name.length
  const dot = name.lastIndexOf('.')
  return dot > 0 ? dot : name.length
}

// The folder of a path (up to its last separator, either kind), without the separator.
export function parentOf(path: string): string {
  const i = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'))
  return i < 0 ? '' : path.slice(0, i)
}

// The separator a path uses: a backslash when it holds one and no slash, else a slash.
const sepOf = (path: string) => (path.includes('\\') && !path.includes('/') ? '\\' : '/')

// The path of a renamed item: its folder followed by the new name.
export function renamedPath(oldPath: string, newName: string): string {
  const i = Math.max(oldPath.lastIndexOf('/'), oldPath.lastIndexOf('\\'))
  return i < 0 ? newName : oldPath.slice(0, i + 1) + newName
}

// A library entry's expected title: the last path component without a final ".zt".
export function expectedTitle(path: string): string | null {
  const i = path.lastIndexOf('\\')
  if (i < 0) return null
  return path.slice(i + 1).replace(/\.zt$/i, '')
}

// A library entry path split into library and title (the last backslash separates).
export function ztlEntryRef(path: string): { ztlPath: string; title: string } | null {
  const r = splitLibraryEntry(path)
  return r ? { ztlPath: r.library, title: r.title } : null
}

// The same entry path with another title, keeping a ".zt" ending when it had one.
export function ztlVirtualPathWithTitle(path: string, title: string): string {
  const ref = ztlEntryRef(path)
  if (!ref) return path
  const zt = /\.zt$/i.test(path) ? path.slice(-3) : ''
  return ref.ztlPath + '\\' + title + zt
}

// The file name a library entry is exported under.
export function safeEntryName(name: string): string {
  const n = name === '' ? '未命名' : name
  return n.replace(/[\\/:*?"<>|]/g, '_')
}

// ---- export ----

export const EXPORT_FORMATS = {
  zt: { ext: 'zt', filter: 'Zentho棋谱' },
  xqf: { ext: 'xqf', filter: 'XQF 棋谱' },
  dxq: { ext: 'dxq', filter: 'UBB 棋谱' },
} as const

// The chosen path with the format's extension: kept when it ends in it (any case), its own
// extension replaced, or the extension appended.
export function withExtension(path: string, ext: string): string {
  if (path.toLowerCase().endsWith('.' + ext)) return path
  const slash = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'))
  const dot = path.lastIndexOf('.')
  if (dot > slash + 1) return path.slice(0, dot + 1) + ext
  return path + '.' + ext
}

// The path the save dialog proposes for one entry: beside its library.
export function proposedExportPath(item: ManagerItem, ext: string): string {
  const ref = ztlEntryRef(item.path)
  const folder = ref ? parentOf(ref.ztlPath) : parentOf(item.path)
  const name = safeEntryName(item.name) + '.' + ext
  return folder === '' ? name : folder + sepOf(folder) + name
}

// The target of each entry when several go to one folder.
export function folderExportPath(folder: string, item: ManagerItem, ext: string): string {
  return folder.replace(/[\\/]+$/, '') + '/' + safeEntryName(item.name) + '.' + ext
}

// Comparison form of folder paths: no verbatim prefix, "/" separators, no trailing
// separators, lower case.
export const samePath = (a: string, b: string) => normalizePath(a).toLowerCase() === normalizePath(b).toLowerCase()

export function exportSummary(items: ManagerItem[], answers: { error?: unknown }[]): { ok: number; failedNames: string[] } {
  const failedNames: string[] = []
  let ok = 0
  items.forEach((it, i) => {
    const a = answers[i]
    if (!a || (a.error != null && a.error !== '')) failedNames.push(it.name)
    else ok++
  })
  return { ok, failedNames }
}

export function exportFailureText(ok: number, failedNames: string[]): string {
  const shown = failedNames.slice(0, 3).join('、') + (failedNames.length > 3 ? ' 等' : '')
  return `成功 ${ok} 个，失败 ${failedNames.length} 个（${shown}）`
}

// ---- trees ----

export function decodeTree(bytes: unknown): FolderNode {
  const data = bytes instanceof Uint8Array ? bytes : bytes instanceof ArrayBuffer ? new Uint8Array(bytes) : null
  if (!data) throw '目录数据格式不正确'
  const root = decode(data) as FolderNode
  if (!root || typeof root !== 'object') throw '目录数据格式不正确'
  return root
}

export const isLibraryLabel = (label: string) => /\.ztl$/i.test(label ?? '')

const libExt = (path: string) => {
  const i = path.lastIndexOf('.')
  return i < 0 ? '' : path.slice(i + 1).toLowerCase()
}

// The record tree without libraries: a node whose path ends in .ztl or .cbl and keeps no
// children is dropped, so that only folders remain.
export function pruneLibraries(node: FolderNode): FolderNode | null {
  const children = (node.children ?? []).map(pruneLibraries).filter((n): n is FolderNode => n !== null)
  const ext = libExt(String(node.path ?? ''))
  if ((ext === 'ztl' || ext === 'cbl') && children.length === 0) return null
  return { id: node.id, label: node.label, path: node.path, children }
}

export function allIds(nodes: FolderNode[], out: (number | string)[] = []): (number | string)[] {
  for (const n of nodes) {
    out.push(n.id)
    allIds(n.children ?? [], out)
  }
  return out
}

// The chosen folder's name: its last non-empty component, or "棋谱根目录".
export function folderName(path: string): string {
  const parts = path.split(/[\\/]/).filter((p) => p !== '')
  return parts.length ? parts[parts.length - 1] : '棋谱根目录'
}

export const fileNameOf = (path: string) => path.split(/[\\/]/).pop() ?? ''

// ---- fields by format ----

// Per format, the game fields it cannot store (zt stores every field).
export const FORMAT_UNSUPPORTED_FIELDS: Record<string, string[]> = {
  zt: [],
  xqf: ['ecco', 'red_team', 'black_team', 'category', 'round', 'table', 'referee', 'recorder', 'position'],
  pgn: ['chess_nature', 'red_time', 'black_time', 'category', 'table', 'time_control', 'recorder', 'position'],
  dxq: ['red_time', 'black_time', 'category', 'referee', 'recorder'],
}

// The labels the dialogs use for the game fields.
export const FIELD_LABELS: Record<string, string> = {
  title: '标题', red_player: '红方', black_player: '黑方', red_team: '红方单位', black_team: '黑方单位',
  result: '对局结果', event: '赛事', round: '轮次', table: '台次', site: '地点', date: '日期',
  time_control: '时间规则', referee: '裁判', recorder: '记录员', author: '作者', ecco: '开局编号',
  chess_nature: '棋局性质', position: '棋局立场', red_time: '红方用时', black_time: '黑方用时', category: '类别',
}

export function supportsField(format: string, field: string): boolean {
  return !(FORMAT_UNSUPPORTED_FIELDS[format.toLowerCase()] ?? []).includes(field)
}

// The format of an item: "zt" for library entries and libraries, else its extension.
export function itemFormat(item: ManagerItem): string {
  if (item.kind === '内嵌zt' || item.ext === '内嵌zt' || item.kind === 'ztl') return 'zt'
  if (item.ext && item.ext !== '') return item.ext.replace(/^\./, '').toLowerCase()
  return libExt(item.path)
}

// "{FMT} 格式不保存这些字段，已隐藏：{labels}" for the fields the format drops, or null.
export function hiddenFieldsLine(format: string, fields: readonly string[]): string | null {
  const hidden = fields.filter((f) => !supportsField(format, f))
  if (hidden.length === 0) return null
  return `${format.toUpperCase()} 格式不保存这些字段，已隐藏：${hidden.map((f) => FIELD_LABELS[f] ?? f).join('、')}`
}

// ---- properties view ----

export function resultChip(result: unknown): string {
  const r = typeof result === 'string' ? result : ''
  if (r === '1-0') return '红胜'
  if (r === '0-1') return '黑胜'
  if (r === '1/2-1/2') return '和棋'
  if (r === '*' || r === '') return '未知'
  return r
}

export function fileSizeText(size: unknown): string {
  if (typeof size !== 'number' || !Number.isFinite(size)) return '--'
  if (size < 1024) return `${size} B`
  if (size < 1024 * 1024) return `${(size / 1024).toFixed(1)} KB`
  return `${(size / (1024 * 1024)).toFixed(2)} MB`
}

const pad = (n: number) => String(n).padStart(2, '0')
// Seconds since 1970 as local "YYYY-MM-DD HH:mm", "--" when absent.
export function dateText(seconds: unknown): string {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds <= 0) return '--'
  const d = new Date(seconds * 1000)
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`
}

// The value rows of the game view, in order, for supported non-blank fields.
export const GAME_ROW_FIELDS = [
  'event', 'round', 'table', 'site', 'date', 'time_control', 'referee', 'recorder', 'author', 'ecco', 'chess_nature', 'position',
] as const

export function gameRows(chess: Record<string, unknown>, format: string): { label: string; value: string }[] {
  const rows: { label: string; value: string }[] = []
  for (const f of GAME_ROW_FIELDS) {
    if (!supportsField(format, f)) continue
    if (f === 'position') {
      rows.push({ label: FIELD_LABELS[f], value: Number(chess.position) === 1 ? '黑方立场' : '红方立场' })
      continue
    }
    const v = chess[f]
    if (isBlank(v)) continue
    rows.push({ label: FIELD_LABELS[f], value: String(v).trim() })
  }
  return rows
}

// A library entry, a library, or a file of a format whose information can be written.
export function isEditable(kind: string, item: ManagerItem): boolean {
  if (kind === 'ztl') return true
  if (ztlEntryRef(item.path)) return true
  return ['zt', 'xqf', 'pgn', 'dxq'].includes(itemFormat(item))
}

// ---- batch editing ----

export const TEMPLATE_FIELDS = [
  { key: 'title', label: '标题名', example: '{file_name} 或 {red_player} {result_cn} {black_player}', smart: false },
  { key: 'red_player', label: '红方棋手', example: '', smart: true },
  { key: 'black_player', label: '黑方棋手', example: '', smart: true },
  { key: 'result', label: '结果', example: '如 红胜 / 1-0', smart: true },
  { key: 'ecco', label: '开局编号', example: '', smart: true },
  { key: 'event', label: '赛事', example: '', smart: false },
  { key: 'recorder', label: '记录员', example: '', smart: false },
  { key: 'author', label: '作者', example: '', smart: false },
] as const

export const TEMPLATE_PLACEHOLDERS = [
  '{空}', '{file_name}', '{title}', '{red_player}', '{black_player}', '{result}', '{result_cn}', '{red_team}',
  '{black_team}', '{event}', '{site}', '{date}', '{round}', '{table}', '{time_control}', '{referee}', '{recorder}',
  '{author}', '{ecco}', '{chess_nature}', '{category}', '{red_time}', '{black_time}',
]

// The templates sent: trimmed, non-blank, and not those smart repair owns while it is on.
export function templatesOf(fields: Record<string, string>, smart: boolean): Record<string, string> {
  const out: Record<string, string> = {}
  for (const f of TEMPLATE_FIELDS) {
    if (smart && f.smart) continue
    const v = (fields[f.key] ?? '').trim()
    if (v !== '') out[f.key] = v
  }
  return out
}

export const canStartBulk = (fields: Record<string, string>, smart: boolean) =>
  smart || Object.keys(templatesOf(fields, false)).length > 0

// "目标里有格式存不下这些属性，填了不会生效：" with "{FMT} 不保存：{labels}" per format, or null.
export function bulkFormatWarning(items: ManagerItem[]): string | null {
  const formats: string[] = []
  for (const it of items) {
    if (it.kind === 'folder') continue
    const f = itemFormat(it)
    if (!formats.includes(f)) formats.push(f)
  }
  const parts: string[] = []
  for (const f of formats) {
    const missing = TEMPLATE_FIELDS.filter((t) => !supportsField(f, t.key)).map((t) => FIELD_LABELS[t.key] ?? t.label)
    if (missing.length) parts.push(`${f.toUpperCase()} 不保存：${missing.join('、')}`)
  }
  return parts.length ? '目标里有格式存不下这些属性，填了不会生效：' + parts.join('；') : null
}

export const allLibraryItems = (items: ManagerItem[]) =>
  items.length > 0 && items.every((it) => it.kind === 'ztl' || it.kind === '内嵌zt')

export interface RepairSummary {
  scanned?: number
  updated?: number
  red_filled?: number
  black_filled?: number
  result_fixed?: number
  ecco_filled?: number
  fields_written?: number
  titles_deduped?: number
  no_filename_skipped?: number
  errors?: string[]
  renamed_paths?: [string, string][]
}

export function repairSummaryText(s: RepairSummary): string {
  const n = (v: unknown) => (typeof v === 'number' ? v : 0)
  const parts = [`扫描 ${n(s.scanned)} 局`, `改写 ${n(s.updated)} 局`]
  const extra: [unknown, (v: number) => string][] = [
    [s.red_filled, (v) => `补红方 ${v}`],
    [s.black_filled, (v) => `补黑方 ${v}`],
    [s.result_fixed, (v) => `修结果 ${v}`],
    [s.ecco_filled, (v) => `补开局编号 ${v}`],
    [s.fields_written, (v) => `模板写 ${v} 处`],
    [s.titles_deduped, (v) => `标题重名加序号 ${v} 局`],
    [s.no_filename_skipped, (v) => `跳过 ${v} 局（棋库内嵌棋谱没有文件名）`],
  ]
  for (const [v, f] of extra) if (n(v) !== 0) parts.push(f(n(v)))
  return parts.join('，')
}

export function repairErrorsText(summary: string, errors: string[]): string {
  const lines = ['完成：' + summary, `${errors.length} 处未处理：`, ...errors.slice(0, 5)]
  if (errors.length > 5) lines.push('…')
  return lines.join('\n')
}

// ---- paths added from dialogs ----

// The list with the new paths appended in order, those already present (or repeated) left out.
export function addUnique(list: string[], added: string[]): string[] {
  const out = [...list]
  for (const p of added) if (!out.includes(p)) out.push(p)
  return out
}

// The game fields the properties view may show (for the hidden-fields line).
export const INFO_FIELDS_SHOWN = [
  'red_player', 'black_player', 'red_team', 'black_team', 'result', ...GAME_ROW_FIELDS,
] as const

// The loading text of batch editing: the games done so far once the back end reports them
// ("app_event" of kind progress, task "repair").
export function bulkProgressText(p: { done?: unknown; total?: unknown } | null): string {
  const done = Number(p?.done)
  const total = Number(p?.total)
  if (!Number.isFinite(done) || !Number.isFinite(total) || total <= 0) return '正在批量编辑属性…'
  return `正在批量编辑属性… 已处理 ${Math.min(Math.max(done, 0), total)} / ${total} 局`
}
