// Positions as FEN texts and as the board's piece lists.
//
// A piece is a point "x,y" (x 0-8 from the left, y 0-9 from black's back rank) and the file
// name of its picture, whose first two characters are the piece code: side "w" (red) or "b"
// (black) and the kind letter r n b a k c p.

export interface Piece {
  coordinate: string
  src: string
}
export type Side = 'w' | 'b'
export interface Position {
  chessList: Piece[]
  currentMoveSide: Side
}

export const INIT_FEN = 'rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR w'
export const EMPTY_KINGS_FEN = '4k4/9/9/9/9/9/9/9/9/4K4 w'

const KINDS = 'rnbakcp'
// Other letters some writers use for the knight and the elephant.
const ALIASES: Record<string, string> = { h: 'n', e: 'b' }

export const pieceCode = (p: Piece): string => p.src.slice(0, 2)

// The points' names "x,y" by y * 9 + x and the pictures' names by side and kind, made once: every
// position parsed (one per step shown) names 32 of each.
const POINT_NAMES = Array.from({ length: 90 }, (_, i) => `${i % 9},${Math.floor(i / 9)}`)
const PIECE_FILES = {
  w: Object.fromEntries([...KINDS].map((k) => [k, `w${k}.png`])),
  b: Object.fromEntries([...KINDS].map((k) => [k, `b${k}.png`])),
} as Record<Side, Record<string, string>>

// The position of a FEN text, or null when it is not one: ten rows of nine points, known
// piece letters, a side to move of "w", "r" or "b" (absent means red), one king a side.
export function parseFen(fen: unknown): Position | null {
  if (typeof fen !== 'string') return null
  const parts = fen.trim().split(/\s+/)
  if (parts.length === 0 || parts[0] === '') return null
  const rows = parts[0].split('/')
  if (rows.length !== 10) return null
  const sideText = (parts[1] ?? 'w').toLowerCase()
  if (sideText !== 'w' && sideText !== 'r' && sideText !== 'b') return null
  const chessList: Piece[] = []
  const kings = { w: 0, b: 0 }
  for (let y = 0; y < 10; y++) {
    let x = 0
    const row = rows[y]
    for (let i = 0; i < row.length; i++) {
      const ch = row[i]
      if (ch >= '1' && ch <= '9') {
        x += Number(ch)
        continue
      }
      const lower = ch.toLowerCase()
      const kind = ALIASES[lower] ?? lower
      if (!KINDS.includes(kind)) return null
      if (x > 8) return null
      const side: Side = ch === lower ? 'b' : 'w'
      if (kind === 'k') kings[side]++
      chessList.push({ coordinate: POINT_NAMES[y * 9 + x], src: PIECE_FILES[side][kind] })
      x++
    }
    if (x !== 9) return null
  }
  if (kings.w !== 1 || kings.b !== 1) return null
  return { chessList, currentMoveSide: sideText === 'b' ? 'b' : 'w' }
}

export function parseXY(p: string): [number, number] | null {
  const m = /^(\d),(\d)$/.exec(p ?? '')
  if (!m) return null
  const x = Number(m[1])
  const y = Number(m[2])
  return x <= 8 && y <= 9 ? [x, y] : null
}

// The index y * 9 + x of a point "x,y", -1 when it is not one (what parseXY accepts).
function pointIndex(p: string): number {
  if (typeof p !== 'string' || p.length !== 3 || p[1] !== ',') return -1
  const x = p.charCodeAt(0) - 48
  const y = p.charCodeAt(2) - 48
  return x >= 0 && x <= 8 && y >= 0 && y <= 9 ? y * 9 + x : -1
}

// The points' letters while a FEN is written ('' for an empty point), emptied again after.
const fenCells: string[] = Array(90).fill('')

// The FEN text of a piece list with the side to move. Written for every position shown, so it
// makes nothing but the text.
export function generateFen(pieces: Piece[], side: Side | string): string {
  const cells = fenCells
  for (const p of pieces) {
    const i = pointIndex(p.coordinate)
    if (i < 0) continue
    const letter = p.src[1] ?? ''
    cells[i] = p.src[0] === 'w' ? letter.toUpperCase() : letter
  }
  let out = ''
  for (let y = 0; y < 10; y++) {
    if (y) out += '/'
    let gap = 0
    for (let x = 0; x < 9; x++) {
      const c = cells[y * 9 + x]
      if (!c) gap++
      else {
        if (gap) out += gap
        gap = 0
        out += c
        cells[y * 9 + x] = ''
      }
    }
    if (gap) out += gap
  }
  return out + (side === 'b' ? ' b' : ' w')
}

// The board part and side of a FEN, for comparing positions.
export function positionKey(fen: string): string {
  const parts = fen.trim().split(/\s+/)
  const side = (parts[1] ?? 'w').toLowerCase() === 'b' ? 'b' : 'w'
  return `${parts[0]} ${side}`
}

export function pieceCount(fen: string): number {
  return (fen.split(/\s+/)[0].match(/[a-zA-Z]/g) ?? []).length
}

// Board as a 10 × 9 grid of piece codes (or null).
export type Grid = (string | null)[][]
export function toGrid(pieces: Piece[]): Grid {
  const grid: Grid = Array.from({ length: 10 }, () => Array(9).fill(null))
  for (const p of pieces) {
    const xy = parseXY(p.coordinate)
    if (xy) grid[xy[1]][xy[0]] = pieceCode(p)
  }
  return grid
}

// Plays from → to on a piece list (the piece on the target is captured).
export function applyMove(pieces: Piece[], from: string, to: string): Piece[] {
  const moving = pieces.find((p) => p.coordinate === from)
  if (!moving) return pieces
  return pieces
    .filter((p) => p.coordinate !== to && p !== moving)
    .concat({ coordinate: to, src: moving.src })
}

// True when the king of `side` is attacked on the grid.
export function inCheck(grid: Grid, side: Side): boolean {
  let kx = -1
  let ky = -1
  for (let y = 0; y < 10; y++)
    for (let x = 0; x < 9; x++)
      if (grid[y][x] === side + 'k') {
        kx = x
        ky = y
      }
  if (kx < 0) return false
  const enemy = side === 'w' ? 'b' : 'w'
  const at = (x: number, y: number) => (x >= 0 && x < 9 && y >= 0 && y < 10 ? grid[y][x] : undefined)
  // Rooks, cannons and the facing king along the four lines.
  for (const [dx, dy] of [[1, 0], [-1, 0], [0, 1], [0, -1]]) {
    let x = kx + dx
    let y = ky + dy
    let screens = 0
    while (at(x, y) !== undefined) {
      const c = at(x, y)
      if (c) {
        if (screens === 0 && (c === enemy + 'r' || (dx === 0 && c === enemy + 'k'))) return true
        if (screens === 1 && c === enemy + 'c') return true
        screens++
        if (screens > 1) break
      }
      x += dx
      y += dy
    }
  }
  // Knights: a knight at (kx+dx, ky+dy) with its leg next to itself, towards the king.
  for (const [dx, dy] of [[1, 2], [-1, 2], [1, -2], [-1, -2], [2, 1], [2, -1], [-2, 1], [-2, -1]]) {
    if (at(kx + dx, ky + dy) !== enemy + 'n') continue
    const legX = kx + dx - Math.sign(dx) * (Math.abs(dx) === 2 ? 1 : 0)
    const legY = ky + dy - Math.sign(dy) * (Math.abs(dy) === 2 ? 1 : 0)
    if (!at(legX, legY)) return true
  }
  // Pawns: in front of the king (from the pawn's side) or beside it.
  const forward = enemy === 'w' ? 1 : -1 // a red pawn attacks towards smaller y
  if (at(kx, ky + forward) === enemy + 'p') return true
  if (at(kx - 1, ky) === enemy + 'p' || at(kx + 1, ky) === enemy + 'p') return true
  return false
}
