// The main page's sounds: the shared player, the custom sounds found in the sound folder and
// the built-in ones for the other slots.
import { reactive } from 'vue'
import { invoke } from '@/platform'
import { loadAllCustomAudios, SoundPlayer, type SoundSlot, type SoundState } from './sounds'

export const soundPlayer = new SoundPlayer()
export const soundState: SoundState = reactive({ isMuted: false, isAudioLoaded: false, customAudioFiles: {} })

export function loadPageSounds(builtin: Record<string, string>, settings?: { no_sound?: unknown }): void {
  loadAllCustomAudios(soundState, soundPlayer, (cmd, args) => invoke(cmd, args), settings).catch(() => {})
  if (!soundState.isMuted && !settings?.no_sound) soundPlayer.preloadAudios(Object.values(builtin)).catch(() => {})
}

export function setPageMuted(muted: boolean): void {
  soundState.isMuted = muted
  soundPlayer.setMuted(muted)
}

// Plays a slot's custom sound, else its built-in one.
export function playSlot(slot: string, builtin: Record<string, string>): void {
  if (soundState.isMuted) return
  const url = soundState.customAudioFiles[slot as SoundSlot] ?? builtin[slot]
  if (!url) return
  soundPlayer.playAudio(url).catch((e) => console.error('播放声音失败:', e))
}
