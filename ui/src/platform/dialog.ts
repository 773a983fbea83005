// Native dialogs.
import { invoke } from './ipc'

export interface DialogFilter {
  name: string
  extensions: string[]
}
export interface OpenDialogOptions {
  title?: string
  defaultPath?: string
  directory?: boolean
  multiple?: boolean
  filters?: DialogFilter[]
}
export interface SaveDialogOptions {
  title?: string
  defaultPath?: string
  filters?: DialogFilter[]
}
export interface MessageOptions {
  title?: string
  kind?: 'info' | 'warning' | 'error'
  okLabel?: string
  cancelLabel?: string
}

// The chosen path(s), or null when the dialog was cancelled.
export function open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invoke('plugin:dialog|open', { ...options })
}
export function save(options: SaveDialogOptions = {}): Promise<string | null> {
  return invoke('plugin:dialog|save', { ...options })
}
export function message(text: string, options: MessageOptions = {}): Promise<void> {
  return invoke('plugin:dialog|message', { message: text, ...options })
}
export function ask(text: string, options: MessageOptions = {}): Promise<boolean> {
  return invoke('plugin:dialog|ask', { message: text, ...options })
}
export function confirm(text: string, options: MessageOptions = {}): Promise<boolean> {
  return invoke('plugin:dialog|confirm', { message: text, ...options })
}
