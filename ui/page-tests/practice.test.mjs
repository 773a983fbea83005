// Page tests of the manual window and the guided practice: every manual topic once, the
// hand-off to the main window, and lessons performed to their end in the real controls, with
// the library lessons answered by the in-memory practice library only.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { fail, msgpack, targets } from './fakeBackend.mjs'
import { artifacts, here, openMainPage, sleep, startPages, stopPages, until } from './pageHarness.mjs'

let tmp, server, browser, page

before(async () => {
  ;({ tmp, server, browser } = await startPages('zentho-practice-'))
})
after(async () => {
  await page?.close()
  await stopPages({ tmp, server, browser })
})

const shot = (name) => page.screenshot({ path: path.join(artifacts, name + '.png') })
const calls = (name) => server.calls.filter((c) => c.name === name)
const event = (name, payload) => page.evaluate(([n, p]) => window.__zentho_event(n, p), [name, payload])

async function openGuide() {
  server.reset()
  await page?.close()
  page = await browser.newPage({ viewport: { width: 1100, height: 700 } })
  page.setDefaultTimeout(5000)
  page.on('pageerror', (e) => console.error('page error:', e.message))
  await page.addInitScript(() => (window.__ZENTHO__ = { label: 'helpGuide' }))
  await page.goto(server.url + '/guide')
  await page.waitForSelector('[data-testid="help-guide"]')
}

describe('manual window', () => {
  it('opens every topic once, keeps the progress and searches', async () => {
    await openGuide()
    await page.evaluate(() => localStorage.setItem('zentho.guide.v1', JSON.stringify({ current: 'nope', completed: ['welcome', 'welcome', 'x'] })))
    await page.reload()
    await page.waitForSelector('[data-testid="help-guide"]')
    assert.match(await page.innerText('[data-testid="guide-progress"]'), /^1 \/ 35/)
    assert.equal(await page.innerText('[data-testid="guide-title"]'), '第一次用Zentho，从哪里开始？')
    const ids = await page.locator('.hg-topic').evaluateAll((els) => els.map((e) => e.dataset.topic))
    assert.equal(ids.length, 35)
    for (const id of ids) {
      await page.click(`.hg-topic[data-topic="${id}"]`)
      await until(() => page.locator(`.hg-article[data-current="${id}"]`).count().then((n) => n === 1), 'topic ' + id)
      assert.equal(await page.evaluate(() => document.activeElement?.dataset?.testid), 'guide-title')
    }
    assert.ok(await page.locator('[data-testid="guide-next"]').isDisabled())
    assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('zentho.guide.v1'))).current, 'limitations')

    await page.click('.hg-topic[data-topic="variations"]')
    await page.click('[data-testid="guide-done"]')
    assert.equal(await page.innerText('[data-testid="guide-done"]'), '✓ 已了解这篇（可取消）')
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('zentho.guide.v1'))).completed, ['welcome', 'variations'])
    // the branch demonstration: back to the fork, choose the other reply
    await page.click('.guide-demo >> text=上一个变着')
    await page.click('.demo-reply >> text=马2进3')
    assert.match(await page.innerText('.demo-line li.on'), /黑：马2进3/)

    await page.keyboard.press('Control+k')
    assert.equal(await page.evaluate(() => document.activeElement?.dataset?.testid), 'guide-search')
    await page.keyboard.type('CBL 保存')
    const found = await page.locator('.hg-result').evaluateAll((els) => els.map((e) => e.dataset.topic))
    assert.ok(found.length >= 2 && found[0] === 'readonly', found.join())
    assert.match(await page.innerText('.hg-found'), /找到 \d+ 篇教程/)
    // Enter while an input method composes opens nothing
    await page.locator('[data-testid="guide-search"]').dispatchEvent('keydown', { key: 'Enter', isComposing: true, bubbles: true })
    await sleep(100)
    assert.equal(await page.getAttribute('.hg-article', 'data-current'), 'variations')
    await page.keyboard.press('Enter')
    await until(() => page.locator('.hg-article[data-current="readonly"]').count().then((n) => n === 1), 'the first result')
    await page.fill('[data-testid="guide-search"]', '完全不存在的词')
    assert.match(await page.innerText('.hg-none'), /换个说法试试/)
    await page.click('text=查看全部教程')
    assert.equal(await page.inputValue('[data-testid="guide-search"]'), '')
    await page.click('.hg-topic[data-topic="welcome"]')
    await shot('guide-manual')
  })

  it('drags the calibration anchors within their limits', async () => {
    await openGuide()
    await page.click('.hg-topic[data-topic="calibration"]')
    const tl = page.locator('[data-anchor="tl"]')
    const svg = await page.locator('.demo-cal').boundingBox()
    const at = (x, y) => [svg.x + (x * svg.width) / 340, svg.y + (y * svg.height) / 340]
    await page.mouse.move(...at(67, 49))
    await page.mouse.down()
    await page.mouse.move(...at(300, 300), { steps: 4 })
    await page.mouse.up()
    const c = await tl.locator('circle').evaluate((e) => [Number(e.getAttribute('cx')), Number(e.getAttribute('cy'))])
    assert.deepEqual(c.map(Math.round), [196, 200])
    await page.click('text=看看正确位置')
    assert.equal(await page.getAttribute('.demo-status', 'data-aligned'), 'true')
    await page.click('text=重新练习')
    await tl.focus()
    await page.keyboard.press('Shift+ArrowLeft')
    const k = await tl.locator('circle').evaluate((e) => Number(e.getAttribute('cx')))
    assert.equal(k, 62)
  })

  it('hands a lesson to the main window and waits for its acceptance', async () => {
    await openGuide()
    await page.click('.hg-topic[data-topic="engine-setup"]')
    await page.click('[data-testid="guide-practice"]')
    await until(() => calls('plugin:event|emit_to').some((c) => c.args.event === 'guide-practice-request'), 'the request')
    const req = calls('plugin:event|emit_to').find((c) => c.args.event === 'guide-practice-request')
    assert.equal(req.args.target ?? req.args.label ?? 'main', 'main')
    assert.equal(req.args.payload.task, 'analysis')
    await event('guide-practice-accepted', { requestId: req.args.payload.requestId })
    await until(() => calls('plugin:window|set_focus').length > 0, 'main brought to the front')
    assert.equal(await page.locator('[data-testid="guide-error"]').count(), 0)
  })
})

// ---- board lessons ----
const coachStep = () => page.getAttribute('[data-testid="practice-step"]', 'data-step')
async function passStep(id) {
  await until(async () => (await coachStep()) === id, 'step ' + id)
  await until(() => page.locator('[data-testid="practice-next"]').isEnabled(), 'the check of ' + id).catch(async (e) => {
    await shot('practice-failed-' + id)
    throw e
  })
  // A done step gives no warning about its target (a dialog the step closed, a search it ended).
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))
  assert.equal(await page.locator('.pcoach-missing').count(), 0, 'a missing-target warning beside the done step ' + id)
  await page.click('[data-testid="practice-next"]')
}
async function startLesson(id) {
  await event('guide-practice-request', { task: id })
  await page.waitForSelector('[data-testid="practice-coach"]')
}
async function finish() {
  await page.waitForSelector('[data-testid="practice-finished"]')
  await page.click('text=完成并退出')
  await until(() => page.locator('[data-testid="practice-coach"]').count().then((n) => n === 0), 'the end of the lesson')
}
const point = (p) => page.locator(`[data-testid="board"] [data-point="${p}"]`).click({ force: true })
const op = (n) => page.click(`[data-guide="op-${n}"]`)
// A move by two clicks, the second once the piece is selected and its legal points are shown.
async function move(from, to) {
  await point(from)
  await until(() => page.locator('[data-testid="board"] .target-dot').count().then((n) => n > 0), 'the legal points of ' + from)
  await point(to)
}
async function mainPage() {
  page = await openMainPage({ server, browser }, page)
}

describe('board lessons', () => {
  it('overview and record', async () => {
    await mainPage()
    await startLesson('overview')
    for (const s of ['board', 'moves', 'note', 'navigation']) await passStep(s)
    await finish()
    await startLesson('record')
    await until(async () => (await page.locator('.modern-tab', { hasText: '练习 · 亲手录入两着棋' }).count()) === 1, 'the practice tab')
    // a wrong first move does not count
    const pieceAt = (p) => page.locator(`[data-testid="board"] img.piece[data-at="${p}"]`).count()
    await point('1,7')
    await point('4,7')
    await until(async () => (await pieceAt('4,7')) === 1 && (await pieceAt('1,7')) === 0, 'the wrong move on the board')
    await sleep(200)
    assert.ok(await page.locator('[data-testid="practice-next"]').isDisabled())
    await op(2)
    // the step back must show before the next clicks, or they select the cannon on 4,7
    await until(async () => (await pieceAt('4,7')) === 0 && (await pieceAt('1,7')) === 1, 'the start position again')
    await sleep(300) // the cannon's way back over 4,7
    await move('7,7', '4,7')
    await shot('practice-coach')
    await passStep('red-move')
    await move('7,0', '6,2')
    await passStep('black-move')
    await op(2)
    await passStep('back-one')
    await op(3)
    await passStep('forward-two')
    await finish()
    assert.equal(await page.locator('.modern-tab', { hasText: '练习 ·' }).count(), 0)
    assert.equal(calls('save_file_inner').length + calls('save_ztl_entry').length, 0)
  })

  it('navigate, variations and notes', async () => {
    await mainPage()
    await startLesson('navigate')
    await op(2); await passStep('third')
    await op(1); await passStep('root')
    await op(4); await passStep('last')
    await op(5); await passStep('fork')
    await op(3); await passStep('main-line')
    await page.locator('[data-guide="variations"] [data-var-id="2.guide-alt"]').click()
    await passStep('alternate')
    await finish()

    await startLesson('variations')
    await op(1); await passStep('root')
    await op(3); await passStep('first')
    await point('1,0'); await point('2,2'); await passStep('new-branch')
    await op(5); await passStep('fork')
    await op(3); await passStep('new-line')
    await page.locator('[data-guide="variations"] [data-var-id="2.guide-main"]').click()
    await passStep('original')
    await finish()

    await startLesson('notes')
    const writeNote = async (text) => {
      await page.click('[data-testid="edit-note"]')
      await page.fill('[data-testid="note-input"]', text)
      await page.click('[data-testid="save-note"]')
    }
    await writeNote('\u00a0  ')
    await sleep(200)
    assert.ok(await page.locator('[data-testid="practice-next"]').isDisabled())
    await writeNote('中炮开局')
    await passStep('write-note')
    await op(1); await passStep('root')
    await op(3); await passStep('note-return')
    await finish()
  })
})

describe('board lessons with the save dialog and the engine', () => {
  it('save', async () => {
    const ROOTDIR = '/data/resources/棋谱'
    page = await openMainPage({ server, browser }, page, (h) => {
      h.set('get_folder_tree', () => msgpack({ id: 1, label: '棋谱', path: ROOTDIR, children: [{ id: 2, label: '古谱', path: `${ROOTDIR}/古谱`, children: [] }, { id: 3, label: '开局.ztl', path: `${ROOTDIR}/开局.ztl`, children: [] }] }))
    })
    await startLesson('save')
    await page.click('[data-guide="tool-save"]'); await passStep('save-open')
    assert.match(await page.innerText('.save-practice'), /最终保存已禁用/)
    assert.ok(await page.locator('[data-testid="save-confirm"]').isDisabled())
    await page.fill('[data-testid="save-search"]', '古'); await passStep('save-search')
    await page.click('.save-tree .el-tree-node__content >> text=古谱'); await passStep('save-select')
    await page.click('[data-guide="save-clear"]'); await passStep('save-clear')
    await page.click('[data-guide="save-cancel"]'); await passStep('save-close')
    await finish()
    assert.equal(calls('save_file_inner').length + calls('save_ztl_entry').length + calls('save_file_to_disk').length, 0)
  })

  it('analysis', async () => {
    const open = []
    page = await openMainPage({ server, browser }, page, (h) => {
      h.set('analysis', (a) => new Promise((res) => open.push({ info: a.info, res })))
      h.set('stop', () => {
        for (const o of open.splice(0)) o.res({ bestmove: 'h9g7' })
        return 'ok!'
      })
    })
    await startLesson('analysis')
    await page.click('[data-guide="tool-analysis"]')
    await until(() => open.length === 1, 'the analysis request')
    const inf = open[0].info
    await event('engine_started', { requestId: inf.requestId, multiPv: 1 })
    await event('engine_message', { boardId: inf.boardId, requestId: inf.requestId, fen: inf.fen, data: {
      depth: 8, redScore: 30, mate: false, time: 80, details: ['马８进７'], moveStr: 'h9g7', pvMoves: ['h9g7'], multipv: null, showType: 'analysis' } })
    await passStep('engine-output')
    await passStep('read')
    await page.click('[data-guide="tool-analysis"]')
    await passStep('engine-stop')
    await finish()
  })
})

// ---- library lessons ----
const ROOT = 'practice:/棋谱'
const P = (name) => `${ROOT}/${name}`
const item = (name) => page.locator(`.fm-browser .fm-main [data-path="${P(name)}"]`).first()
const entryItem = (lib, title) => page.locator(`.fm-browser [data-path="${P(lib)}\\\\${title}.zt"]`).first()
const treeNode = (name) => page.locator(`.fm-tree-pane .custom-tree-node[data-path="${name === '' ? ROOT : P(name)}"]`)
async function menu(target, action) {
  await target.click({ button: 'right' })
  await page.click(`[data-guide="manager-menu-${action}"]`)
}
async function dragOnto(from, to) {
  const a = await from.boundingBox()
  const b = await to.boundingBox()
  await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2)
  await page.mouse.down()
  await page.mouse.move(a.x + a.width / 2 + 12, a.y + a.height / 2 + 12, { steps: 3 })
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2, { steps: 6 })
  await page.mouse.up()
}
async function emptySpot(button = 'left') {
  await until(() => page.locator('.el-overlay').evaluateAll((els) => els.every((e) => getComputedStyle(e).display === 'none')), 'the dialogs to close')
  const box = await page.locator('.fm-content').boundingBox()
  await page.mouse.click(box.x + box.width - 30, box.y + box.height - 30, { button })
}
// The empty space's menu entry: a right press that came while the folder just entered was
// still settling its listing is pressed again.
async function emptySpotMenu(action) {
  const entry = page.locator(`[data-guide="manager-menu-${action}"]`)
  for (let i = 0; i < 3; i++) {
    await emptySpot('right')
    if (await entry.waitFor({ timeout: 2000 }).then(() => true, () => false)) break
  }
  await entry.click()
}
const ctrlClick = (loc) => loc.click({ modifiers: ['Control'] })
const crumbRoot = () => page.locator('.fm-crumb').first()
// Commands the page sent to the back end while the lessons ran: none of them may change files.
const READ_ONLY = new Set(['plugin:store|load', 'plugin:store|entries', 'plugin:event|listen', 'plugin:event|emit', 'plugin:event|emit_to',
  'plugin:window|intercept_close', 'plugin:window|show', 'plugin:window|set_focus', 'plugin:window|get_all_windows', 'get_pending_files', 'check_update',
  'get_point_and_eats', 'mate_check', 'get_folder_tree', 'script_plugin_list', 'get_resource_root', 'get_chess_files', 'get_files_meta',
  // the board page's sounds, read at the first input
  'get_custom_audio_files', 'get_audio_base64'])

async function libraryLesson(id) {
  await startLesson(id)
  await page.waitForSelector('[data-testid="manager-practice"] .fm-browser')
  await page.waitForSelector(`.fm-browser [data-path="${P('练习甲.zt')}"]`)
}

describe('library lessons', () => {
  it('views, selection, dragging and the clipboard', async () => {
    await mainPage()
    await page.evaluate(() => localStorage.clear())
    await sleep(300)
    const base = server.calls.length
    await libraryLesson('manager-views')
    assert.match(await page.innerText('.mp-banner'), /所有项目仅存在于内存/)
    await page.click('[data-guide="manager-list"]'); await passStep('m-list')
    await page.click('[data-guide="manager-tree-mode"]'); await passStep('m-tree')
    await page.fill('[data-guide="manager-tree-search"]', '待整理'); await passStep('m-tree-search')
    await treeNode('待整理').click(); await passStep('m-enter-pending')
    await page.click('[data-guide="manager-right-icon"]'); await passStep('m-content-icon')
    await page.fill('[data-guide="manager-tree-search"]', '')
    await treeNode('').click(); await passStep('m-home')
    await finish()

    await libraryLesson('manager-select')
    await item('练习甲.zt').click(); await passStep('m-one')
    await ctrlClick(item('练习乙.zt')); await passStep('m-two')
    await ctrlClick(item('练习乙.zt')); await passStep('m-remove-one')
    const first = await item('待整理').boundingBox()
    const box = await page.locator('.fm-content').boundingBox()
    await page.mouse.move(box.x + box.width - 10, box.y + box.height - 10)
    await page.mouse.down()
    await page.mouse.move(first.x + 4, first.y + 4, { steps: 8 })
    await page.mouse.up()
    await passStep('m-marquee')
    await emptySpot()
    await page.keyboard.press('Control+a'); await passStep('m-all')
    await emptySpot(); await passStep('m-none')
    await finish()

    await libraryLesson('manager-drag')
    await shot('practice-library')
    await dragOnto(item('练习甲.zt'), item('待整理')); await passStep('m-drag-folder')
    await item('待整理').dblclick(); await passStep('m-check-drag')
    await crumbRoot().click(); await passStep('m-home')
    await item('练习乙.zt').click(); await ctrlClick(item('练习丙.zt')); await passStep('m-drag-select-group')
    await dragOnto(item('练习乙.zt'), item('待整理')); await passStep('m-drag-group')
    await finish()

    await libraryLesson('manager-tree-drag')
    await page.click('[data-guide="manager-tree-mode"]'); await passStep('m-tree')
    await dragOnto(item('练习甲.zt'), treeNode('已整理')); await passStep('m-drag-tree')
    await treeNode('已整理').click(); await passStep('m-enter-done')
    await finish()

    await libraryLesson('manager-crumb-drag')
    await item('待整理').dblclick(); await passStep('m-enter-pending')
    await dragOnto(item('待整理/回看练习.zt'), crumbRoot()); await passStep('m-drag-crumb')
    await crumbRoot().click(); await passStep('m-home')
    await finish()

    await libraryLesson('manager-clipboard')
    await menu(item('练习甲.zt'), 'copy'); await passStep('m-copy')
    await item('待整理').dblclick(); await passStep('m-enter-pending')
    await emptySpotMenu('paste'); await passStep('m-paste-copy')
    await menu(item('待整理/练习甲.zt'), 'cut'); await passStep('m-cut')
    await crumbRoot().click(); await passStep('m-home')
    await item('已整理').dblclick(); await passStep('m-enter-done')
    await emptySpotMenu('paste'); await passStep('m-paste-cut')
    await finish()
    assert.deepEqual(server.calls.slice(base).map((c) => c.name).filter((n) => !READ_ONLY.has(n)), [])
  })

  it('creating, libraries, searching, properties, layout and deleting', async () => {
    await mainPage()
    await page.evaluate(() => localStorage.clear())
    await sleep(300)
    const base = server.calls.length
    await libraryLesson('manager-create')
    await emptySpot('right'); await page.click('[data-guide="manager-menu-newFolder"]')
    await page.fill('[data-testid="new-folder-name"]', '我的分类'); await page.click('[data-testid="new-folder-create"]')
    await passStep('m-create-folder')
    await menu(item('我的分类'), 'reName')
    await page.fill('[data-testid="rename-input"]', '开局分类'); await page.click('[data-testid="rename-confirm"]')
    await passStep('m-rename-folder')
    await emptySpot('right'); await page.click('[data-guide="manager-menu-newZtl"]')
    await page.fill('[data-testid="new-ztl-name"]', '我的棋库'); await page.click('[data-testid="new-ztl-create"]')
    await passStep('m-create-ztl')
    await finish()

    await libraryLesson('manager-ztl')
    await menu(item('练习甲.zt'), 'addToZtl'); await passStep('m-add-open')
    await page.fill('[data-testid="target-search"]', '目标'); await passStep('m-target-search')
    await page.click('.manager-dialog .el-tree-node__content >> text=目标棋库.ztl')
    await page.click('[data-testid="target-confirm"]'); await passStep('m-added')
    await item('练习棋库.ztl').dblclick(); await passStep('m-open-library')
    await menu(entryItem('练习棋库.ztl', '第二局'), 'moveToZtl')
    await page.click('.manager-dialog .el-tree-node__content >> text=目标棋库.ztl')
    await page.click('[data-testid="target-confirm"]'); await passStep('m-moved-library')
    await finish()

    await libraryLesson('manager-order')
    await item('练习棋库.ztl').dblclick(); await passStep('m-open-library')
    await entryItem('练习棋库.ztl', '第二局').click(); await page.keyboard.press('Alt+ArrowUp'); await passStep('m-order-up')
    await page.keyboard.press('Alt+ArrowDown'); await passStep('m-order-down')
    await menu(entryItem('练习棋库.ztl', '第二局'), 'ztlRename')
    await page.fill('.el-message-box input', '复盘重点'); await page.click('.el-message-box .el-button--primary')
    await passStep('m-rename-game')
    await finish()

    await libraryLesson('manager-search')
    await page.fill('[data-guide="manager-search"]', '练习甲'); await page.click('[data-guide="manager-search-button"]'); await passStep('m-search-simple')
    await page.fill('[data-guide="manager-red"]', '练习红方'); await page.click('[data-guide="manager-search-button"]'); await passStep('m-search-advanced')
    await page.fill('[data-guide="manager-search"]', ''); await page.fill('[data-guide="manager-red"]', '')
    await page.click('[data-guide="manager-scope"]')
    await page.locator('.scope-tree .el-tree-node__content', { hasText: '待整理' }).locator('.el-checkbox').click()
    await page.click('.scope-foot .el-button'); await page.click('[data-guide="manager-search-button"]'); await passStep('m-search-scoped')
    await page.click('[data-guide="manager-reset"]'); await passStep('m-search-reset')
    await finish()

    await libraryLesson('manager-properties')
    await menu(item('练习甲.zt'), 'properties'); await passStep('m-properties-open')
    await page.click('[data-testid="properties-edit"]')
    await page.locator('.manager-dialog .el-form-item', { hasText: '赛事' }).locator('input').fill('复盘练习')
    await page.click('[data-testid="properties-save"]')
    await passStep('m-properties-save')
    await finish()

    await libraryLesson('manager-bulk')
    await item('练习甲.zt').click(); await ctrlClick(item('练习乙.zt')); await passStep('m-bulk-select')
    await menu(item('练习乙.zt'), 'repairProps')
    await page.click('[data-testid="bulk-smart"]')
    await page.fill('[data-testid="bulk-event"]', '批量复盘'); await page.click('[data-testid="bulk-start"]')
    await passStep('m-bulk-save')
    await finish()

    const themeBefore = await page.evaluate(() => document.body.getAttribute('data-fm-theme'))
    const storedBefore = await page.evaluate(() => JSON.stringify(localStorage))
    await libraryLesson('manager-layout')
    await page.click('[data-guide="manager-list"]'); await passStep('m-list')
    const edge = page.locator('.fm-list .fm-resizer').first()
    const e = await edge.boundingBox()
    await page.mouse.move(e.x + e.width / 2, e.y + e.height / 2); await page.mouse.down()
    await page.mouse.move(e.x + 60, e.y + e.height / 2, { steps: 4 }); await page.mouse.up()
    await passStep('m-column-resize')
    await edge.dblclick(); await passStep('m-column-reset')
    await page.click('[data-guide="manager-tree-mode"]'); await passStep('m-tree')
    const d = await page.locator('.fm-divider').boundingBox()
    await page.mouse.move(d.x + d.width / 2, d.y + 40); await page.mouse.down()
    await page.mouse.move(d.x + 60, d.y + 40, { steps: 4 }); await page.mouse.up()
    await passStep('m-pane-resize')
    await page.click('[data-guide="manager-theme"]'); await page.locator('.fm-theme-item:not(.on)').first().click()
    await passStep('m-theme')
    await finish()
    assert.equal(await page.evaluate(() => document.body.getAttribute('data-fm-theme')), themeBefore)
    // no view, theme, column or splitter setting was stored
    assert.equal(await page.evaluate(() => JSON.stringify(localStorage)), storedBefore)

    await libraryLesson('manager-library-move')
    await dragOnto(item('练习棋库.ztl'), item('已整理')); await passStep('m-library-move')
    await item('已整理').dblclick(); await passStep('m-enter-done')
    await finish()

    await libraryLesson('manager-delete')
    await item('练习丙.zt').click(); await page.keyboard.press('Delete')
    await page.click('.el-message-box .el-button--primary'); await passStep('m-delete')
    // the chooser offers to continue the running lesson; the tab's close button ends it
    await event('guide-practice-request', { task: '' })
    await page.waitForSelector('[data-testid="practice-chooser"] >> text=继续当前练习')
    await page.click('text=继续当前练习')
    await page.locator('.modern-tab', { hasText: '练习 ·' }).locator('.modern-tab-close').click()
    await until(() => page.locator('[data-testid="practice-coach"]').count().then((n) => n === 0), 'the end of the lesson')
    assert.equal(await page.evaluate(() => document.body.getAttribute('data-fm-theme')), themeBefore)
    assert.deepEqual(server.calls.slice(base).map((c) => c.name).filter((n) => !READ_ONLY.has(n)), [])
  })
})

describe('sandbox board', () => {
  it('moves by the rules and leaves the game as it was', async () => {
    await mainPage()
    await point('7,7')
    await point('4,7')
    await until(() => page.locator('.modern-tab', { hasText: '✏️' }).count().then((n) => n === 1), 'the dirty mark')
    const state = () => page.evaluate(() => ({
      moves: [...document.querySelectorAll('[data-guide="moves"] [data-move-id]')].map((e) => e.textContent.trim()),
      tabs: [...document.querySelectorAll('.modern-tab')].map((e) => e.textContent.trim()),
      active: document.querySelector('[data-guide="moves"] .active')?.textContent.trim(),
    }))
    // the move list follows the board a frame later: take the game as it stands once it shows the move
    await until(() => state().then((s) => s.active === '炮二平五'), 'the move in the list')
    const before = await state()
    await page.click('[data-guide="tool-deduce"]')
    await page.waitForSelector('[data-testid="deduction"]')
    const sand = (p) => page.locator(`.chess-deduction [data-point="${p}"]`).click({ force: true })
    assert.match(await page.innerText('[data-testid="deduction-status"]'), /黑方走 · 已走 0 着/)
    await sand('7,0'); await sand('6,2')
    await sand('4,7'); await sand('4,3') // the cannon takes the central pawn
    await until(async () => /黑方走 · 已走 2 着/.test(await page.innerText('[data-testid="deduction-status"]')), 'two sandbox moves')
    await until(() => page.locator('.chess-deduction img.piece').count().then((n) => n === 31), 'the captured pawn to leave the sandbox board')
    await page.click('[data-testid="deduction-flip"]')
    await sleep(800)
    await shot('sandbox')
    await page.click('[data-testid="deduction-copy"]')
    const copied = calls('plugin:clipboard-manager|write_text').at(-1)?.args
    assert.match(JSON.stringify(copied), /rnbakab1r\/9\/1c4nc1\/p1p1C1p1p\/9\/9\/P1P1P1P1P\/1C7\/9\/RNBAKABNR b/)
    await page.click('[data-testid="deduction-undo"]')
    assert.match(await page.innerText('[data-testid="deduction-status"]'), /已走 1 着/)
    await page.click('[data-testid="deduction-reset"]')
    assert.match(await page.innerText('[data-testid="deduction-status"]'), /黑方走 · 已走 0 着/)
    await page.click('.chess-deduction >> text=关闭')
    await until(() => page.locator('[data-testid="deduction"]').count().then((n) => n === 0), 'the sandbox to close')
    assert.deepEqual(await state(), before)
    assert.equal(await page.locator('[data-testid="board"]').count(), 1)
  })
  it('plays a destination clicked before the legal points arrive', async () => {
    const slow = (a) => sleep(600).then(() => targets(a.pieces, a.selected))
    page = await openMainPage({ server, browser }, page, (h) => h.set('get_point_and_eats', slow))
    const pieceAt = (p) => page.locator(`[data-testid="board"] img.piece[data-at="${p}"]`).count()
    await point('7,7')
    await point('4,7')
    await until(async () => (await pieceAt('4,7')) === 1 && (await pieceAt('7,7')) === 0, 'the cannon to move')
    // a point that is no move drops the selection once the points are known
    await point('7,0')
    await point('5,5')
    await until(() => page.locator('[data-testid="selection-mark"]').count().then((n) => n === 0), 'the selection to go')
    await sleep(300)
    assert.equal(await pieceAt('7,0'), 1)
    assert.equal(await pieceAt('5,5'), 0)
    // two moves clicked before the first one's points arrive: the second is not lost
    await point('7,0'); await point('6,2'); await point('4,7'); await point('4,3')
    await until(async () => (await pieceAt('6,2')) === 1 && (await pieceAt('4,3')) === 1 && (await pieceAt('4,7')) === 0, 'both quick moves')
    assert.equal(await page.locator('[data-testid="board"] img.piece').count(), 31)
  })
})

describe('previous and next game', () => {
  it('opens the neighbours of a folder game and asks before leaving unsaved changes', async () => {
    const pgn = JSON.parse(fs.readFileSync(path.join(here, 'fixtures', 'wk-test2.pgn.json'), 'utf8'))
    const DIR = '/data/resources/棋谱/古谱'
    page = await openMainPage({ server, browser }, page, (h) => {
      h.set('get_pending_files', () => [`${DIR}/二.pgn`])
      h.set('parse_file_content', () => msgpack([pgn[0]]))
      h.set('get_neighbor_chess_file', (a) => {
        if (a.currentPath === `${DIR}/二.pgn` && a.delta === 1) return msgpack([pgn[0], `${DIR}/三.v2.pgn`])
        if (a.currentPath === `${DIR}/三.v2.pgn` && a.delta === 1) return fail('已经是最后一局了')
        return msgpack([pgn[0], `${DIR}/开局.ztl\\顺炮.zt`, 0])
      })
    })
    await page.waitForSelector('.modern-tab.active >> text=二.pgn')
    await page.click('[data-testid="next-game"]')
    await page.waitForSelector('.modern-tab.active >> text=三')
    assert.deepEqual(calls('get_neighbor_chess_file')[0].args, { currentPath: `${DIR}/二.pgn`, index: -49, delta: 1 })
    await page.click('[data-testid="next-game"]')
    await page.waitForSelector('.el-message >> text=已经是最后一局了')
    // an unsaved change is asked about first; 不保存 goes on
    await point('7,7'); await point('4,7')
    await page.click('[data-testid="previous-game"]')
    await page.waitForSelector('.el-message-box >> text=有未保存的修改，切换前要保存吗？')
    await page.click('.el-message-box >> text=不保存')
    await page.waitForSelector('.modern-tab.active >> text=顺炮')
    assert.deepEqual(calls('get_neighbor_chess_file').at(-1).args, { currentPath: `${DIR}/三.v2.pgn`, index: -51, delta: -1 })
  })
})

describe('help menu and 秀棋谱', () => {
  it('opens the manual window, the lesson chooser and explains a missing sharing page', async () => {
    await mainPage()
    await page.click('[data-guide="tool-help"]')
    await page.click('[data-action="help"]')
    await until(() => calls('plugin:webview|create_webview_window').some((c) => c.args.label === 'helpGuide'), 'the manual window')
    const w = calls('plugin:webview|create_webview_window').find((c) => c.args.label === 'helpGuide').args
    assert.deepEqual([w.url, w.title], ['/guide', 'Zentho · 教程说明书'])
    await page.locator('[data-guide="board"]').click({ position: { x: 5, y: 5 } })
    await page.keyboard.press('F1')
    await until(() => calls('plugin:webview|create_webview_window').filter((c) => c.args.label === 'helpGuide').length === 2, 'F1')
    await page.click('[data-guide="tool-help"]')
    await page.click('[data-action="practice"]')
    await page.waitForSelector('[data-testid="practice-chooser"]')
    assert.equal(await page.locator('.pc-lesson').count(), 22)
    await page.click('text=暂不练习')
    await page.click('[data-guide="tool-tool"]')
    await page.click('[data-action="show_chess"]')
    const said = await page.waitForSelector('.el-message')
    // A player's words: no build variable in the message.
    assert.equal((await said.textContent()).trim(), '这个版本没有设置秀棋谱的分享页面，暂时无法使用秀棋谱')
    assert.equal(calls('plugin:webview|create_webview_window').some((c) => c.args.label === 'showChess'), false)
  })
})
