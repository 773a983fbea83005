// The rows of the move list as the moves panel makes them and its row blocks draw them.
import type { MoveNode } from '@/chess/moveTree'

// A cell keeps what it was made from, so that a row still showing the same is kept as it is.
export interface MoveCell {
  id: string
  text: string
  branch: boolean
  note: boolean
  node: MoveNode | undefined
  notation?: string
  from?: string
  to?: string
}
export interface MoveRow {
  no: number
  cells: (MoveCell | null)[]
  depth?: number
  black?: boolean
  // What the row shows, as one text: a row is drawn again only when it changed.
  text: string
}
export interface DrawnRow {
  row: MoveRow
  index: number
}

export const rowText = (row: Omit<MoveRow, 'text'>) =>
  `${row.no}|${row.black ? 1 : 0}|${row.depth ?? 0}|` + row.cells.map((c) => (c ? `${c.id}\u0001${c.text}\u0001${+c.branch}${+c.note}` : '')).join('\u0002')

// The id when the row holds that move, else ''.
export function activeIn(row: MoveRow, id: string): string {
  if (!id) return ''
  for (let i = 0; i < row.cells.length; i++) if (row.cells[i]?.id === id) return id
  return ''
}
