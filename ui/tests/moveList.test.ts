import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import Manual from '@/components/board/Manual.vue'
import { useChessStore } from '@/stores/chess'
import { settingsStore } from '@/settings/settingsStore'
import { ROOT, type MoveMap } from '@/chess/moveTree'
import { fakeFrames } from './fakeFrames'

let frames: ReturnType<typeof fakeFrames>
beforeEach(() => {
  setActivePinia(createPinia())
  frames = fakeFrames()
})
afterEach(() => {
  frames.drain()
  vi.unstubAllGlobals()
})

// A line of `n` moves named m1..mn, from a position with `side` to move; m2 has a side line.
function game(n: number, side: 'w' | 'b'): MoveMap {
  const fen = `4k4/9/9/9/9/9/9/9/9/4K4 ${side}`
  const moves: MoveMap = { [ROOT]: { id: ROOT, from: '', to: '', piece: '', notation: '', note: '', fen, next: 'm1' } }
  for (let i = 1; i <= n; i++) moves[`m${i}`] = { id: `m${i}`, from: '4,9', to: '4,8', piece: 'wk', notation: `着${i}`, note: i === 3 ? '注' : '', fen, next: i < n ? `m${i + 1}` : null }
  moves.m1.next = ['m2', 'v2']
  moves.v2 = { id: 'v2', from: '4,9', to: '3,9', piece: 'wk', notation: '变', note: '', fen, next: null }
  return moves
}

// A step forward on the board and the two frames that show it in the list.
async function stepShown(w: ReturnType<typeof mount>, board: string) {
  useChessStore().step(board, 'next')
  await w.vm.$nextTick()
  frames.frame()
  await w.vm.$nextTick()
  frames.frame()
  await w.vm.$nextTick()
}

const rowsOf = (w: ReturnType<typeof mount>) =>
  w.findAll('.move-row:not(.start-row)').map((r) => r.findAll('.move-no, .move-cell').map((c) => c.text()).join(' '))

describe('move list rows', () => {
  it.each([
    ['double', 'w', ['1. 着1 着2变', '2. 着3注 着4', '3. 着5 …']],
    ['double', 'b', ['1. … 着1', '2. 着2变 着3注', '3. 着4 着5']],
    ['single', 'w', ['1. 着1', '1. 着2变', '2. 着3注', '2. 着4', '3. 着5']],
    ['single', 'b', ['1. 着1', '2. 着2变', '2. 着3注', '3. 着4', '3. 着5']],
  ] as const)('%s column, %s to move first', async (mode, side, want) => {
    ;(settingsStore.mirror as Record<string, unknown>).chessDisplayMode = mode
    const chess = useChessStore()
    chess.loadGame('b1', game(5, side), { title: '', position: 0 })
    const w = mount(Manual, { props: { boardId: 'b1' } })
    await w.vm.$nextTick()
    expect(rowsOf(w)).toEqual(want)
    // The list's height counts every row, drawn or not.
    expect(w.find('.move-list > div').attributes('style')).toContain(`height: ${(want.length + 1) * 30}px`)
    w.unmount()
  })

  it('draws only the rows in view of a long line and follows a step', async () => {
    ;(settingsStore.mirror as Record<string, unknown>).chessDisplayMode = 'double'
    const chess = useChessStore()
    chess.loadGame('b1', game(20000, 'w'), { title: '', position: 0 })
    const w = mount(Manual, { props: { boardId: 'b1' } })
    await w.vm.$nextTick()
    expect(w.findAll('.move-row:not(.start-row)').length).toBeLessThan(60)
    expect(w.find('.move-list > div').attributes('style')).toContain(`height: ${(10000 + 1) * 30}px`)
    await stepShown(w, 'b1')
    expect(w.find('.move-cell.active').text()).toBe('着1')
    w.unmount()
  })

  // Rows are kept from one step to the next: an edit must still reach the rows it changes.
  it('shows edits in rows kept over steps', async () => {
    ;(settingsStore.mirror as Record<string, unknown>).chessDisplayMode = 'double'
    const chess = useChessStore()
    chess.loadGame('b1', game(5, 'w'), { title: '', position: 0 })
    const w = mount(Manual, { props: { boardId: 'b1' } })
    await stepShown(w, 'b1')
    await stepShown(w, 'b1')
    expect(rowsOf(w)).toEqual(['1. 着1 着2变', '2. 着3注 着4', '3. 着5 …'])
    const edits: [string, () => unknown, string[]][] = [
      ['a note on another move', () => chess.setNote('b1', 'm4', '新注'), ['1. 着1 着2变', '2. 着3注 着4注', '3. 着5 …']],
      ['the variation deleted', () => chess.deleteMove('b1', 'v2'), ['1. 着1 着2', '2. 着3注 着4注', '3. 着5 …']],
      ['a move renamed in place', () => { chess.gameRecords.b1.moves.m5.notation = '改'; chess.touch('b1') }, ['1. 着1 着2', '2. 着3注 着4注', '3. 改 …']],
      ['the line cut after the current move', () => chess.deleteMove('b1', 'm3'), ['1. 着1 着2']],
    ]
    for (const [what, edit, want] of edits) {
      edit()
      await w.vm.$nextTick()
      frames.frame()
      await w.vm.$nextTick()
      expect(rowsOf(w), what).toEqual(want)
    }
    w.unmount()
  })

  it('shows a step a frame after the board, an edit and another board at once', async () => {
    ;(settingsStore.mirror as Record<string, unknown>).chessDisplayMode = 'double'
    const chess = useChessStore()
    chess.loadGame('b1', game(5, 'w'), { title: '', position: 0 })
    chess.loadGame('b2', game(3, 'w'), { title: '', position: 0 })
    chess.goTo('b2', 'm3')
    const w = mount(Manual, { props: { boardId: 'b1' } })
    const active = () => w.find('.move-list .active').attributes('data-move-id')
    const note = () => w.find('[data-testid="note-text"]').text()
    const variations = () => w.findAll('[data-testid="variations"] .var-item').map((v) => v.attributes('data-var-id'))
    // Two steps before the frame: the board's frame shows neither in the list, the next the newest.
    chess.step('b1', 'next')
    chess.step('b1', 'next')
    chess.step('b1', 'next')
    await w.vm.$nextTick()
    expect(chess.gameRecords.b1.activeSpanId).toBe('m3')
    frames.frame()
    await w.vm.$nextTick()
    expect([active(), note(), variations()]).toEqual([ROOT, '', []])
    frames.frame()
    await w.vm.$nextTick()
    // (its note follows once the steps stop: see below)
    expect([active(), variations()]).toEqual(['m3', []])
    // Back to the branch: its variations come with the row.
    chess.goTo('b1', 'm2')
    await w.vm.$nextTick()
    frames.frame()
    await w.vm.$nextTick()
    expect(active()).toBe('m3')
    frames.frame()
    await w.vm.$nextTick()
    expect([active(), variations()]).toEqual(['m2', ['m2', 'v2']])
    // A note saved on the current move shows without a frame.
    chess.setNote('b1', 'm2', '新注')
    await w.vm.$nextTick()
    expect(note()).toBe('新注')
    // Another board, with a step of this one still waiting: at once, and the step never shows.
    chess.step('b1', 'next')
    await w.vm.$nextTick()
    await w.setProps({ boardId: 'b2' })
    expect([active(), note()]).toEqual(['m3', '注'])
    frames.drain()
    await w.vm.$nextTick()
    expect(active()).toBe('m3')
    expect(w.findAll('.move-row:not(.start-row)').length).toBe(2)
    w.unmount()
  })

  it('shows a step\'s note once the steps stop, and another game\'s at once', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance'] })
    try {
      const chess = useChessStore()
      const moves = game(6, 'w')
      for (const id of ['m1', 'm2', 'm3', 'm4', 'm5']) moves[id].note = `注${id}`
      chess.loadGame('b1', moves, { title: '', position: 0 })
      const w = mount(Manual, { props: { boardId: 'b1' } })
      const note = () => w.find('[data-testid="note-text"]').text()
      const active = () => w.find('.move-list .active').attributes('data-move-id')
      const step = async (ms: number) => {
        vi.advanceTimersByTime(ms)
        await stepShown(w, 'b1')
        return [active(), note()]
      }
      const later = async (ms: number) => {
        vi.advanceTimersByTime(ms)
        await w.vm.$nextTick()
        return note()
      }
      // A step alone: its row at once, its note 150 ms later.
      expect(await step(0)).toEqual(['m1', ''])
      expect(await later(150)).toBe('注m1')
      // Steps 40 ms apart (a key held) keep the note until 150 ms after the last.
      expect(await step(400)).toEqual(['m2', '注m1'])
      expect(await step(40)).toEqual(['m3', '注m1'])
      expect(await later(149)).toBe('注m1')
      expect(await later(1)).toBe('注m3')
      // Editing right after a step edits the current move's note.
      await step(400)
      await w.find('[data-testid="edit-note"]').trigger('click')
      expect((w.find('[data-testid="note-input"]').element as HTMLTextAreaElement).value).toBe('注m4')
      await w.findAll('.note-buttons button')[1].trigger('click')
      // Another game shows its note with its first frame.
      const other = game(3, 'w')
      other[ROOT].note = '开局'
      chess.loadGame('b1', other, { title: '', position: 0 })
      await w.vm.$nextTick()
      expect(note()).toBe('开局')
      w.unmount()
    } finally {
      vi.useRealTimers()
    }
  })
})
