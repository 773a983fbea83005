// Clipboard text.
import { invoke } from './ipc'

export function readText(): Promise<string> {
  return invoke('plugin:clipboard-manager|read_text')
}
export function writeText(text: string): Promise<void> {
  return invoke('plugin:clipboard-manager|write_text', { text })
}
