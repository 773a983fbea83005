import { describe, expect, it } from 'vitest'
import { findPositionNode, type MoveMap } from '@/chess/moveTree'

// root → a → b (main line), a → c (variation), c → d; d has b's position, e is a's mirror.
const node = (id: string, fen: string, next: string | string[] | null = null) => ({ id, from: '', to: '', piece: '', notation: id, note: '', fen, next })
const moves: MoveMap = {
  root: node('root', 'k8/9/9/9/9/9/9/9/9/4K4 w', 'a'),
  a: node('a', 'k8/9/9/9/9/9/9/9/4K4/9 b', ['b', 'c']),
  b: node('b', '1k7/9/9/9/9/9/9/9/4K4/9 w'),
  c: node('c', 'k8/9/9/9/9/9/9/9/3K5/9 w', 'd'),
  d: node('d', '1k7/9/9/9/9/9/9/9/4K4/9 w'),
  e: node('e', '8k/9/9/9/9/9/9/9/5K3/9 w'),
}

describe('the position a search found', () => {
  it.each([
    ['1k7/9/9/9/9/9/9/9/4K4/9 w - - 0 1', 'b'], // main line first, counters ignored
    ['k8/9/9/9/9/9/9/9/3K5/9 w', 'c'], // only in a variation
    ['7k1/9/9/9/9/9/9/9/4K4/9 w', 'b'], // its mirror
    ['k8/9/9/9/9/9/9/9/4K4/9 w', null], // the side differs from a's
    ['', null],
  ])('%s -> %s', (fen, want) => {
    expect(findPositionNode(moves, fen)).toBe(want)
  })

  it('survives a tree that loops', () => {
    const loop: MoveMap = { root: node('root', 'k8/9/9/9/9/9/9/9/9/4K4 w', 'x'), x: node('x', 'k8/9/9/9/9/9/9/9/4K4/9 b', 'root') }
    expect(findPositionNode(loop, '9/9/9/9/9/9/9/9/9/9 w')).toBeNull()
  })
})
