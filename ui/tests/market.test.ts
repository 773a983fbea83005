import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import ElementPlus, { ElMessage } from 'element-plus'
import SkinMarket from '@/components/skins/SkinMarket.vue'
import { deliverEvent, setTransport } from '@/platform'
import type { MarketEntry } from '@/skins/market'

afterEach(() => {
  setTransport(null)
  vi.restoreAllMocks()
  document.body.innerHTML = ''
})

const entry = (name: string, over: Partial<MarketEntry> = {}): MarketEntry => ({ name, author: '佚名', url: `https://x.test/${name}.png`, cover: '', installed: false, cover_local: null, ...over })

type Handler = (args: Record<string, unknown>) => unknown
function backEnd(handlers: Record<string, Handler>) {
  const calls: [string, Record<string, unknown>][] = []
  setTransport(async (cmd, args) => {
    const a = (args ?? {}) as Record<string, unknown>
    calls.push([cmd, a])
    const h = handlers[cmd]
    if (!h) throw new Error('unexpected ' + cmd)
    return h(a)
  })
  return calls
}

function open(kind: 'board' | 'piece' = 'board') {
  return mount(SkinMarket, { props: { modelValue: true, kind }, global: { plugins: [ElementPlus] }, attachTo: document.body })
}
const body = () => document.querySelector('[data-testid="skin-market"]')!
const cards = () => [...document.querySelectorAll<HTMLElement>('[data-testid="market-card"]')]
const button = (card: HTMLElement) => card.querySelector<HTMLButtonElement>('button')!

describe('SkinMarket list states', () => {
  it('shows loading, then cards with name, author, cover and installed mark', async () => {
    let answer!: (v: unknown) => void
    backEnd({ skin_market_list: () => new Promise((r) => (answer = r)) })
    const w = open()
    await flushPromises()
    expect(body().textContent).toContain('正在获取皮肤列表…')
    answer([entry('竹排', { author: '甲', installed: true, cover_local: '/c/a.png' }), entry('木纹')])
    await flushPromises()
    const [a, b] = cards()
    expect(a.querySelector('.name')!.getAttribute('title')).toBe('竹排')
    expect(a.querySelector('.author')!.textContent).toBe('甲')
    expect(a.querySelector('img')!.getAttribute('src')).toBe('asset://localhost/' + encodeURIComponent('/c/a.png'))
    expect(button(a).textContent).toContain('重新下载')
    expect(button(a).className).toMatch(/el-button--success.*is-plain|is-plain.*el-button--success/)
    expect(button(b).textContent).toContain('下载')
    expect(button(b).className).toContain('el-button--primary')
    expect(b.textContent).toContain('无预览图')
    w.unmount()
  })

  it.each([
    ['board', '无预览图', ' 清单里还没有棋盘皮肤。更新清单后请重新启动软件。 '],
    ['piece', '压缩包（下载后自动解压）', ' 清单里还没有棋子皮肤。更新清单后请重新启动软件。 '],
  ] as const)('%s: empty list text, title and no-cover text', async (kind, noCover, empty) => {
    const calls = backEnd({ skin_market_list: () => [] })
    const w = open(kind)
    await flushPromises()
    expect(calls.length).toBeGreaterThan(0)
    expect(calls.every(([c, a]) => c === 'skin_market_list' && a.kind === kind)).toBe(true)
    expect(body().querySelector('.market-state')!.textContent).toBe(empty)
    expect(document.querySelector('.el-dialog__title')!.textContent).toBe(kind === 'board' ? '棋盘皮肤市场' : '棋子皮肤市场')
    w.unmount()
    backEnd({ skin_market_list: () => [entry('x')] })
    const w2 = open(kind)
    await flushPromises()
    expect(cards()[0].textContent).toContain(noCover)
    w2.unmount()
  })

  it('a failed load shows the fixed text, hides the command text and reloads on request', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    let fail = true
    backEnd({ skin_market_list: () => { if (fail) throw '启动皮肤缓存尚未初始化'; return [entry('竹排')] } })
    const w = open()
    await flushPromises()
    expect(body().textContent).toContain('启动时未能缓存皮肤清单，请检查网络后重新启动软件。')
    expect(body().textContent).not.toContain('尚未初始化')
    expect(warn).toHaveBeenCalledWith('[皮肤市场] 加载失败：', '启动皮肤缓存尚未初始化')
    fail = false
    body().querySelector('button')!.click()
    await flushPromises()
    expect(cards()).toHaveLength(1)
    w.unmount()
  })

  it('an older answer arriving late is dropped; covers-ready reloads and forgets failed covers', async () => {
    const pending: ((v: unknown) => void)[] = []
    backEnd({ skin_market_list: () => new Promise((r) => pending.push(r)) })
    const w = open()
    await flushPromises()
    deliverEvent('skin-covers-ready', null)
    await flushPromises()
    expect(pending.length).toBeGreaterThanOrEqual(2)
    pending[pending.length - 1]([entry('新', { cover_local: '/c/n.png' })])
    pending[0]([entry('旧')])
    await flushPromises()
    expect(cards().map((c) => c.querySelector('.name')!.textContent)).toEqual(['新'])
    cards()[0].querySelector('img')!.dispatchEvent(new Event('error'))
    await flushPromises()
    expect(cards()[0].querySelector('img')).toBeNull()
    deliverEvent('skin-covers-ready', null)
    await flushPromises()
    pending[pending.length - 1]([entry('新', { cover_local: '/c/n.png' })])
    await flushPromises()
    expect(cards()[0].querySelector('img')).not.toBeNull()
    w.unmount()
    const before = pending.length
    deliverEvent('skin-covers-ready', null)
    expect(pending.length).toBe(before)
  })
})

describe('SkinMarket install', () => {
  it.each([
    ['board', 'D:/skins/棋盘', '「竹排」已下载', 1],
    ['piece', '/home/u/棋子/竹排', '「竹排」已下载并解压到 /home/u/棋子/竹排/', 0],
  ] as const)('%s: marks the entry, shows the message and emits installed once', async (kind, answer, message, cleared) => {
    const calib = await import('@/skins/calibration')
    const clear = vi.spyOn(calib, 'clear_board_config_cache')
    const ok = vi.spyOn(ElMessage, 'success').mockImplementation(() => ({ close() {} }) as never)
    let finish!: (v: unknown) => void
    const calls = backEnd({ skin_market_list: () => [entry('竹排'), entry('木纹')], skin_install: () => new Promise((r) => (finish = r)) })
    const w = open(kind)
    await flushPromises()
    button(cards()[0]).click()
    button(cards()[1]).click()
    await flushPromises()
    expect(calls.filter(([c]) => c === 'skin_install')).toEqual([['skin_install', { kind, name: '竹排', url: 'https://x.test/竹排.png' }]])
    expect(cards()[0].querySelector('.is-loading')).not.toBeNull()
    finish(answer)
    await flushPromises()
    expect(ok).toHaveBeenCalledWith(message)
    expect(clear).toHaveBeenCalledTimes(cleared)
    expect(w.emitted('installed')).toHaveLength(1)
    expect(button(cards()[0]).textContent).toContain('重新下载')
    expect(cards()[0].querySelector('.is-loading')).toBeNull()
    w.unmount()
  })

  it.each([
    ['an Error', new Error('下载失败（x）: HTTP 404'), '下载失败：下载失败（x）: HTTP 404'],
    ['a text', '皮肤名不能为空', '下载失败：皮肤名不能为空'],
  ])('a failure with %s shows the message, keeps the mark and frees the button', async (_, err, message) => {
    const bad = vi.spyOn(ElMessage, 'error').mockImplementation(() => ({ close() {} }) as never)
    let fail = true
    const calls = backEnd({ skin_market_list: () => [entry('竹排')], skin_install: () => { if (fail) throw err; return '' } })
    const w = open()
    await flushPromises()
    button(cards()[0]).click()
    await flushPromises()
    expect(bad).toHaveBeenCalledWith(message)
    expect(w.emitted('installed')).toBeUndefined()
    expect(button(cards()[0]).textContent).toContain('下载')
    expect(button(cards()[0]).textContent).not.toContain('重新')
    fail = false
    button(cards()[0]).click()
    await flushPromises()
    expect(calls.filter(([c]) => c === 'skin_install')).toHaveLength(2)
    w.unmount()
  })
})

describe('cover warm-up at start', () => {
  it.each([
    ['no link', '', undefined, null, null],
    ['a page that answers 200', 'https://x.test/m.json', { status: 200, body: '{"boards":[]}' }, '{"boards":[]}', null],
    ['HTTP 503', 'https://x.test/m.json', { status: 503, body: '' }, null, '前端取皮肤清单失败（后端会再试一次）:'],
    ['no reachable link', new Error('boom'), undefined, null, '读取皮肤清单地址失败:'],
  ] as const)('%s: skin_warm once with the text or null', async (_, link, reply, sent, warning) => {
    vi.resetModules()
    const { startSkinWarmUp } = await import('@/skins/market')
    const { setTransport: transport } = await import('@/platform')
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const fetched = vi.fn(async () => new Response(reply!.body, { status: reply!.status }))
    vi.stubGlobal('fetch', fetched)
    const calls: [string, unknown][] = []
    transport(async (cmd, args) => {
      calls.push([cmd, args])
      if (cmd === 'skin_market_url') { if (link instanceof Error) throw link; return link }
      return 0
    })
    const first = startSkinWarmUp()
    expect(startSkinWarmUp()).toBe(first)
    await first
    expect(calls.filter(([c]) => c === 'skin_warm')).toEqual([['skin_warm', { manifestJson: sent }]])
    expect(fetched).toHaveBeenCalledTimes(reply ? 1 : 0)
    if (reply) expect(fetched.mock.calls[0]).toEqual([link, expect.objectContaining({ credentials: 'include' })])
    expect(warn.mock.calls.map((c) => c[0])).toEqual(warning ? [warning] : [])
    vi.unstubAllGlobals()
    transport(null)
  })
})
