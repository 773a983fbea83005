// Page tests of the skins: the pickers and the note font of the settings window, and the
// board calibration dialog of the main window, over the scripted fake back end.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import path from 'node:path'
import { fail } from './fakeBackend.mjs'
import { artifacts, openMainPage, startPages, stopPages } from './pageHarness.mjs'

let tmp, server, browser, page

before(async () => {
  ;({ tmp, server, browser } = await startPages('zentho-skins-'))
})
after(async () => {
  await stopPages({ tmp, server, browser })
})

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
async function until(check, what) {
  for (let i = 0; i < 100; i++) {
    if (await check()) return
    await sleep(50)
  }
  assert.fail('timed out waiting for ' + what)
}
const shot = (name) => page.screenshot({ path: path.join(artifacts, name + '.png') })
const sets = (key) => server.calls.filter((c) => c.name === 'plugin:store|set' && c.args.key === key).map((c) => c.args.value)
const emits = (event) => server.calls.filter((c) => c.name === 'plugin:event|emit' && c.args.event === event).map((c) => c.args.payload)

// The settings window on its theme tab.
async function openSkinTab() {
  await page?.close()
  page = await browser.newPage({ viewport: { width: 900, height: 760 } })
  page.on('pageerror', (e) => console.error('page error:', e.message))
  await page.addInitScript(() => (window.__ZENTHO__ = { label: 'setting' }))
  await page.goto(server.url + '/settings')
  await page.waitForSelector('[data-testid="engine-settings"]')
  await sleep(200)
  await page.click('[data-testid="tab-theme"]')
}

describe('settings window skins', () => {
  it('lists the skins with the selection first, filters, picks a board and a piece set, and offers the system fonts', async () => {
    server.reset()
    const h = server.handlers
    const stored = { select_board: 'b07.png', select_piece: '木|||png' }
    h.set('plugin:store|get', (a) => stored[a.key] ?? null)
    h.set('plugin:store|delete', () => null)
    h.set('get_threads', () => 8)
    h.set('get_resource_root', () => '/opt/zentho/resources/')
    const boards = Array.from({ length: 40 }, (_, i) => `b${String(i).padStart(2, '0')}.png`)
    h.set('get_files', (a) => (a.path === '棋盘' ? boards : a.path === '棋子' ? ['石|||webp', '木|||png'] : fail('无法读取目录')))
    h.set('get_system_fonts', () => ['DejaVu Sans', 'Noto Serif CJK SC', '文泉驿微米黑'])
    await openSkinTab()

    const board = page.locator('[data-testid="picker-board"]')
    await until(async () => (await board.locator('.skin-item').count()) > 0, 'the board items')
    // The selection, then the built-in board, then the others; 24 shown of 41.
    assert.equal(await board.locator('[data-testid="picker-count"]').innerText(), '41')
    const values = await board.locator('.skin-item').evaluateAll((els) => els.map((e) => e.dataset.value))
    assert.deepEqual(values.slice(0, 3), ['b07.png', '', 'b00.png'])
    assert.equal(values.length, 24)
    assert.equal(await board.locator('.skin-item.selected').getAttribute('data-value'), 'b07.png')
    // The built-in board has its picture (the installed ones are asset addresses the fake cannot serve).
    await until(async () => (await board.locator('.skin-item[data-value=""] img').count()) === 1, 'the built-in thumbnail')
    // Scrolling to the end shows 24 more.
    await board.locator('.grid').evaluate((g) => g.scrollTo(0, g.scrollHeight))
    await until(async () => (await board.locator('.skin-item').count()) === 41, 'the next items')
    // The background folder failed: only "无背景" with its text picture.
    const bg = page.locator('[data-testid="picker-bg"]')
    assert.deepEqual(await bg.locator('.skin-item .name').allInnerTexts(), ['无背景'])
    assert.equal(await bg.locator('.skin-item .none').innerText(), '无')

    await board.locator('.filter input').fill(' B3 ')
    await until(async () => (await board.locator('.skin-item').count()) === 10, 'the filtered items')
    await board.locator('.filter input').fill('zz')
    await page.waitForSelector('[data-testid="picker-board"] >> text=没有匹配的皮肤')
    await board.locator('.filter input').fill('b12')
    await board.locator('.skin-item[data-value="b12.png"]').click()
    await until(() => emits('onload_board').length === 1, 'the board event')
    assert.deepEqual(sets('select_board'), ['b12.png'])
    assert.deepEqual(emits('onload_board'), ['b12.png'])
    // Clicking the selected one again changes nothing.
    await board.locator('.skin-item[data-value="b12.png"]').click()
    await sleep(100)
    assert.equal(emits('onload_board').length, 1)

    const pieces = page.locator('[data-testid="picker-piece"]')
    assert.deepEqual(await pieces.locator('.skin-item .name').allInnerTexts(), ['木', '原生自带棋子', '石'])
    await pieces.locator('.skin-item[data-value="init"]').focus()
    await page.keyboard.press('Enter')
    await until(() => emits('onload_piece').length === 1, 'the piece event')
    assert.ok(server.calls.some((c) => c.name === 'plugin:store|delete' && c.args.key === 'select_piece'))
    assert.deepEqual(emits('onload_piece'), ['init'])
    await board.locator('.filter input').fill('')
    await shot('skins-settings-pickers')

    await page.click('[data-testid="tab-system"]')
    await page.click('[data-testid="font-choice"]')
    await page.waitForSelector('.el-select-dropdown__item >> text=文泉驿微米黑')
    await page.click('.el-select-dropdown__item >> text=Noto Serif CJK SC')
    await until(() => sets('noteFontFamily').includes('Noto Serif CJK SC'), 'the stored font')
    // The other windows hear of it once the value is stored.
    await until(() => emits('set_msg').at(-1)?.val === 'Noto Serif CJK SC', 'the font message')
    assert.deepEqual(emits('set_msg').at(-1), { type: 'noteFontFamilyChange', val: 'Noto Serif CJK SC' })
    assert.equal(server.calls.filter((c) => c.name === 'get_system_fonts').length, 1)
  })
})

describe('skin import zones', () => {
  it('imports chosen and dropped files, shows one line per outcome, reloads the lists and applies an imported skin', async () => {
    server.reset()
    const h = server.handlers
    h.set('plugin:store|get', () => null)
    h.set('get_threads', () => 8)
    h.set('get_resource_root', () => '/r')
    let boards = []
    h.set('get_files', (a) => (a.path === '棋盘' ? boards : []))
    h.set('plugin:dialog|open', () => ['/home/u/水墨.png', '/home/u/坏.png'])
    h.set('skin_import', (a) => {
      if (a.kind === 'piece') return fail('每次请选择 1～32 个文件')
      boards = ['水墨.png']
      return [{ file: '水墨.png', value: '水墨.png', error: null }, { file: '坏.png', value: null, error: '图片损坏、格式不支持或尺寸过大：x' }]
    })
    await openSkinTab()
    const zone = page.locator('[data-testid="import-board"]')
    assert.equal(await zone.locator('.headline').innerText(), '拖入棋盘图片')
    await zone.locator('.zone').click()
    await zone.locator('.results li >> nth=1').waitFor()
    assert.match((await zone.locator('.results li >> nth=0').innerText()).replace(/\s/g, ''), /^水墨\.png已导入为「水墨\.png」使用$/)
    assert.match((await zone.locator('.results li >> nth=1').innerText()).replace(/\s/g, ''), /^坏\.png图片损坏/)
    const dialog = server.calls.findLast((c) => c.name === 'plugin:dialog|open').args
    assert.equal(dialog.title ?? dialog.options?.title, '导入棋盘图片')
    assert.deepEqual(server.calls.findLast((c) => c.name === 'skin_import').args, { kind: 'board', paths: ['/home/u/水墨.png', '/home/u/坏.png'] })
    // The lists were loaded again and hold the new board.
    await page.waitForSelector('[data-testid="picker-board"] .skin-item[data-value="水墨.png"]')
    await zone.locator('.results li >> nth=0').locator('button').click()
    await page.waitForSelector('.el-message >> text=已应用导入的皮肤')
    assert.deepEqual(sets('select_board'), ['水墨.png'])
    assert.deepEqual(emits('onload_board'), ['水墨.png'])
    // A drop inside the piece zone imports its paths; one outside does nothing.
    const pz = page.locator('[data-testid="import-piece"] .zone')
    const r = await pz.boundingBox()
    const drop = (x, y) => page.evaluate(([x, y]) => window.__zentho_event('zentho://drag-drop', { paths: ['/home/u/木.zip'], position: { x, y } }), [x, y])
    await drop(r.x - 5, r.y + 5)
    await sleep(150)
    assert.equal(server.calls.filter((c) => c.name === 'skin_import' && c.args.kind === 'piece').length, 0)
    await drop(r.x + r.width, r.y + r.height)
    await page.waitForSelector('[data-testid="import-piece"] [data-testid="import-error"] >> text=每次请选择 1～32 个文件')
    assert.deepEqual(server.calls.findLast((c) => c.name === 'skin_import').args, { kind: 'piece', paths: ['/home/u/木.zip'] })
    await shot('skins-import-zones')
  })
})

describe('mark settings', () => {
  it('saves a style for the edited mark, imports a picture and makes it the custom mark', async () => {
    server.reset()
    const h = server.handlers
    h.set('plugin:store|get', () => null)
    h.set('plugin:store|has', () => false)
    h.set('get_threads', () => 8)
    h.set('get_files', () => [])
    h.set('get_resource_root', () => '/r')
    let marks = ['a.png', 'bad/name.png']
    h.set('list_selection_marks', () => marks)
    h.set('plugin:dialog|open', () => ['/home/u/星.png', '/home/u/notes.txt'])
    h.set('import_selection_marks', () => {
      marks = ['a.png', '星.png']
      return [{ file: '星.png', value: '星.png', error: null }, { file: 'notes.txt', value: null, error: '不支持的标记素材格式' }]
    })
    await openSkinTab()
    const section = page.locator('[data-testid="mark-settings"]')
    await section.waitFor()
    await section.locator('button[data-style="diamond"]').click()
    await until(() => emits('set_msg').some((e) => e.type === 'selectionMarkChange'), 'the mark event')
    assert.equal(sets('selection_mark').at(-1).style, 'diamond')
    assert.equal(sets('selection_mark').at(-1).color, '#2b8cff')
    // The move-to mark is edited apart, from its own defaults.
    await section.locator('label:has-text("走子落点")').click()
    await section.locator('button[data-style="ring"]').click()
    await until(() => emits('set_msg').some((e) => e.type === 'moveToMarkChange'), 'the move-to event')
    assert.deepEqual([sets('move_to_mark').at(-1).style, sets('move_to_mark').at(-1).color], ['ring', '#28e28a'])
    await section.locator('[data-testid="mark-import"]').click()
    await page.waitForSelector('.el-message >> text=已导入 1 张标记图片')
    assert.deepEqual(await section.locator('.results li').allInnerTexts(), ['星.png：已导入为 星.png', 'notes.txt：不支持的标记素材格式'])
    const saved = sets('move_to_mark').at(-1)
    assert.deepEqual([saved.style, saved.image], ['custom', '星.png'])
    assert.ok(emits('set_msg').some((e) => e.type === 'selectionMarkRefresh' && typeof e.val === 'number'))
    await shot('skins-mark-settings')
  })
})

describe('board calibration', () => {
  it('moves the anchors, saves into the settings and the image, and the pieces follow the new grid', async () => {
    page = await openMainPage({ server, browser }, page, (h) => {
      h.set('get_resource_root', () => '/opt/zentho/resources')
      h.set('board_image_config', () => null)
      h.set('plugin:store|has', () => false)
      h.set('board_image_write_config', () => fail('该棋盘不在皮肤目录（resources/棋盘）里，无法写入（内置棋盘请先在皮肤市场下载后重试）'))
    })
    const corner = () => page.locator('[data-testid="board"] img.piece[data-at="0,0"]').evaluate((el) => el.style.left)
    const before = await corner()
    await page.locator('[data-guide="tool-tool"]').click()
    await page.locator('.tb-dropdown [data-action="open_page_config"]').click()
    await page.waitForSelector('[data-testid="anchor-first"]')
    await page.waitForSelector('.board-calibration >> text=棋盘交点校准')
    const save = page.locator('[data-testid="calibration-save"]')
    assert.equal(await save.isEnabled(), true)
    // Shift + arrow moves 5 stage pixels; the first anchor never passes 0.08 before the last.
    const stageW = await page.locator('.board-calibration .stage').evaluate((el) => el.getBoundingClientRect().width)
    const pos = () => page.locator('[data-testid="anchor-first"]').evaluate((el) => parseFloat(el.style.left))
    const x0 = await pos()
    await page.locator('[data-testid="anchor-first"]').focus()
    for (let i = 0; i < 4; i++) await page.keyboard.press('Shift+ArrowRight')
    assert.ok(Math.abs((await pos()) - x0 - (2000 / stageW)) < 0.01, 'moved by 20 pixels')
    const box = await page.locator('[data-testid="anchor-first"]').boundingBox()
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2)
    await page.mouse.down()
    await page.mouse.move(box.x + stageW * 2, box.y + stageW * 2, { steps: 4 })
    await page.mouse.up()
    const lastX = await page.locator('[data-testid="anchor-last"]').evaluate((el) => parseFloat(el.style.left))
    assert.ok(Math.abs((await pos()) - (lastX - 8)) < 1e-6, 'stops 0.08 before the last anchor')
    await page.locator('.el-dialog__footer >> text=恢复打开时的位置').click()
    assert.ok(Math.abs((await pos()) - x0) < 1e-6)
    for (let i = 0; i < 3; i++) await page.locator('[data-testid="anchor-first"]').press('Shift+ArrowRight')
    await page.locator('[data-testid="anchor-first"]').press('Shift+ArrowDown')
    await shot('skins-calibration-dialog')
    await save.click()

    await page.waitForSelector('.el-message >> text=校准已保存到本地，但写入图片失败：该棋盘不在皮肤目录（resources/棋盘）里，无法写入（内置棋盘请先在皮肤市场下载后重试）')
    const saved = sets('board_configs').at(-1)['清新.jfif']
    assert.equal(saved.width, 720)
    assert.equal(saved.height, 800)
    assert.match(saved.left, /^\d+(\.\d+)?%$/)
    assert.ok(parseFloat(saved.left) > 1, saved.left)
    assert.deepEqual(server.calls.findLast((c) => c.name === 'board_image_write_config').args, { name: '清新.jfif', config: saved })
    await page.waitForSelector('[data-testid="board-calibration"]', { state: 'detached' })
    // The corner piece now stands where the dialog's first anchor was.
    const after = await corner()
    assert.notEqual(after, before)
    const expected = parseFloat(saved.left) + (100 - parseFloat(saved.left) - parseFloat(saved.right)) / 18
    assert.ok(Math.abs(parseFloat(after) - expected) < 1e-6, `${after} vs ${expected}`)
    await shot('skins-calibrated-board')
  })
})

describe('piece size', () => {
  it('the slider sends sizes while dragging and stores on release; the board resizes its pieces at each one', async () => {
    server.reset()
    server.handlers.set('plugin:store|get', () => null)
    server.handlers.set('get_threads', () => 8)
    server.handlers.set('get_files', () => [])
    server.handlers.set('get_system_fonts', () => [])
    await openSkinTab()
    const knob = page.locator('.row', { hasText: '棋子大小' }).locator('.el-slider__button')
    const box = await knob.boundingBox()
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2)
    await page.mouse.down()
    await page.mouse.move(box.x - 80, box.y + box.height / 2, { steps: 8 })
    await until(() => emits('set_msg').some((e) => e.type === 'pieceSizeChange'), 'a size while dragging')
    assert.deepEqual(sets('piece_size'), [])
    await page.mouse.up()
    await until(() => sets('piece_size').length === 1, 'the stored size')
    const sizes = emits('set_msg').filter((e) => e.type === 'pieceSizeChange').map((e) => e.val)
    const stored = sets('piece_size')[0]
    assert.ok(stored >= 50 && stored < 97, `stored ${stored}`)
    assert.equal(sizes.at(-1), `${stored}%`)

    // The main window gets the same events: its pieces follow each size.
    page = await openMainPage({ server, browser }, page)
    const width = () => page.locator('[data-testid="board"] img.piece').first().evaluate((e) => e.getBoundingClientRect().width)
    const full = await width()
    // 97 % of a square: about a ninth of the board's width
    const boardWidth = await page.locator('[data-testid="board"]').evaluate((e) => e.getBoundingClientRect().width)
    assert.ok(full > boardWidth / 11 && full < boardWidth / 8, `${full} of ${boardWidth}`)
    await page.evaluate((v) => window.__zentho_event('set_msg', { type: 'pieceSizeChange', val: v }), sizes[0])
    await until(async () => Math.abs((await width()) / full - parseFloat(sizes[0]) / 97) < 0.02, `pieces at ${sizes[0]}`)
    await page.evaluate((v) => window.__zentho_event('set_msg', { type: 'pieceSizeChange', val: v }), '120%')
    await until(async () => Math.abs((await width()) / full - 120 / 97) < 0.02, 'pieces at 120%')
    await shot('piece-size-120')
  })
})
