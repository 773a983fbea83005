import { describe, expect, it } from 'vitest'
import { decode, encode } from '@msgpack/msgpack'
import { decodeGameBytes } from '@/chess/gameBytes'

// The back end's forms (nlohmann's MessagePack) by hand where encode would pick another.
const raw = (...b: number[]) => new Uint8Array(b)

describe('game reply decoding', () => {
  it('gives what the general decoder gives', () => {
    const long = 'x'.repeat(70000)
    const fen = 'rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR w'
    const values: unknown[] = [
      null, true, false, 0, 127, 128, 255, 256, 65535, 65536, 2 ** 32 + 5, -1, -32, -33, -129, -40000, -(2 ** 31) - 9, 0.5, -1.25e300,
      '', 'a', '炮二平五', 'é∑😀', fen, 'y'.repeat(31), 'z'.repeat(32), 'w'.repeat(300), long,
      [], [1, [2, [3]]], new Array(20).fill('车'), { a: 1, 标题: '对局', nested: { k: [null] } },
      Object.fromEntries(Array.from({ length: 20 }, (_, i) => [`k${i}`, i])),
      new Uint8Array([1, 2, 3]),
      [['root', '', '', '', '', '', fen, ['m1', 'm2']], ['m1', '7,9', '6,7', 'RC', '炮二平五', '一条注释\n第二行', fen, null]],
    ]
    for (const v of values) expect(decodeGameBytes(encode(v))).toEqual(decode(encode(v)))
    // Bytes above 0x7f that windows-1252 remaps, in a UTF-8 string and in two strings of one reply.
    const s = '\u20ac\u0081\u00ff\u0080'
    expect(decodeGameBytes(encode([s, s, 'ascii']))).toEqual([s, s, 'ascii'])
    // Wide forms the general encoder does not choose: float 32, uint 64, int 64, str 16 of a short text.
    expect(decodeGameBytes(raw(0xca, 0x3f, 0xc0, 0, 0))).toBe(1.5)
    expect(decodeGameBytes(raw(0xcf, 0, 0, 0, 1, 0, 0, 0, 0))).toBe(2 ** 32)
    expect(decodeGameBytes(raw(0xd3, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe))).toBe(-2)
    expect(decodeGameBytes(raw(0xda, 0, 2, 0x68, 0x69))).toBe('hi')
  })

  it('hands what it does not read to the general decoder, errors included', () => {
    // An extension type: the general decoder's answer.
    const ext = raw(0xd4, 0x05, 0x07)
    expect(decodeGameBytes(ext)).toEqual(decode(ext))
    // Truncated and trailing bytes fail as they fail there.
    for (const bad of [raw(0x92, 0x01), raw(0xd9, 0x05, 0x61), raw(0x01, 0x02), raw(0xc1)]) {
      let general: unknown = null
      try {
        decode(bad)
      } catch (e) {
        general = e
      }
      expect(general).not.toBeNull()
      expect(() => decodeGameBytes(bad)).toThrow((general as Error).message)
    }
    // A "__proto__" key leaves no prototype changed.
    const proto = raw(0x81, 0xa9, ...new TextEncoder().encode('__proto__'), 0x81, 0xa1, 0x78, 0x01)
    let general: unknown
    try {
      general = decode(proto)
    } catch (e) {
      general = e
    }
    if (general instanceof Error) expect(() => decodeGameBytes(proto)).toThrow(general.message)
    else expect(decodeGameBytes(proto)).toEqual(general)
    expect(({} as Record<string, unknown>).x).toBeUndefined()
  })
})
