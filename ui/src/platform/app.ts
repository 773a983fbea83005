// Application information and file addresses.
import { invoke } from './ipc'

export function getVersion(): Promise<string> {
  return invoke('plugin:app|version')
}

// The address under which the asset protocol serves a file of the resource directory or
// of the program's data folders.
export function convertFileSrc(path: string): string {
  return 'asset://localhost/' + encodeURIComponent(path)
}
