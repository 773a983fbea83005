// MessagePack reading for the game replies (parse_file_content), whose move lists of a large
// file hold a hundred thousand moves of eight strings each.
//
// The general decoder builds every string from its bytes; here the whole reply is read once
// as one-byte characters and an ASCII string (ids, points, pieces, FENs: nearly all of the
// reply) is a slice of that text, which the engines make without copying. Strings with other
// bytes (notation, notes, titles) go through the UTF-8 decoder once per distinct value.
// Anything this reader does not expect is handed to the general decoder, so the answer is
// always the general decoder's.
import { decode } from '@msgpack/msgpack'

class Unsupported extends Error {}

const latin1 = new TextDecoder('latin1')
const utf8 = new TextDecoder('utf-8', { fatal: false })
const CACHE_LIMIT = 1 << 16

function read(b: Uint8Array): unknown {
  const view = new DataView(b.buffer, b.byteOffset, b.byteLength)
  // windows-1252 under the name latin1: only the ASCII slices of it are used.
  const text = latin1.decode(b)
  const cache = new Map<string, string>()
  const end = b.length
  let p = 0

  const need = (n: number) => {
    if (p + n > end) throw new Unsupported('truncated')
  }
  const str = (n: number): string => {
    need(n)
    const s = p
    const e = p + n
    p = e
    let i = s
    while (i < e && b[i] < 0x80) i++
    if (i === e) return text.substring(s, e)
    const key = text.substring(s, e)
    let v = cache.get(key)
    if (v === undefined) {
      v = utf8.decode(b.subarray(s, e))
      if (cache.size < CACHE_LIMIT) cache.set(key, v)
    }
    return v
  }
  const arr = (n: number): unknown[] => {
    const a = new Array<unknown>(n)
    for (let i = 0; i < n; i++) a[i] = val()
    return a
  }
  const map = (n: number): Record<string, unknown> => {
    const o: Record<string, unknown> = {}
    for (let i = 0; i < n; i++) {
      const k = val()
      if ((typeof k !== 'string' && typeof k !== 'number') || k === '__proto__') throw new Unsupported('key')
      o[k] = val()
    }
    return o
  }
  const u8 = () => (need(1), b[p++])
  const u16 = () => (need(2), (p += 2), view.getUint16(p - 2))
  const u32 = () => (need(4), (p += 4), view.getUint32(p - 4))
  const bin = (n: number) => {
    need(n)
    p += n
    return b.slice(p - n, p)
  }
  function val(): unknown {
    need(1)
    const c = b[p++]
    if (c < 0x80) return c
    if (c < 0x90) return map(c & 0x0f)
    if (c < 0xa0) return arr(c & 0x0f)
    if (c < 0xc0) return str(c & 0x1f)
    if (c >= 0xe0) return c - 0x100
    switch (c) {
      case 0xc0: return null
      case 0xc2: return false
      case 0xc3: return true
      case 0xc4: return bin(u8())
      case 0xc5: return bin(u16())
      case 0xc6: return bin(u32())
      case 0xca: need(4); p += 4; return view.getFloat32(p - 4)
      case 0xcb: need(8); p += 8; return view.getFloat64(p - 8)
      case 0xcc: return u8()
      case 0xcd: return u16()
      case 0xce: return u32()
      case 0xcf: need(8); p += 8; return Number(view.getBigUint64(p - 8))
      case 0xd0: need(1); p += 1; return view.getInt8(p - 1)
      case 0xd1: need(2); p += 2; return view.getInt16(p - 2)
      case 0xd2: need(4); p += 4; return view.getInt32(p - 4)
      case 0xd3: need(8); p += 8; return Number(view.getBigInt64(p - 8))
      case 0xd9: return str(u8())
      case 0xda: return str(u16())
      case 0xdb: return str(u32())
      case 0xdc: return arr(u16())
      case 0xdd: return arr(u32())
      case 0xde: return map(u16())
      case 0xdf: return map(u32())
    }
    throw new Unsupported('type')  // extension types
  }
  const v = val()
  if (p !== end) throw new Unsupported('trailing bytes')
  return v
}

// The value of one MessagePack document, as @msgpack/msgpack's `decode` gives it.
export function decodeGameBytes(bytes: Uint8Array): unknown {
  try {
    return read(bytes)
  } catch (e) {
    if (!(e instanceof Unsupported)) throw e
    return decode(bytes)
  }
}
