// The advanced-search window's logic: the form and its conditions, the position trail, the
// preview of the small board, the result distribution and the answer of `search_all_files`.
import { decode } from '@msgpack/msgpack'
import { generateFen, INIT_FEN, parseFen, parseXY } from '@/chess/fen'
import type { Row } from '@/manager/paths'
import type { SearchConditions } from '@/manager/search'

export const FEN_ERROR = 'FEN 格式不正确：须为 10 行、每行 9 格，并带合法行棋方'
export const YEAR_ERROR = '年份请输入 1 至 4 位数字'
export const MOVE_INVALID = '后续着法或当前局面无效，请重新搜索'
export const MOVE_MISMATCH = '后续着法与当前局面不一致，请重新搜索'
export const NO_STATISTICS = '索引尚未提供统计结果，请稍后重试'
export const NEED_POSITION = '请提供有效的局面'
export const PREVIEW_HINT = '局面预览 · 点击搜索更新统计'
export const BAD_FEN_HINT = 'FEN 格式有误，棋盘暂不更新'

export interface SearchForm {
  query: string
  redPlayer: string
  blackPlayer: string
  event: string
  year: string
  result: number
  fen: string
  scopes: string[]
}

export const RESULT_OPTIONS = [
  { value: 9, label: '全部结果' },
  { value: 1, label: '红胜' },
  { value: 3, label: '和棋' },
  { value: 2, label: '黑胜' },
  { value: 0, label: '未知' },
] as const

export function emptyForm(): SearchForm {
  return { query: '', redPlayer: '', blackPlayer: '', event: '', year: '', result: 9, fen: '', scopes: [] }
}

export interface ResultCounts {
  red: number
  black: number
  draw: number
  unknown: number
}
export interface NextMoveStat {
  code: number
  from: string
  to: string
  notation: string
  results: ResultCounts
  reference_games: number
}
export interface SearchStats {
  results: ResultCounts
  reference_only: number
  next_moves: NextMoveStat[]
}
export interface SearchAnswer {
  files: Row[]
  total_count: number
  statistics: SearchStats | null
}

export interface TrailStep {
  fen: string
  notation: string
  from?: string
  to?: string
}

export interface LastResult {
  conditions: SearchConditions
  history: TrailStep[]
  files: Row[]
  total: number
  statistics: SearchStats
}

// The FEN as the page sends it: '' for a blank text, else the regenerated position; throws
// the FEN error when it is no position.
export function normalizeFen(fen: string): string {
  if (typeof fen !== 'string' || fen.trim() === '') return ''
  const pos = parseFen(fen)
  if (!pos) throw FEN_ERROR
  return generateFen(pos.chessList, pos.currentMoveSide)
}

// The position after from → to, checked against the side to move.
export function applyMoveToFen(fen: string, move: { from: unknown; to: unknown }): string {
  const pos = parseFen(fen)
  const { from, to } = move
  if (!pos || typeof from !== 'string' || typeof to !== 'string' || !parseXY(from) || !parseXY(to) || from === to) throw MOVE_INVALID
  const moving = pos.chessList.find((p) => p.coordinate === from)
  const target = pos.chessList.find((p) => p.coordinate === to)
  const side = pos.currentMoveSide
  if (!moving || moving.src[0] !== side || (target && target.src[0] === side)) throw MOVE_MISMATCH
  const pieces = pos.chessList.filter((p) => p !== moving && p !== target).concat({ coordinate: to, src: moving.src })
  return generateFen(pieces, side === 'w' ? 'b' : 'w')
}

// The conditions of the form (optionally with another FEN); throws the year or FEN error.
export function buildConditions(form: SearchForm, fen: string = form.fen): SearchConditions {
  const year = form.year.trim()
  if (year !== '' && !/^\d{1,4}$/.test(year)) throw YEAR_ERROR
  return {
    query: form.query,
    redPlayer: form.redPlayer,
    blackPlayer: form.blackPlayer,
    event: form.event,
    year,
    result: form.result,
    fen: normalizeFen(fen),
    scopes: [...form.scopes],
  }
}

// The form again from conditions (after a search that the user did not change meanwhile).
export function formOf(c: SearchConditions): SearchForm {
  return {
    query: c.query ?? '', redPlayer: c.redPlayer ?? '', blackPlayer: c.blackPlayer ?? '', event: c.event ?? '',
    year: c.year ?? '', result: c.result ?? 9, fen: c.fen ?? '', scopes: [...(c.scopes ?? [])],
  }
}

export interface Preview {
  fen: string
  matches: boolean
  hint: string
}

// What the small board shows for the form's FEN and the last result.
export function preview(formFen: string, lastFen: string | undefined): Preview {
  const fallback = lastFen || INIT_FEN
  let fen: string
  try {
    fen = normalizeFen(formFen) || fallback
  } catch {
    return { fen: fallback, matches: false, hint: BAD_FEN_HINT }
  }
  const matches = lastFen !== undefined && fen === lastFen
  return { fen, matches, hint: matches ? '' : PREVIEW_HINT }
}

const lastFenOf = (t: TrailStep[]) => t[t.length - 1]?.fen

// The trail shown beside the board: the local one when it ends in the preview, else the last
// result's when the preview is the result's position, else the preview alone.
export function displayedTrail(local: TrailStep[], last: LastResult | null, p: Preview): TrailStep[] {
  if (local.length && lastFenOf(local) === p.fen) return local
  if (last && p.matches && last.history.length) return last.history
  return [{ fen: p.fen, notation: '' }]
}

export interface Distribution {
  known: number
  unknown: number
  total: number
  parts: { key: 'red' | 'draw' | 'black'; label: string; count: number; percent: number }[]
}

export function distribution(r: ResultCounts): Distribution {
  const known = r.red + r.draw + r.black
  const part = (key: 'red' | 'draw' | 'black', label: string) => ({
    key, label, count: r[key], percent: known === 0 ? 0 : (r[key] * 100) / known,
  })
  return {
    known, unknown: r.unknown, total: known + r.unknown,
    parts: [part('red', '红胜'), part('draw', '和棋'), part('black', '黑胜')],
  }
}

export function percentText(r: ResultCounts): string {
  const d = distribution(r)
  if (d.known === 0) return '—'
  return d.parts.map((p) => `${p.percent.toFixed(1)}%`).join(' / ')
}

export const scopeButtonText = (scopes: string[]) => (scopes.length ? `范围 (${scopes.length})` : '范围：全部棋谱库')

const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : typeof v === 'bigint' ? Number(v) : 0)
const counts = (v: unknown): ResultCounts => {
  const o = (v ?? {}) as Record<string, unknown>
  return { red: count(o.red), black: count(o.black), draw: count(o.draw), unknown: count(o.unknown) }
}

// The decoded answer of `search_all_files` (MessagePack bytes, or an already decoded value).
export function decodeSearchAnswer(raw: unknown): SearchAnswer {
  const v = (raw instanceof Uint8Array || raw instanceof ArrayBuffer ? decode(raw) : raw) as Record<string, unknown> | null
  const files = Array.isArray(v?.files) ? (v!.files as Row[]) : []
  const s = v?.statistics as Record<string, unknown> | null | undefined
  const statistics: SearchStats | null = s && typeof s === 'object'
    ? {
        results: counts(s.results),
        reference_only: count(s.reference_only),
        next_moves: (Array.isArray(s.next_moves) ? s.next_moves : []).map((m: Record<string, unknown>) => ({
          code: count(m.code), from: String(m.from ?? ''), to: String(m.to ?? ''), notation: String(m.notation ?? ''),
          results: counts(m.results), reference_games: count(m.reference_games),
        })),
      }
    : null
  return { files, total_count: count(v?.total_count), statistics }
}

// The chosen rows as the main window opens them.
export const openTargets = (rows: Row[]) => rows.map((r) => ({ path: r.path, name: r.name, id: r.id }))

export const rowTotal = (m: NextMoveStat) => m.results.red + m.results.black + m.results.draw + m.results.unknown
