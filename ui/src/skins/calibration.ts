// Board calibration: the four margins between a board image's edges and its playing grid,
// the two anchor points of the calibration dialog, and the lookup of a board's calibration.
import { invoke } from '@/platform'
import { settingsStore } from '@/settings/settingsStore'

export interface BoardConfig {
  width: number
  height: number
  top: string
  bottom: string
  left: string
  right: string
  [k: string]: unknown
}
export interface Point { x: number; y: number }
export interface Size { width: number; height: number }

export const DEFAULT_BOARD_CONFIG: BoardConfig = { width: 720, height: 800, top: '0', bottom: '0', left: '0', right: '0' }
const MIN_DX = 0.08
const MIN_DY = 0.09

// The number at the start of a margin text, as a fraction ("5.5%" → 0.055); 0 when none.
export function marginFraction(v: unknown): number {
  const m = /^\s*([+-]?(?:\d+\.?\d*|\.\d+)(?:e[+-]?\d+)?)/i.exec(String(v ?? ''))
  const n = m ? parseFloat(m[1]) : NaN
  return Number.isFinite(n) ? n / 100 : 0
}

const sized = (s?: Partial<Size> | null): s is Size => Boolean(s && (s.width ?? 0) > 0 && (s.height ?? 0) > 0)

// The top-left and bottom-right intersections of a calibration, as fractions of the image.
// With a viewport and the image size, the margins are taken as fractions of the container in
// which the image is drawn scaled to fit and centred.
export function anchorsFromConfig(config: Partial<BoardConfig>, viewport?: Size | null, image?: Size | null): { first: Point; last: Point } {
  const l = marginFraction(config.left)
  const r = marginFraction(config.right)
  const t = marginFraction(config.top)
  const b = marginFraction(config.bottom)
  const gw = 1 - l - r
  const gh = 1 - t - b
  let first = { x: l + gw / 18, y: t + gh / 20 }
  let last = { x: 1 - r - gw / 18, y: 1 - b - gh / 20 }
  if (sized(viewport) && sized(image)) {
    const s = Math.min(viewport.width / image.width, viewport.height / image.height)
    const dw = image.width * s
    const dh = image.height * s
    const fit = (p: Point) => ({
      x: (p.x * viewport.width - (viewport.width - dw) / 2) / dw,
      y: (p.y * viewport.height - (viewport.height - dh) / 2) / dh,
    })
    first = fit(first)
    last = fit(last)
  }
  return { first, last }
}

// a × 100 rounded to 5 decimals, without trailing zeros, then "%".
export function percentText(a: number): string {
  const n = Math.round(a * 100 * 1e5) / 1e5
  return `${Object.is(n, -0) ? 0 : n}%`
}

// The calibration the two anchors give, or null when they are out of range or too close.
export function configFromAnchors(first: Point, last: Point, image: Size): BoardConfig | null {
  const nums = [first.x, first.y, last.x, last.y, image.width, image.height]
  if (!nums.every(Number.isFinite) || !sized(image)) return null
  if (first.x < 0 || first.y < 0 || last.x > 1 || last.y > 1) return null
  if (last.x - first.x < MIN_DX - 1e-9 || last.y - first.y < MIN_DY - 1e-9) return null
  const hx = (last.x - first.x) / 16
  const hy = (last.y - first.y) / 18
  return {
    width: image.width,
    height: image.height,
    left: percentText(first.x - hx),
    right: percentText(1 - last.x - hx),
    top: percentText(first.y - hy),
    bottom: percentText(1 - last.y - hy),
  }
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v))

// Keeps an anchor inside the image and at least a minimal grid away from the other one.
export function clampAnchor(which: 'first' | 'last', p: Point, other: Point): Point {
  return which === 'first'
    ? { x: clamp(p.x, 0, other.x - MIN_DX), y: clamp(p.y, 0, other.y - MIN_DY) }
    : { x: clamp(p.x, other.x + MIN_DX, 1), y: clamp(p.y, other.y + MIN_DY, 1) }
}

// The dialog's start position: the anchors of the calibration when they give a valid one,
// else (0.1, 0.1) and (0.9, 0.9).
export function startAnchors(config: Partial<BoardConfig>, viewport: Size | null | undefined, image: Size | null | undefined): { first: Point; last: Point } {
  const a = anchorsFromConfig(config, viewport, image)
  const probe = sized(image) ? image : { width: 1, height: 1 }
  if (configFromAnchors(a.first, a.last, probe)) return a
  return { first: { x: 0.1, y: 0.1 }, last: { x: 0.9, y: 0.9 } }
}

// ---- lookup ----
const cache = new Map<string, BoardConfig | null>()
const inFlight = new Map<string, Promise<BoardConfig | null>>()

export function clear_board_config_cache(): void {
  cache.clear()
}

function settingsEntry(name: string, configs: unknown): BoardConfig | undefined {
  if (typeof configs !== 'object' || configs === null) return undefined
  const e = (configs as Record<string, unknown>)[name]
  return typeof e === 'object' && e !== null ? (e as BoardConfig) : undefined
}

// The settings entry of a board image, else the calibration inside the image (cached,
// one request per name), else null.
export async function lookup_board_config(name: string | null | undefined, configs: unknown = settingsStore.mirror.board_configs): Promise<BoardConfig | null> {
  if (!name) return null
  const entry = settingsEntry(name, configs)
  if (entry) return entry
  if (cache.has(name)) return cache.get(name)!
  const pending = inFlight.get(name)
  if (pending) return pending
  const req = (async () => {
    let value: BoardConfig | null = null
    try {
      const r = await invoke<BoardConfig | null>('board_image_config', { name })
      value = r && typeof r === 'object' ? r : null
    } catch (e) {
      console.warn(`读取棋盘图片自带配置失败（${name}）:`, e)
    }
    cache.set(name, value)
    inFlight.delete(name)
    return value
  })()
  inFlight.set(name, req)
  return req
}
