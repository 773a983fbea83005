// Moves of the online position database for a position.
import { iccsToPoints } from './analysis'
import { generateNotation } from '@/chess/notation'
import { parseFen, pieceCode } from '@/chess/fen'

export interface YkRow {
  notation: string
  rank: string
  score: string
  from?: string
  to?: string
}

// The build's cloud database (the CMake cache value ZENTHO_CLOUD_DB_ORIGIN); empty: none is
// configured, and no request is ever sent.
export const CLOUD_DB_ORIGIN: string = (import.meta.env.VITE_ZENTHO_CLOUD_DB_ORIGIN as string | undefined) || ''
export const CLOUD_NOT_CONFIGURED = '未配置云库地址，不查询云库'

// The answer of "queryall": entries "move:h2e2,score:1,rank:2,note:…,winrate:…" joined by "|".
// Anything else (unknown, invalid board, an HTML error page) is no list of moves.
export function parseCloudAnswer(text: string, fen: string): YkRow[] {
  const body = String(text ?? '').trim().replace(/\0+$/, '')
  if (!body.startsWith('move:')) throw new Error(body === 'unknown' ? '云库暂无此局面' : '云库返回了无法识别的数据')
  const pos = parseFen(fen)
  const rows: YkRow[] = []
  for (const entry of body.split('|')) {
    const f: Record<string, string> = {}
    for (const kv of entry.split(',')) {
      const i = kv.indexOf(':')
      if (i > 0) f[kv.slice(0, i).trim()] = kv.slice(i + 1).trim()
    }
    const pts = iccsToPoints(f.move ?? '')
    if (!pts) throw new Error('云库返回了无法识别的数据')
    const piece = pos?.chessList.find((p) => p.coordinate === pts.from)
    const notation = piece && pos ? generateNotation(pts.from, pts.to, pieceCode(piece), pos.chessList) : f.move
    rows.push({ notation, rank: f.rank ?? '', score: f.score ?? '', from: pts.from, to: pts.to })
  }
  return rows
}

export async function getYkData(fen: string, opts: { origin?: string; timeoutMs?: number; fetchImpl?: typeof fetch } = {}): Promise<YkRow[]> {
  const origin = opts.origin ?? CLOUD_DB_ORIGIN
  if (!origin) throw new Error(CLOUD_NOT_CONFIGURED)
  const ctrl = new AbortController()
  const timer = setTimeout(() => ctrl.abort(), opts.timeoutMs ?? 8000)
  try {
    const url = `${origin}/chessdb.php?action=queryall&showall=0&board=${encodeURIComponent(fen)}`
    const res = await (opts.fetchImpl ?? fetch)(url, { signal: ctrl.signal, cache: 'no-store' })
    if (!res.ok) throw new Error(`云库请求失败（HTTP ${res.status}）`)
    return parseCloudAnswer(await res.text(), fen)
  } catch (e) {
    if ((e as Error)?.name === 'AbortError') throw new Error('云库请求超时')
    if (e instanceof TypeError) throw new Error('无法连接云库（可能处于离线状态）')
    throw e
  } finally {
    clearTimeout(timer)
  }
}
