import { afterEach, describe, expect, it, vi } from 'vitest'
import { invoke, listen, emitTo, deliverEvent, setTransport, Store, AppWindow } from '@/platform'
import { fetchTransport } from '@/platform/ipc'

afterEach(() => {
  setTransport(null)
  vi.unstubAllGlobals()
})

describe('command channel', () => {
  it('posts JSON to the invoke path and decodes JSON, bytes and errors', async () => {
    const calls: [string, RequestInit][] = []
    vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
      calls.push([url, init])
      if (url.endsWith('manage_config')) return new Response('"Success"', { headers: { 'Content-Type': 'application/json' } })
      if (url.endsWith('parse_file_content')) return new Response(new Uint8Array([0x91, 1]), { headers: { 'Content-Type': 'application/msgpack' } })
      return new Response('Command plugin:store|set not allowed by ACL', { status: 403 })
    })
    expect(await invoke('manage_config', { action: 'read' })).toBe('Success')
    expect(calls[0][0]).toBe('/__zentho_ipc/manage_config')
    expect(calls[0][1].method).toBe('POST')
    expect(JSON.parse(calls[0][1].body as string)).toEqual({ action: 'read' })
    expect(await invoke('parse_file_content', new Uint8Array([1, 2]))).toEqual(new Uint8Array([0x91, 1]))
    expect((calls[1][1].headers as Record<string, string>)['Content-Type']).toBe('application/octet-stream')
    await expect(invoke('plugin:store|set', {})).rejects.toBe('Command plugin:store|set not allowed by ACL')
    expect(calls[2][0]).toBe('/__zentho_ipc/plugin%3Astore%7Cset')
    expect(fetchTransport).toBeTypeOf('function')
  })

  it('delivers events to listeners until they unlisten', async () => {
    const sent: [string, unknown][] = []
    setTransport(async (cmd, args) => { sent.push([cmd, args]); return null })
    const got: unknown[] = []
    const un = await listen<{ type: string }>('set_msg', (e) => got.push(e.payload))
    window.__zentho_event!('set_msg', { type: 'sound', val: true })
    deliverEvent('other', 1)
    un()
    deliverEvent('set_msg', { type: 'late' })
    expect(got).toEqual([{ type: 'sound', val: true }])
    await emitTo('main', 'set_msg', { type: 'x' })
    expect(sent).toEqual([['plugin:event|emit_to', { target: 'main', event: 'set_msg', payload: { type: 'x' } }]])
  })

  it('uses the desktop layer bridge when the page has one', async () => {
    const bridgeHandlers = new Map<string, (e: { event: string; payload: unknown }) => void>()
    const invoked: [string, unknown][] = []
    window.__ZENTHO__ = {
      label: 'setting',
      invoke: async (cmd, args) => { invoked.push([cmd, args]); return 'ok' },
      listen: (event, h) => { bridgeHandlers.set(event, h); return () => bridgeHandlers.delete(event) },
    }
    try {
      expect(await invoke('get_threads')).toBe('ok')
      expect(invoked).toEqual([['get_threads', undefined]])
      const got: unknown[] = []
      const un = await listen('onload_board', (e) => got.push(e.payload))
      bridgeHandlers.get('onload_board')!({ event: 'onload_board', payload: '竹排.png' })
      un()
      expect(bridgeHandlers.has('onload_board')).toBe(false)
      expect(got).toEqual(['竹排.png'])
      expect(invoked[1]).toEqual(['plugin:event|listen', { event: 'onload_board' }])
      // The window's check answered once holds for every later subscription of the page.
      const more = await Promise.all(['set_msg', 'app_event', 'zentho://drag-drop'].map((e) => listen(e, () => {})))
      more.forEach((u) => u())
      expect(invoked.filter(([cmd]) => cmd === 'plugin:event|listen')).toHaveLength(1)
      const { currentLabel } = await import('@/platform')
      expect(currentLabel()).toBe('setting')
    } finally {
      delete window.__ZENTHO__
    }
  })

  it('a window refused event listening hears nothing', async () => {
    const hooked: string[] = []
    let asked = 0
    window.__ZENTHO__ = {
      label: 'config-editor',
      invoke: async (cmd) => { asked++; throw `Command ${cmd} not allowed by ACL` },
      listen: (event) => { hooked.push(event); return () => {} },
    }
    try {
      await expect(listen('onload_board', () => {})).rejects.toBe('Command plugin:event|listen not allowed by ACL')
      // A refusal is not kept as the answer: the next subscription asks again and is refused too.
      await expect(listen('set_msg', () => {})).rejects.toBe('Command plugin:event|listen not allowed by ACL')
      expect(asked).toBe(2)
      expect(hooked).toEqual([])
    } finally {
      delete window.__ZENTHO__
    }
  })

  it('store calls carry the file name', async () => {
    const sent: [string, unknown][] = []
    setTransport(async (cmd, args) => { sent.push([cmd, args]); return cmd.endsWith('get') ? null : undefined })
    const s = await Store.load('store.json')
    expect(await s.get('missing')).toBeUndefined()
    await s.set('a', 1)
    expect(sent).toEqual([
      ['plugin:store|load', { path: 'store.json' }],
      ['plugin:store|get', { path: 'store.json', key: 'missing' }],
      ['plugin:store|set', { path: 'store.json', key: 'a', value: 1 }],
    ])
  })
})

describe('close interception', () => {
  it('intercepts only the close of the page\'s own window', async () => {
    const sent: [string, unknown][] = []
    setTransport(async (cmd, args) => { sent.push([cmd, args]); return null })
    await expect(new AppWindow('setting').onCloseRequested(() => {})).rejects.toMatch('只能拦截本窗口的关闭')
    expect(sent).toEqual([])
    const un = await new AppWindow('main').onCloseRequested(() => {})
    expect(sent[0]).toEqual(['plugin:window|intercept_close', { label: 'main', value: true }])
    un()
  })
})
