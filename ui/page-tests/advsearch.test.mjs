// Page tests of the advanced-search window over the fake back end: a search by player and year,
// a position search with its statistics and continuations, a long result list, and the opening
// of results in the main window (both ends of the window-to-window requests).
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { msgpack } from './fakeBackend.mjs'
import { artifacts, here, openMainPage, startPages, stopPages, until } from './pageHarness.mjs'

const INIT = 'rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR w'
const AFTER_C2E2 = 'rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C2C4/9/RNBAKABNR b'
const ROOT = '/r/棋谱'

let tmp, server, browser, page

before(async () => {
  ;({ tmp, server, browser } = await startPages('zentho-advsearch-'))
})
after(async () => {
  await page?.close()
  await stopPages({ tmp, server, browser })
})

const shot = (name) => page.screenshot({ path: path.join(artifacts, name + '.png') })
const event = (name, payload) => page.evaluate(([n, p]) => window.__zentho_event(n, p), [name, payload])
const calls = (name) => server.calls.filter((c) => c.name === name)
const counts = (red, black, draw, unknown) => ({ red, black, draw, unknown })
const file = (i, name, p = `${ROOT}/对局/${name}`) => ({ id: i, name, type_: 'file', size: '2.1 KB', modified_at: 1700000000, path: p, ext: p.split('.').pop() })

// The answers of the fake index, by the FEN of the conditions.
function searchAnswer(c) {
  if (!c.fen) {
    const files = c.redPlayer ? [file(1, '许银川胜吕钦.xqf'), file(2, '许银川和赵国荣.pgn')] : []
    return { files, total_count: files.length, statistics: { results: counts(1, 0, 1, 0), reference_only: 0, next_moves: [] } }
  }
  if (c.fen === INIT)
    return {
      files: Array.from({ length: 400 }, (_, i) => file(i + 1, `对局${String(i + 1).padStart(3, '0')}.xqf`)),
      total_count: 400,
      statistics: {
        results: counts(180, 120, 90, 10), reference_only: 3,
        next_moves: [
          { code: 6367, from: '7,7', to: '4,7', notation: '炮二平五', results: counts(120, 70, 60, 5), reference_games: 2 },
          { code: 7897, from: '6,9', to: '4,7', notation: '相三进五', results: counts(40, 30, 20, 3), reference_games: 0 },
        ],
      },
    }
  if (c.fen === AFTER_C2E2)
    return { files: [{ ...file(7, '顺炮', `${ROOT}/开局.ztl\\顺炮.zt`), ext: '内嵌zt', modified_at: 0 }], total_count: 1, statistics: { results: counts(1, 0, 0, 0), reference_only: 0, next_moves: [] } }
  return { files: [], total_count: 0, statistics: { results: counts(0, 0, 0, 0), reference_only: 0, next_moves: [] } }
}

async function openSearchWindow() {
  server.reset()
  server.handlers.set('search_all_files', (a) => msgpack(searchAnswer(a.conditions)))
  server.handlers.set('get_files_meta', () => msgpack([]))
  await page?.close()
  page = await browser.newPage({ viewport: { width: 1360, height: 840 } })
  page.setDefaultTimeout(5000)
  page.on('pageerror', (e) => console.error('page error:', e.message))
  await page.addInitScript(() => (window.__ZENTHO__ = { label: 'advancedSearch' }))
  await page.goto(server.url + '/advanced-search')
  await page.waitForSelector('[data-testid="advanced-search"]')
}
const searches = () => calls('search_all_files').map((c) => c.args.conditions)
const requests = () => calls('plugin:event|emit_to').filter((c) => c.args.event === 'advanced-search-request').map((c) => c.args.payload)

describe('advanced search window', () => {
  it('asks main for its state and searches by player and year', async () => {
    await openSearchWindow()
    await until(() => requests().some((r) => r.action === 'state'), 'the state request')
    const state = requests().find((r) => r.action === 'state')
    assert.equal(state.window, 'advancedSearch')
    await event('advanced-search-response', { requestId: state.requestId, value: { sequence: 1, clipboard: [], libraryRevision: 4, rename: null }, error: null })
    assert.match(await page.innerText('[data-testid="welcome"]'), /从一个局面开始探索/)

    await page.fill('input[data-field="redPlayer"]', '许银川')
    await page.fill('input[data-field="year"]', '2019年')
    await page.click('[data-testid="search-button"]')
    assert.equal(await page.innerText('[data-testid="search-error"]'), '年份请输入 1 至 4 位数字')
    assert.equal(searches().length, 0)

    await page.fill('input[data-field="year"]', ' 2019 ')
    await page.press('input[data-field="year"]', 'Enter')
    await until(() => page.locator('.fm-row').count().then((n) => n === 2), 'two result rows')
    assert.deepEqual(searches()[0], { query: '', redPlayer: '许银川', blackPlayer: '', event: '', year: '2019', result: 9, fen: '', scopes: [] })
    assert.match(await page.innerText('.as-results-head'), /匹配棋谱 · 2 局/)
    const stats = await page.innerText('[data-testid="search-statistics"]')
    assert.match(stats, /命中 2 局/)
    assert.match(stats, /对局结果 2 局/)
    assert.match(stats, /红胜 1 · 50\.0%/)
    assert.doesNotMatch(stats, /后续着法/)
    assert.equal(await page.locator('[data-testid="search-error"]').count(), 0)
    await until(() => page.locator('[data-testid="search-button"]').isEnabled(), 'the end of the search')
    assert.equal(searches().length, 1)
    await shot('advsearch-player')
  })

  it('searches the start position, follows a continuation and steps back', async () => {
    await openSearchWindow()
    await page.click('text=初始局面')
    await until(() => page.locator('[data-testid="next-moves"] tbody tr').count().then((n) => n === 2), 'the next-move table')
    assert.equal(searches()[0].fen, INIT)
    const stats = await page.innerText('[data-testid="search-statistics"]')
    assert.match(stats, /命中 400 局/)
    assert.match(stats, /实战主线 400 局/)
    assert.match(stats, /仅参考变招命中 3 局/)
    assert.match(stats, /后续着法 2 种 · 按采用过该着法的局数统计/)
    const first = await page.locator('[data-testid="next-moves"] tbody tr').first().innerText()
    assert.match(first, /炮二平五\s+255\s+48\.0% \/ 24\.0% \/ 28\.0%\s+5\s+2/)
    // Only the result's list is long: the list renders rows on demand and reaches the last one.
    assert.match(await page.innerText('.as-results-head'), /400 局/)
    assert.ok((await page.locator('.fm-row').count()) < 100)
    await page.locator('.fm-list').evaluate((e) => (e.scrollTop = e.scrollHeight))
    await page.waitForSelector('.fm-row >> text=对局400.xqf')
    await shot('advsearch-start-position')

    await page.fill('input[data-field="redPlayer"]', '')
    await page.click('button[data-tip="走 炮二平五，搜索后续局面"]')
    await until(() => searches().length === 2, 'the continuation search')
    assert.deepEqual(searches()[1], { ...searches()[0], fen: AFTER_C2E2 })
    await page.waitForSelector('text=命中棋谱在此局面没有可用的后续着法。')
    assert.match(await page.innerText('[data-testid="trail"]'), /起始搜索局面[\s\S]*1\. 炮二平五/)
    assert.equal(await page.innerText('[data-testid="shown-fen"]'), AFTER_C2E2)
    await shot('advsearch-continuation')

    await page.click('text=退回上一步')
    await until(() => searches().length === 3, 'the search of the previous position')
    assert.equal(searches()[2].fen, INIT)
    await until(() => page.locator('[data-testid="trail"]').count().then((n) => n === 0), 'a trail of one step')
  })

  it('shows the next-move table below the board without scrolling in a window on a 1366 × 768 screen', async () => {
    const MOVES = ['炮二平五', '相三进五', '兵七进一', '马二进三', '炮八平五', '兵三进一', '马八进七', '仕四进五']
    await openSearchWindow()
    // The window's page on such a screen, under its title bar.
    await page.setViewportSize({ width: 1360, height: 740 })
    server.handlers.set('search_all_files', () => msgpack({
      files: [file(1, '对局.xqf')], total_count: 1125,
      statistics: {
        results: counts(500, 400, 200, 25), reference_only: 0,
        next_moves: MOVES.map((notation, i) => ({ code: i, from: '7,7', to: '4,7', notation, results: counts(100 - i, 50, 20, 1), reference_games: 0 })),
      },
    }))
    await page.click('text=初始局面')
    await until(() => page.locator('[data-testid="next-moves"] tbody tr').count().then((n) => n === MOVES.length), 'the next-move table')
    await page.waitForTimeout(300)
    const seen = await page.evaluate(() => {
      const pane = document.querySelector('.as-left').getBoundingClientRect()
      return [...document.querySelectorAll('[data-testid="next-moves"] tbody tr')].filter((r) => r.getBoundingClientRect().bottom <= pane.bottom).length
    })
    await shot('advsearch-1366x768')
    assert.ok(seen >= 5, `${seen} rows of the table seen without scrolling`)
  })

  it('previews moves on the small board with the switch off and searches when it is switched on', async () => {
    await openSearchWindow()
    await page.click('text=初始局面')
    await page.waitForSelector('[data-testid="next-moves"]')
    await page.click('.as-position .el-switch')
    await page.locator('[data-testid="mini-board"] [data-point="7,7"]').click({ force: true })
    await page.waitForSelector('text=请选择落点，右键取消')
    await page.locator('[data-testid="mini-board"] [data-point="4,7"]').click({ force: true })
    await page.waitForSelector('[data-testid="preview-hint"] >> text=局面预览 · 点击搜索更新统计')
    assert.equal(await page.inputValue('input[data-field="fen"]'), AFTER_C2E2)
    assert.equal(searches().length, 1)
    assert.match(await page.innerText('[data-testid="search-statistics"]'), /命中 400 局/)
    assert.match(await page.innerText('[data-testid="trail"]'), /1\. 炮二平五/)
    await shot('advsearch-preview')

    await page.click('.as-position .el-switch')
    await until(() => searches().length === 2, 'the search on switching on')
    assert.equal(searches()[1].fen, AFTER_C2E2)
    await until(() => page.locator('[data-testid="preview-hint"]').count().then((n) => n === 0), 'the preview hint to go')

    // A typed FEN that is no position leaves the board alone.
    await page.fill('input[data-field="fen"]', 'xyz')
    assert.equal(await page.innerText('[data-testid="preview-hint"]'), 'FEN 格式有误，棋盘暂不更新')
    await page.click('[data-testid="search-button"]')
    assert.equal(await page.innerText('[data-testid="search-error"]'), 'FEN 格式不正确：须为 10 行、每行 9 格，并带合法行棋方')
  })

  it('keeps a checked folder without its checked sub-folder, and follows a rename in main', async () => {
    await openSearchWindow()
    const tree = { id: 1, label: '棋谱', path: ROOT, children: [{ id: 2, label: '古谱', path: `${ROOT}/古谱`, children: [{ id: 3, label: '梅花谱.ztl', path: `${ROOT}/古谱/梅花谱.ztl`, children: [] }] }, { id: 4, label: '对局', path: `${ROOT}/对局`, children: [] }] }
    server.handlers.set('get_folder_tree', () => msgpack(tree))
    await page.click('[data-testid="scope-button"]')
    await page.locator('[data-testid="scope-picker"] .el-tree-node__content:has-text("古谱") .el-tree-node__expand-icon').last().click()
    await page.waitForSelector('[data-testid="scope-picker"] .el-tree-node__content >> text=梅花谱.ztl')
    assert.deepEqual(calls('get_folder_tree')[0].args, { model: 'writable' })
    const check = (name) => page.locator(`[data-testid="scope-picker"] .el-tree-node__content:has-text("${name}") .el-checkbox`).last().click()
    await check('梅花谱.ztl')
    await check('古谱')
    await page.fill('[data-testid="scope-picker"] input', '对')
    await until(() => page.locator('[data-testid="scope-picker"] .el-tree-node__content:has-text("古谱")').isHidden(), 'the filter')
    await check('对局')
    await page.screenshot({ path: path.join(artifacts, 'advsearch-scopes.png') })
    await page.click('text=确定范围')
    assert.equal((await page.innerText('[data-testid="scope-button"]')).trim(), '范围 (2)')
    await page.fill('input[data-field="redPlayer"]', '许银川')
    await page.click('[data-testid="search-button"]')
    await until(() => searches().length === 1, 'the search')
    assert.deepEqual(searches()[0].scopes, [`${ROOT}/古谱`, `${ROOT}/对局`])
    await until(() => page.locator('.fm-row').count().then((n) => n === 2), 'the results')

    // Main renamed 古谱 and counted up its revision: the scopes follow and the search runs again.
    await event('advanced-search-state', { sequence: 5, clipboard: [], libraryRevision: 9, rename: { version: 1, changes: [[`${ROOT}/古谱`, `${ROOT}/旧谱`]], descendants: true } })
    await until(() => searches().length === 2, 'the refresh')
    assert.deepEqual(searches()[1].scopes, [`${ROOT}/旧谱`, `${ROOT}/对局`])
    // An older snapshot changes nothing.
    await event('advanced-search-state', { sequence: 4, clipboard: [], libraryRevision: 10, rename: null })
    await page.waitForTimeout(200)
    assert.equal(searches().length, 2)
  })

  it('drops an answer that arrives after 重置', async () => {
    await openSearchWindow()
    let release
    server.handlers.set('search_all_files', (a) => new Promise((r) => (release = () => r(msgpack(searchAnswer(a.conditions))))))
    await page.fill('input[data-field="redPlayer"]', '许银川')
    await page.click('[data-testid="search-button"]')
    await until(() => Boolean(release), 'the running search')
    await page.click('text=重置')
    release()
    await page.waitForTimeout(300)
    assert.equal(await page.locator('.fm-row').count(), 0)
    assert.equal(await page.inputValue('input[data-field="redPlayer"]'), '')
    assert.match(await page.innerText('[data-testid="welcome"]'), /从一个局面开始探索/)
  })

  it('opens a double-clicked result through the main window', async () => {
    await openSearchWindow()
    await page.fill('input[data-field="redPlayer"]', '许银川')
    await page.click('[data-testid="search-button"]')
    await page.waitForSelector('.fm-row >> text=许银川和赵国荣.pgn')
    await page.dblclick('.fm-row >> text=许银川和赵国荣.pgn')
    await until(() => requests().some((r) => r.action === 'open'), 'the open request')
    const open = requests().find((r) => r.action === 'open')
    assert.deepEqual(open.data, { files: [{ path: `${ROOT}/对局/许银川和赵国荣.pgn`, name: '许银川和赵国荣.pgn', id: 2 }] })
    await event('advanced-search-response', { requestId: open.requestId, value: null, error: '请先停止分析或退出练习，再打开搜索棋谱' })
    await page.waitForSelector('.el-message >> text=打开棋谱失败：请先停止分析或退出练习，再打开搜索棋谱')
  })

  it('main opens the requested games in tabs and answers', async () => {
    const pgn = JSON.parse(fs.readFileSync(path.join(here, 'fixtures', 'wk-test2.pgn.json'), 'utf8'))
    page = await openMainPage({ server, browser }, page, (h) => h.set('parse_file_content', (a) => msgpack(a.paths.map(() => pgn[0]))))
    const files = [{ path: `${ROOT}/开局.ztl\\顺炮.zt`, name: '顺炮', id: 3 }, { path: `${ROOT}/对局/b.pgn`, name: 'b.pgn', id: 9 }]
    await event('advanced-search-request', { requestId: 'r1', action: 'open', data: { files }, window: 'advancedSearch' })
    const responses = () => calls('plugin:event|emit_to').filter((c) => c.args.event === 'advanced-search-response').map((c) => c.args)
    await until(() => responses().length === 1, 'the response')
    assert.deepEqual(responses()[0], { target: 'advancedSearch', event: 'advanced-search-response', payload: { requestId: 'r1', value: null, error: null } })
    assert.deepEqual(calls('parse_file_content')[0].args, { paths: files.map((f) => f.path) })
    const titles = await page.locator('.modern-tab .modern-tab-title').allInnerTexts()
    assert.ok(titles.includes('顺炮') && titles.includes('b.pgn'), titles.join(','))
    assert.ok(calls('plugin:window|set_focus').length > 0)

    // Requests of other windows are ignored; unknown actions and bad lists are refused.
    await event('advanced-search-request', { requestId: 'r2', action: 'open', data: { files }, window: 'setting' })
    await event('advanced-search-request', { requestId: 'r3', action: 'nope', window: 'advancedSearch' })
    await event('advanced-search-request', { requestId: 'r4', action: 'open', data: { files: [{ path: '' }] }, window: 'advancedSearch' })
    await until(() => responses().length === 3, 'two more responses')
    assert.deepEqual(responses().slice(1).map((r) => [r.payload.requestId, r.payload.error]), [['r3', '不支持的搜索窗口操作'], ['r4', '请选择有效棋谱']])
    await page.screenshot({ path: path.join(artifacts, 'advsearch-main-opened.png') })
  })
})
