// Page tests of the conversion window and the library import dialog: the built front end in
// Debian's Chromium with the scripted fake back end.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { msgpack } from './fakeBackend.mjs'
import { artifacts, here, openMainPage, startPages, stopPages } from './pageHarness.mjs'

let tmp, server, browser, page

before(async () => {
  ;({ tmp, server, browser } = await startPages('zentho-dialogs-', { VITE_ZENTHO_DIALOG_HOOKS: '1' }))
})
after(async () => {
  await page?.close()
  await stopPages({ tmp, server, browser })
})

const shot = (name) => page.screenshot({ path: path.join(artifacts, name + '.png') })
const event = (name, payload) => page.evaluate(([n, p]) => window.__zentho_event(n, p), [name, payload])
const calls = (name) => server.calls.filter((c) => c.name === name)
const last = (name) => server.calls.findLast((c) => c.name === name)
const message = (text) => page.waitForSelector(`.el-message >> text=${text}`)

describe('conversion window', () => {
  it('converts files and a folder with the progress the back end reports', async () => {
    server.reset()
    let release
    const picks = [['/r/棋谱/a.xqf', '/r/棋谱/b.pgn'], ['/r/棋谱/b.pgn', '/r/棋谱/c.cbl'], ['/r/棋谱/古谱']]
    server.handlers.set('plugin:dialog|open', () => picks.shift() ?? null)
    server.handlers.set('transform', () => new Promise((r) => (release = () => r(null))))
    await page?.close()
    page = await browser.newPage({ viewport: { width: 800, height: 550 } })
    page.setDefaultTimeout(5000)
    page.on('pageerror', (e) => console.error('page error:', e.message))
    await page.goto(server.url + '/transform')
    await page.waitForSelector('[data-testid="transform-page"]')
    assert.equal(await page.locator('.tf-header h1').innerText(), 'Zentho棋谱转换器')
    assert.equal(await page.locator('.tf-header p').innerText(), '专业棋谱格式转换与文本处理工具')
    // Nothing chosen yet.
    await page.locator('[data-testid="tf-start"]').click()
    await message('请至少选择一个文件或文件夹')
    // Two file dialogs with an overlap, then a folder: listed once each, folders first.
    await page.locator('[data-testid="tf-add-files"]').click()
    await page.locator('[data-testid="tf-add-files"]').click()
    await page.locator('[data-testid="tf-add-folders"]').click()
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="tf-convert-list"] li').length === 4)
    const rows = await page.locator('[data-testid="tf-convert-list"] .tf-path').allInnerTexts()
    assert.deepEqual(rows, ['/r/棋谱/古谱', '/r/棋谱/a.xqf', '/r/棋谱/b.pgn', '/r/棋谱/c.cbl'])
    assert.equal(calls('plugin:dialog|open')[2].args.directory, true)
    // The output format, then the run.
    await page.locator('[data-testid="tf-format"]').click()
    await page.locator('.el-select-dropdown__item:visible', { hasText: 'XQF (象棋演播室)' }).click()
    await page.locator('[data-testid="tf-start"]').click()
    await page.waitForSelector('[data-testid="tf-progress"]')
    assert.deepEqual(last('transform').args, { files: ['/r/棋谱/a.xqf', '/r/棋谱/b.pgn', '/r/棋谱/c.cbl'], folders: ['/r/棋谱/古谱'], targetType: 'xqf' })
    await event('app_event', { kind: 'progress', task: 'import', done: 1, total: 2 })
    await event('app_event', { kind: 'progress', task: 'transform', done: 3, total: 8 })
    await page.waitForSelector('[data-testid="tf-progress-text"] >> text=已处理 3 / 8')
    await page.evaluate(() => document.querySelectorAll('.el-message').forEach((e) => e.remove()))
    await page.waitForTimeout(400)
    await shot('transform-progress')
    await event('app_event', { kind: 'progress', task: 'transform', done: 8, total: 8 })
    await page.waitForSelector('[data-testid="tf-progress-text"] >> text=已处理 8 / 8')
    release()
    await page.waitForSelector('.el-notification >> text=棋谱转换完成')
    await page.waitForSelector('[data-testid="tf-progress"]', { state: 'detached' })
    await page.waitForSelector('[data-testid="tf-result"] >> text=暂无文件，请点击上方按钮添加')
    // A failure keeps the list.
    server.handlers.set('plugin:dialog|open', () => ['/r/x.zt'])
    server.handlers.set('transform', () => { throw '磁盘已满' })
    await page.locator('[data-testid="tf-add-files"]').click()
    await page.locator('[data-testid="tf-start"]').click()
    await message('转换失败: 磁盘已满')
    assert.equal(await page.locator('[data-testid="tf-convert-list"] li').count(), 1)
    await page.locator('.el-tabs__item', { hasText: '注释清洗' }).click()
    await page.waitForSelector('text=请选择需要处理的注释文件')
    await shot('transform-clean')
    // A GIF that cannot be read: the answer stays in the window, with its file and frame.
    const said = '/r/开局.gif 第 12 帧：gif转棋谱过程中发生了未知错误: 棋盘差异异常：检测到多个终点（吃子）'
    server.handlers.set('plugin:dialog|open', () => ['/r/开局.gif'])
    server.handlers.set('gif_to_chess', () => { throw said })
    await page.locator('.el-tabs__item', { hasText: 'GIF 识别' }).click()
    await page.getByRole('button', { name: '选择 GIF 图片' }).click()
    await page.getByRole('button', { name: '开始转换' }).click()
    await page.waitForSelector('[data-testid="gif-result"].failed')
    await page.evaluate(() => document.querySelectorAll('.el-message').forEach((e) => e.remove()))
    assert.deepEqual(await Promise.all(['gif-result-file', 'gif-result-frame', 'gif-result-text'].map((id) => page.locator(`[data-testid="${id}"]`).innerText())),
      ['文件：/r/开局.gif', '停在第 12 帧', said])
    // All of it inside the window, beside the list that stays for another try.
    const r = await page.locator('[data-testid="gif-result"]').boundingBox()
    assert.ok(r.y >= 0 && r.y + r.height <= 550, `result at ${r.y}–${r.y + r.height}`)
    assert.equal(await page.locator('.tf-list:visible li').count(), 1)
    await shot('transform-gif-failed')
    // A long run can be stopped: the back end is asked to stop, and its answer is kept.
    let answer
    server.handlers.set('gif_to_chess', () => new Promise((_, fail) => (answer = fail)))
    server.handlers.set('gif_to_chess_cancel', () => { answer('识别 GIF 帧失败 /r/开局.gif: 第 3 帧：已取消'); return null })
    await page.getByRole('button', { name: '开始转换' }).click()
    await page.locator('[data-testid="gif-busy"]').waitFor()
    await shot('transform-gif-busy')
    await page.locator('[data-testid="gif-cancel"]').click()
    await page.locator('[data-testid="gif-busy"]').waitFor({ state: 'detached' })
    assert.ok(last('gif_to_chess_cancel'))
    assert.match(await page.locator('[data-testid="gif-result-text"]').innerText(), /第 3 帧：已取消/)
  })
})

describe('library import dialog', () => {
  const tree = {
    id: 1, label: '棋谱', path: '/r/棋谱', children: [
      { id: 2, label: '古谱', path: '/r/棋谱/古谱', children: [{ id: 4, label: '梅花谱.ztl', path: '/r/棋谱/古谱/梅花谱.ztl', children: [] }] },
      { id: 3, label: '我的对局.ztl', path: '/r/棋谱/我的对局.ztl', children: [] },
      { id: 5, label: 'Endgames', path: '/r/棋谱/Endgames', children: [] },
    ],
  }
  const games = Array.from({ length: 120 }, (_, i) => ({ id: i, name: `第${i + 1}局 红先胜`, type_: 'file', size: `${(i % 9) + 1}.2 KB`, modified_at: 0, path: `/dl/杀法.ztl\\第${i + 1}局.zt`, ext: '内嵌zt' }))

  it('shows a ztl library read-only and copies it into the chosen folder', async () => {
    page = await openMainPage({ server, browser }, page, (h) => {
      h.set('plugin:dialog|open', () => ['/dl/杀法.ztl'])
      h.set('expand_ztl', () => msgpack(games))
      h.set('get_folder_tree', () => msgpack(tree))
      h.set('deal_file', () => null)
    })
    await page.locator('[data-guide="tool-open"]').click()
    await page.waitForSelector('[data-testid="library-import-count"] >> text=ZTL 棋库 · 共 120 局')
    assert.equal(last('expand_ztl').args.ztlPath, '/dl/杀法.ztl')
    assert.equal(last('get_folder_tree').args.model, 'writable')
    assert.equal(await page.locator('.library-import .el-dialog__title').innerText(), '打开棋库 · 杀法.ztl')
    assert.deepEqual(await page.locator('.library-import .el-table-v2__header-cell').allInnerTexts(), ['棋谱标题', '大小'])
    // Libraries are left out of the tree; the folder that held one stays.
    const labels = await page.locator('.library-import .li-node').allInnerTexts()
    assert.deepEqual(labels.map((s) => s.trim()), ['棋谱', '古谱', 'Endgames'])
    assert.equal(await page.locator('[data-testid="library-import-confirm"]').isDisabled(), true)
    // The filter ignores letter case.
    await page.locator('[data-testid="library-import-filter"]').fill('endg')
    await page.waitForFunction(() => ![...document.querySelectorAll('.library-import .li-node')].some((n) => n.offsetParent && n.textContent.includes('古谱')))
    await page.locator('.library-import .li-node', { hasText: 'Endgames' }).click()
    await page.waitForSelector('[data-testid="library-import-target"] >> text=Endgames')
    await page.waitForTimeout(300)
    await shot('library-import')
    await page.locator('[data-testid="library-import-confirm"]').click()
    await message('已导入「杀法.ztl」到「Endgames」，索引正在后台同步')
    assert.deepEqual(last('deal_file').args, { path: '/r/棋谱/Endgames', model: 'copyPaste', dealPaths: ['/dl/杀法.ztl'], newName: '' })
    await page.waitForSelector('[data-testid="library-import"]', { state: 'hidden' })
  })

  it('shows a CBL library with the title column only and keeps the dialog after a failed copy', async () => {
    page = await openMainPage({ server, browser }, page, (h) => {
      h.set('plugin:dialog|open', () => ['/dl/对局.CBL'])
      h.set('get_chess_files', () => games.slice(0, 3).concat([{ id: 9, name: '子', type_: 'folder' }]))
      h.set('get_folder_tree', () => msgpack(tree))
      h.set('deal_file', () => { throw '目标文件夹已有同名棋库' })
    })
    await page.locator('[data-guide="tool-open"]').click()
    await page.waitForSelector('[data-testid="library-import-count"] >> text=CBL 棋库 · 共 3 局')
    assert.equal(last('get_chess_files').args.currentPath, '/dl/对局.CBL')
    assert.deepEqual(await page.locator('.library-import .el-table-v2__header-cell').allInnerTexts(), ['棋谱标题'])
    await page.locator('.library-import .li-node', { hasText: '棋谱' }).first().click()
    await page.waitForSelector('[data-testid="library-import-target"] >> text=棋谱')
    await page.locator('[data-testid="library-import-confirm"]').click()
    await message('目标文件夹已有同名棋库')
    assert.equal(await page.locator('[data-testid="library-import"]').isVisible(), true)
  })

  it('closes after a failed load', async () => {
    page = await openMainPage({ server, browser }, page, (h) => {
      h.set('plugin:dialog|open', () => ['/dl/坏.ztl'])
      h.set('expand_ztl', () => { throw '加载棋库失败: 不是棋库文件' })
    })
    await page.locator('[data-guide="tool-open"]').click()
    await message('读取棋库失败：加载棋库失败: 不是棋库文件')
    await page.waitForSelector('[data-testid="library-import"]', { state: 'hidden' })
  })
})

describe('DhtmlXQ records in saved pages', () => {
  it('offers pages and texts in the open dialog and says when a page holds more records', async () => {
    const game = JSON.parse(fs.readFileSync(path.join(here, 'fixtures', 'wk-test2.pgn.json'), 'utf8'))[0]
    const counts = { '/dl/对局.html': 3, '/dl/单局.txt': 1, '/dl/帖子.HTM': 1 }
    let picks = [['/dl/对局.html']]
    page = await openMainPage({ server, browser }, page, (h) => {
      h.set('plugin:dialog|open', () => picks.shift() ?? null)
      h.set('parse_file_content', (a) => msgpack(a.paths.map(() => game)))
      h.set('count_dhtmlxq_records', (a) => counts[a.path] ?? 0)
    })
    await page.locator('[data-guide="tool-open"]').click()
    await message('「对局.html」中有 3 局 DhtmlXQ 棋谱，已打开第一局')
    for (const e of ['html', 'htm', 'txt', 'dxq']) assert.ok(JSON.stringify(last('plugin:dialog|open').args).includes(`"${e}"`), e)
    assert.deepEqual(last('parse_file_content').args, { paths: ['/dl/对局.html'] })
    await page.waitForSelector('.modern-tab >> text=对局.html')
    await shot('open-dhtmlxq-page')
    // One record: no word about others.
    picks = [['/dl/单局.txt']]
    await page.locator('[data-guide="tool-open"]').click()
    await page.waitForSelector('.modern-tab >> text=单局.txt')
    assert.deepEqual(last('count_dhtmlxq_records').args, { path: '/dl/单局.txt' })
    await page.waitForTimeout(300)
    assert.equal(await page.locator('.el-message', { hasText: '单局.txt' }).count(), 0)
    // Dropped on the board: a page holding a record opens; a text without one and other files
    // are left out (and keep nothing else from opening).
    await event('zentho://drag-drop', { paths: ['/dl/帖子.HTM', '/dl/说明.txt', '/dl/说明.doc'], position: { x: 300, y: 300 } })
    await page.waitForSelector('.modern-tab >> text=帖子.HTM')
    assert.deepEqual(last('parse_file_content').args, { paths: ['/dl/帖子.HTM'] })
  })
})

describe('record manager dialogs', () => {
  const tree = {
    id: 1, label: '棋谱', path: '/r/棋谱', children: [
      { id: 2, label: '古谱', path: '/r/棋谱/古谱', children: [{ id: 4, label: '梅花谱.ztl', path: '/r/棋谱/古谱/梅花谱.ztl', children: [] }] },
      { id: 3, label: '我的对局.ztl', path: '/r/棋谱/我的对局.ztl', children: [] },
    ],
  }
  const entry = { path: '/r/棋谱/我的对局.ztl\\第1局.zt', name: '第1局', kind: '内嵌zt', ext: '内嵌zt', id: 0 }
  const open = (fn, options) => page.evaluate(([f, o]) => { window.__zenthoDialogs[f](o).then((r) => (window.__dialogResult = r)) }, [fn, options])
  const result = () => page.waitForFunction(() => window.__dialogResult !== undefined).then((h) => h.jsonValue()).then(() => page.evaluate(() => window.__dialogResult))
  const dialog = (title) => page.locator('.el-dialog', { hasText: title })

  it('creates a library, refusing a long name before any command', async () => {
    page = await openMainPage({ server, browser }, page, (h) => h.set('create_ztl', () => null))
    await open('openNewLibraryDialog', { parentPath: '/r/棋谱' })
    await page.waitForSelector('[data-testid="new-ztl-name"]')
    await page.locator('[data-testid="new-ztl-name"]').fill('象'.repeat(51))
    await page.locator('[data-testid="new-ztl-create"]').click()
    await page.waitForSelector('.el-form-item__error >> text=名称不能超过50个字符')
    assert.equal(calls('create_ztl').length, 0)
    await page.locator('[data-testid="new-ztl-name"]').fill('橘中秘')
    await page.locator('.el-dialog textarea').fill('古谱')
    await page.waitForTimeout(300)
    await shot('manager-new-ztl')
    await page.locator('[data-testid="new-ztl-create"]').click()
    await message('创建成功！')
    assert.deepEqual(last('create_ztl').args, { parentPath: '/r/棋谱', ztlInfo: { name: '橘中秘', author: '', description: '古谱' } })
    assert.deepEqual(await result(), { name: '橘中秘' })
  })

  it('moves an entry to another library through the target picker', async () => {
    page = await openMainPage({ server, browser }, page, (h) => {
      h.set('get_folder_tree', () => msgpack(tree))
      h.set('move_in_ztl_batch', () => null)
    })
    await open('openTargetPicker', { mode: 'moveToZtl', items: [entry], currentPath: '/r/棋谱/我的对局.ztl' })
    await page.waitForSelector('[data-testid="target-search"]')
    assert.equal(last('get_folder_tree').args.model, 'ztl')
    // Its own library is refused without a command.
    await page.locator('[data-path="/r/棋谱/我的对局.ztl"]').click()
    await page.locator('[data-testid="target-confirm"]').click()
    await message('目标棋库与源棋库相同，无需移动！')
    await page.locator('.el-tree-node__content', { hasText: '古谱' }).locator('.el-tree-node__expand-icon').click()
    await page.locator('[data-path="/r/棋谱/古谱/梅花谱.ztl"]').click()
    await page.waitForTimeout(300)
    await shot('manager-target-dialog')
    await page.locator('[data-testid="target-confirm"]').click()
    await message('移动成功（1 项）！')
    assert.deepEqual(last('move_in_ztl_batch').args, {
      targetZtlPath: '/r/棋谱/古谱/梅花谱.ztl', sources: [{ ztlPath: '/r/棋谱/我的对局.ztl', index: 0, expectedTitle: '第1局' }],
    })
    assert.equal((await result()).clearSelection, true)
  })

  it('shows and edits the information of a library entry', async () => {
    const chess = { title: '第1局', result: '0-1', red_player: '胡荣华', black_player: '杨官璘', red_team: '上海', event: '全国个人赛', date: '1960-11-01', round: '5', ecco: 'C45', position: 0 }
    page = await openMainPage({ server, browser }, page, (h) => {
      h.set('get_properties', () => ({ kind: 'file', chess }))
      h.set('update_chess_properties', () => '胡杨之战')
    })
    await open('openPropertiesDialog', { item: entry })
    await page.waitForSelector('[data-testid="properties-body"]')
    assert.equal(await page.locator('[data-testid="result-chip"]').innerText(), '黑胜')
    await page.waitForTimeout(300)
    await shot('manager-properties')
    await page.locator('[data-testid="properties-edit"]').click()
    await page.locator('[data-testid="edit-title"]').fill('胡杨之战')
    await page.waitForTimeout(300)
    await shot('manager-properties-edit')
    await page.locator('[data-testid="properties-save"]').click()
    await message('属性已保存')
    const info = last('update_chess_properties').args.info
    assert.equal(info.title, '胡杨之战')
    assert.equal(info.red_team, '上海')
    assert.equal(calls('get_properties').length, 2)
    await dialog('棋谱属性').getByRole('button', { name: '关闭' }).click()
    assert.deepEqual(await result(), { saved: true, path: '/r/棋谱/我的对局.ztl\\胡杨之战.zt', name: '胡杨之战' })
  })

  it('runs a batch edit of game information', async () => {
    page = await openMainPage({ server, browser }, page, (h) => h.set('repair_chess_properties', () => ({ scanned: 12, updated: 4, red_filled: 2, errors: [] })))
    await open('openBulkPropertiesDialog', { items: [entry, { path: '/r/棋谱/a.xqf', name: 'a.xqf', kind: 'file', ext: 'xqf' }] })
    await page.waitForSelector('[data-testid="bulk-start"]')
    await page.locator('[data-testid="bulk-smart"]').click()
    assert.equal(await page.locator('[data-testid="bulk-start"]').isDisabled(), true)
    await page.locator('[data-testid="bulk-event"]').fill('全国赛')
    await page.locator('[data-testid="bulk-smart"]').click()
    await page.waitForTimeout(300)
    await shot('manager-bulk-properties')
    await page.locator('[data-testid="bulk-start"]').click()
    await message('编辑完成：扫描 12 局，改写 4 局，补红方 2（索引正在后台同步）')
    assert.deepEqual(last('repair_chess_properties').args.edit, { smart_patch: true, templates: { event: '全国赛' } })
  })
})

describe('keyboard habits', () => {
  const open = (fn, options) => page.evaluate(([f, o]) => { window.__zenthoDialogs[f](o) }, [fn, options])
  const focused = () => page.evaluate(() => {
    const e = document.activeElement
    return { inDialog: Boolean(e?.closest('.el-dialog')), tag: e?.tagName, value: e?.value, selected: e ? e.value.slice(e.selectionStart, e.selectionEnd) : null }
  })

  it('dialogs start with the caret in their first field and close on Escape', async () => {
    page = await openMainPage({ server, browser }, page)
    await open('openNewFolderDialog', { parentPath: '/r/棋谱' })
    await page.waitForFunction(() => document.activeElement?.closest('.el-dialog'))
    assert.deepEqual(await focused(), { inDialog: true, tag: 'INPUT', value: '', selected: '' })
    await page.keyboard.type('古谱')
    assert.equal(await page.locator('.el-dialog input').first().inputValue(), '古谱')
    await page.keyboard.press('Escape')
    await page.waitForSelector('.el-dialog', { state: 'hidden' })

    await open('openRenameDialog', { item: { path: '/r/棋谱/a.xqf', name: 'a.xqf', kind: 'file', ext: 'xqf' } })
    await page.waitForFunction(() => document.activeElement?.closest('.el-dialog'))
    // The rename field selects the name without its extension.
    assert.deepEqual(await focused(), { inDialog: true, tag: 'INPUT', value: 'a.xqf', selected: 'a' })
    await page.keyboard.press('Escape')
    await page.waitForSelector('.el-dialog', { state: 'hidden' })
  })

  it('Escape closes a secondary window, unless a menu of it takes the key; the settings-file editor closes as a page', async () => {
    const windowPage = async (label, url) => {
      await page?.close()
      page = await browser.newPage({ viewport: { width: 900, height: 700 } })
      page.setDefaultTimeout(5000)
      await page.addInitScript((l) => {
        window.__ZENTHO__ = { label: l }
        window.close = () => (window.__closedAsPage = true)
      }, label)
      await page.goto(server.url + url)
    }
    server.reset()
    await windowPage('transform', '/transform')
    await page.waitForSelector('[data-testid="transform-page"]')
    // An open drop-down takes the first Escape.
    await page.locator('[data-testid="tf-format"]').click()
    await page.locator('.el-select-dropdown__item:visible').first().waitFor()
    await page.keyboard.press('Escape')
    await page.waitForTimeout(300)
    assert.equal(server.calls.filter((c) => c.name === 'plugin:window|close').length, 0)
    await page.keyboard.press('Escape')
    for (let i = 0; i < 40 && !server.calls.some((c) => c.name === 'plugin:window|close'); i++) await page.waitForTimeout(50)
    assert.equal(server.calls.filter((c) => c.name === 'plugin:window|close').length, 1)

    server.reset()
    server.handlers.set('plugin:window|close', () => {
      throw 'Command plugin:window|close not allowed by ACL'
    })
    server.handlers.set('manage_config', () => '{}')
    await windowPage('config-editor', '/configPage')
    await page.waitForSelector('text=高级配置控制台')
    await page.keyboard.press('Escape')
    await page.waitForFunction(() => window.__closedAsPage === true)
  })
})

describe('buttons that stay put', () => {
  const y = (sel) => page.locator(sel).evaluate((e) => e.getBoundingClientRect().top)
  for (const [width, height] of [[1366, 768], [1200, 700]]) {
    it(`choosing a target and typing a path move no button at ${width} × ${height}`, async () => {
      page = await openMainPage({ server, browser }, page, (h) => h.set('get_folder_tree', () => msgpack({ id: 1, label: '棋谱', path: '/r/棋谱', children: [{ id: 2, label: '甲.ztl', path: '/r/棋谱/甲.ztl', children: [] }] })))
      await page.setViewportSize({ width, height })
      await page.evaluate(() => void window.__zenthoDialogs.openTargetPicker({ mode: 'addToZtl', items: [{ path: '/r/a.xqf', name: 'a.xqf', kind: 'file' }], currentPath: '' }))
      await page.locator('[data-testid="target-confirm"]').waitFor()
      await page.waitForTimeout(400) // the dialog settles
      const before = await y('[data-testid="target-confirm"]')
      await page.locator('.tp-node', { hasText: '甲.ztl' }).click()
      await page.waitForSelector('[data-testid="target-chosen"] >> text=目标：/r/棋谱/甲.ztl')
      assert.equal(await y('[data-testid="target-confirm"]'), before)
      await page.screenshot({ path: path.join(artifacts, `target-picker-${width}x${height}.png`) })

      server.handlers.set('manage_config', () => JSON.stringify({ list: [1, 2], select_board: 'b.png' }))
      await page.close()
      page = await browser.newPage({ viewport: { width: Math.min(width, 900), height: Math.min(height, 700) } })
      await page.addInitScript(() => (window.__ZENTHO__ = { label: 'config-editor' }))
      await page.goto(server.url + '/configPage')
      await page.waitForSelector('.cm-json >> text=select_board')
      const apply = await y('.cm-apply')
      await page.locator('.cm-path').pressSequentially('list')
      await page.waitForSelector('[data-testid="cm-pointer"] >> text=Array(2)')
      assert.ok(await page.locator('.cm-array-mode').isVisible())
      assert.equal(await y('.cm-apply'), apply)
      await page.locator('.cm-path').fill('select_board')
      await page.locator('.cm-path').dispatchEvent('input')
      await page.waitForSelector('[data-testid="cm-pointer"] >> text=b.png')
      assert.equal(await y('.cm-apply'), apply)
      await page.screenshot({ path: path.join(artifacts, `config-editor-${width}x${height}.png`) })
    })
  }
})
