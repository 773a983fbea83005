// Our own GIF89a encoder: a median-cut palette over a 15-bit histogram, palette mapping
// cached per 15-bit colour, LZW with 8-bit minimum code size. Frames are rectangles of
// palette indices drawn over the earlier picture (disposal "do not dispose").
export type Rgb = [number, number, number]

export interface GifFrame {
  x: number
  y: number
  width: number
  height: number
  indices: Uint8Array
  delayMs: number
}

const key15 = (r: number, g: number, b: number) => ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3)
const comp = (key: number, ch: number) => (ch === 0 ? key >> 10 : ch === 1 ? (key >> 5) & 31 : key & 31)

// The palette of RGBA pixels (alpha ignored): at most 256 colours, black alone for no pixels.
export function buildPalette(rgba: Uint8Array | Uint8ClampedArray): Rgb[] {
  const total = Math.floor(rgba.length / 4)
  if (total === 0) return [[0, 0, 0]]
  const step = Math.max(1, Math.ceil(total / 40000))
  const count = new Uint32Array(32768)
  const sr = new Float64Array(32768)
  const sg = new Float64Array(32768)
  const sb = new Float64Array(32768)
  for (let i = 0; i < total; i += step) {
    const o = i * 4
    const k = key15(rgba[o], rgba[o + 1], rgba[o + 2])
    count[k]++
    sr[k] += rgba[o]
    sg[k] += rgba[o + 1]
    sb[k] += rgba[o + 2]
  }
  const keys: number[] = []
  for (let k = 0; k < 32768; k++) if (count[k]) keys.push(k)
  interface Group { start: number; end: number; span: number; channel: number; weight: number }
  const describe = (start: number, end: number): Group => {
    const lo = [31, 31, 31]
    const hi = [0, 0, 0]
    let weight = 0
    for (let i = start; i < end; i++) {
      const k = keys[i]
      for (let ch = 0; ch < 3; ch++) {
        const c = comp(k, ch)
        if (c < lo[ch]) lo[ch] = c
        if (c > hi[ch]) hi[ch] = c
      }
      weight += count[k]
    }
    const [er, eg, eb] = [hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]]
    const channel = er >= eg && er >= eb ? 0 : eg >= eb ? 1 : 2
    return { start, end, span: Math.max(er, eg, eb), channel, weight }
  }
  const groups: Group[] = [describe(0, keys.length)]
  while (groups.length < 256) {
    let best = -1
    for (let i = 0; i < groups.length; i++) {
      const g = groups[i]
      if (g.end - g.start >= 2 && g.span > 0 && (best < 0 || g.span > groups[best].span)) best = i
    }
    if (best < 0) break
    const g = groups[best]
    // Stable sort of the group's keys by the split channel.
    const part = keys.slice(g.start, g.end).map((k, i) => [k, i])
    part.sort((a, b) => comp(a[0], g.channel) - comp(b[0], g.channel) || a[1] - b[1])
    for (let i = 0; i < part.length; i++) keys[g.start + i] = part[i][0]
    let w = g.start + 1
    let before = count[keys[g.start]]
    while (w < g.end - 1 && 2 * before < g.weight) {
      before += count[keys[w]]
      w++
    }
    groups[best] = describe(g.start, w)
    groups.push(describe(w, g.end))
  }
  return groups.map((g) => {
    let n = 0
    let r = 0
    let gg = 0
    let b = 0
    for (let i = g.start; i < g.end; i++) {
      const k = keys[i]
      n += count[k]
      r += sr[k]
      gg += sg[k]
      b += sb[k]
    }
    return [Math.round(r / n), Math.round(gg / n), Math.round(b / n)] as Rgb
  })
}

// Maps pixels to palette indices; the first pixel of each 15-bit colour decides for all.
export class PaletteMapper {
  private cache = new Int16Array(32768).fill(-1)
  constructor(private palette: Rgb[]) {}
  map(rgba: Uint8Array | Uint8ClampedArray): Uint8Array {
    const n = Math.floor(rgba.length / 4)
    const out = new Uint8Array(n)
    for (let i = 0; i < n; i++) {
      const o = i * 4
      const r = rgba[o]
      const g = rgba[o + 1]
      const b = rgba[o + 2]
      const k = key15(r, g, b)
      let idx = this.cache[k]
      if (idx < 0) {
        let bestD = Infinity
        idx = 0
        for (let p = 0; p < this.palette.length; p++) {
          const [pr, pg, pb] = this.palette[p]
          const d = (pr - r) ** 2 + (pg - g) ** 2 + (pb - b) ** 2
          if (d < bestD) {
            bestD = d
            idx = p
            if (d === 0) break
          }
        }
        this.cache[k] = idx
      }
      out[i] = idx
    }
    return out
  }
}

class ByteBuffer {
  bytes = new Uint8Array(256 * 1024)
  length = 0
  private room(n: number) {
    if (this.length + n <= this.bytes.length) return
    const next = new Uint8Array(Math.max(this.bytes.length * 2, this.length + n))
    next.set(this.bytes.subarray(0, this.length))
    this.bytes = next
  }
  byte(b: number) {
    this.room(1)
    this.bytes[this.length++] = b & 0xff
  }
  word(w: number) {
    this.byte(w & 0xff)
    this.byte((w >> 8) & 0xff)
  }
  text(s: string) {
    for (let i = 0; i < s.length; i++) this.byte(s.charCodeAt(i))
  }
  result() {
    return this.bytes.slice(0, this.length)
  }
}

// LZW codes of the indices, packed least significant bit first in sub-blocks.
function writeImageData(out: ByteBuffer, indices: Uint8Array) {
  out.byte(8)
  const block = new Uint8Array(255)
  let fill = 0
  let acc = 0
  let bits = 0
  const flushByte = (b: number) => {
    block[fill++] = b
    if (fill === 255) {
      out.byte(255)
      for (let i = 0; i < 255; i++) out.byte(block[i])
      fill = 0
    }
  }
  let width = 9
  const emit = (code: number) => {
    acc |= code << bits
    bits += width
    while (bits >= 8) {
      flushByte(acc & 0xff)
      acc >>>= 8
      bits -= 8
    }
  }
  const table = new Map<number, number>()
  let next = 258
  emit(256)
  if (indices.length > 0) {
    let cur = indices[0]
    for (let i = 1; i < indices.length; i++) {
      const k = indices[i]
      const found = table.get(cur * 256 + k)
      if (found !== undefined) {
        cur = found
        continue
      }
      emit(cur)
      if (next < 4096) {
        table.set(cur * 256 + k, next++)
        if (next > 1 << width && width < 12) width++
      } else {
        emit(256)
        table.clear()
        width = 9
        next = 258
      }
      cur = k
    }
    emit(cur)
  }
  emit(257)
  if (bits > 0) flushByte(acc & 0xff)
  if (fill > 0) {
    out.byte(fill)
    for (let i = 0; i < fill; i++) out.byte(block[i])
  }
  out.byte(0)
}

// The bytes of a complete GIF file. A negative loop leaves out the looping extension.
export function GifWriter(width: number, height: number, palette: Rgb[], frames: GifFrame[], loop = 0): Uint8Array {
  const out = new ByteBuffer()
  out.text('GIF89a')
  out.word(width)
  out.word(height)
  out.byte(0xf7)
  out.byte(0)
  out.byte(0)
  for (let i = 0; i < 256; i++) {
    const c = palette[i] ?? [0, 0, 0]
    out.byte(c[0])
    out.byte(c[1])
    out.byte(c[2])
  }
  if (loop >= 0) {
    out.byte(0x21)
    out.byte(0xff)
    out.byte(0x0b)
    out.text('NETSCAPE2.0')
    out.byte(0x03)
    out.byte(0x01)
    out.word(loop)
    out.byte(0)
  }
  for (const f of frames) {
    out.byte(0x21)
    out.byte(0xf9)
    out.byte(0x04)
    out.byte(0x04)
    out.word(Math.max(2, Math.round(f.delayMs / 10)))
    out.byte(0)
    out.byte(0)
    out.byte(0x2c)
    out.word(f.x)
    out.word(f.y)
    out.word(f.width)
    out.word(f.height)
    out.byte(0)
    writeImageData(out, f.indices)
  }
  out.byte(0x3b)
  return out.result()
}
