import { describe, expect, it } from 'vitest'
import { looksLikeFen, looksLikeShareLink, NOTHING_RECOGNISED, replyMoveMap, runPastePipeline, type PasteDeps } from '@/chess/pastePipeline'
import { parseFen } from '@/chess/fen'

const FEN = 'rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR w'
const game = { title: 't', moves: [{ id: 'root', fen: FEN, next: 'a' }, { id: 'a', fen: FEN, next: null }] }

// A scripted command channel: each command answers from the table (a function, a value,
// or an Error to reject with); the calls are recorded in order.
function harness(text: string, answers: Record<string, unknown>, here = () => true) {
  const calls: string[] = []
  const out: { ok?: string; error?: string; duration?: number; applied?: string; position?: string } = {}
  const deps: PasteDeps = {
    invoke: async <T,>(cmd: string, args?: Record<string, unknown>) => {
      const key = args?.kind ? `${cmd}:${args.kind}` : cmd
      calls.push(key)
      const a = key in answers ? answers[key] : new Error(`Command ${cmd} not found`)
      const v = typeof a === 'function' ? await (a as () => unknown)() : a
      if (v instanceof Error) throw v
      return v as T
    },
    readText: async () => text,
    stillHere: here,
    loadPosition: (fen) => {
      if (!parseFen(fen)) return false
      out.position = fen
      return true
    },
    applyGame: (_r, kind) => (out.applied = kind),
    success: (m) => (out.ok = m),
    error: (m, d) => ((out.error = m), (out.duration = d)),
  }
  return { deps, calls, out }
}

describe('paste pipeline', () => {
  it('tries every step in its order and gathers the notes when nothing matches', async () => {
    const h = harness('QipuId=3 something', {
      paste_qq_share: new Error('不是天天象棋棋谱分享链接'),
      'paste:fen': new Error('解析 Fen 出现错误: 无moves类型Fen码得不到棋步！'),
      'paste:ubb': { moves: [] },
      'paste:txt': new Error('x'),
    })
    await runPastePipeline(h.deps)
    expect(h.calls).toEqual(['parse_img', 'paste_qq_share', 'paste:fen', 'paste:ubb', 'paste:txt'])
    expect(h.out.error).toBe(NOTHING_RECOGNISED + '分享链接：不是天天象棋棋谱分享链接；FEN 棋谱：解析 Fen 出现错误: 无moves类型Fen码得不到棋步！；UBB：没解析出着法；文字棋谱：x')
    expect(h.out.duration).toBe(6000)
  })

  it.each([
    ['a board picture', '', { parse_img: FEN }, '已粘贴：棋图识别', ['parse_img']],
    ['a share link', 'https://qqchess.qq.com/x', { paste_qq_share: game }, '已粘贴：天天象棋棋谱链接', ['parse_img', 'paste_qq_share']],
    ['a bare FEN', `  ${FEN}  `, {}, '已粘贴：FEN 局面', ['parse_img']],
    ['a FEN with moves', `${FEN} moves h2e2`, { 'paste:fen': game }, '已粘贴：FEN 棋谱', ['parse_img', 'paste:fen']],
    ['DhtmlXQ', '[DhtmlXQ]', { 'paste:fen': new Error('e'), 'paste:ubb': game }, '已粘贴：UBB', ['parse_img', 'paste:fen', 'paste:ubb']],
  ])('ends at the first success: %s', async (_n, text, answers, msg, calls) => {
    const h = harness(text, answers)
    await runPastePipeline(h.deps)
    expect(h.out.ok).toBe(msg)
    expect(h.calls).toEqual(calls)
    expect(h.out.error).toBeUndefined()
  })

  it('uses a parse_img text only when it is longer than 10 characters', async () => {
    const h = harness('', { parse_img: '0123456789' })
    await runPastePipeline(h.deps)
    expect(h.out.position).toBeUndefined()
    expect(h.calls).toContain('paste:fen')
  })

  it('ends silently when the page moved on during a command', async () => {
    let here = true
    const h = harness('QipuId=1', { paste_qq_share: () => ((here = false), game) }, () => here)
    await runPastePipeline(h.deps)
    expect(h.out).toEqual({})
    expect(h.calls).toEqual(['parse_img', 'paste_qq_share'])
  })

  it('recognises share links and FENs as the page does', () => {
    expect(looksLikeShareLink('x QIPUID y')).toBe(true)
    expect(looksLikeShareLink('qqchess_invite_qipu')).toBe(true)
    expect(looksLikeShareLink('qipu')).toBe(false)
    expect(looksLikeFen(FEN)).toBe(true)
    expect(looksLikeFen(`${FEN} moves`)).toBe(false)
    expect(looksLikeFen('rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/RNBAKABNR w')).toBe(false)
    expect(looksLikeFen(FEN.replace(' w', ''))).toBe(false)
  })

  it('turns the reply into a move map, first id winning', () => {
    const { moves, order } = replyMoveMap({ moves: [{ id: 'root', fen: FEN, next: ['a', 'b'] }, { id: 'a', next: null }, { id: 'a', note: 'dup' }, { id: 5 }] })
    expect(order).toEqual(['root', 'a'])
    expect(moves.root.next).toEqual(['a', 'b'])
    expect(moves.a.note).toBe('')
  })
})
