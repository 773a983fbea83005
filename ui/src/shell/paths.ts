// The rule by which renamed files and folders carry open games and clipboard entries along.

export type PathChange = [string, string]

export function normalizePath(p: string): string {
  let s = p
  if (s.startsWith('\\\\?\\UNC\\')) s = '//' + s.slice(8)
  else if (s.startsWith('\\\\?\\')) s = s.slice(4)
  s = s.replace(/\\/g, '/')
  return s.replace(/\/+$/, '')
}

const splitLast = (p: string): [string, string] => {
  const i = p.lastIndexOf('/')
  return i < 0 ? ['', p] : [p.slice(0, i), p.slice(i + 1)]
}

// The new path of `path` after the first change that applies to it, or the path itself.
export function renamePath(path: string, changes: PathChange[], descendants = false): string {
  if (typeof path !== 'string' || path === '') return path
  const p = normalizePath(path)
  const pl = p.toLowerCase()
  for (const [oldPath, newPath] of changes) {
    const o = normalizePath(oldPath)
    const [oldDir, oldLast] = splitLast(o)
    if (oldDir.toLowerCase().endsWith('.ztl')) {
      const [dir, last] = splitLast(p)
      if (dir.toLowerCase() === oldDir.toLowerCase() && last === oldLast) return newPath
    } else if (pl === o.toLowerCase()) {
      return newPath
    }
    if (descendants && pl.startsWith(o.toLowerCase() + '/')) {
      let rest = p.slice(o.length + 1)
      if (newPath.includes('\\')) rest = rest.replace(/\//g, '\\')
      const sep = newPath.includes('\\') ? '\\' : '/'
      return newPath.replace(/[\\/]+$/, '') + sep + rest
    }
  }
  return path
}
