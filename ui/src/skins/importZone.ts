// What the skin import zones accept and how they read a drop.
export type ImportKind = 'board' | 'piece'

export const IMPORT_LABEL: Record<ImportKind, string> = { board: '棋盘图片', piece: '棋子压缩包' }
export const IMPORT_EXTENSIONS: Record<ImportKind, string[]> = {
  board: ['png', 'jpg', 'jpeg', 'jfif', 'webp', 'bmp', 'gif', 'ico'],
  piece: ['zip', '7z'],
}

export interface ImportOutcome { file: string; value: string | null; error: string | null }

// The name an imported skin got: the board's file name or the set's name.
export const importedName = (value: string) => value.split('|||')[0]

// Whether a point lies in a rectangle, edges included; an empty rectangle holds nothing.
export function insideRect(x: number, y: number, r: { left: number; top: number; right: number; bottom: number }): boolean {
  if (!(r.right > r.left && r.bottom > r.top)) return false
  return x >= r.left && x <= r.right && y >= r.top && y <= r.bottom
}
