import { describe, expect, it, vi } from 'vitest'
import { encode } from '@msgpack/msgpack'
import { createGameSwitcher, isVirtualPath, neighbourTitle, type SwitchDeps } from '@/shell/neighborGame'

function setup(o: Partial<SwitchDeps> & { answer?: unknown; error?: string; rec?: { filePath: string; index: number | null } } = {}) {
  const sent: Record<string, unknown>[] = []
  const opened: unknown[][] = []
  const messages: [string, string][] = []
  const deps: SwitchDeps = {
    invoke: async (_c, a) => {
      sent.push(a)
      if (o.error) throw o.error
      return encode(o.answer)
    },
    record: () => ('rec' in o ? o.rec : { filePath: '/r/棋谱/a.xqf', index: null }),
    pageActive: () => true,
    mayLeave: async () => true,
    open: (...args) => void opened.push(args),
    message: (k, t) => void messages.push([k, t]),
    ...o,
  }
  return { switchGame: createGameSwitcher(deps), sent, opened, messages }
}

describe('previous and next game', () => {
  it('sends the path, the index to expect and the step', async () => {
    const t = setup({ answer: [['g'], '/r/棋谱/b.v1.xqf'] })
    await t.switchGame('chess_0', 1)
    expect(t.sent).toEqual([{ currentPath: '/r/棋谱/a.xqf', index: -49, delta: 1 }])
    expect(t.opened).toEqual([[['g'], '/r/棋谱/b.v1.xqf', 'b', null]])
  })

  it.each([
    // [record index, delta, answer, remembered index]
    [3, 1, [['g'], '/r/库.ztl\\第五局.zt', 4], 4],
    [3, -1, [['g'], '/r/库.CBL\\某局.cbr'], 2], // no index in the answer: the one sent
    [null, 1, [['g'], '/r/古谱/c.pgn'], null],
  ])('index %s %+d remembers %j', async (index, delta, answer, want) => {
    const t = setup({ rec: { filePath: '/r/库.ztl\\第四局.zt', index: index as number | null }, answer })
    await t.switchGame('chess_1', delta as number)
    expect(t.opened[0][3]).toBe(want)
  })

  it.each([
    ['已经是最后一局了', ['success', '已经是最后一局了']],
    ['当前文件不在目录列表中', ['error', '打开失败: 当前文件不在目录列表中']],
  ])('shows the refusal %s', async (error, msg) => {
    const t = setup({ error })
    await t.switchGame('chess_0', 1)
    expect(t.messages).toEqual([msg])
    expect(t.opened).toEqual([])
  })

  it('needs a saved game, the active page and the leave answer; one switch at a time', async () => {
    const unsaved = setup({ rec: { filePath: '', index: null } })
    await unsaved.switchGame('chess_0', 1)
    expect(unsaved.messages).toEqual([['warning', '棋谱还没有保存']])
    expect(unsaved.sent).toEqual([])

    const hidden = setup({ pageActive: () => false })
    await hidden.switchGame('chess_0', 1)
    expect(hidden.sent).toEqual([])

    const stay = setup({ answer: [['g'], '/r/b.xqf'], mayLeave: async () => false })
    await stay.switchGame('chess_0', 1)
    expect(stay.opened).toEqual([])

    let release: () => void = () => {}
    const slow = setup({ answer: [['g'], '/r/b.xqf'], mayLeave: () => new Promise<boolean>((r) => (release = () => r(true))) })
    const first = slow.switchGame('chess_0', 1)
    await vi.waitFor(() => expect(slow.sent).toHaveLength(1))
    await slow.switchGame('chess_0', 1)
    release()
    await first
    expect(slow.sent).toHaveLength(1)
    expect(slow.opened).toHaveLength(1)
  })

  it('names tabs and recognises library paths', () => {
    expect(neighbourTitle('C:\\棋谱\\x.y.xqf')).toBe('x')
    expect(isVirtualPath('/r/甲库.ZTL\\第一局.zt')).toBe(true)
    expect(isVirtualPath('/r/甲库.ztl')).toBe(false)
  })
})
