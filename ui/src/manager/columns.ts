// The list's columns: which are shown, how wide, and what each cell shows.
import { LIST_COLUMNS, MIN_COLUMN_WIDTH, NAME_COLUMN } from '@/settings/keys'
import { isGameRow, type Row } from './paths'
import type { Meta } from './metadata'

export interface Column {
  key: string
  title: string
  width: number
  stored: boolean
}

// The name column first, then the chosen ones in the table's order; stored widths of at
// least the minimum win over the defaults.
export function visibleColumns(chosen: string[], widths: Record<string, number>): Column[] {
  const w = (key: string, def: number) => {
    const s = widths[key]
    return Number.isInteger(s) && s >= MIN_COLUMN_WIDTH ? { width: s, stored: true } : { width: def, stored: false }
  }
  const out: Column[] = [{ key: 'name', title: NAME_COLUMN.title, ...w('name', NAME_COLUMN.width) }]
  for (const c of LIST_COLUMNS) if (chosen.includes(c.key)) out.push({ key: c.key, title: c.title, ...w(c.key, c.width) })
  return out
}

export const RESULT_LABELS: Record<number, string> = { 0: '未知', 1: '红胜', 2: '黑胜', 3: '和棋' }

const pad = (n: number) => String(n).padStart(2, '0')
export function formatModified(seconds: number): string {
  if (!seconds) return '--'
  const d = new Date(seconds * 1000)
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`
}

const text = (v: unknown) => (v === null || v === undefined ? '' : String(v).trim())

// The text of a cell; `undefined` meta = not arrived yet (the cell stays empty).
export function cellText(row: Row, key: string, meta: Meta | undefined): string {
  switch (key) {
    case 'name': return row.name
    case 'ext': return row.type_ === 'folder' ? '文件夹' : row.ext.toUpperCase()
    case 'size': return row.size
    case 'modified': return formatModified(row.modified_at)
  }
  if (!isGameRow(row)) return '—'
  if (!meta) return ''
  if (key === 'result') {
    if (meta.result === null || meta.result === undefined || text(meta.result) === '') return '—'
    const n = Number(meta.result)
    return RESULT_LABELS[n] ?? (text(meta.result) || '—')
  }
  if (key === 'ecco') {
    const joined = [text(meta.ecco), text(meta.ecco_name)].filter(Boolean).join(' ')
    return joined || '—'
  }
  return text(meta[key]) || '—'
}
