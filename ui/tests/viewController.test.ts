import { describe, expect, it } from 'vitest'
import { createBoardViewController, type FullscreenPort } from '@/views/viewController'
import type { FreeView } from '@/views/boardViews'

// A document whose fullscreen can refuse, fail silently or be left by the system.
function fakeFullscreen(o: { supported?: boolean; refuse?: string; noEffect?: boolean; exitFails?: string } = {}) {
  let on = false
  const listeners: (() => void)[] = []
  const fire = () => listeners.forEach((l) => l())
  const port: FullscreenPort & { set(v: boolean): void; calls: string[] } = {
    calls: [],
    supported: () => o.supported !== false,
    isFullscreen: () => on,
    async enter() {
      port.calls.push('enter')
      if (o.refuse) throw new Error(o.refuse)
      if (o.noEffect) return
      on = true
      fire()
    },
    async exit() {
      port.calls.push('exit')
      if (o.exitFails) throw new Error(o.exitFails)
      on = false
      fire()
    },
    onChange(cb) {
      listeners.push(cb)
      return () => listeners.splice(listeners.indexOf(cb), 1)
    },
    set(v: boolean) {
      on = v
      fire()
    },
  }
  return port
}
const free = (id: string, fullscreen: boolean): FreeView => ({ id, label: id, fullscreen, panels: [{ id: 'board', x: 0, y: 0, w: 50, h: 50, title: false }] })

function setup(o: Parameters<typeof fakeFullscreen>[0] = {}) {
  const fs = fakeFullscreen(o)
  const env = { route: true, views: [free('free-a', false), free('free-b', true)], reports: [] as string[] }
  const c = createBoardViewController({ onBoardRoute: () => env.route, freeViews: () => env.views, fullscreen: fs, report: (m) => env.reports.push(m) })
  return { c, fs, env }
}

describe('board view controller', () => {
  it('switches plain views at once and ignores unknown ids', async () => {
    const { c, fs } = setup()
    await c.setBoardView('free-a')
    expect(c.current.value).toBe('free-a')
    await c.setBoardView('free-zz')
    expect(c.current.value).toBe('free-a')
    expect(fs.calls).toEqual([])
  })

  it('enters fullscreen for the immersive view and leaves it for the standard view', async () => {
    const { c, fs } = setup()
    await c.setBoardView('immersive')
    expect([c.current.value, fs.isFullscreen(), c.busy.value]).toEqual(['immersive', true, false])
    await c.setBoardView('immersive')
    expect(fs.calls).toEqual(['enter'])
    await c.setBoardView('standard')
    expect([c.current.value, fs.isFullscreen()]).toEqual(['standard', false])
    expect(fs.calls).toEqual(['enter', 'exit'])
  })

  it.each<[Parameters<typeof fakeFullscreen>[0], string]>([
    [{ supported: false }, '当前网页内核不支持网页全屏，已保留标准视图。'],
    [{ refuse: 'denied' }, '无法进入沉浸视图：denied'],
    [{ noEffect: true }, '无法进入沉浸视图：网页全屏未生效'],
  ])('a fullscreen view that cannot be entered (%j) keeps the standard view', async (o, msg) => {
    const { c, env } = setup(o)
    await c.setBoardView('free-a')
    await c.setBoardView('free-b')
    expect(c.current.value).toBe(o?.supported === false ? 'free-a' : 'standard')
    expect(env.reports).toEqual([msg])
  })

  it('a failed exit keeps the fullscreen view while still in fullscreen', async () => {
    const { c, env } = setup({ exitFails: 'nope' })
    await c.setBoardView('immersive')
    await c.setBoardView('standard')
    expect(c.current.value).toBe('immersive')
    expect(c.target).toBe('immersive')
    expect(env.reports).toEqual(['退出网页全屏失败：nope'])
  })

  it('follows fullscreen left or entered by the system', async () => {
    const { c, fs } = setup()
    await c.setBoardView('free-b')
    fs.set(false)
    expect([c.current.value, c.fullscreen.value]).toEqual(['standard', false])
    // Entering by the system while no fullscreen view is wanted changes nothing.
    fs.set(true)
    expect(c.current.value).toBe('standard')
    // Now counted as its own only when it was entered by the controller.
    await c.setBoardView('standard')
    expect(fs.calls).toEqual(['enter'])
  })

  it('does not enter fullscreen off the board route; a route change during the entry gives the standard view', async () => {
    const { c, fs, env } = setup()
    env.route = false
    await c.setBoardView('immersive')
    expect([c.current.value, fs.calls.length]).toEqual(['standard', 0])
    env.route = true
    const p = c.setBoardView('immersive')
    env.route = false
    await p
    expect([c.current.value, fs.isFullscreen()]).toEqual(['standard', false])
    expect(fs.calls).toEqual(['enter', 'exit'])
  })

  it('leaving the board route with a fullscreen free view leaves fullscreen; coming back restores it only when it exists', async () => {
    const { c, fs, env } = setup()
    await c.setBoardView('free-b')
    env.route = false
    c.boardRouteChanged(false)
    await Promise.resolve()
    await Promise.resolve()
    expect([c.current.value, fs.isFullscreen()]).toEqual(['standard', false])
    env.route = true
    c.boardRouteChanged(true)
    // Back in the free view but not in fullscreen: F11 enters it again.
    expect([c.current.value, fs.isFullscreen()]).toEqual(['free-b', false])
    await c.setBoardView('free-b')
    expect(fs.isFullscreen()).toBe(true)

    await c.setBoardView('free-a')
    c.boardRouteChanged(false)
    env.views = [free('free-b', true)]
    c.boardRouteChanged(true)
    expect(c.current.value).toBe('standard')
  })

  it.each([
    ['removed', () => [free('free-b', true)]],
    ['made fullscreen', () => [free('free-a', true)]],
  ])('a current free view that is %s gives the standard view', async (_, next) => {
    const { c, env } = setup()
    await c.setBoardView('free-a')
    env.views = next()
    c.freeViewsChanged()
    expect(c.current.value).toBe('standard')
  })

  it('a label change of the current free view keeps it; disposal returns to standard', async () => {
    const { c, fs, env } = setup()
    await c.setBoardView('free-a')
    env.views = [{ ...free('free-a', false), label: 'x' }]
    c.freeViewsChanged()
    expect(c.current.value).toBe('free-a')
    await c.setBoardView('immersive')
    c.dispose()
    await Promise.resolve()
    expect([c.current.value, fs.isFullscreen()]).toEqual(['standard', false])
  })
})
