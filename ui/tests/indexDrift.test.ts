import { describe, expect, it } from 'vitest'
import { createIndexDrift, unreadableList } from '@/search/indexDrift'

describe('index drift notice', () => {
  it('counts unreadable files apart and asks for a rebuild only when a library changed', async () => {
    const answers: unknown[] = [
      { unindexed: 3, changed: 2, changed_libraries: 0, unreadable: [{ path: '/r/坏.xqf', reason: '数据错误！' }] },
      { unindexed: 0, changed: 1, changed_libraries: 1, unreadable: [] },
    ]
    const calls: [string, unknown][] = []
    const d = createIndexDrift({
      invoke: async (c, a) => {
        calls.push([c, a])
        return c === 'index_folder_drift' ? answers.shift() ?? {} : 'ok'
      },
      error: () => {},
    })
    await d.check(true)
    expect(d.count()).toBe(5)
    expect(unreadableList(d.state.unreadable)).toBe('/r/坏.xqf：数据错误！')
    await d.sync()
    expect(calls[1]).toEqual(['sync_chess_files', { rebuild: false }])
    expect(d.count()).toBe(1)
    expect(d.state.unreadable).toEqual([])
    await d.sync()
    expect(calls[3]).toEqual(['sync_chess_files', { rebuild: true }])
  })
})
