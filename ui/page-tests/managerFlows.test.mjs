// Page tests of the record manager's flows at the size of a 1366 × 768 screen: batch editing
// with its count, the library picker that can make a library, the rename field, the menu of a
// .zt file, the save dialog's and the position build's buttons that stay in place. The built
// front end in Debian's Chromium with the scripted fake back end.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { msgpack } from './fakeBackend.mjs'
import { artifacts, here, startPages, stopPages, until } from './pageHarness.mjs'

let tmp, server, browser, page

before(async () => {
  ;({ tmp, server, browser } = await startPages('zentho-manager-flows-'))
})
after(async () => {
  await page?.close()
  await stopPages({ tmp, server, browser })
})

const ROOT = '/data/resources/棋谱'
const file = (dir, name, id) => ({ id, name, type_: 'file', size: '1 KB', modified_at: 1717000000, path: `${dir}/${name}`, ext: name.split('.').pop() })
const folder = (name, id) => ({ id, name, type_: 'folder', size: '', modified_at: 0, path: `${ROOT}/${name}`, ext: '' })
const listing = [folder('古谱', 1), file(ROOT, '散局.xqf', 2), file(ROOT, '三.zt', 3), file(ROOT, '大全.pgn', 4)]
// The record tree before any library exists.
const bare = { id: 1, label: '棋谱', path: ROOT, children: [{ id: 2, label: '古谱', path: `${ROOT}/古谱`, children: [] }] }

const shot = (name) => page.screenshot({ path: path.join(artifacts, name + '.png') })
const event = (name, payload) => page.evaluate(([n, p]) => window.__zentho_event(n, p), [name, payload])
const calls = (name) => server.calls.filter((c) => c.name === name)
const message = (text) => page.waitForSelector(`.el-message >> text=${text}`)
const fixture = (name) => JSON.parse(fs.readFileSync(path.join(here, 'fixtures', name), 'utf8'))

async function openPage(setup = () => {}) {
  server.reset()
  server.handlers.set('get_resource_root', () => '/data/resources')
  server.handlers.set('get_chess_files', (a) => (a.currentPath === '' ? listing : []))
  server.handlers.set('get_files_meta', () => msgpack([]))
  setup(server.handlers)
  await page?.close()
  page = await browser.newPage({ viewport: { width: 1366, height: 768 } })
  page.setDefaultTimeout(5000)
  page.on('pageerror', (e) => console.error('page error:', e.message))
  await page.goto(server.url + '/')
  await page.waitForSelector('[data-testid="board"] img.piece')
  await page.evaluate(() => localStorage.clear())
}
async function openManager(setup) {
  await openPage(setup)
  await page.locator('.modern-tab', { hasText: '棋谱管理' }).click()
  await page.waitForSelector('.fm-row >> text=散局.xqf')
}
async function menuOn(name, action) {
  await page.locator('.fm-row', { hasText: name }).click({ button: 'right' })
  await page.locator(`.fm-menu [data-action="${action}"]`).click()
}
const noMessages = () => page.evaluate(() => document.querySelectorAll('.el-message').forEach((e) => e.remove()))

describe('record manager flows at 1366 × 768', () => {
  it('batch editing shows the count of games done while it runs', async () => {
    let release
    await openManager((h) => h.set('repair_chess_properties', () => new Promise((r) => (release = () => r({ scanned: 1125, updated: 1125, errors: [] })))))
    await menuOn('古谱', 'repairProps')
    await page.locator('[data-testid="bulk-smart"]').click()
    await page.locator('[data-testid="bulk-event"]').fill('全国赛')
    await page.locator('[data-testid="bulk-start"]').click()
    const text = page.locator('[data-testid="bulk-body"] .el-loading-text')
    await until(async () => (await text.count()) > 0 && (await text.innerText()) === '正在批量编辑属性…', 'the loading text')
    // Another task's count is not this one's.
    await event('app_event', { kind: 'progress', task: 'transform', done: 5, total: 9 })
    await event('app_event', { kind: 'progress', task: 'repair', done: 300, total: 1125 })
    await until(async () => (await text.innerText()) === '正在批量编辑属性… 已处理 300 / 1125 局', 'the first count')
    await event('app_event', { kind: 'progress', task: 'repair', done: 1125, total: 1125 })
    await until(async () => (await text.innerText()) === '正在批量编辑属性… 已处理 1125 / 1125 局', 'the last count')
    await page.waitForTimeout(400)
    await shot('manager-bulk-progress')
    release()
    await message('编辑完成：扫描 1125 局，改写 1125 局（索引正在后台同步）')
    assert.deepEqual(calls('repair_chess_properties')[0].args.paths, [`${ROOT}/古谱`])
  })

  it('imports a PGN of many games into a library made inside the picker', async () => {
    let tree = bare
    const game = fixture('eleeye-SAMPLE.xqf.json')
    await openPage((h) => {
      h.set('parse_file_content', () => msgpack(game))
      h.set('count_file_games', () => 1125)
      h.set('get_folder_tree', () => msgpack(tree))
      h.set('create_ztl', (a) => {
        tree = { ...bare, children: [...bare.children, { id: 9, label: `${a.ztlInfo.name}.ztl`, path: `${a.parentPath}/${a.ztlInfo.name}.ztl`, children: [] }] }
        return null
      })
      h.set('add_in_ztl_batch', () => null)
    })
    await event('open-file', [`${ROOT}/大全.pgn`])
    await page.waitForSelector('.el-message-box >> text=共有 1125 局棋谱')
    await page.getByRole('button', { name: '导入到棋库…' }).click()
    await page.waitForSelector('[data-testid="target-no-ztl"]')
    // Without a library 保存 still refuses, and the picker offers to make one.
    await page.locator('[data-testid="target-confirm"]').click()
    await message('请选择保存的棋库!')
    await noMessages()
    await shot('picker-no-library')
    await page.locator('[data-testid="target-new-ztl"]').click()
    await page.locator('[data-testid="new-ztl-name"]').fill('对局集')
    await page.locator('[data-testid="new-ztl-create"]').click()
    await message('创建成功！')
    assert.deepEqual(calls('create_ztl')[0].args, { parentPath: ROOT, ztlInfo: { name: '对局集', author: '', description: null } })
    // The new library is listed and chosen.
    await page.waitForSelector(`[data-testid="target-chosen"] >> text=目标：${ROOT}/对局集.ztl`)
    await page.waitForSelector('.tp-node.chosen >> text=对局集.ztl')
    assert.equal(await page.locator('[data-testid="target-no-ztl"]').count(), 0)
    await noMessages()
    await page.waitForTimeout(300)
    await shot('picker-new-library')
    await page.locator('[data-testid="target-confirm"]').click()
    await message('添加成功（1 项）！')
    assert.deepEqual(calls('add_in_ztl_batch')[0].args, { ztlPath: `${ROOT}/对局集.ztl`, filePaths: [`${ROOT}/大全.pgn`] })
  })

  it('a library made in a chosen folder goes there', async () => {
    let tree = bare
    await openManager((h) => {
      h.set('get_folder_tree', () => msgpack(tree))
      h.set('create_ztl', (a) => {
        const sub = { ...bare.children[0], children: [{ id: 7, label: `${a.ztlInfo.name}.ztl`, path: `${a.parentPath}/${a.ztlInfo.name}.ztl`, children: [] }] }
        tree = { ...bare, children: [sub] }
        return null
      })
    })
    await menuOn('散局.xqf', 'addToZtl')
    await page.locator('.tp-node', { hasText: '古谱' }).click()
    await page.locator('[data-testid="target-new-ztl"]').click()
    await page.locator('[data-testid="new-ztl-name"]').fill('残局')
    await page.locator('[data-testid="new-ztl-create"]').click()
    await page.waitForSelector(`[data-testid="target-chosen"] >> text=目标：${ROOT}/古谱/残局.ztl`)
    assert.equal(calls('create_ztl')[0].args.parentPath, `${ROOT}/古谱`)
    // Expanded down to it.
    assert.ok(await page.locator('.tp-node.chosen', { hasText: '残局.ztl' }).isVisible())
  })

  it('the rename field selects the name without its extension; a .zt file is not offered a conversion to zt', async () => {
    await openManager()
    const selected = () => page.evaluate(() => {
      const el = document.activeElement
      return el instanceof HTMLInputElement ? el.value.slice(el.selectionStart, el.selectionEnd) : null
    })
    await menuOn('散局.xqf', 'reName')
    await until(async () => (await selected()) === '散局', 'the name selected')
    await page.keyboard.type('古局')
    assert.equal(await page.locator('[data-testid="rename-input"]').inputValue(), '古局.xqf')
    await shot('manager-rename')
    await page.getByRole('button', { name: '取消' }).click()
    await page.waitForSelector('[data-testid="rename-input"]', { state: 'hidden' })
    await menuOn('古谱', 'reName')
    await until(async () => (await selected()) === '古谱', 'a folder name selected whole')
    await page.getByRole('button', { name: '取消' }).click()
    await page.waitForSelector('[data-testid="rename-input"]', { state: 'hidden' })

    const actionsOf = async (name) => {
      await page.locator('.fm-row', { hasText: name }).click({ button: 'right' })
      await page.waitForSelector('.fm-menu > .fm-menu-item')
      const a = await page.locator('.fm-menu > .fm-menu-item').evaluateAll((els) => els.map((e) => e.dataset.action))
      await page.keyboard.press('Escape')
      await page.waitForSelector('.fm-menu', { state: 'detached' })
      return a
    }
    assert.ok((await actionsOf('散局.xqf')).includes('toZt'))
    assert.ok(!(await actionsOf('三.zt')).includes('toZt'))
    // Several rows: offered while one of them is not a .zt file.
    await page.locator('.fm-row', { hasText: '三.zt' }).click()
    await page.locator('.fm-row', { hasText: '大全.pgn' }).click({ modifiers: ['Control'] })
    assert.ok((await actionsOf('大全.pgn')).includes('toZt'))
  })

  it('停止跑库 stays in place while the progress text changes', async () => {
    let release
    await openManager((h) => h.set('position_build_paths', () => new Promise((r) => (release = () => r({ games: 1, positions: 1 })))))
    await page.locator('.fm-row', { hasText: '散局.xqf' }).click({ button: 'right' })
    await page.locator('.fm-menu [data-action="positionBuild"]').hover()
    await page.locator('.fm-menu [data-action="positionBuildFast"]').click()
    const stop = page.getByRole('button', { name: '停止跑库' })
    await stop.waitFor()
    // The button and the place of its text keep their boxes whatever the text says.
    const boxes = []
    const text = page.locator('.fm-build-text')
    for (const message of ['快速跑库（1/2）', '快速跑库（1234/56789）', '跑库结束']) {
      await event('app_event', { kind: 'position_build', message })
      await page.waitForSelector(`.fm-build-text >> text=${message}`)
      const [b, t] = [await stop.boundingBox(), await text.boundingBox()]
      boxes.push([b.x, b.y, t.x, t.width])
      if (boxes.length === 2) await shot('manager-position-build')
    }
    for (const b of boxes) assert.deepEqual(b, boxes[0])
    release()
  })

  it('the save dialog keeps 保存 in place when a folder or library is chosen', async () => {
    const tree = { ...bare, children: [...bare.children, { id: 3, label: '我的对局.ztl', path: `${ROOT}/我的对局.ztl`, children: [] }] }
    await openPage((h) => h.set('get_folder_tree', () => msgpack(tree)))
    await page.locator('[data-point="7,7"]').click({ force: true })
    await page.waitForSelector('.target-dot, .eat-ring')
    await page.locator('[data-point="4,7"]').click({ force: true })
    await page.waitForFunction(() => document.querySelector('.modern-tab.active .modern-tab-title')?.textContent.startsWith('✏️'))
    await page.locator('[data-guide="tool-save"]').click()
    const save = page.locator('[data-testid="save-confirm"]')
    await save.waitFor()
    await page.waitForTimeout(400)
    const before = await save.boundingBox()
    await page.locator('.save-node', { hasText: '古谱' }).click()
    await page.waitForSelector('[data-testid="save-target"] >> text=古谱')
    assert.deepEqual(await save.boundingBox(), before)
    await page.waitForTimeout(400)
    await shot('save-dialog-folder')
    await page.locator('.save-node', { hasText: '我的对局.ztl' }).click()
    await page.waitForSelector('[data-testid="save-target"] >> text=ZTL 棋库')
    assert.equal((await save.boundingBox()).y, before.y)
  })
})
