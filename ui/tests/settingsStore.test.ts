import { describe, expect, it, vi } from 'vitest'
import { createSettingsStore, STOP_PREFIX, type StoreHandle } from '@/settings/settingsStore'

// An in-memory store whose next operations can be made to fail.
function fakeStore(initial: Record<string, unknown> = {}) {
  const data = new Map(Object.entries(initial))
  const saved = new Map(data)
  const failures: string[] = [] // 'set' | 'save' | 'delete', consumed in order
  const fail = (op: string) => {
    if (failures[0] === op) throw `${op} failed #${failures.shift() && ++count}`
  }
  let count = 0
  const handle: StoreHandle = {
    get: async (k) => structuredClone(data.get(k)),
    set: async (k, v) => { fail('set'); data.set(k, structuredClone(v)) },
    has: async (k) => data.has(k),
    delete: async (k) => { fail('delete'); return data.delete(k) },
    entries: async () => [...data.entries()],
    save: async () => {
      fail('save')
      saved.clear()
      for (const [k, v] of data) saved.set(k, v)
    },
  }
  return { handle, data, saved, failures }
}

describe('SettingsStore', () => {
  it('loads the mirror and writes through the store in order', async () => {
    const f = fakeStore({ bg_color: '#fff' })
    const s = createSettingsStore(async () => f.handle)
    await s.loadSettings()
    expect(s.get('bg_color')).toBe('#fff')
    const a = s.set('list_columns', ['ext'])
    const b = s.setWithRollback<number[]>('list_columns', (cur) => [...(cur as unknown as string[]), 'size'] as never)
    expect(s.get('list_columns')).toEqual(['ext']) // mirror set at once
    await Promise.all([a, b])
    expect(f.saved.get('list_columns')).toEqual(['ext', 'size'])
    expect(s.get('list_columns')).toEqual(['ext', 'size'])
  })

  it('keeps the mirror empty when the file cannot be read', async () => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => {})
    const s = createSettingsStore(async () => ({ ...fakeStore().handle, entries: async () => { throw 'no file' } }))
    await s.loadSettings()
    expect(Object.keys(s.mirror)).toEqual([])
    expect(err).toHaveBeenCalledWith('配置加载失败:', 'no file')
    err.mockRestore()
  })

  it('a failed set keeps the new mirror value and does not break the chain', async () => {
    const f = fakeStore()
    const s = createSettingsStore(async () => f.handle)
    f.failures.push('save')
    await expect(s.set('show_yk_panel', false)).rejects.toMatch('save failed')
    expect(s.get('show_yk_panel')).toBe(false)
    await s.set('fm_theme', 'night')
    expect(f.saved.get('fm_theme')).toBe('night')
  })

  it.each([
    ['an existing key', { free_board_views: [{ id: 'a' }] }],
    ['a new key', {}],
  ])('rolls back file and mirror after a failed save of %s', async (_name, initial) => {
    const f = fakeStore(initial)
    const s = createSettingsStore(async () => f.handle)
    await s.loadSettings()
    const before = JSON.parse(JSON.stringify(s.get('free_board_views') ?? null)) ?? undefined
    f.failures.push('save')
    await expect(
      s.setWithRollback<unknown[]>('free_board_views', (cur) => [...(cur ?? []), { id: 'b' }]),
    ).rejects.toMatch(/^save failed/)
    expect(s.get('free_board_views')).toEqual(before)
    expect(f.data.get('free_board_views')).toEqual(before)
    expect(f.data.has('free_board_views')).toBe('free_board_views' in initial)
    expect(s.stopText()).toBe('')
  })

  it('stops every later write when the restore fails too', async () => {
    const f = fakeStore({ selection_mark: { style: 'halo' } })
    const s = createSettingsStore(async () => f.handle)
    await s.loadSettings()
    f.failures.push('save', 'set')
    let msg = ''
    await s.setWithRollback('selection_mark', () => ({ style: 'ring' })).catch((e) => (msg = e))
    expect(msg.startsWith('save failed')).toBe(true)
    expect(msg).toContain('；' + STOP_PREFIX + 'set failed')
    expect(s.stopText().startsWith(STOP_PREFIX)).toBe(true)
    expect(s.get('selection_mark')).toEqual({ style: 'halo' })
    await expect(s.set('fm_theme', 'ice')).rejects.toBe(s.stopText())
    expect(s.get('fm_theme')).toBeUndefined()
    await expect(s.setWithRollback('fm_theme', () => 'ice')).rejects.toBe(s.stopText())
    expect(f.data.has('fm_theme')).toBe(false)
  })

  it('a set queued before the stop fails in its turn', async () => {
    const f = fakeStore({ a: 1 })
    const s = createSettingsStore(async () => f.handle)
    f.failures.push('save', 'set')
    const first = s.setWithRollback('a', () => 2).catch(() => {})
    const queued = s.set('b', 1)
    await first
    await expect(queued).rejects.toMatch(STOP_PREFIX)
    expect(f.data.has('b')).toBe(false)
  })
})
