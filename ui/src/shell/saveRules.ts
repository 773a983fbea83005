// Rules of saving a board's game: where it can be written in place, the proposed and the
// accepted names, target paths, and what the tree filter keeps.
import { children, ROOT, type MoveMap, type MoveNode } from '@/chess/moveTree'

export const SAVE_FORMATS = ['zt', 'dxq', 'xqf', 'pgn'] as const
export type SaveFormat = (typeof SAVE_FORMATS)[number]
export const formatLabel = (f: SaveFormat) => (f === 'zt' ? 'zt（推荐）' : f)

export const MSG = {
  busy: '请先完成或取消当前保存',
  treeFailed: '获取保存位置失败：',
  noTarget: '请选择保存的文件夹或 ZTL 棋库',
  badName: '名称不能为空，不能含路径符号、保留名称或以点结尾',
  failed: '保存失败：',
  closed: '原棋谱已关闭，请取消保存',
  practice: '练习棋谱不能保存',
  pgnBranches: 'PGN 格式不支持分支变招，请选择 ZT 或 XQF 等格式',
  moved: '棋谱已写入，但原标签或路径已改变，已中止关闭操作',
  changed: '棋谱已保存，但保存期间又有修改，请重新保存',
  ok: '保存成功！',
} as const

// Control characters and the nine characters no file name may hold.
// eslint-disable-next-line no-control-regex
const FORBIDDEN = /[\u0000-\u001f\u007f\\/:*?"<>|]/g
// eslint-disable-next-line no-control-regex
const FORBIDDEN_ONE = /[\u0000-\u001f\u007f\\/:*?"<>|]/
const RESERVED = /^(con|prn|aux|nul|com[1-9]|lpt[1-9])(\..*)?$/i

// A library entry's virtual path: library path, "\", title (optionally ".zt").
export function splitLibraryEntry(path: string): { library: string; title: string } | null {
  const i = path.lastIndexOf('\\')
  if (i <= 0) return null
  const library = path.slice(0, i)
  if (!/\.ztl$/i.test(library)) return null
  return { library, title: path.slice(i + 1).replace(/\.zt$/i, '') }
}

// The path can take the game without asking where: a record file of a writable format or an
// entry of a ztl library, never anything inside a CBL library.
export function isSavableInPlace(path: string | undefined | null): boolean {
  if (!path) return false
  if (/\.cbl([\\/]|$)/i.test(path)) return false
  if (splitLibraryEntry(path)) return true
  return /\.(zt|dxq|xqf|pgn)$/i.test(path)
}

// The name a game without a title is saved under: the dialog's field shows it as its
// placeholder and stays empty, so what the user types is the whole name.
export const DEFAULT_SAVE_NAME = '默认名称'

// The name the dialog proposes for a title: empty for a game without one.
export function proposeName(title: unknown): string {
  const t = typeof title === 'string' ? title : ''
  if (t === '' || t === DEFAULT_SAVE_NAME) return ''
  const s = t.replace(FORBIDDEN, '_').replace(/[.\s]+$/u, '')
  return s === '' ? '新建棋谱' : s
}

// The trimmed name is usable as a file name or a library title.
export function isValidName(name: string): boolean {
  const n = name.trim()
  if (n === '' || FORBIDDEN_ONE.test(n)) return false
  if (/[.\s]$/u.test(n)) return false
  return !RESERVED.test(n)
}

export function displayPath(p: string): string {
  if (p.startsWith('\\\\?\\UNC\\')) return '\\\\' + p.slice(8)
  if (p.startsWith('\\\\?\\')) return p.slice(4)
  return p
}
export function displayName(p: string): string {
  const d = displayPath(p)
  const last = d.replace(/[\\/]+$/, '').split(/[\\/]/).pop() ?? ''
  return last === '' ? d : last
}

export const isLibraryPath = (p: string | null | undefined) => typeof p === 'string' && /\.ztl$/i.test(p)

// The path a new game goes to. A library entry always uses the literal backslash between
// the library and the title (the back end addresses entries so); a folder uses "/" when its
// path holds one.
export function targetPath(selected: string, name: string, format: SaveFormat): string {
  const lib = isLibraryPath(selected)
  const sep = lib ? '\\' : selected.includes('/') ? '/' : '\\'
  return `${selected}${sep}${name}.${lib ? 'zt' : format}`
}

// Every node lies on the main line and no node has a second continuation.
export function isSingleLine(moves: MoveMap): boolean {
  let count = 0
  for (const id in moves) {
    count++
    if (children(moves[id]).length > 1) return false
  }
  let n = 0
  let id: string | undefined = ROOT
  const seen = new Set<string>()
  while (id && moves[id] && !seen.has(id)) {
    seen.add(id)
    n++
    id = children(moves[id])[0]
  }
  return n === count
}

// The moves as the back end reads them, in insertion order.
export function movesForSave(moves: MoveMap): MoveNode[] {
  return Object.values(moves).map((m) => ({
    id: m.id, from: m.from ?? '', to: m.to ?? '', piece: m.piece ?? '', notation: m.notation ?? '',
    note: m.note ?? '', fen: m.fen ?? '', next: m.next ?? null,
  }))
}

// Links in notes that point at another game of the same library become "./<file>", as the
// note editor writes them. Answers the ids of the changed notes with their new text.
export function relativeLibraryLinks(moves: MoveNode[], library: string): Map<string, string> {
  const changed = new Map<string, string>()
  const lib = library.replace(/\//g, '\\').toLowerCase()
  const re = /(href\s*=\s*)(["'])([^"']*)\2/gi
  for (const m of moves) {
    if (!m.note || !/href/i.test(m.note)) continue
    const note = m.note.replace(re, (all, pre: string, q: string, url: string) => {
      const u = url.replace(/^zentho:\/\/open\//i, '').replace(/\//g, '\\')
      const entry = splitLibraryEntry(u)
      if (!entry || entry.library.toLowerCase() !== lib) return all
      return `${pre}${q}./${u.slice(entry.library.length + 1)}${q}`
    })
    if (note !== m.note) {
      m.note = note
      changed.set(m.id, note)
    }
  }
  return changed
}

export interface FolderNode {
  id: number
  label: string
  path: string
  children?: FolderNode[]
}

// The tree filter: blank keeps everything; otherwise the label contains the text.
export function treeFilter(text: string, label: string): boolean {
  const t = text.trim().toLocaleLowerCase()
  return t === '' || String(label ?? '').toLocaleLowerCase().includes(t)
}

// The first node (depth first) whose path is the given one.
export function findNodeByPath(root: FolderNode | undefined, path: string): FolderNode | null {
  if (!root) return null
  if (root.path === path) return root
  for (const c of root.children ?? []) {
    const f = findNodeByPath(c, path)
    if (f) return f
  }
  return null
}
