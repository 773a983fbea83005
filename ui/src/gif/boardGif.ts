// The board as an animated GIF: the positions of the line shown, drawn on off-screen
// canvases from the board skin (with its calibration and the board's orientation) and the
// piece set, encoded by GifWriter, then copied to the clipboard or saved.
import { buildPalette, GifWriter, PaletteMapper, type GifFrame } from './gifWriter'
import type { Piece } from '@/chess/fen'

export interface GifExportOptions {
  frameDelay: number
  endDelay: number
  width: number
  trimLong: boolean
  copyToClipboard: boolean
}
export const defaultGifOptions = (): GifExportOptions => ({ frameDelay: 1000, endDelay: 3000, width: 480, trimLong: true, copyToClipboard: true })

export interface BoardGifConfig {
  width?: unknown
  height?: unknown
  left?: unknown
  right?: unknown
  top?: unknown
  bottom?: unknown
}

export interface ExportOptions {
  width?: number
  delay?: number
  endDelay?: number
  copyToClipboard?: boolean
  boardImgUrl?: string
  pieceFolder?: string
  resourceRoot?: string
  pieceExt?: string
  boardConfig?: BoardGifConfig
  flipped?: boolean
  maxPixels?: number
}

export const PIXEL_BUDGET = 48_000_000

// ---- geometry ----
const percent = (v: unknown) => (typeof v === 'string' && v.trim().endsWith('%') ? (parseFloat(v) || 0) / 100 : 0)

export interface Geometry {
  W: number
  H: number
  gridLeft: number
  gridTop: number
  cellW: number
  cellH: number
}
export function gifGeometry(width: number, c: BoardGifConfig = {}): Geometry {
  const cw = typeof c.width === 'number' ? c.width : NaN
  const ch = typeof c.height === 'number' ? c.height : NaN
  const aspect = cw > 0 && ch > 0 ? cw / ch : 9 / 10
  const W = width
  const H = Math.round(W / aspect)
  const left = percent(c.left)
  const top = percent(c.top)
  return {
    W, H, gridLeft: W * left, gridTop: H * top,
    cellW: (W * (1 - left - percent(c.right))) / 9, cellH: (H * (1 - top - percent(c.bottom))) / 10,
  }
}
export interface Rect { x: number; y: number; w: number; h: number }
export function cellRect(g: Geometry, point: string, flipped: boolean): Rect {
  let [x, y] = point.split(',').map(Number)
  if (flipped) [x, y] = [8 - x, 9 - y]
  return { x: g.gridLeft + x * g.cellW, y: g.gridTop + y * g.cellH, w: g.cellW, h: g.cellH }
}
// The union of the cells, widened by 2 px and clamped to the canvas; null when empty.
export function changeRect(g: Geometry, cells: Rect[]): { x: number; y: number; width: number; height: number } | null {
  if (!cells.length) return null
  const minX = Math.min(...cells.map((c) => c.x))
  const minY = Math.min(...cells.map((c) => c.y))
  const maxX = Math.max(...cells.map((c) => c.x + c.w))
  const maxY = Math.max(...cells.map((c) => c.y + c.h))
  const x = Math.max(0, Math.floor(minX - 2))
  const y = Math.max(0, Math.floor(minY - 2))
  const width = Math.min(g.W, Math.ceil(maxX + 2)) - x
  const height = Math.min(g.H, Math.ceil(maxY + 2)) - y
  return width > 0 && height > 0 ? { x, y, width, height } : null
}

// ---- positions ----
export function pieceMap(pieces: Piece[]): Map<string, string> {
  const m = new Map<string, string>()
  for (const p of pieces) {
    if (!p?.src || p.src.includes('oo.gif')) continue
    m.set(p.coordinate, (p.src.split('/').pop() ?? '').split('.')[0])
  }
  return m
}
// Points whose key changed, appeared (the new key) or disappeared ('').
export function changes(prev: Map<string, string>, cur: Map<string, string>): Map<string, string> {
  const out = new Map<string, string>()
  for (const [pt, k] of cur) if (prev.get(pt) !== k) out.set(pt, k)
  for (const pt of prev.keys()) if (!cur.has(pt)) out.set(pt, '')
  return out
}
export function samplePositions(n: number, pixelsPerFrame: number, maxPixels: number): { indices: number[]; step: number } {
  if (n === 0) return { indices: [], step: 1 }
  const m = Math.max(2, Math.floor(maxPixels / Math.max(1, pixelsPerFrame)))
  const step = n <= m ? 1 : Math.ceil(n / m)
  const indices: number[] = []
  for (let i = 0; i < n; i += step) indices.push(i)
  if (indices[indices.length - 1] !== n - 1) indices.push(n - 1)
  return { indices, step }
}

// ---- drawing ----
export interface Canvas2D {
  canvas: { width: number; height: number }
  drawImage(...args: unknown[]): void
  getImageData(x: number, y: number, w: number, h: number): { data: Uint8ClampedArray }
}
export interface RenderEnv {
  canvas: (w: number, h: number, frequentReads: boolean) => Canvas2D
  loadImage: (url: string) => Promise<{ img: unknown; width: number; height: number }>
  pieceUrls: (key: string) => string[]  // candidates, in order
  log?: (...a: unknown[]) => void
  warn?: (...a: unknown[]) => void
}

export interface RenderedGif {
  bytes: Uint8Array
  frames: number
  steps: number
  width: number
  height: number
}

// Renders and encodes; throws when the board image or a position cannot be read.
export async function renderBoardGif(positions: Piece[][], o: ExportOptions, env: RenderEnv): Promise<RenderedGif> {
  const width = o.width ?? 480
  const delay = o.delay ?? 1000
  const endDelay = o.endDelay ?? 3000
  const flipped = o.flipped ?? false
  const g = gifGeometry(width, o.boardConfig ?? {})
  const { W, H } = g
  const board = await env.loadImage(o.boardImgUrl ?? '')
  const bg = env.canvas(W, H, false)
  const iw = board.width || W
  const ih = board.height || H
  const scale = Math.min(W / iw, H / ih)
  const dw = iw * scale
  const dh = ih * scale
  bg.drawImage(board.img, (W - dw) / 2, (H - dh) / 2, dw, dh)
  const frame = env.canvas(W, H, true)
  const maps = positions.map(pieceMap)
  const images = new Map<string, unknown>()
  for (const m of maps)
    for (const key of m.values()) {
      if (images.has(key)) continue
      images.set(key, null)
      for (const url of env.pieceUrls(key)) {
        try {
          images.set(key, (await env.loadImage(url)).img)
          break
        } catch {
          /* next candidate */
        }
      }
      if (!images.get(key)) env.warn?.(`跳过棋子渲染: ${key}`)
    }
  const drawPoint = (pt: string, key: string) => {
    const r = cellRect(g, pt, flipped)
    frame.drawImage(bg.canvas, r.x, r.y, r.w, r.h, r.x, r.y, r.w, r.h)
    const img = key ? images.get(key) : null
    if (img) frame.drawImage(img, r.x, r.y, r.w, r.h)
  }
  const { indices: sampled, step } = samplePositions(maps.length, W * H, o.maxPixels ?? PIXEL_BUDGET)
  env.log?.(`正在生成 GIF 帧... 共 ${maps.length} 步 → ${sampled.length} 帧` + (step > 1 ? `（每 ${step} 步取一帧控体积）` : ''))
  frame.drawImage(bg.canvas, 0, 0)
  const first = maps[sampled[0]] ?? new Map<string, string>()
  for (const [pt, key] of first) drawPoint(pt, key)
  const whole = frame.getImageData(0, 0, W, H).data
  const palette = buildPalette(whole)
  const mapper = new PaletteMapper(palette)
  const frames: GifFrame[] = [{ x: 0, y: 0, width: W, height: H, indices: mapper.map(whole), delayMs: delay }]
  let last = first
  for (const i of sampled.slice(1)) {
    const cur = maps[i]
    const diff = changes(last, cur)
    if (!diff.size) continue
    for (const [pt, key] of diff) drawPoint(pt, key)
    const rect = changeRect(g, [...diff.keys()].map((pt) => cellRect(g, pt, flipped)))
    if (!rect) continue
    const px = frame.getImageData(rect.x, rect.y, rect.width, rect.height).data
    frames.push({ ...rect, indices: mapper.map(px), delayMs: delay })
    last = cur
  }
  frames[frames.length - 1].delayMs = endDelay
  const pixels = frames.reduce((s, f) => s + f.width * f.height, 0)
  env.log?.(`帧已就绪：${frames.length} 帧（首帧整幅 + ${frames.length - 1} 个变动矩形），共编码 ${(pixels / 1e6).toFixed(2)}M 像素`)
  return { bytes: GifWriter(W, H, palette, frames, 0), frames: frames.length, steps: maps.length, width: W, height: H }
}

// Candidate addresses of a piece image: the piece set's file, the file with w/r swapped,
// then the built-in image.
export function pieceCandidates(key: string, o: ExportOptions, fileUrl: (path: string) => string, builtIn: (key: string) => string | undefined): string[] {
  const out: string[] = []
  const folder = o.pieceFolder ?? 'init'
  const ext = o.pieceExt ?? 'png'
  if (folder !== 'init' && o.resourceRoot) {
    out.push(fileUrl(`${o.resourceRoot}/棋子/${folder}/${key}.${ext}`))
    if (/^[wr]/.test(key)) out.push(fileUrl(`${o.resourceRoot}/棋子/${folder}/${key[0] === 'w' ? 'r' : 'w'}${key.slice(1)}.${ext}`))
  }
  const b = builtIn(key.replace(/^r/, 'w'))
  if (b) out.push(b)
  return out
}

export function successText(prefix: string, steps: number, frames: number, bytes: number): string {
  const mb = (bytes / 1048576).toFixed(1)
  return steps > 0 ? `${prefix}：${steps} 步 / ${frames} 帧 / ${mb} MB` : `${prefix}：${frames} 帧 / ${mb} MB`
}
