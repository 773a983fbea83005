// Paths as the record manager handles them: breadcrumbs, parents, row kinds and the
// comparisons of moving and deleting. A library entry is addressed as the library's path, a
// backslash and the title (optionally ".zt"); every other path uses the platform's own
// separator. Comparisons are exact (Linux file names are case-sensitive).

export interface Row {
  id: number | string
  name: string
  type_: string
  size: string
  modified_at: number
  path: string
  ext: string
}
export interface Crumb {
  name: string
  path: string
}
export type RowKind = '' | 'file' | 'folder' | '内嵌zt' | 'ztl' | 'cbl' | 'cbr'

export const ROOT_NAME = '棋谱'
const VERBATIM = '\\\\?\\'

export const stripVerbatim = (p: string) => (p.startsWith(VERBATIM) ? p.slice(VERBATIM.length) : p)
export const rowKey = (r: Pick<Row, 'path' | 'id'>) => `${r.path}#${r.id}`
export const isLibraryPath = (p: string) => /\.ztl$/i.test(p)
export const isCblPath = (p: string) => /\.cbl$/i.test(p)

// The path up to its last separator (either kind), or "" without one.
export function parentOf(p: string): string {
  const i = Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\'))
  return i < 0 ? '' : p.slice(0, i)
}
export function lastComponent(p: string): string {
  const s = p.replace(/[\\/]+$/, '')
  return s.slice(Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\')) + 1)
}
export const withoutExt = (name: string) => name.replace(/\.[^.\\/]*$/, '')

// The row lies inside a ztl or CBL library (an entry or a CBL game).
export const insideLibrary = (p: string) => /\.(ztl|cbl)$/i.test(parentOf(p))

export function rowKind(row: Row | null | undefined): RowKind {
  if (!row) return ''
  if (row.ext === '内嵌zt') return '内嵌zt'
  const ext = row.ext?.toLowerCase()
  if (ext === 'cbl' || ext === 'ztl') return ext
  if (ext === 'cbr' && /\.cbl$/i.test(parentOf(row.path))) return 'cbr'
  return row.type_ === 'folder' ? 'folder' : 'file'
}

// A game row: its metadata columns are asked for.
export const isGameRow = (r: Row) => r.ext === '内嵌zt' || (r.type_ === 'file' && !/^(ztl|cbl)$/i.test(r.ext))

export function breadcrumbs(path: string): Crumb[] {
  const p = stripVerbatim(path ?? '')
  const parts = p.split(/[\\/]/).filter((s) => s !== '')
  const root: Crumb = { name: ROOT_NAME, path: '' }
  if (parts.length === 0) return [root]
  const sep = p.includes('\\') ? '\\' : '/'
  const lead = p.startsWith('/') ? '/' : ''
  const joined = (n: number) => {
    const s = parts.slice(0, n).join(sep)
    return lead + (/^[A-Za-z]:$/.test(parts[0]) && n === 1 ? s + sep : s)
  }
  const at = parts.indexOf(ROOT_NAME)
  if (at >= 0) return [root, ...parts.slice(at + 1).map((name, i) => ({ name, path: joined(at + 2 + i) }))]
  return parts.map((name, i) => ({ name: /^[A-Za-z]:$/.test(name) && i === 0 ? name + sep : name, path: joined(i + 1) }))
}

// A path for comparisons: no verbatim prefix, one separator kind, no trailing separators.
export function normPath(p: string): string {
  return stripVerbatim(p).replace(/\\/g, '/').replace(/\/+$/, '')
}
export function isAtOrBelow(p: string, base: string): boolean {
  const a = normPath(p)
  const b = normPath(base)
  return b !== '' && (a === b || a.startsWith(b + '/'))
}

// Every item lies directly in the folder: a move there changes nothing.
export function allDirectlyIn(paths: string[], folder: string): boolean {
  const f = normPath(folder)
  return paths.length > 0 && paths.every((p) => normPath(parentOf(normPath(p))) === f)
}

// The target folder of a paste: the current path, or the record root below the resource
// folder, with doubled separators collapsed.
export function pasteTarget(current: string, rootPath: string): string {
  const t = current !== '' ? current : rootPath.replace(/[\\/]+$/, '') + '/' + ROOT_NAME
  return t.replace(/\/{2,}/g, '/').replace(/(?<!^)\\{2,}/g, '\\')
}

// The expected title of a library entry: its last path component without ".zt".
export const entryTitle = (p: string) => p.slice(p.lastIndexOf('\\') + 1).replace(/\.zt$/i, '')
export const entryLibrary = (p: string) => p.slice(0, Math.max(0, p.lastIndexOf('\\')))

// The breadcrumbs of the tree node's path for opening (the root node stands for "").
export function sameNodePath(a: string, b: string): boolean {
  return a === b || a.replace(/\//g, '\\') === b || a.replace(/\\/g, '/') === b
}
