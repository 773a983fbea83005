// Page tests of the record manager tab: the built front end in Debian's Chromium with the
// scripted fake back end.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import path from 'node:path'
import { msgpack } from './fakeBackend.mjs'
import { artifacts, openMainPage, startPages, stopPages } from './pageHarness.mjs'

let tmp, server, browser, page

before(async () => {
  ;({ tmp, server, browser } = await startPages('zentho-manager-'))
})
after(async () => {
  await stopPages({ tmp, server, browser })
})

const ROOT = '/data/resources/棋谱'
const entry = (lib, title, id) => ({ id, name: title, type_: 'file', size: '2 KB', modified_at: 1717000000, path: `${lib}\\${title}.zt`, ext: '内嵌zt' })
const file = (dir, name, id) => ({ id, name, type_: 'file', size: '1 KB', modified_at: 1717000000, path: `${dir}/${name}`, ext: name.split('.').pop() })
const folder = (name, id) => ({ id, name, type_: 'folder', size: '', modified_at: 0, path: `${ROOT}/${name}`, ext: '' })
const L1 = `${ROOT}/甲库.ztl`
const L2 = `${ROOT}/乙库.ztl`
const listings = {
  '': [folder('古谱', 1), { ...file(ROOT, '甲库.ztl', 2), ext: 'ztl' }, { ...file(ROOT, '乙库.ztl', 3), ext: 'ztl' }, file(ROOT, '散局.xqf', 4)],
  [`${ROOT}/古谱`]: [file(`${ROOT}/古谱`, '一.xqf', 5), file(`${ROOT}/古谱`, '二.pgn', 6), file(`${ROOT}/古谱`, '三.zt', 7)],
}
let libraryRows
const tree = {
  id: 1, label: '棋谱', path: ROOT,
  children: [{ id: 2, label: '古谱', path: `${ROOT}/古谱`, children: [] }, { id: 3, label: '甲库.ztl', path: L1, children: [] }, { id: 4, label: '乙库.ztl', path: L2, children: [] }],
}

async function openManager(setup = () => {}) {
  libraryRows = [entry(L1, '第一局', 0), entry(L1, '第二局', 1), entry(L1, '第三局', 2)]
  page = await openMainPage({ server, browser }, page, (h) => {
    h.set('get_resource_root', () => '/data/resources')
    h.set('get_chess_files', (a) => listings[a.currentPath] ?? [])
    h.set('expand_ztl', (a) => msgpack(a.ztlPath === L1 ? libraryRows : []))
    h.set('get_folder_tree', () => msgpack(tree))
    h.set('get_files_meta', (a) => msgpack(a.paths.map((p) => ({ path: p, red_player: '红方甲', black_player: '黑方', result: 1, event: '全国赛' }))))
    h.set('move_ztl_entry', (a) => {
      const i = libraryRows.findIndex((r) => r.path === a.virtualPath)
      if (a.action !== 'down' || i >= libraryRows.length - 1) return false
      ;[libraryRows[i], libraryRows[i + 1]] = [{ ...libraryRows[i + 1], id: i }, { ...libraryRows[i], id: i + 1 }]
      return true
    })
    h.set('deal_file', () => null)
    h.set('batch_delete', () => ({ deleted: 3 }))
    h.set('plugin:dialog|ask', () => true)
    setup(h)
  })
  await page.evaluate(() => localStorage.clear())
  await page.locator('.modern-tab', { hasText: '棋谱管理' }).click()
  await page.waitForSelector('.fm-row >> text=散局.xqf')
}
const shot = (name) => page.screenshot({ path: path.join(artifacts, name + '.png') })
const calls = (name) => server.calls.filter((c) => c.name === name)
const rowTexts = () => page.locator('.fm-row .fm-name').allInnerTexts()
const selected = () => page.locator('.fm-row.selected .fm-name').allInnerTexts()

async function dragTo(from, to) {
  const a = await from.boundingBox()
  const b = await to.boundingBox()
  await page.mouse.move(a.x + 20, a.y + a.height / 2)
  await page.mouse.down()
  await page.mouse.move(a.x + 40, a.y + a.height / 2 + 10, { steps: 4 })
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2, { steps: 8 })
}

describe('record manager', () => {
  it('lists the root with metadata, browses into a library and handles its entries from the keyboard', async () => {
    await openManager()
    assert.deepEqual(calls('get_chess_files').map((c) => c.args.currentPath), [''])
    // Metadata arrives for the game rows only; folders and libraries show a dash.
    await page.waitForSelector('.fm-row[data-path$="散局.xqf"] >> text=红方甲')
    assert.deepEqual(calls('get_files_meta').flatMap((c) => c.args.paths), [`${ROOT}/散局.xqf`])
    assert.equal(await page.locator(`.fm-row[data-path$="甲库.ztl"] .fm-cell`).nth(2).innerText(), '—')
    await shot('manager-list')

    await page.locator('.fm-row', { hasText: '甲库.ztl' }).dblclick()
    await page.waitForSelector('.fm-row >> text=第三局')
    assert.equal(calls('expand_ztl').at(-1).args.ztlPath, L1)
    assert.deepEqual(await page.locator('.fm-crumb').allInnerTexts(), ['棋谱', '甲库.ztl'])

    // Click the first entry, Ctrl+A takes all three.
    await page.locator('.fm-row', { hasText: '第一局' }).click()
    await page.keyboard.press('Control+a')
    assert.deepEqual(await selected(), ['第一局', '第二局', '第三局'])

    // A right click on an entry of a selection of three offers the actions common to entries.
    await page.locator('.fm-row', { hasText: '第二局' }).click({ button: 'right' })
    await page.waitForSelector('.fm-menu > .fm-menu-item')
    const actions = await page.locator('.fm-menu > .fm-menu-item').evaluateAll((els) => els.map((e) => e.dataset.action))
    assert.deepEqual(actions, ['deleteFile', 'addToZtl', 'moveToZtl', 'exportGame', 'repairProps'])
    await page.keyboard.press('Escape')
    await page.waitForSelector('.fm-menu', { state: 'detached' })

    // Entries lie inside a library: pressing on one and moving draws a marquee, never a drag,
    // so nothing is moved onto the other library.
    await dragTo(page.locator('.fm-row', { hasText: '第一局' }), page.locator('.fm-crumb', { hasText: '棋谱' }))
    assert.equal(await page.locator('.fm-drag-label').count(), 0)
    await page.mouse.up()
    assert.equal(calls('deal_file').length, 0)

    // Alt+Down moves the current entry; at the end the page says so and stops.
    await page.locator('.fm-row', { hasText: '第二局' }).click()
    await page.keyboard.press('Alt+ArrowDown')
    await page.waitForFunction(() => [...document.querySelectorAll('.fm-row .fm-name')].map((e) => e.textContent).join() === '第一局,第三局,第二局')
    await page.keyboard.press('Alt+ArrowDown')
    await page.waitForSelector('.el-message >> text=已经是棋库里的最后一条了')
    assert.deepEqual(calls('move_ztl_entry').map((c) => c.args), [
      { virtualPath: `${L1}\\第二局.zt`, action: 'down' }, { virtualPath: `${L1}\\第二局.zt`, action: 'down' },
    ])

    // Delete with the three entries selected sends one batch with one item for the library.
    await page.keyboard.press('Control+a')
    await page.keyboard.press('Delete')
    await page.waitForSelector('.el-message >> text=删除成功（3 项）！')
    // The question names the entries and has Chinese buttons.
    assert.deepEqual(calls('plugin:dialog|ask').at(-1).args, {
      message: '确定删除选中的 3 个棋库中的棋谱？\n「第一局」、「第三局」、「第二局」',
      title: '删除棋库中的棋谱', kind: 'warning', okLabel: '删除', cancelLabel: '取消',
    })
    const del = calls('batch_delete').at(-1).args
    assert.deepEqual(del.filePaths, [])
    assert.equal(del.ztlGames.length, 1)
    assert.equal(del.ztlGames[0].path, L1)
    assert.deepEqual([...del.ztlGames[0].indices].sort(), [0, 1, 2])
  })

  it('drags three files selected with the keyboard onto the root crumb and refuses their own folder', async () => {
    await openManager()
    await page.locator('.fm-row', { hasText: '古谱' }).dblclick()
    await page.waitForSelector('.fm-row >> text=三.zt')
    await page.locator('.fm-row', { hasText: '一.xqf' }).click()
    await page.keyboard.press('Control+a')
    assert.equal((await selected()).length, 3)

    // Over the crumb of the folder they lie in: refused, no highlight.
    await dragTo(page.locator('.fm-row', { hasText: '二.pgn' }), page.locator('.fm-crumb', { hasText: '古谱' }))
    await page.waitForSelector('.fm-drag-label >> text=拖到文件夹上以移动')
    assert.equal(await page.locator('.drop-target').count(), 0)
    assert.match(await page.locator('.fm-drag-label .t').innerText(), /3 个棋谱/)
    // Over the root crumb: the target is the record root.
    const root = await page.locator('.fm-crumb', { hasText: '棋谱' }).first().boundingBox()
    await page.mouse.move(root.x + 10, root.y + root.height / 2, { steps: 6 })
    await page.waitForSelector('.fm-drag-label >> text=移入「棋谱」')
    assert.equal(await page.locator('.fm-crumb.drop-target').innerText(), '棋谱')
    await shot('manager-drag')
    await page.mouse.up()
    await page.waitForSelector('.el-message >> text=已移动 3 个棋谱 到「棋谱」（索引正在后台同步）')
    const moved = calls('deal_file').at(-1).args
    assert.equal(moved.model, 'cutPaste')
    assert.equal(moved.path, ROOT)
    assert.deepEqual([...moved.dealPaths].sort(), [`${ROOT}/古谱/一.xqf`, `${ROOT}/古谱/三.zt`, `${ROOT}/古谱/二.pgn`].sort())
    assert.equal(calls('deal_file').length, 1)
  })

  it('imports a CBL library into a folder with 导入棋谱, never into a library', async () => {
    const chosen = ['/home/u/下载/对局.CBL']
    await openManager((h) => {
      h.set('plugin:dialog|open', () => chosen)
      h.set('import_chess_files', (a) => a.filePaths.map((f) => f.split('/').pop()))
    })
    const importFrom = async () => {
      await page.locator('.fm-content').click({ button: 'right', position: { x: 400, y: 380 } })
      await page.locator('.fm-menu [data-action="importFiles"]').click()
    }
    await importFrom()
    // A CBL is not indexed: the notice says so, and how its games become searchable.
    await page.waitForSelector('.el-message >> text=已导入 1 个文件，CBL 棋库不进搜索索引：其中的棋谱要在右键「转换为ztl棋库」后才能被搜索到')
    const open = calls('plugin:dialog|open').at(-1).args
    assert.ok(JSON.stringify(open).includes('"cbl"'), JSON.stringify(open))
    assert.deepEqual(calls('import_chess_files').at(-1).args, { dirPath: '', filePaths: chosen })
    await page.locator('.fm-row', { hasText: '甲库.ztl' }).dblclick()
    await page.waitForSelector('.fm-row >> text=第三局')
    await importFrom()
    await page.waitForSelector('.el-message >> text=不能把棋库导入到另一个棋库中，请到文件夹里导入')
    assert.equal(calls('add_in_ztl_batch').length, 0)
  })

  it('shows icon and tree views and searches with a query alone unpaged', async () => {
    await openManager((h) => h.set('search_files', () => ({ files: [file(ROOT, '散局.xqf', 4)], total_count: 1 })))
    await page.locator('[data-view="icon"]').click()
    await page.waitForSelector('.fm-icon >> text=甲库.ztl')
    await shot('manager-icons')
    await page.locator('[data-view="tree"]').click()
    await page.waitForSelector('.custom-tree-node >> text=乙库.ztl')
    await page.locator('.custom-tree-node', { hasText: '古谱' }).click()
    await page.waitForSelector('.fm-row >> text=二.pgn')
    assert.equal(await page.locator('.fm-content-title').innerText(), '古谱')
    await shot('manager-tree')
    // A right click on a library node opens the menu for that library.
    await page.locator('.custom-tree-node', { hasText: '乙库.ztl' }).click({ button: 'right' })
    await page.waitForSelector('.fm-menu [data-action="moveToFolder"]')
    assert.equal(await page.locator('.fm-menu [data-action="refresh"]').count(), 0)
    await page.keyboard.press('Escape')

    await page.locator('input[placeholder="搜索文件"]').fill('散局')
    await page.keyboard.press('Enter')
    await page.waitForSelector('.fm-content-title >> text=搜索结果')
    const s = calls('search_files').at(-1).args
    assert.equal(s.currentPath, `${ROOT}/古谱`)
    assert.equal(s.conditions.query, '散局')
    assert.equal('page' in s, false)
  })
})

describe('tooltips and the context menu', () => {
  it('the colour panel closes on a click outside it and on a right click elsewhere', async () => {
    await openManager()
    const theme = page.locator('[data-guide="manager-theme"]')
    for (const away of [() => page.locator('.fm-row', { hasText: '散局.xqf' }).click(), () => page.locator('.fm-row', { hasText: '散局.xqf' }).click({ button: 'right' })]) {
      await theme.click()
      await page.locator('.fm-theme-panel').waitFor()
      // Open, it counts as a popup: resting on its button shows no tooltip beside it.
      await theme.hover()
      await page.waitForTimeout(1300)
      assert.equal(await page.locator('.zt-tip').isVisible(), false)
      await away()
      await page.locator('.fm-theme-panel').waitFor({ state: 'detached' })
      await page.keyboard.press('Escape')
    }
  })

  it('the list gives no tooltips while the context menu is open, and gives them again after', async () => {
    await openManager()
    const row = page.locator('.fm-row', { hasText: '散局.xqf' })
    const name = row.locator('.fm-name')
    assert.deepEqual([await name.getAttribute('title'), await name.getAttribute('data-tip')], ['', '散局.xqf'])
    await name.click({ button: 'right' })
    const first = page.locator('.fm-menu > .fm-menu-item').first()
    await first.waitFor()
    // The pointer rests where it clicked, then on the first entry: no tooltip over the menu.
    await page.waitForTimeout(1300)
    assert.equal(await page.locator('.zt-tip').isVisible(), false)
    await first.hover()
    await page.waitForTimeout(1300)
    assert.equal(await page.locator('.zt-tip').isVisible(), false)
    await page.keyboard.press('Escape')
    await page.locator('.fm-menu').waitFor({ state: 'detached' })
    await page.mouse.move(0, 0)
    await name.hover()
    await page.waitForSelector('.zt-tip >> text=散局.xqf')
  })
})
