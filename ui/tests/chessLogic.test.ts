import { describe, expect, it } from 'vitest'
import { encode } from '@msgpack/msgpack'
import { INIT_FEN, generateFen, parseFen, inCheck, toGrid, applyMove } from '@/chess/fen'
import { generateNotation } from '@/chess/notation'
import { ROOT, addMove, deleteLine, displayLine, keptDisplayLine, parentMap, treeRows, type MoveMap } from '@/chess/moveTree'
import { decodeGames, processChessData } from '@/chess/gameInfo'
import { analyzeRuleOutcome, ruleNotice } from '@/chess/rules'

describe('FEN', () => {
  it.each([
    ['', null],
    ['rnbakabnr/9/1c5c1 w', null], // too few rows
    ['rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR x', null], // bad side
    ['rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABN w', null], // row of 8
    ['rnbakabnrr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR w', null], // row of 10
    ['rnbaxabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR w', null], // unknown letter
    ['9/9/9/9/9/9/9/9/9/4K4 w', null], // no black king
    ['hello world', null],
  ])('refuses %j', (fen, want) => expect(parseFen(fen)).toBe(want))

  it('reads pieces, sides and the side letters w/r/b and writes the same text back', () => {
    const pos = parseFen(INIT_FEN)!
    expect(pos.chessList).toHaveLength(32)
    expect(pos.chessList).toContainEqual({ coordinate: '4,0', src: 'bk.png' })
    expect(pos.chessList).toContainEqual({ coordinate: '1,7', src: 'wc.png' })
    expect(generateFen(pos.chessList, pos.currentMoveSide)).toBe(INIT_FEN)
    expect(parseFen('4k4/9/9/9/9/9/9/9/9/4K4 r')!.currentMoveSide).toBe('w')
    expect(parseFen('4k4/9/9/9/9/9/9/9/9/4K4 b - - 0 1')!.currentMoveSide).toBe('b')
    expect(generateFen(parseFen('3k5/4H4/9/9/9/9/9/9/9/4K4 b')!.chessList, 'b')).toBe('3k5/4N4/9/9/9/9/9/9/9/4K4 b')
  })

  it.each([
    ['rook on the file', '4k4/9/9/9/9/9/9/9/9/3R1K3 b', 'b', false],
    ['rook facing', '4k4/9/9/9/4R4/9/9/9/9/3K5 b', 'b', true],
    ['cannon with a screen', '4k4/9/4p4/9/4C4/9/9/9/9/3K5 b', 'b', true],
    ['cannon without a screen', '4k4/9/9/9/4C4/9/9/9/9/3K5 b', 'b', false],
    ['knight, leg free', '4k4/9/3N5/9/9/9/9/9/9/3K5 b', 'b', true],
    ['knight, leg blocked', '4k4/3p5/3N5/9/9/9/9/9/9/3K5 b', 'b', false],
    ['kings facing', '4k4/9/9/9/9/9/9/9/9/4K4 w', 'w', true],
    ['red pawn in front', '9/4k4/4P4/9/9/9/9/9/9/3K5 b', 'b', true],
    ['black pawn in front of red king', '5k3/9/9/9/9/9/9/9/4p4/4K4 w', 'w', true],
  ])('check: %s', (_n, fen, side, want) => {
    expect(inCheck(toGrid(parseFen(fen)!.chessList), side as 'w' | 'b')).toBe(want)
  })
})

describe('notation', () => {
  const start = parseFen(INIT_FEN)!.chessList
  it.each([
    ['7,7', '4,7', 'wc', start, '炮二平五'],
    ['7,9', '6,7', 'wn', start, '马二进三'],
    ['1,2', '4,2', 'bc', start, '炮２平５'],
    ['1,0', '2,2', 'bn', start, '马２进３'],
    ['0,9', '0,8', 'wr', start, '车九进一'],
    ['6,6', '6,5', 'wp', start, '兵三进一'],
    ['6,9', '4,7', 'wb', start, '相三进五'],
    ['5,9', '4,8', 'wa', start, '仕四进五'],
    ['4,0', '4,1', 'bk', start, '将５进１'],
  ])('%s-%s %s', (from, to, code, pieces, want) => expect(generateNotation(from, to, code, pieces)).toBe(want))

  it('names tandem pieces from the mover’s front', () => {
    const p = parseFen('4k4/9/9/9/9/9/4R4/9/4R4/3K5 w')!.chessList
    expect(generateNotation('4,6', '4,3', 'wr', p)).toBe('前车进三')
    expect(generateNotation('4,8', '4,7', 'wr', p)).toBe('后车进一')
    const b = parseFen('4k4/9/2c6/9/2c6/9/9/9/9/3K5 b')!.chessList
    expect(generateNotation('2,4', '2,5', 'bc', b)).toBe('前炮进１')
    expect(generateNotation('2,2', '3,2', 'bc', b)).toBe('后炮平４')
  })
})

// root → a (main) → b ; root → c (variation); a → d (variation)
function tree(): MoveMap {
  const n = (id: string, next: string | string[] | null) => ({ id, from: '', to: '', piece: '', notation: id, note: '', fen: INIT_FEN, next })
  return { root: n('root', ['a', 'c']), a: n('a', ['b', 'd']), b: n('b', null), c: n('c', null), d: n('d', null) }
}

const sharedTree = tree()
const sharedParents = parentMap(sharedTree)

describe('move tree', () => {
  it.each([
    ['root', {}, ['root', 'a', 'b']],
    ['root', { root: 'c' }, ['root', 'c']],
    ['root', { a: 'd' }, ['root', 'a', 'd']],
    ['a', { a: 'missing' }, ['root', 'a', 'b']],
    ['d', {}, ['root', 'a', 'd']],
    ['nope', {}, ['root', 'a', 'b']],
  ])('line from %s with choices %j', (active, sel, want) => {
    expect(displayLine(tree(), sel as Record<string, string>, active)).toEqual(want)
    // The kept line of one game, read case after case: each must see the choices changed.
    expect(keptDisplayLine(sharedTree, sel as Record<string, string>, active, sharedParents)).toEqual(want)
  })

  it('adds a different move as a variation and reuses the same move', () => {
    const m = tree()
    m.b.from = '1,1'
    m.b.to = '1,2'
    expect(addMove(m, 'a', { from: '1,1', to: '1,2', piece: 'wr', notation: '', fen: INIT_FEN })).toEqual({ id: 'b', created: false })
    const r = addMove(m, 'a', { from: '2,2', to: '2,3', piece: 'wr', notation: 'x', fen: INIT_FEN }, () => 'XYZ')
    expect(r).toEqual({ id: 'XYZ', created: true })
    expect(m.a.next).toEqual(['b', 'd', 'XYZ'])
    const end = addMove(m, 'b', { from: '0,0', to: '0,1', piece: 'wr', notation: 'y', fen: INIT_FEN }, () => 'END')
    expect(end.created).toBe(true)
    expect(m.b.next).toBe('END')
    // an id already used is drawn again
    const ids = ['a', 'b', 'NEW']
    expect(addMove(m, 'c', { from: '3,3', to: '3,4', piece: 'wr', notation: '', fen: INIT_FEN }, () => ids.shift()!).id).toBe('NEW')
  })

  it('lists the tree in reading order with the variation depth', () => {
    const m = tree()
    expect(treeRows(m).map((r) => [r.id, r.depth, r.ply])).toEqual([
      ['a', 0, 1], ['c', 1, 1], ['b', 0, 2], ['d', 1, 2],
    ])
    m.b.next = 'a' // a cycle is cut
    expect(treeRows(m).map((r) => r.id)).toEqual(['a', 'c', 'b', 'd'])
  })

  it('deletes a line with everything after it and its branch choices', () => {
    const m = tree()
    const sel: Record<string, string> = { root: 'a', a: 'd' }
    expect(deleteLine(m, sel, 'a')).toBe('root')
    expect(Object.keys(m).sort()).toEqual(['c', 'root'])
    expect(m.root.next).toBe('c')
    expect(sel).toEqual({})
    expect(deleteLine(m, sel, ROOT)).toBeNull()
    expect(deleteLine(m, sel, 'gone')).toBeNull()
    expect(deleteLine(m, sel, 'c')).toBe('root')
    expect(m.root.next).toBeNull()
  })
})

describe('game records from the back end', () => {
  const game = (moves: unknown[], position = 0) =>
    ['对局', moves, 'A00', '', '', '1-0', '红', '黑', '', '', '', '', '赛事', '', '', '2024', '', '', '', '', '', position]
  it('turns a MessagePack answer into move maps and information', () => {
    const bytes = encode([game([['root', '', '', '', '', '开局', INIT_FEN, 'm1'], ['m1', '7,7', '4,7', 'wc', '炮二平五', '', INIT_FEN, null]], 1)])
    const [g] = decodeGames(bytes)
    const r = processChessData(g)
    if (typeof r === 'string') throw new Error(r)
    expect(r.rootFen).toBe(INIT_FEN)
    expect(r.moveMap.root.next).toBe('m1')
    expect(r.moveMap.m1.notation).toBe('炮二平五')
    expect(r.info).toMatchObject({ title: '对局', ecco: 'A00', result: '1-0', red_player: '红', event: '赛事', position: 1 })
  })
  it.each([
    ['no root node', game([['m1', '7,7', '4,7', 'wc', '', '', INIT_FEN, null]])],
    ['a root that is no position', game([['root', '', '', '', '', '', 'nonsense', null]])],
    ['not a game', 'text'],
  ])('refuses %s', (_n, g) => expect(typeof processChessData(g)).toBe('string'))
  it('refuses bytes that are no list of games', () => {
    expect(() => decodeGames(encode({ a: 1 }))).toThrow()
    expect(() => decodeGames('text')).toThrow()
  })
})

// A line of `n` quiet plies (kings and rooks shuffle) with no capture.
function quietLine(n: number): { moves: MoveMap; last: string } {
  const fens = ['3k5/9/9/9/9/9/9/9/R8/4K4 w', '3k5/9/9/9/9/9/9/9/R8/4K4 b']
  const moves: MoveMap = { root: { id: 'root', from: '', to: '', piece: '', notation: '', note: '', fen: fens[0], next: null } }
  let prev = 'root'
  let pieces = parseFen(fens[0])!.chessList
  const squares = ['0,8', '1,8', '2,8', '1,8']
  const kings = ['3,0', '3,1', '3,2', '3,1']
  for (let i = 1; i <= n; i++) {
    const red = i % 2 === 1
    const k = Math.floor((i - 1) / 2) % 4
    const [from, to] = red ? [squares[k], squares[(k + 1) % 4]] : [kings[k], kings[(k + 1) % 4]]
    pieces = applyMove(pieces, from, to)
    const id = 'p' + i
    moves[id] = { id, from, to, piece: '', notation: '', note: '', fen: generateFen(pieces, red ? 'b' : 'w'), next: null }
    moves[prev].next = id
    prev = id
  }
  return { moves, last: prev }
}

describe('rule notices', () => {
  it.each([
    [99, null],
    [100, '还剩 10 回合（无吃子）'],
    [101, '还剩 10 回合（无吃子）'],
    [110, '还剩 5 回合（无吃子）'],
    [118, null],
    [120, '已 60 回合无吃子，判和'],
  ])('%i quiet plies under a 120-ply limit', (plies, want) => {
    const { moves, last } = quietLine(plies)
    const o = analyzeRuleOutcome(moves, last)
    o.repetitionDraw = false // this test line repeats by design; only the count matters here
    expect(ruleNotice(o)?.text ?? null).toBe(want)
  })

  it('counts from the last capture', () => {
    const m: MoveMap = {
      root: { id: 'root', from: '', to: '', piece: '', notation: '', note: '', fen: '3k5/9/9/9/9/9/9/9/R7r/4K4 w', next: 'x' },
      x: { id: 'x', from: '0,8', to: '8,8', piece: '', notation: '', note: '', fen: '3k5/9/9/9/9/9/9/9/8R/4K4 b', next: null },
    }
    expect(analyzeRuleOutcome(m, 'x').rule60.plies).toBe(0)
    expect(analyzeRuleOutcome(m, 'root').rule60.plies).toBe(0)
  })

  it('three times the same position is a draw; a side checking every move loses', () => {
    const quiet = quietLine(16)
    expect(ruleNotice(analyzeRuleOutcome(quiet.moves, quiet.last))?.title).toBe('重复局面判和')
    // Red rook checks from 3,8 and 4,8 (files of the black king) while the king steps aside.
    const seq: [string, string, string][] = [
      ['0,5', '3,5', '3k5/9/9/9/9/3R5/9/9/9/5K3 b'],
      ['3,0', '4,0', '4k4/9/9/9/9/3R5/9/9/9/5K3 w'],
      ['3,5', '4,5', '4k4/9/9/9/9/4R4/9/9/9/5K3 b'],
      ['4,0', '3,0', '3k5/9/9/9/9/4R4/9/9/9/5K3 w'],
    ]
    const moves: MoveMap = { root: { id: 'root', from: '', to: '', piece: '', notation: '', note: '', fen: '3k5/9/9/9/9/R8/9/9/9/5K3 w', next: null } }
    let prev = 'root'
    let i = 0
    const plays = [seq[0], seq[1], seq[2], seq[3], [...seq[0]].map((s, j) => (j === 0 ? '4,5' : s)) as [string, string, string], seq[1], seq[2], seq[3], seq[0]]
    for (const [from, to, fen] of plays) {
      const id = 'c' + ++i
      moves[id] = { id, from, to, piece: '', notation: '', note: '', fen, next: null }
      moves[prev].next = id
      prev = id
    }
    const notice = ruleNotice(analyzeRuleOutcome(moves, prev))
    expect(notice).toMatchObject({ level: 'foul', text: '红方长将犯规，判负（黑方胜）' })
  })
})
