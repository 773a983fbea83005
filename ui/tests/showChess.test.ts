import { afterEach, describe, expect, it, vi } from 'vitest'

const created = vi.hoisted(() => [] as [string, Record<string, unknown>][])
vi.mock('@/platform', () => ({
  createWindow: async (label: string, o: Record<string, unknown>) => void created.push([label, o]),
  getWindow: async () => null,
  emit: async () => {}, emitTo: async () => {}, listen: async () => () => {}, currentLabel: () => 'main',
}))

async function load(url: string | undefined) {
  vi.resetModules()
  if (url !== undefined) vi.stubEnv('VITE_ZENTHO_SHOW_CHESS_URL', url)
  return import('@/shell/windows')
}

describe('秀棋谱', () => {
  afterEach(() => {
    vi.unstubAllEnvs()
    created.length = 0
  })
  it('opens the configured outside page in the showChess window', async () => {
    const w = await load(' https://share.example.org/xq?a=1 ')
    await w.openShowChess()
    expect(created).toEqual([['showChess', expect.objectContaining({ url: 'https://share.example.org/xq?a=1', title: '秀棋谱' })]])
  })
  it.each(['', 'javascript:alert(1)', '/guide', 'file:///etc/passwd'])('says %j is not configured', async (url) => {
    const w = await load(url)
    await expect(w.openShowChess()).rejects.toThrow('这个版本没有设置秀棋谱的分享页面')
    expect(created).toEqual([])
  })
})
