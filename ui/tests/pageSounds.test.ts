import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

const invoke = vi.fn()
vi.mock('@/platform', async (orig) => ({ ...(await orig<object>()), invoke: (...a: unknown[]) => invoke(...a) }))

// A Web Audio stand-in: counts the contexts made, and a decoded buffer is its byte count.
const made: number[] = []
const started: (number | undefined)[] = []
class FakeContext {
  state = 'running'
  currentTime = 0
  destination = {}
  constructor() {
    made.push(1)
  }
  createGain() {
    const param = { value: 1, cancelScheduledValues() {}, setValueAtTime() {}, linearRampToValueAtTime() {} }
    return { gain: param, connect() {}, disconnect() {} }
  }
  createBufferSource() {
    const s = { buffer: null as { length: number } | null, loop: false, onended: null, connect() {}, disconnect() {}, start: () => started.push(s.buffer?.length) }
    return s
  }
  decodeAudioData(bytes: ArrayBuffer) {
    return Promise.resolve({ length: bytes.byteLength })
  }
  resume() {}
  close() {
    return Promise.resolve()
  }
}

const BUILTIN = { move: 'data:audio/wav;base64,' + btoa('abc') } // 3 bytes
const CUSTOM = 'data:audio/wav;base64,' + btoa('custom move') // 11 bytes
const folder = (cmd: string) =>
  cmd === 'get_custom_audio_files' ? [{ extension: 'wav', name: 'move.wav', path: '/s/move.wav' }] : { dataUrl: CUSTOM }

async function freshModule() {
  vi.resetModules()
  return import('@/skins/pageSounds')
}
const idle = () => new Promise((r) => setTimeout(r, 30))

beforeEach(() => {
  made.length = 0
  started.length = 0
  invoke.mockReset()
  invoke.mockImplementation(async (cmd: string) => folder(cmd))
  vi.stubGlobal('AudioContext', FakeContext)
})
afterEach(() => vi.unstubAllGlobals())

describe('page sounds', () => {
  it('sets up no audio at start and prepares it once at the first input', async () => {
    const s = await freshModule()
    s.loadPageSounds(BUILTIN, { no_sound: false })
    await idle()
    expect([made.length, invoke.mock.calls.length]).toEqual([0, 0])
    window.dispatchEvent(new Event('pointermove'))
    await vi.waitFor(() => expect(s.soundState.isAudioLoaded).toBe(true))
    window.dispatchEvent(new Event('keydown'))
    await idle()
    expect(made.length).toBe(1)
    expect(invoke.mock.calls.map((c) => c[0])).toEqual(['get_custom_audio_files', 'get_audio_base64'])
    expect(s.soundState.customAudioFiles).toEqual({ move: CUSTOM })
  })

  it('a sound asked for before the first input waits for the sound folder and plays its sound', async () => {
    const s = await freshModule()
    s.loadPageSounds(BUILTIN, {})
    s.playSlot('move', BUILTIN)
    await vi.waitFor(() => expect(started).toEqual([11]))
    s.playSlot('move', BUILTIN)
    await vi.waitFor(() => expect(started).toEqual([11, 11]))
    expect(made.length).toBe(1)
  })

  it('takes the sound setting at once and keeps a later change through the preparation', async () => {
    const s = await freshModule()
    s.loadPageSounds(BUILTIN, { no_sound: true })
    expect(s.soundState.isMuted).toBe(true)
    s.playSlot('move', BUILTIN)
    s.setPageMuted(false)
    window.dispatchEvent(new Event('pointerdown'))
    await vi.waitFor(() => expect(s.soundState.isAudioLoaded).toBe(true))
    expect(s.soundState.isMuted).toBe(false)
    expect(started).toEqual([])
  })
})
