// The main page's sounds: the shared player, the custom sounds found in the sound folder and
// the built-in ones for the other slots.
//
// Nothing of the audio is set up at start: the audio context (WebKit's GStreamer output), the
// decoded sounds and the sound folder's list are prepared after the user's first input on the
// page (the pointer moved over it, a press of a pointer or a key: the first steps towards a
// move that sounds), once that input's frame has been drawn, so that opening the output (about
// 90 ms of the page's thread under GStreamer) falls before the click that moves. A sound asked
// for before then prepares them after the next frame and plays when the sound folder's list is
// known, so a custom sound is never passed over.
import { reactive } from 'vue'
import { invoke } from '@/platform'
import { afterPaint } from '@/shell/afterPaint'
import { loadAllCustomAudios, SoundPlayer, type SoundSlot, type SoundState } from './sounds'

export const soundPlayer = new SoundPlayer()
export const soundState: SoundState = reactive({ isMuted: false, isAudioLoaded: false, customAudioFiles: {} })

type Builtin = Record<string, string>
type SoundSettings = { no_sound?: unknown }

// The built-in sounds `loadPageSounds` was given, until the sounds are prepared.
let waiting: Builtin | null = null
// The sound folder's list and its sounds, once their preparation has begun.
let custom: Promise<void> | null = null
const FIRST_INPUT = ['pointermove', 'pointerdown', 'keydown'] as const

function stopListening(): void {
  if (typeof window === 'undefined') return
  for (const type of FIRST_INPUT) window.removeEventListener(type, onFirstInput, true)
}

function onFirstInput(): void {
  stopListening()
  afterPaint().then(prepareSounds)
}

function prepareSounds(): Promise<void> {
  if (custom) return custom
  stopListening()
  const builtin = waiting ?? {}
  waiting = null
  // The sound setting was applied by `loadPageSounds` (and may have changed since): not again.
  custom = loadAllCustomAudios(soundState, soundPlayer, (cmd, args) => invoke(cmd, args)).catch(() => {})
  if (!soundState.isMuted) soundPlayer.preloadAudios(Object.values(builtin)).catch(() => {})
  return custom
}

export function loadPageSounds(builtin: Builtin, settings?: SoundSettings): void {
  // The sound setting holds at once; the rest waits for the first input.
  if (settings && 'no_sound' in settings && settings.no_sound !== undefined) setPageMuted(Boolean(settings.no_sound))
  if (custom) return
  const listening = waiting !== null
  waiting = builtin
  if (listening || typeof window === 'undefined') return
  for (const type of FIRST_INPUT) window.addEventListener(type, onFirstInput, { capture: true, passive: true })
}

export function setPageMuted(muted: boolean): void {
  soundState.isMuted = muted
  soundPlayer.setMuted(muted)
}

// Plays a slot's custom sound, else its built-in one.
export function playSlot(slot: string, builtin: Builtin): void {
  if (soundState.isMuted) return
  const play = () => {
    if (soundState.isMuted) return
    const url = soundState.customAudioFiles[slot as SoundSlot] ?? builtin[slot]
    if (!url) return
    soundPlayer.playAudio(url).catch((e) => console.error('播放声音失败:', e))
  }
  if (custom) custom.then(play)
  else if (waiting) afterPaint().then(prepareSounds).then(play)
  else play()
}
