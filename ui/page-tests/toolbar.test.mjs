// Page tests of the board toolbar and the save dialog: the built front end in Debian's
// Chromium with the scripted fake back end.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { fail, msgpack } from './fakeBackend.mjs'
import { artifacts, englishWords, here, openMainPage, sleep, startPages, stopPages } from './pageHarness.mjs'

const fixture = (name) => JSON.parse(fs.readFileSync(path.join(here, 'fixtures', name), 'utf8'))

let tmp, server, browser, page

before(async () => {
  ;({ tmp, server, browser } = await startPages('zentho-toolbar-'))
})
after(async () => {
  await stopPages({ tmp, server, browser })
})

async function openMain(setup = () => {}) {
  page = await openMainPage({ server, browser }, page, setup)
  return page
}
const shot = (name) => page.screenshot({ path: path.join(artifacts, name + '.png') })
const event = (name, payload) => page.evaluate(([n, p]) => window.__zentho_event(n, p), [name, payload])
const activeTitle = () => page.locator('.modern-tab.active .modern-tab-title').innerText()
const last = (name) => server.calls.findLast((c) => c.name === name)
const message = (text) => page.waitForSelector(`.el-message >> text=${text}`)
const menu = (action) => page.locator(`[data-guide="tool-${action}"]`).click()
const item = (action) => page.locator(`.tb-dropdown [data-action="${action}"]`).click()
const tree = {
  id: 1, label: '棋谱', path: '/data/resources/棋谱',
  children: [
    { id: 2, label: '古谱', path: '/data/resources/棋谱/古谱', children: [] },
    { id: 3, label: '我的对局.ztl', path: '/data/resources/棋谱/我的对局.ztl', children: [] },
  ],
}

describe('save dialog', () => {
  it('saves a new game into a library and the tab becomes clean', async () => {
    await openMain((h) => {
      h.set('get_folder_tree', () => msgpack(tree))
      h.set('save_file', () => 'ok!')
      h.set('save_ztl_entry', () => '炮局 1')
    })
    // A move makes the board dirty.
    await page.locator('[data-point="7,7"]').click({ force: true })
    await page.waitForSelector('.target-dot, .eat-ring')
    await page.locator('[data-point="4,7"]').click({ force: true })
    await page.waitForFunction(() => document.querySelector('.modern-tab.active .modern-tab-title')?.textContent.startsWith('✏️'))
    await menu('save')
    await page.waitForSelector('input[data-testid="save-name"]')
    assert.equal(last('get_folder_tree').args.model, 'writable')
    // A game without a title: the field is empty and shows "默认名称" as its placeholder, so a
    // click at the end of the grey text and typing gives only what was typed.
    const name = page.locator('input[data-testid="save-name"]')
    assert.equal(await name.inputValue(), '')
    assert.equal(await name.getAttribute('placeholder'), '默认名称')
    const box = await name.boundingBox()
    await page.mouse.click(box.x + box.width - 4, box.y + box.height / 2)
    await page.keyboard.type('中炮对屏风马')
    assert.equal(await page.locator('input[data-testid="save-name"]').inputValue(), '中炮对屏风马')
    // The search filters the tree; clearing it brings the nodes back.
    await page.locator('input[placeholder="搜索文件夹或棋库名称"]').fill('对局')
    await page.waitForFunction(() => ![...document.querySelectorAll('.save-node')].some((n) => n.offsetParent && n.textContent.includes('古谱')))
    await page.getByRole('button', { name: '清空' }).click()
    await page.locator('.save-node', { hasText: '古谱' }).click()
    await page.waitForSelector('.el-form-item__label >> text=文件名：')
    assert.equal(await page.locator('.el-form-item__label', { hasText: '文件类型：' }).count(), 1)
    await page.locator('.save-node', { hasText: '我的对局.ztl' }).click()
    await page.waitForSelector('.el-form-item__label >> text=标题名：')
    assert.equal(await page.locator('.el-form-item__label', { hasText: '文件类型：' }).count(), 0)
    await page.locator('input[data-testid="save-name"]').fill('炮局 1')
    await shot('save-dialog-library')
    await page.locator('[data-testid="save-confirm"]').click()
    await message('保存成功！')
    const saved = last('save_file').args
    assert.equal(saved.path, '/data/resources/棋谱/我的对局.ztl\\炮局 1.zt')
    assert.equal(saved.createOnly, true)
    assert.equal(saved.info.title, '炮局 1')
    assert.equal(saved.info.moves.length, 2)
    assert.equal(saved.info.moves[1].notation, '炮二平五')
    await page.waitForFunction(() => !document.querySelector('.modern-tab.active .modern-tab-title')?.textContent.startsWith('✏️'))
    // Saved once, the game now lives in the library: the next save goes straight there.
    await menu('save')
    for (let i = 0; i < 50 && !last('save_ztl_entry'); i++) await new Promise((r) => setTimeout(r, 50))
    const entry = last('save_ztl_entry').args
    assert.deepEqual([entry.ztlPath, entry.index, entry.expectedTitle], ['/data/resources/棋谱/我的对局.ztl', 0, '炮局 1'])
    assert.equal(server.calls.filter((c) => c.name === 'get_folder_tree').length, 1)
  })

  it('a game with a file saves in place; a taken title keeps the dialog open', async () => {
    const xqf = fixture('eleeye-SAMPLE.xqf.json')
    await openMain((h) => {
      h.set('parse_file_content', () => msgpack(xqf))
      h.set('save_file', (a) => (a.createOnly ? '棋库中已存在同名棋谱，请更换标题' : 'ok!'))
      h.set('get_folder_tree', () => msgpack(tree))
    })
    await event('open-file', ['/棋谱/eleeye-SAMPLE.xqf'])
    await page.waitForSelector('.modern-tab.active >> text=eleeye-SAMPLE.xqf')
    await menu('save')
    await message('保存成功！')
    assert.deepEqual([last('save_file').args.path, last('save_file').args.createOnly], ['/棋谱/eleeye-SAMPLE.xqf', false])
    // A new board goes through the dialog; the back end refuses the title.
    await page.locator('.modern-tab').last().click()
    await menu('save')
    await page.locator('.save-node', { hasText: '我的对局.ztl' }).click()
    await page.locator('[data-testid="save-confirm"]').click()
    await message('保存失败：棋库中已存在同名棋谱，请更换标题')
    assert.ok(await page.locator('[data-testid="save-confirm"]').isVisible())
    await page.getByRole('button', { name: '取消' }).click()
    await page.waitForSelector('[data-testid="save-confirm"]', { state: 'hidden' })
  })
})

describe('toolbar', () => {
  it('uses every menu once', async () => {
    await openMain((h) => {
      h.set('plugin:app|version', () => '1.2.6')
      h.set('plugin:window|is_always_on_top', () => false)
      h.set('plugin:window|set_always_on_top', () => null)
      h.set('plugin:window|get_by_label', () => null)
      h.set('plugin:dialog|open', () => ['/a/x.ztl', '/a/y.cbl'])
      h.set('plugin:dialog|save', () => '/a/另存.zt')
      h.set('get_resource_root', () => '/data/resources/')
      h.set('save_file', () => 'ok!')
      h.set('sync_chess_files', () => null)
    })
    await shot('toolbar')
    // 新局 on an untouched board resets without a question.
    await menu('new')
    assert.equal(await page.locator('.el-message-box').count(), 0)
    // 打开: two libraries; only the first is taken.
    await menu('open')
    await message('一次只打开一个棋库，已选中第一个')
    // 另存为 opens in the record folder and goes to save_file with the chosen path and the
    // file name as title.
    await menu('otherSave')
    await message('保存成功！')
    assert.equal(last('save_file').args.path, '/a/另存.zt')
    assert.equal(last('save_file').args.info.title, '另存')
    assert.equal(last('plugin:dialog|save').args.defaultPath, '/data/resources/棋谱/新建棋谱.zt')
    // 工具: eleven entries (the last two: 复盘分析 and 局面库); 同步棋谱库 asks and sends the choice.
    await menu('tool')
    assert.equal(await page.locator('.tb-dropdown .tb-item').count(), 11)
    await item('sync_index')
    await page.getByRole('button', { name: '增量同步' }).click()
    await new Promise((r) => setTimeout(r, 200))
    assert.deepEqual(last('sync_chess_files').args, { rebuild: false })
    // 视图: the built-in views and the manager; the current one is pressed.
    await menu('view')
    assert.deepEqual(await page.locator('.tb-dropdown .tb-item').allInnerTexts(), ['标准视图', '沉浸视图', '配置视图'])
    assert.equal(await page.locator('.tb-dropdown [data-action="view:standard"]').getAttribute('aria-pressed'), 'true')
    await shot('toolbar-view-menu')
    // A click beside the drop-down closes it.
    await page.locator('[data-testid="board"]').click({ position: { x: 5, y: 5 } })
    await page.waitForSelector('.tb-dropdown', { state: 'detached' })
    // 设置 creates the settings window.
    await menu('setting')
    await new Promise((r) => setTimeout(r, 200))
    assert.equal(last('plugin:webview|create_webview_window')?.args.label, 'setting')
    // 帮助: the guide window (an earlier entry's message may still cover the toolbar's middle).
    await page.evaluate(() => document.querySelectorAll('.el-message').forEach((e) => e.remove()))
    await menu('help')
    await item('help')
    await new Promise((r) => setTimeout(r, 200))
    assert.equal(last('plugin:webview|create_webview_window')?.args.label, 'helpGuide')
    // 工具 → 查看配置: the settings-file editor window.
    await menu('tool')
    await item('get_setting')
    await new Promise((r) => setTimeout(r, 200))
    const editor = last('plugin:webview|create_webview_window')?.args
    assert.deepEqual([editor?.label, editor?.title, editor?.width, editor?.height, editor?.url], ['config-editor', '配置文件编辑器', 900, 700, '/configPage'])
    // 关于 shows the version.
    await menu('about')
    await page.waitForSelector('[data-testid="about-version"] >> text=Version：1.2.6')
    await page.keyboard.press('Escape')
    // 编辑 starts the edit handshake.
    await menu('edit')
    await new Promise((r) => setTimeout(r, 200))
    assert.ok(server.calls.some((c) => c.name === 'plugin:webview|create_webview_window' && c.args.label === 'editPage'))
    // Pin twice: on, then off again, kept in localStorage.
    await menu('pin')
    await page.waitForFunction(() => localStorage.getItem('zt_always_on_top') === '1')
    await menu('pin')
    await page.waitForFunction(() => localStorage.getItem('zt_always_on_top') === '0')
    // Engine actions are unusable while nothing is analysed.
    assert.equal(await page.locator('[data-guide="tool-instantly"]').isDisabled(), true)
    assert.equal(await page.locator('[data-guide="tool-change"]').isDisabled(), true)
  })

  it('同步棋谱库 shows the progress from the sync events and then the answer, or the failure', async () => {
    let finish
    await openMain((h) => h.set('sync_chess_files', () => new Promise((r) => (finish = r))))
    const overlay = page.locator('[data-testid="progress-overlay"]')
    await menu('tool')
    await item('sync_index')
    await page.getByRole('button', { name: '全量重建' }).click()
    for (let i = 0; i < 50 && !finish; i++) await new Promise((r) => setTimeout(r, 50))
    assert.deepEqual(last('sync_chess_files').args, { rebuild: true })
    await event('sync-progress', { phase: 'start', total: 3, message: '扫描到 3 个棋谱文件，开始导入...' })
    await overlay.locator('text=扫描到 3 个棋谱文件，开始导入...').waitFor()
    assert.match(await overlay.innerText(), /正在同步棋谱库/)
    await event('app_event', { kind: 'sync_progress', title: '正在同步棋谱库', over_title: '棋谱库同步完成', phase: 'processing', current: 2, total: 3, message: '正在处理: 2/3' })
    await overlay.locator('text=正在处理: 2/3').waitFor()
    await shot('sync-progress')
    const summary = '同步完成! 新增: 3, 跳过: 0, 失败: 0, 耗时: 1.2s'
    await event('app_event', { kind: 'sync_progress', phase: 'done', title: '正在同步棋谱库', over_title: '棋谱库同步完成', current: 3, total: 3, imported: 3, skipped: 0, errors: [], message: summary })
    await overlay.locator('text=棋谱库同步完成').waitFor()
    finish(summary)
    await page.waitForSelector(`.el-message--success >> text=${summary}`)
    // The sync's result stays until it is closed.
    await sleep(3500)
    assert.equal(await overlay.isVisible(), true)
    await overlay.locator('[data-testid="progress-close"]').click()
    await overlay.waitFor({ state: 'detached', timeout: 6000 })

    // An answer without a run (nothing to index) and a failure are shown too.
    server.handlers.set('sync_chess_files', () => '未发现任何棋谱文件')
    await menu('tool')
    await item('sync_index')
    await page.getByRole('button', { name: '增量同步' }).click()
    await page.waitForSelector('.el-message--info >> text=未发现任何棋谱文件')
    server.handlers.set('sync_chess_files', () => fail('索引写入器已停用'))
    await menu('tool')
    await item('sync_index')
    await page.getByRole('button', { name: '增量同步' }).click()
    await message('同步指令发送失败: 索引写入器已停用')
  })

  it('shows no English text on the board page, in its menus and in the manager', async () => {
    await openMain()
    const seen = { board: await englishWords(page) }
    for (const m of ['tool', 'view', 'help']) {
      await menu(m)
      seen[m] = await englishWords(page)
      await page.keyboard.press('Escape')
      await page.locator('[data-testid="board"]').click({ position: { x: 5, y: 5 } })
    }
    await page.locator('[data-guide="board"]').click({ button: 'right', position: { x: 200, y: 200 } })
    await page.waitForSelector('[data-testid="context-menu"]')
    seen['context menu'] = await englishWords(page)
    await page.locator('.right-menu-mask').click({ position: { x: 5, y: 5 } })
    await page.locator('.modern-tab', { hasText: '棋谱管理' }).click()
    await page.waitForSelector('.fm-row, .fm-empty, [data-guide="manager-list"]')
    seen.manager = await englishWords(page)
    assert.deepEqual(Object.fromEntries(Object.entries(seen).filter(([, w]) => w.length)), {})
  })

  it('gives no tooltips over an open drop-down menu', async () => {
    await openMain()
    const button = page.locator('[data-guide="tool-tool"]')
    // The browser gets no title to draw (WebKitGTK would keep it over a menu that opens under
    // the resting pointer): the page draws the text itself.
    assert.deepEqual([await button.getAttribute('title'), await button.getAttribute('data-tip')], ['', '工具'])
    await button.hover()
    await page.waitForSelector('.zt-tip >> text=工具')
    await button.click()
    const first = page.locator('.tb-dropdown .tb-item').first()
    await first.waitFor()
    assert.equal(await page.locator('.zt-tip').isVisible(), false)
    // Resting on the button, then on the first entry, for longer than a tooltip waits.
    await button.hover({ position: { x: 6, y: 6 } })
    await page.waitForTimeout(1300)
    assert.equal(await page.locator('.zt-tip').isVisible(), false)
    await first.hover()
    await page.waitForTimeout(1300)
    assert.equal(await page.locator('.zt-tip').isVisible(), false)
    await shot('toolbar-menu-no-tooltip')
    await page.keyboard.press('Escape')
    await page.locator('[data-testid="board"]').click({ position: { x: 5, y: 5 } })
    await page.waitForSelector('.tb-dropdown', { state: 'detached' })
    await page.locator('[data-guide="tool-help"]').hover()
    await page.waitForSelector('.zt-tip >> text=教程说明书与真实操作练习')
  })

  it('new game on a changed board asks first', async () => {
    await openMain()
    await page.locator('[data-point="7,7"]').click({ force: true })
    await page.waitForSelector('.target-dot, .eat-ring')
    await page.locator('[data-point="4,7"]').click({ force: true })
    await page.waitForFunction(() => document.querySelector('.modern-tab.active .modern-tab-title')?.textContent.startsWith('✏️'))
    await menu('new')
    await page.waitForSelector('.el-message-box >> text=新局会清空当前页的棋步、注释和棋谱信息，是否先保存？')
    await page.getByRole('button', { name: '不保存，开始新局' }).click()
    await page.waitForFunction(() => !document.querySelector('.modern-tab.active .modern-tab-title')?.textContent.startsWith('✏️'))
    assert.equal(await activeTitle(), '打谱')
  })

  it('lays out a free view, undoes a move, and finds it kept after a reload', async () => {
    await openMain((h) => {
      h.set('plugin:store|has', () => false)
      h.set('plugin:store|get', () => null)
    })
    await menu('view')
    await item('manage_free_views')
    await page.waitForSelector('[data-testid="free-canvas"]')
    // A first view starts from the standard template; clear it and place two panels.
    assert.equal(await page.locator('.fc-tile').count(), 8)
    await page.getByRole('button', { name: '清空', exact: true }).click()
    await page.waitForSelector('.el-message-box >> text=移除画布中的全部组件？可以撤销。')
    await new Promise((r) => setTimeout(r, 400))
    await page.locator('.el-message-box').getByRole('button', { name: '确定' }).click()
    await page.waitForFunction(() => document.querySelectorAll('.fc-tile').length === 0)
    await page.locator('[data-add="board"]').click()
    await page.locator('[data-add="note"]').click()
    const tileBox = (id) => page.locator(`.fc-tile[data-panel="${id}"]`).evaluate((e) => [e.style.left, e.style.top, e.style.width, e.style.height])
    assert.deepEqual(await tileBox('note'), ['7%', '7%', '30%', '40%'])
    // Drag the board's grab bar to the right, then undo the move.
    const grab = page.locator('.fc-tile[data-panel="board"] [data-testid="tile-grab"]')
    const b = await grab.boundingBox()
    const canvas = await page.locator('[data-testid="free-canvas"]').boundingBox()
    await page.mouse.move(b.x + 10, b.y + 5)
    await page.mouse.down()
    await page.mouse.move(b.x + 10 + canvas.width * 0.2, b.y + 5, { steps: 5 })
    await page.mouse.up()
    const moved = await tileBox('board')
    assert.notEqual(moved[0], '4%')
    await shot('free-view-manager')
    await page.getByRole('button', { name: '撤销' }).click()
    assert.deepEqual(await tileBox('board'), ['4%', '4%', '45%', '40%'])
    await page.getByRole('button', { name: '保存全部视图' }).click()
    await message('视图已保存')
    const stored = server.calls.findLast((c) => c.name === 'plugin:store|set' && c.args.key === 'free_board_views').args.value
    assert.equal(stored.length, 1)
    assert.deepEqual(stored[0].panels.map((p) => [p.id, p.x, p.y, p.w, p.h]), [['board', 4, 4, 45, 40], ['note', 7, 7, 30, 40]])
    // After a reload the settings hold the view: it is in the 视图 menu and in the dialog.
    server.handlers.set('plugin:store|entries', () => [['free_board_views', stored]])
    await page.reload()
    await page.waitForSelector('[data-testid="board"] img.piece')
    await menu('view')
    assert.deepEqual(await page.locator('.tb-dropdown .tb-item').allInnerTexts(), ['标准视图', '沉浸视图', '自由视图 1', '配置视图'])
    await item('manage_free_views')
    await page.waitForSelector('[data-testid="free-canvas"]')
    assert.deepEqual(await tileBox('board'), ['4%', '4%', '45%', '40%'])
    assert.equal(await page.locator('.fc-tile').count(), 2)
    // Escape closes the studio; with unsaved changes it asks first.
    await page.locator('[data-add="moves"]').click()
    await page.keyboard.press('Escape')
    await page.waitForSelector('.el-message-box >> text=有尚未保存的视图修改，确定放弃？')
    await new Promise((r) => setTimeout(r, 400))
    await page.locator('.el-message-box').getByRole('button', { name: '确定' }).click()
    await page.waitForSelector('[data-testid="free-canvas"]', { state: 'hidden' })
  })
})
