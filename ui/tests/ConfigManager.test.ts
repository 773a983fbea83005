import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import ConfigManager from '@/pages/ConfigManager.vue'
import { setTransport } from '@/platform'

afterEach(() => setTransport(null))

function backEnd(file: string, saveError?: string) {
  const calls: Record<string, unknown>[] = []
  setTransport(async (cmd, args) => {
    expect(cmd).toBe('manage_config')
    const a = args as Record<string, unknown>
    calls.push(a)
    if (a.action === 'read') return file
    if (saveError) throw saveError
    file = a.content as string
    return 'Success'
  })
  return { calls, file: () => file }
}

describe('ConfigManager page', () => {
  it('loads the file, shows the pointer and saves one change', async () => {
    const be = backEnd('{"list":[1,2],"select_board":"清新.jfif"}')
    const w = mount(ConfigManager)
    await flushPromises()
    expect(w.find('.cm-json').text()).toContain('"select_board": "清新.jfif"')
    expect(w.find('.cm-status').text()).toBe('配置加载成功')
    await w.find('.cm-path').setValue('list')
    expect(w.find('.cm-pointer').text()).toContain('Array(2)')
    await w.find('input[value="push"]').setValue(true)
    await w.find('.cm-value').setValue('3')
    await w.find('.cm-apply').trigger('click')
    await flushPromises()
    expect(JSON.parse(be.file())).toEqual({ list: [1, 2, 3], select_board: '清新.jfif' })
    expect(w.find('.cm-status').text()).toBe('配置已安全更新')
    expect(w.find('.cm-pointer').text()).toContain('Array(3)')
  })

  it('edits a file that holds no JSON object into one', async () => {
    const be = backEnd('null')
    const w = mount(ConfigManager)
    await flushPromises()
    expect(w.find('.cm-json').text()).toBe('null')
    await w.find('.cm-path').setValue('a')
    await w.find('.cm-value').setValue('1')
    await w.find('.cm-apply').trigger('click')
    await flushPromises()
    expect(be.file()).toBe('{"a":1}')
    expect(w.find('.cm-status').text()).toBe('配置已安全更新')
  })

  it('shows a failed read and a refused save, and clears the status after 3 s', async () => {
    vi.useFakeTimers()
    const err = vi.spyOn(console, 'error').mockImplementation(() => {})
    setTransport(async () => { throw 'Permission denied' })
    const w = mount(ConfigManager)
    await flushPromises()
    expect(w.find('.cm-status').text()).toBe('读取失败: Permission denied')
    vi.advanceTimersByTime(3000)
    await flushPromises()
    expect(w.find('.cm-status').exists()).toBe(false)

    backEnd('{"a":1}', 'disk full')
    await w.find('.cm-refresh').trigger('click')
    await flushPromises()
    await w.find('.cm-path').setValue('a')
    await w.find('.cm-value').setValue('2')
    await w.find('.cm-apply').trigger('click')
    await flushPromises()
    expect(w.find('.cm-status').text()).toBe('disk full')
    expect(w.find('.cm-json').text()).toContain('"a": 1')
    err.mockRestore()
    vi.useRealTimers()
  })
})
