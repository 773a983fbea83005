// The picture of a row: a folder, or the icon of its format (library entries use zt's).
import { ICONS, VECTOR_ICONS } from '@/assets/manifest'
import type { Row } from './paths'

export function rowIcon(row: Pick<Row, 'type_' | 'ext'>): string {
  if (row.type_ === 'folder') return VECTOR_ICONS.folder
  const ext = row.ext === '内嵌zt' ? 'zt' : row.ext.toLowerCase()
  return ICONS[ext] ?? ICONS.zt
}
