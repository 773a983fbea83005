// Chinese move notation (炮二平五, 马８进７, 前车退一) of a move on a piece list.
import { parseXY, pieceCode, type Piece } from './fen'

const NAMES: Record<string, string> = {
  wr: '车', wn: '马', wb: '相', wa: '仕', wk: '帅', wc: '炮', wp: '兵',
  br: '车', bn: '马', bb: '象', ba: '士', bk: '将', bc: '炮', bp: '卒',
}
const RED_DIGITS = ['一', '二', '三', '四', '五', '六', '七', '八', '九']
const BLACK_DIGITS = ['１', '２', '３', '４', '５', '６', '７', '８', '９']

// File number 1-9 as the moving side counts it (from its own right).
const fileOf = (side: string, x: number) => (side === 'w' ? 9 - x : x + 1)
const digit = (side: string, n: number) => (side === 'w' ? RED_DIGITS : BLACK_DIGITS)[n - 1] ?? String(n)

// `code` is the two-letter piece code; answers '' when from or to is not a point.
export function generateNotation(from: string, to: string, code: string, pieces: Piece[]): string {
  const a = parseXY(from)
  const b = parseXY(to)
  const name = NAMES[code]
  if (!a || !b || !name) return ''
  const side = code[0]
  const [fx, fy] = a
  const [tx, ty] = b
  // Forward is towards black for red (smaller y) and towards red for black.
  const ahead = side === 'w' ? fy - ty : ty - fy
  const straight = 'rckp'.includes(code[1])
  let action: string
  let amount: number
  if (ahead === 0) {
    action = '平'
    amount = fileOf(side, tx)
  } else {
    action = ahead > 0 ? '进' : '退'
    amount = straight ? Math.abs(ahead) : fileOf(side, tx)
  }
  // Same pieces on the same file are told apart by their order from the front.
  const sameFile = pieces
    .filter((p) => pieceCode(p) === code && parseXY(p.coordinate)?.[0] === fx)
    .map((p) => parseXY(p.coordinate)![1])
    .sort((m, n) => (side === 'w' ? m - n : n - m))
  let head: string
  if (sameFile.length >= 2 && 'rncp'.includes(code[1])) {
    const idx = sameFile.indexOf(fy)
    const n = sameFile.length
    const order = n === 2 ? ['前', '后'] : n === 3 ? ['前', '中', '后'] : ['一', '二', '三', '四', '五']
    head = (order[idx] ?? '') + name
  } else {
    head = name + digit(side, fileOf(side, fx))
  }
  return head + action + digit(side, amount)
}
