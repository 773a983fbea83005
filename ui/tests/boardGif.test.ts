import { describe, expect, it } from 'vitest'
import { buildPalette, GifWriter, PaletteMapper } from '@/gif/gifWriter'
import { cellRect, changeRect, gifGeometry, pieceCandidates, renderBoardGif, samplePositions, successText, type Canvas2D, type RenderEnv } from '@/gif/boardGif'
import { parseFen } from '@/chess/fen'

// A pixel canvas: images are solid colours, drawn over whole-pixel rectangles.
class FakeCanvas implements Canvas2D {
  data: Uint8ClampedArray
  canvas: { width: number; height: number; ctx: FakeCanvas }
  constructor(public w: number, public h: number) {
    this.data = new Uint8ClampedArray(w * h * 4)
    this.canvas = { width: w, height: h, ctx: this }
  }
  private fill(x: number, y: number, w: number, h: number, px: (cx: number, cy: number) => number[]) {
    for (let cy = Math.round(y); cy < Math.round(y + h); cy++)
      for (let cx = Math.round(x); cx < Math.round(x + w); cx++) {
        if (cx < 0 || cy < 0 || cx >= this.w || cy >= this.h) continue
        this.data.set(px(cx, cy), (cy * this.w + cx) * 4)
      }
  }
  drawImage(...a: unknown[]) {
    const src = a[0] as { color?: number[]; ctx?: FakeCanvas }
    if (src.ctx) {
      const s = src.ctx
      const [sx, sy, sw, sh, dx, dy] = (a.length === 3 ? [0, 0, s.w, s.h, a[1], a[2]] : a.slice(1, 7)) as number[]
      this.fill(dx, dy, sw, sh, (cx, cy) => {
        const o = ((cy - Math.round(dy) + Math.round(sy)) * s.w + (cx - Math.round(dx) + Math.round(sx))) * 4
        return [...s.data.subarray(o, o + 4)]
      })
    } else {
      const [x, y, w, h] = a.slice(1) as number[]
      this.fill(x, y, w, h, () => src.color!)
    }
  }
  getImageData(x: number, y: number, w: number, h: number) {
    const out = new Uint8ClampedArray(w * h * 4)
    for (let r = 0; r < h; r++) out.set(this.data.subarray(((y + r) * this.w + x) * 4, ((y + r) * this.w + x + w) * 4), r * w * 4)
    return { data: out }
  }
}

const colours: Record<string, number[]> = { board: [200, 160, 100, 255] }
const env = (missing = new Set<string>()): RenderEnv & { warnings: string[] } => {
  const warnings: string[] = []
  return {
    warnings,
    canvas: (w, h) => new FakeCanvas(w, h),
    loadImage: async (url) => {
      if (missing.has(url)) throw new Error(`加载图片失败: ${url}`)
      const k = url === 'board' ? 'board' : url
      const c = colours[k] ?? [(k.charCodeAt(0) * 7) % 256, (k.charCodeAt(1) * 13) % 256, 40, 255]
      return { img: { color: c }, width: 900, height: 1000 }
    },
    pieceUrls: (key) => [key],
    warn: (m) => warnings.push(String(m)),
  }
}
const pos = (fen: string) => parseFen(fen)!.chessList
const START = 'rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR w'
const AFTER = 'rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C2C4/9/RNBAKABNR b'

// The GIF's blocks: delays, frame rectangles, colour table.
function blocks(b: Uint8Array) {
  const word = (i: number) => b[i] | (b[i + 1] << 8)
  const out = { delays: [] as number[], rects: [] as number[][], loop: -1 }
  let i = 13 + 768
  while (b[i] !== 0x3b) {
    if (b[i] === 0x21 && b[i + 1] === 0xff) {
      out.loop = word(i + 16)
      i += 19
    } else if (b[i] === 0x21 && b[i + 1] === 0xf9) {
      expect(b[i + 3]).toBe(0x04)
      out.delays.push(word(i + 4))
      i += 8
    } else if (b[i] === 0x2c) {
      out.rects.push([word(i + 1), word(i + 3), word(i + 5), word(i + 7)])
      i += 10
      expect(b[i]).toBe(8)
      i++
      while (b[i] !== 0) i += b[i] + 1
      i++
    } else throw new Error(`unexpected block ${b[i]} at ${i}`)
  }
  return out
}

describe('board GIF', () => {
  it('samples long games under the pixel budget', () => {
    const s = samplePositions(200, 480 * 533, 48_000_000)
    expect(s.step).toBe(2)
    expect(s.indices.length).toBe(101)
    expect(s.indices.slice(-2)).toEqual([198, 199])
    expect(samplePositions(200, 480 * 533, Infinity).indices.length).toBe(200)
    expect(samplePositions(0, 1, 1).indices).toEqual([])
    for (const [w, m] of [[320, 421], [480, 187], [640, 105]]) {
      const g = gifGeometry(w)
      expect(samplePositions(m, g.W * g.H, 48_000_000).step).toBe(1)
      expect(samplePositions(m + 1, g.W * g.H, 48_000_000).step).toBe(2)
    }
  })

  it('lays out cells from the calibration and the orientation', () => {
    expect(gifGeometry(480)).toMatchObject({ W: 480, H: 533, gridLeft: 0 })
    expect(gifGeometry(480, { width: 0, height: 10 }).H).toBe(533)
    expect(gifGeometry(320, { width: 100, height: 100, left: 5, top: '5', right: '10%', bottom: '10%' })).toMatchObject({ H: 320, gridLeft: 0, gridTop: 0, cellW: (320 * 0.9) / 9 })
    const g = gifGeometry(450, { width: 9, height: 10, left: '10%', top: '10%', right: '0%', bottom: '0%' })
    expect(cellRect(g, '0,0', true)).toEqual({ x: 45 + 8 * 45, y: 50 + 9 * 45, w: 45, h: 45 })
    expect(changeRect(g, [cellRect(g, '8,9', false)])).toEqual({ x: 403, y: 453, width: 47, height: 47 })
    expect(changeRect(g, [cellRect(g, '0,0', false), cellRect(g, '1,0', false)])).toEqual({ x: 43, y: 48, width: 94, height: 49 })
  })

  it('writes the header, the loop, delays and a full colour table', () => {
    const one = GifWriter(1, 1, [[10, 20, 30]], [{ x: 0, y: 0, width: 1, height: 1, indices: new Uint8Array([0]), delayMs: 1000 }])
    expect(new TextDecoder().decode(one.slice(0, 6))).toBe('GIF89a')
    expect([...one.slice(6, 13)]).toEqual([1, 0, 1, 0, 0xf7, 0, 0])
    expect([...one.slice(13, 19)]).toEqual([10, 20, 30, 0, 0, 0])
    expect(one[one.length - 1]).toBe(0x3b)
    const b = blocks(one)
    expect(b).toEqual({ delays: [100], rects: [[0, 0, 1, 1]], loop: 0 })
    const fast = GifWriter(1, 1, [[0, 0, 0]], [{ x: 0, y: 0, width: 1, height: 1, indices: new Uint8Array([0]), delayMs: 10 }], -1)
    expect(blocks(fast)).toEqual({ delays: [2], rects: [[0, 0, 1, 1]], loop: -1 })
  })

  it('builds the palette by median cut and maps every colour to its nearest entry', () => {
    expect(buildPalette(new Uint8Array([7, 7, 7, 255]))).toEqual([[7, 7, 7]])
    expect(buildPalette(new Uint8Array(0))).toEqual([[0, 0, 0]])
    const px = new Uint8Array([0, 0, 0, 255, 255, 0, 0, 255, 0, 0, 255, 255, 250, 2, 2, 255])
    const pal = buildPalette(px)
    expect(pal.length).toBe(3)
    expect(pal).toContainEqual([253, 1, 1])
    const idx = new PaletteMapper(pal).map(px)
    expect(pal[idx[0]]).toEqual([0, 0, 0])
    expect(idx[1]).toBe(idx[3])
    expect(pal[idx[2]]).toEqual([0, 0, 255])
    // Many colours: 256 entries at most.
    const many = new Uint8Array(4096 * 4).map((_, i) => (i % 4 === 3 ? 255 : (i * 37) % 256))
    expect(buildPalette(many).length).toBeLessThanOrEqual(256)
  })

  it('renders a full first frame, then only the changed cells, and the end delay last', async () => {
    const e = env()
    const one = await renderBoardGif([pos(START)], { width: 90, boardImgUrl: 'board', endDelay: 3000 }, e)
    expect(one.frames).toBe(1)
    expect(blocks(one.bytes).delays).toEqual([300])
    const two = await renderBoardGif([pos(START), pos(START), pos(AFTER)], { width: 90, boardImgUrl: 'board', delay: 500, endDelay: 2000 }, e)
    expect(two.frames).toBe(2)
    const g = gifGeometry(90)
    // 炮二平五: from (7,7) to (4,7).
    expect(blocks(two.bytes)).toEqual({ loop: 0, delays: [50, 200], rects: [[0, 0, 90, 100], [38, 68, 44, 14]] })
    expect(changeRect(g, [cellRect(g, '7,7', false), cellRect(g, '4,7', false)])).toEqual({ x: 38, y: 68, width: 44, height: 14 })
  })

  it('leaves out pieces whose image cannot be loaded and fails without a board image', async () => {
    const e = env(new Set(['bk']))
    const r = await renderBoardGif([pos(START)], { width: 90, boardImgUrl: 'board' }, e)
    expect(r.frames).toBe(1)
    expect(e.warnings).toEqual(['跳过棋子渲染: bk'])
    await expect(renderBoardGif([pos(START)], { width: 90, boardImgUrl: 'gone' }, env(new Set(['gone'])))).rejects.toThrow('加载图片失败')
  })

  it('looks for piece images in the set, with w and r swapped, then built in', () => {
    const o = { pieceFolder: 'wood', pieceExt: 'webp', resourceRoot: '/r' }
    expect(pieceCandidates('wk', o, (p) => `f:${p}`, (k) => `b:${k}`)).toEqual(['f:/r/棋子/wood/wk.webp', 'f:/r/棋子/wood/rk.webp', 'b:wk'])
    expect(pieceCandidates('bk', {}, (p) => p, (k) => `b:${k}`)).toEqual(['b:bk'])
    expect(successText('GIF 已保存', 1, 1, 1048576 * 1.26)).toBe('GIF 已保存：1 步 / 1 帧 / 1.3 MB')
    expect(successText('GIF 已复制到剪贴板', 0, 1, 0)).toBe('GIF 已复制到剪贴板：1 帧 / 0.0 MB')
  })
})
