// The library list's column settings: which columns it shows and how wide they are, for
// the library list (list_columns, list_col_widths) and the search result list
// (search_col_widths). Writes go through the window's SettingsStore; reads come from its
// mirror, or, when asked to reload, from a fresh handle on the shared store instance.
import { Store } from '@/platform'
import { SETTINGS_FILE, columnWidths, listColumns } from './keys'
import { settingsStore, type SettingsStore } from './settingsStore'

export interface ColumnSettings {
  columns: string[]
  widths: Record<string, number>
  searchWidths: Record<string, number>
}

interface FreshHandle {
  get(key: string): Promise<unknown>
}

const KEYS = ['list_columns', 'list_col_widths', 'search_col_widths'] as const

function normalise(columns: unknown, widths: unknown, searchWidths: unknown): ColumnSettings {
  return { columns: listColumns(columns), widths: columnWidths(widths), searchWidths: columnWidths(searchWidths) }
}

export function createColumnSettings(
  settings: SettingsStore,
  openFresh: () => Promise<FreshHandle> = () => Store.load(SETTINGS_FILE),
) {
  let current: ColumnSettings | null = null
  const fromMirror = () => normalise(...(KEYS.map((k) => settings.get(k)) as [unknown, unknown, unknown]))

  return {
    // The settings as the readers apply them. A failed reload keeps the current values.
    async read(reload = false): Promise<ColumnSettings> {
      if (!reload) return (current = fromMirror())
      try {
        const store = await openFresh()
        const values = await Promise.all(KEYS.map((k) => store.get(k)))
        current = normalise(values[0], values[1], values[2])
      } catch (e) {
        console.error('读列表字段配置失败（保持当前值）:', e)
        current ??= fromMirror()
      }
      return current
    },
    saveColumns: (columns: string[]) => settings.set('list_columns', columns),
    saveWidths: (widths: Record<string, number>) => settings.set('list_col_widths', widths),
    saveSearchWidths: (widths: Record<string, number>) => settings.set('search_col_widths', widths),
  }
}

export const columnSettings = createColumnSettings(settingsStore)
