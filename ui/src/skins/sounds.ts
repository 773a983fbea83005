// Custom sounds: which file of the sound folder replaces which built-in sound, and the
// page's Web Audio player.
export type SoundSlot = 'move' | 'eat' | 'jjun' | 'js'

const RULES: [needles: string[], slot: SoundSlot][] = [
  [['move', '走'], 'move'],
  [['pata'], 'eat'],
  [['pa'], 'move'],
  [['eat', '吃'], 'eat'],
  [['jjun', '将'], 'jjun'],
  [['js', '绝杀'], 'js'],
]

// The slot a sound file replaces, by its name; null when it replaces none.
export function soundSlot(fileName: string): SoundSlot | null {
  const n = fileName.toLowerCase()
  for (const [needles, slot] of RULES) if (needles.some((s) => n.includes(s))) return slot
  return null
}

export interface AudioFileEntry { extension: string; name: string; path: string }
export interface PlayOptions { volume?: number; loop?: boolean; offset?: number; duration?: number }

function base64Bytes(dataUrl: string): ArrayBuffer {
  const bin = atob(dataUrl.slice(dataUrl.indexOf(',') + 1))
  const out = new Uint8Array(bin.length)
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i)
  return out.buffer
}

type Ctor = new () => AudioContext
function audioContextClass(): Ctor | null {
  const w = globalThis as unknown as { AudioContext?: Ctor; webkitAudioContext?: Ctor }
  return w.AudioContext ?? w.webkitAudioContext ?? null
}

export class SoundPlayer {
  private ctx: AudioContext | null = null
  private master: GainNode | null = null
  private cache = new Map<string, AudioBuffer>()
  private active = new Set<AudioBufferSourceNode>()
  isMuted = false
  private volume = 1

  private create(): void {
    const C = audioContextClass()
    if (!C) {
      console.warn('当前环境不支持音频播放')
      return
    }
    this.ctx = new C()
    this.master = this.ctx.createGain()
    this.master.connect(this.ctx.destination)
    this.master.gain.value = this.isMuted ? 0 : this.volume
  }

  private async running(): Promise<AudioContext> {
    if (!this.ctx) this.create()
    if (!this.ctx) throw new Error('AudioContext is not available')
    if (this.ctx.state === 'suspended') await this.ctx.resume()
    return this.ctx
  }

  async loadAudioBuffer(url: string): Promise<AudioBuffer> {
    const hit = this.cache.get(url)
    if (hit) return hit
    try {
      const ctx = await this.running()
      let bytes: ArrayBuffer
      if (url.startsWith('data:')) bytes = base64Bytes(url)
      else {
        const r = await fetch(url)
        if (!r.ok) throw new Error('Failed to load audio: ' + r.statusText)
        bytes = await r.arrayBuffer()
      }
      const buf = await ctx.decodeAudioData(bytes)
      this.cache.set(url, buf)
      return buf
    } catch (e) {
      console.error('加载音频失败:', e)
      throw e
    }
  }

  async preloadAudios(urls: string[]): Promise<void> {
    await Promise.all(urls.map((u) => this.loadAudioBuffer(u).catch((e) => console.warn('预加载音频失败:', e))))
  }

  async playAudio(url: string, opts: PlayOptions = {}): Promise<AudioBufferSourceNode | undefined> {
    if (this.isMuted) return undefined
    try {
      const buf = await this.loadAudioBuffer(url)
      const ctx = this.ctx!
      const src = ctx.createBufferSource()
      src.buffer = buf
      let own: GainNode | null = null
      if (opts.volume !== undefined && opts.volume !== this.volume) {
        own = ctx.createGain()
        own.gain.value = Math.min(1, Math.max(0, opts.volume))
        src.connect(own)
        own.connect(this.master!)
      } else src.connect(this.master!)
      src.loop = Boolean(opts.loop)
      this.active.add(src)
      src.onended = () => {
        this.active.delete(src)
        src.disconnect()
        own?.disconnect()
      }
      if (opts.duration !== undefined) src.start(0, opts.offset ?? 0, opts.duration)
      else src.start(0, opts.offset ?? 0)
      return src
    } catch (e) {
      console.error('播放音频失败:', e)
      return undefined
    }
  }

  private ramp(to: number): void {
    if (!this.master || !this.ctx) return
    const g = this.master.gain
    const now = this.ctx.currentTime
    g.cancelScheduledValues(now)
    g.setValueAtTime(g.value, now)
    g.linearRampToValueAtTime(to, now + 0.01)
  }

  setMuted(muted: boolean): void {
    this.isMuted = muted
    this.ramp(muted ? 0 : this.volume)
  }

  setVolume(v: number): void {
    this.volume = Math.min(1, Math.max(0, Number.isFinite(v) ? v : 1))
    if (!this.isMuted) this.ramp(this.volume)
  }

  getVolume(): number {
    return this.volume
  }

  stopAll(): void {
    for (const s of this.active) {
      try {
        s.stop()
        s.disconnect()
      } catch {
        /* already stopped */
      }
    }
    this.active.clear()
  }

  clearCache(): void {
    this.cache.clear()
  }

  destroy(): void {
    this.stopAll()
    this.ctx?.close().catch(() => {})
    this.ctx = null
    this.cache.clear()
    this.master = null
  }
}

export interface SoundState {
  isMuted: boolean
  isAudioLoaded: boolean
  customAudioFiles: Partial<Record<SoundSlot, string>>
}

type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>

// Lists the sound folder and hands each file that replaces a slot to the player; stops at the
// first failure (the slots filled so far keep their sound, the next call tries again).
export async function loadAllCustomAudios(state: SoundState, player: SoundPlayer, call: Invoke, settings?: { no_sound?: unknown }): Promise<void> {
  if (settings && 'no_sound' in settings && settings.no_sound !== undefined) {
    state.isMuted = Boolean(settings.no_sound)
    player.setMuted(state.isMuted)
  }
  if (state.isAudioLoaded) return
  try {
    const files = (await call('get_custom_audio_files')) as AudioFileEntry[]
    for (const f of Array.isArray(files) ? files : []) {
      const slot = soundSlot(f.name)
      if (!slot) continue
      const data = (await call('get_audio_base64', { path: f.path })) as { dataUrl?: string } | null
      if (!data?.dataUrl) continue
      state.customAudioFiles[slot] = data.dataUrl
      await player.loadAudioBuffer(data.dataUrl)
    }
    state.isAudioLoaded = true
  } catch (e) {
    console.error('Store 加载自定义音频失败:', e)
  }
}
