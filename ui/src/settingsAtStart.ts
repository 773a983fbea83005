// Imported first by main.ts: the window's settings are asked for while the rest of the page's
// script is still being set up, instead of after it.
import { currentLabel } from './platform'
import { settingsStore } from './settings/settingsStore'

// Windows without store access (the settings-file editor) start with an empty mirror.
const NO_SETTINGS_WINDOWS = new Set(['config-editor'])

export const settingsLoaded: Promise<void> = NO_SETTINGS_WINDOWS.has(currentLabel())
  ? Promise.resolve()
  : settingsStore.loadSettings()
