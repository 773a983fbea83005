import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'

const invoke = vi.fn()
const error = vi.fn()
vi.mock('@/platform', async (orig) => ({ ...(await orig<object>()), invoke: (...a: unknown[]) => invoke(...a) }))
vi.mock('element-plus', async (orig) => ({ ...(await orig<object>()), ElMessage: { error: (m: string) => error(m) } }))
const { useChessStore } = await import('@/stores/chess')

beforeEach(() => {
  setActivePinia(createPinia())
  invoke.mockReset()
  error.mockReset()
})

describe('competition list', () => {
  it('stores the list, marks a downloaded competition and empties the list on failure', async () => {
    const s = useChessStore()
    invoke.mockResolvedValueOnce([{ name: '甲级联赛', url: 'u', date: '', status: 'idle' }, { name: '乙', url: 'v', date: '', status: 'idle' }])
    await s.fetchXqfList()
    expect(invoke).toHaveBeenCalledWith('get_game_list')
    s.updateXqfGameStatue('甲级联赛', 'success')
    s.updateXqfGameStatue('无此比赛', 'success')
    expect(s.xqfGameList.map((g) => g.status)).toEqual(['success', 'idle'])
    invoke.mockRejectedValueOnce(new Error('网络请求失败: NET_ERR:Could not connect'))
    await s.fetchXqfList()
    expect(s.xqfGameList).toEqual([])
    invoke.mockRejectedValueOnce(new Error('Failed to read directory'))
    await s.fetchXqfList()
    expect(error.mock.calls.map((c) => c[0])).toEqual(['网络已断开，请检查网络连接后重试', '加载棋谱列表失败，请稍后重试'])
    invoke.mockRejectedValueOnce('未配置棋谱网站地址')
    await s.startXqfDownload('甲级联赛', 'u')
    expect(invoke).toHaveBeenLastCalledWith('download_xqf', { url: 'u', name: '甲级联赛' })
    expect(error).toHaveBeenLastCalledWith('未配置棋谱网站地址')
  })
})
