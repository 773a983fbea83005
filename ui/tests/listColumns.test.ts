import { describe, expect, it, vi } from 'vitest'
import { createColumnSettings } from '@/settings/listColumns'
import { createSettingsStore, type StoreHandle } from '@/settings/settingsStore'
import { DEFAULT_LIST_COLUMNS } from '@/settings/keys'

function memoryStore(data: Map<string, unknown>): StoreHandle {
  return {
    get: async (k) => data.get(k),
    set: async (k, v) => void data.set(k, v),
    has: async (k) => data.has(k),
    delete: async (k) => data.delete(k),
    entries: async () => [...data.entries()],
    save: async () => {},
  }
}

describe('column settings', () => {
  it('reads the mirror, reloads from the shared store, and writes through the settings chain', async () => {
    const data = new Map<string, unknown>([
      ['list_columns', ['red', 'unknown', 'size']],
      ['list_col_widths', { event: 40, name: 300.4 }],
    ])
    const settings = createSettingsStore(async () => memoryStore(data))
    await settings.loadSettings()
    const cols = createColumnSettings(settings, async () => memoryStore(data))
    expect(await cols.read()).toEqual({ columns: ['red_player', 'size'], widths: { name: 300 }, searchWidths: {} })

    // Another window changed the file: only a reload sees it.
    data.set('list_columns', 'not a list')
    data.set('search_col_widths', { date: 90 })
    expect((await cols.read()).columns).toEqual(['red_player', 'size'])
    expect(await cols.read(true)).toEqual({ columns: DEFAULT_LIST_COLUMNS, widths: { name: 300 }, searchWidths: { date: 90 } })

    await cols.saveColumns(['ext', 'ecco'])
    await cols.saveWidths({ ext: 90 })
    await cols.saveSearchWidths({ name: 200 })
    expect(data.get('list_columns')).toEqual(['ext', 'ecco'])
    expect(data.get('list_col_widths')).toEqual({ ext: 90 })
    expect(data.get('search_col_widths')).toEqual({ name: 200 })
    expect(settings.get('list_columns')).toEqual(['ext', 'ecco'])
  })

  it('keeps the current values when the reload fails', async () => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => {})
    const data = new Map<string, unknown>([['list_columns', ['ecco']]])
    const settings = createSettingsStore(async () => memoryStore(data))
    await settings.loadSettings()
    const cols = createColumnSettings(settings, async () => { throw 'store gone' })
    const before = await cols.read()
    expect(await cols.read(true)).toEqual(before)
    expect(err).toHaveBeenCalledWith('读列表字段配置失败（保持当前值）:', 'store gone')
    err.mockRestore()
  })
})
