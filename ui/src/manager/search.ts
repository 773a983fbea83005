// The manager's search: which conditions make a paged search and how the scope chooser
// reduces its checked paths.
export interface SearchConditions {
  query?: string
  redPlayer?: string
  blackPlayer?: string
  event?: string
  year?: string
  result?: number
  fen?: string
  scopes?: string[]
}
export const PAGE_SIZE = 50

const filled = (v: unknown) =>
  (typeof v === 'string' && v.trim() !== '') || (typeof v === 'number' && v !== 0) || (Array.isArray(v) && v.length > 0)

// "paged" when a condition other than the query and the result is set or the result is not
// 全部 (9); "query" for a query alone; else nothing to search.
export function searchKind(c: SearchConditions): 'paged' | 'query' | 'none' {
  for (const [k, v] of Object.entries(c)) if (k !== 'query' && k !== 'result' && filled(v)) return 'paged'
  if (c.result !== undefined && c.result !== 9) return 'paged'
  return filled(c.query) ? 'query' : 'none'
}

// Checked paths, shortest first, without those lying below one already kept (a kept path is
// compared without one trailing separator).
export function reduceScopes(paths: string[]): string[] {
  const kept: string[] = []
  for (const p of [...paths].sort((a, b) => a.length - b.length)) {
    const below = kept.some((k) => {
      const sep = k.includes('\\') ? '\\' : '/'
      const base = k.endsWith('\\') || k.endsWith('/') ? k.slice(0, -1) : k
      return p.startsWith(base + sep)
    })
    if (!below && !kept.includes(p)) kept.push(p)
  }
  return kept
}
