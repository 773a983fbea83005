import { beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useChessStore } from '@/stores/chess'
import { toRaw } from 'vue'
import { INIT_FEN, generateFen, parseFen } from '@/chess/fen'
import { children, displayLine, parentMap } from '@/chess/moveTree'

beforeEach(() => setActivePinia(createPinia()))

describe('chess store', () => {
  it('plays moves, follows the same move, makes variations and deletes a line', () => {
    const s = useChessStore()
    s.initializeBoard('b')
    expect(s.getBoardRevision('b')).toBe(0)
    const a = s.playMove('b', '7,7', '4,7')!
    expect(s.gameRecords.b.moves[a]).toMatchObject({ notation: '炮二平五', piece: 'wc' })
    expect(s.chessBoards.b.currentMoveSide).toBe('b')
    s.playMove('b', '7,0', '6,2')
    s.step('b', 'first')
    expect(s.playMove('b', '7,7', '4,7')).toBe(a) // the same move is followed, not added
    expect(s.getBoardRevision('b')).toBe(2)
    s.step('b', 'first')
    const v = s.playMove('b', '1,7', '4,7')!
    expect(children(s.gameRecords.b.moves.root)).toEqual([a, v])
    expect(s.line('b')).toEqual(['root', v])
    s.goTo('b', a)
    expect(s.line('b')).toHaveLength(3) // back on the main line, to its end
    expect(s.deleteMove('b', a)).toBe(true)
    expect(s.gameRecords.b.activeSpanId).toBe('root')
    expect(s.line('b')).toEqual(['root', v])
    expect(s.deleteMove('b', 'root')).toBe(false)
    expect(s.playMove('b', '0,0', '0,1')).toBeNull() // red is to move: a black piece does not
  })

  it('refuses a move from an empty point and keeps the revision', () => {
    const s = useChessStore()
    s.initializeBoard('b')
    expect(s.playMove('b', '4,4', '4,3')).toBeNull()
    expect(s.getBoardRevision('b')).toBe(0)
  })

  it('marks clean only for the current revision', () => {
    const s = useChessStore()
    s.initializeBoard('b')
    s.markDirty('b')
    const rev = s.getBoardRevision('b')
    s.markDirty('b')
    expect(s.markClean('b', rev)).toBe(false)
    expect(s.getDirtyBoardIds()).toEqual(['b'])
    expect(s.markClean('b')).toBe(true)
    expect(s.getDirtyBoardIds()).toEqual([])
  })

  it('renames the paths of open games, and the title of a clean library entry', () => {
    const s = useChessStore()
    const open = (id: string, path: string, title: string) => {
      s.initializeBoard(id, INIT_FEN)
      s.loadGame(id, { root: { id: 'root', from: '', to: '', piece: '', notation: '', note: '', fen: INIT_FEN, next: null } }, { title, position: 0 }, path)
    }
    open('a', 'C:\\库\\lib.ztl\\第一局.zt', '第一局')
    open('b', 'C:\\库\\lib.ztl\\第二局.zt', '我的标题')
    open('c', 'C:\\库\\other.xqf', '其他')
    s.markDirty('b')
    const changed = s.renameGamePaths([
      ['C:\\库\\lib.ztl\\第一局.zt', 'C:\\库\\lib.ztl\\首局.zt'],
      ['C:\\库\\lib.ztl\\第二局.zt', 'C:\\库\\lib.ztl\\次局.zt'],
    ])
    expect(changed.sort()).toEqual(['a', 'b'])
    expect(s.gameRecords.a.info.title).toBe('首局')
    expect(s.gameRecords.b.info.title).toBe('我的标题') // dirty and not the entry's old name
    expect(s.gameRecords.b.filePath).toBe('C:\\库\\lib.ztl\\次局.zt')
    expect(s.gameRecords.c.filePath).toBe('C:\\库\\other.xqf')
  })

  // The line and the FEN are kept from one read to the next: after every kind of change they must
  // be what a fresh walk and a fresh FEN give.
  it('answers the line shown and the FEN as made afresh through steps, branch choices and edits', () => {
    const s = useChessStore()
    s.initializeBoard('b')
    const fresh = () => {
      const rec = s.gameRecords.b
      const board = s.chessBoards.b
      return [displayLine(rec.moves, toRaw(rec.branchSelections), rec.activeSpanId, parentMap(rec.moves)), generateFen(board.chessList, board.currentMoveSide)]
    }
    const main = [s.playMove('b', '7,7', '4,7')!, s.playMove('b', '7,0', '6,2')!, s.playMove('b', '7,9', '6,7')!]
    s.goTo('b', main[0])
    const side = s.playMove('b', '1,0', '2,2')!
    s.playMove('b', '1,9', '2,7')
    s.goTo('b', 'root')
    const other = s.playMove('b', '1,7', '4,7')!
    const steps: [string, () => void][] = [
      ['back to the root', () => s.goTo('b', 'root')],
      ['the main line chosen again', () => s.goTo('b', main[2])],
      ['a step back', () => s.step('b', 'prev')],
      ['the first move', () => s.step('b', 'first')],
      ['into a side line', () => s.goTo('b', side)],
      ['a step back from it', () => s.step('b', 'prev')],
      ['to its end', () => s.step('b', 'last')],
      ['the side line promoted', () => s.promoteMove('b', side)],
      ['the other first move', () => s.goTo('b', other)],
      ['a note', () => s.setNote('b', other, '注')],
      ['the first move taken again', () => s.goTo('b', main[0])],
      ['its line deleted', () => s.deleteMove('b', side)],
      ['a new move at the end', () => s.playMove('b', '7,2', '4,2')],
      ['the position edited', () => s.updateChessBoardsData('b', parseFen('3k5/9/9/9/9/9/9/9/4R4/4K4 b')!.chessList, 'b')],
      ['a piece of it taken away in place', () => s.chessBoards.b.chessList.splice(-1, 1)],
      ['the records emptied', () => s.cleanRecords('b', '4k4/9/9/9/9/9/9/9/9/4K4 w')],
    ]
    for (const [what, change] of steps) {
      change()
      expect([s.line('b'), s.currentFen('b')], what).toEqual(fresh())
    }
    expect(s.currentFen('b')).toBe('4k4/9/9/9/9/9/9/9/9/4K4 w')
    // A step along the line shown keeps its list.
    s.initializeBoard('c')
    s.playMove('c', '7,7', '4,7')
    s.playMove('c', '7,0', '6,2')
    const line = s.line('c')
    s.step('c', 'prev')
    expect(s.line('c')).toBe(line)
  })
})
