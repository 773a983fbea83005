// The board page's paste: a board picture, a 天天象棋 share link, a bare FEN, then the three
// text forms, tried in this order; the first that gives a position or a game wins.
import type { MoveMap, MoveNode } from './moveTree'

export type PasteKind = 'fen' | 'ubb' | 'txt'

// The game as `paste` and `paste_qq_share` answer it.
export interface PasteReply {
  moves?: unknown[]
  [key: string]: unknown
}

export interface PasteDeps {
  invoke: <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>
  readText: () => Promise<string | null | undefined>
  // False once the page is inactive, shows another board or was switched meanwhile.
  stillHere: () => boolean
  // Loads a FEN as the board's position; false when it does not read.
  loadPosition: (fen: string) => boolean
  applyGame: (reply: PasteReply, kind: PasteKind) => void
  clearMoveIndicator?: () => void
  success: (msg: string) => void
  error: (msg: string, duration: number) => void
}

// The host of 天天象棋's share pages, which the page also takes for a share link.
export const SHARE_HOST = 'qqchess.qq.com'
export const FEN_PATTERN = /(?:[RNHBEAKCPrnhbeakcp1-9]{1,9}\/){9}[RNHBEAKCPrnhbeakcp1-9]{1,9}[\s][wbr]/
const TEXT_KINDS: [PasteKind, string][] = [['fen', 'FEN 棋谱'], ['ubb', 'UBB'], ['txt', '文字棋谱']]
export const NOTHING_RECOGNISED = '没能认出剪贴板内容（支持：棋图 / FEN / UBB / 文字棋谱 / 天天象棋分享链接）；'

const message = (e: unknown) => (e instanceof Error ? e.message : typeof e === 'string' ? e : String(e))
const hasMoves = (r: PasteReply | null | undefined) => Array.isArray(r?.moves) && r!.moves!.length > 0

export function looksLikeShareLink(text: string): boolean {
  const t = text.toLowerCase()
  return t.includes('qipuid') || t.includes('qqchess_invite_qipu') || t.includes(SHARE_HOST)
}

export function looksLikeFen(text: string): boolean {
  if (!text || text.includes('moves')) return false
  const first = text.split(/\s+/)[0] ?? ''
  return first.split('/').length === 10 && FEN_PATTERN.test(text)
}

// Runs the pipeline; resolves when it has ended (silently when the page moved on).
export async function runPastePipeline(d: PasteDeps): Promise<void> {
  try {
    const img = await d.invoke<unknown>('parse_img')
    if (!d.stillHere()) return
    if (typeof img === 'string' && img.length > 10 && d.loadPosition(img)) {
      d.clearMoveIndicator?.()
      d.success('已粘贴：棋图识别')
      return
    }
  } catch {
    if (!d.stillHere()) return
  }
  let text = ''
  try {
    text = ((await d.readText()) ?? '').trim()
  } catch {
    text = ''
  }
  if (!d.stillHere()) return
  const notes: string[] = []
  if (looksLikeShareLink(text)) {
    try {
      const r = await d.invoke<PasteReply>('paste_qq_share')
      if (!d.stillHere()) return
      if (hasMoves(r)) {
        d.applyGame(r, 'ubb')
        d.success('已粘贴：天天象棋棋谱链接')
        return
      }
      notes.push('分享链接：没解析出着法')
    } catch (e) {
      if (!d.stillHere()) return
      notes.push(`分享链接：${message(e)}`)
    }
  }
  if (looksLikeFen(text) && d.loadPosition(text)) {
    d.success('已粘贴：FEN 局面')
    return
  }
  for (const [kind, label] of TEXT_KINDS) {
    try {
      const r = await d.invoke<PasteReply>('paste', { kind })
      if (!d.stillHere()) return
      if (hasMoves(r)) {
        d.applyGame(r, kind)
        d.success(`已粘贴：${label}`)
        return
      }
      notes.push(`${label}：没解析出着法`)
    } catch (e) {
      if (!d.stillHere()) return
      notes.push(`${label}：${message(e)}`)
    }
  }
  d.error(NOTHING_RECOGNISED + notes.join('；'), 6000)
}

// The reply's moves as a move map (the first node of an id wins).
export function replyMoveMap(reply: PasteReply): { moves: MoveMap; order: string[] } {
  const moves: MoveMap = {}
  const order: string[] = []
  for (const m of reply.moves ?? []) {
    const o = m as Record<string, unknown>
    if (!o || typeof o.id !== 'string' || o.id === '' || moves[o.id]) continue
    const s = (v: unknown) => (typeof v === 'string' ? v : '')
    const next = o.next
    const node: MoveNode = {
      id: o.id, from: s(o.from), to: s(o.to), piece: s(o.piece), notation: s(o.notation), note: s(o.note), fen: s(o.fen),
      next: typeof next === 'string' ? next : Array.isArray(next) ? next.filter((n): n is string => typeof n === 'string') : null,
    }
    moves[o.id] = node
    order.push(o.id)
  }
  return { moves, order }
}
