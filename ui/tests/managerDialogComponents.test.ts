// The dialog components mounted as the page mounts them, over a fake channel.
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { encode } from '@msgpack/msgpack'
import { setTransport } from '@/platform'
import { openPropertiesDialog, openTargetPicker, openRenameDialog, type ManagerItem } from '@/manager/dialogs'

// The dialogs load their modules on first use; load them once here, with time to spare on a
// busy machine, so the tests below time only what they test.
beforeAll(async () => {
  await Promise.all([
    import('@/manager/dialogs/mount'), import('@/manager/dialogs/flows'), import('@/manager/dialogs/TargetPickerDialog.vue'),
    import('@/manager/dialogs/PropertiesDialog.vue'), import('@/manager/dialogs/RenameDialog.vue'),
  ])
}, 60000)

afterEach(() => {
  setTransport(null)
  document.body.innerHTML = ''
})

function backEnd(answers: Record<string, unknown>) {
  const calls: [string, unknown][] = []
  setTransport(async (cmd, args) => {
    calls.push([cmd, args])
    const v = answers[cmd]
    if (v instanceof Error) throw v.message
    return v
  })
  return calls
}
const settle = async () => {
  for (let i = 0; i < 5; i++) {
    await flushPromises()
    await new Promise((r) => setTimeout(r, 0))
  }
}
// The dialog's modules load on demand: wait until it is drawn.
const opened = async () => {
  await vi.waitFor(() => expect(document.querySelector('.el-dialog')).not.toBeNull(), { timeout: 4000 })
  await settle()
}
const byTestId = <T extends Element = HTMLElement>(id: string) => document.querySelector<T>(`[data-testid="${id}"]`)
const messages = () => [...document.querySelectorAll('.el-message__content')].map((e) => e.textContent)
function type(el: HTMLInputElement | null, text: string) {
  el!.value = text
  el!.dispatchEvent(new Event('input'))
}

const tree = {
  id: 1, label: '棋谱', path: 'D:/r/棋谱', children: [
    { id: 2, label: '甲.ztl', path: 'D:/r/棋谱/甲.ztl', children: [] },
    { id: 3, label: '乙.ztl', path: 'D:/r/棋谱/乙.ztl', children: [] },
  ],
}

describe('target picker', () => {
  it('drops the chosen library when the search text changes, so 保存 asks again', async () => {
    const calls = backEnd({ get_folder_tree: encode(tree), add_in_ztl_batch: null })
    const items: ManagerItem[] = [{ path: 'D:/r/a.xqf', name: 'a.xqf', kind: 'file' }]
    void openTargetPicker({ mode: 'addToZtl', items, currentPath: '' })
    await opened()
    expect((calls[0][1] as { model: string }).model).toBe('ztl')
    expect(document.querySelector('.el-dialog__title')?.textContent).toBe('添加到棋库')
    // A folder cannot be chosen; a library can.
    ;(document.querySelector('[data-path="D:/r/棋谱"]') as HTMLElement).click()
    await settle()
    expect(byTestId('target-chosen')?.textContent).toBe('')
    ;(document.querySelector('[data-path="D:/r/棋谱/甲.ztl"]') as HTMLElement).click()
    await settle()
    expect(byTestId('target-chosen')?.textContent).toContain('D:/r/棋谱/甲.ztl')
    type(byTestId<HTMLInputElement>('target-search'), '乙')
    await settle()
    expect(byTestId('target-chosen')?.textContent).toBe('')
    byTestId('target-confirm')!.click()
    await settle()
    expect(messages()).toContain('请选择保存的棋库!')
    expect(calls.map((c) => c[0])).toEqual(['get_folder_tree'])
    ;(document.querySelector('[data-path="D:/r/棋谱/乙.ztl"]') as HTMLElement).click()
    await settle()
    byTestId('target-confirm')!.click()
    await settle()
    expect(calls[calls.length - 1]).toEqual(['add_in_ztl_batch', { ztlPath: 'D:/r/棋谱/乙.ztl', filePaths: ['D:/r/a.xqf'] }])
  })

  it('does not open when the tree cannot be read', async () => {
    backEnd({ get_folder_tree: new Error('坏') })
    expect(await openTargetPicker({ mode: 'moveToZtl', items: [], currentPath: '' })).toBeNull()
    await settle()
    expect(messages()).toContain('获取目录树失败')
    expect(document.querySelector('.el-dialog')).toBeNull()
  })
})

describe('properties', () => {
  it('shows a PGN game without the fields PGN cannot store', async () => {
    backEnd({
      get_properties: {
        kind: 'file', file: { name: 'g.pgn', path: 'D:/r/g.pgn', size: 2048, modified_at: 1700000000 },
        chess: { title: '', result: '1-0', red_player: '许银川', black_player: '', event: '全国赛', table: '3', chess_nature: '全局', position: 1 },
      },
    })
    void openPropertiesDialog({ item: { path: 'D:/r/g.pgn', name: 'g.pgn', kind: 'file', ext: 'pgn' } })
    await opened()
    const body = byTestId('properties-body')!.textContent!
    expect(document.querySelector('.el-dialog__title')?.textContent).toBe('棋谱属性')
    expect(body).toContain('未命名棋谱')
    expect(byTestId('result-chip')?.textContent).toBe('红胜')
    expect(body).toContain('许银川')
    expect(body).toContain('未填写')
    expect(body).toContain('全国赛')
    const labels = [...document.querySelectorAll('.pp-row > span:first-child')].map((e) => e.textContent)
    expect(labels).toEqual(['赛事', '文件大小', '修改时间', '路径'])
    expect(body).toContain('2.0 KB')
    expect(byTestId('properties-hidden')?.textContent).toBe('PGN 格式不保存这些字段，已隐藏：台次、时间规则、记录员、棋局性质、棋局立场')
    expect(byTestId('properties-edit')).not.toBeNull()
  })
})

describe('rename dialog', () => {
  it('keeps 确定 disabled until the name changes, then sends the library name with .ztl', async () => {
    const calls = backEnd({ deal_file: null })
    void openRenameDialog({ item: { path: 'D:/r/A.ztl', name: 'A.ztl', kind: 'ztl' } })
    await opened()
    expect(document.querySelector('.el-dialog__title')?.textContent).toBe('重命名棋库')
    const ok = byTestId<HTMLButtonElement>('rename-confirm')!
    expect(ok.disabled).toBe(true)
    type(byTestId<HTMLInputElement>('rename-input'), 'B')
    await settle()
    expect(ok.disabled).toBe(false)
    ok.click()
    await settle()
    expect(calls).toEqual([['deal_file', { path: 'D:/r/A.ztl', model: 'rename', dealPaths: [], newName: 'B.ztl' }]])
  })
})
