// Page tests of the review page and the position-database dialog: the built front end in
// Debian's Chromium with the scripted fake back end.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { fail, msgpack } from './fakeBackend.mjs'
import { artifacts, here, openMainPage, startPages, stopPages, until } from './pageHarness.mjs'

const INIT = 'rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR w'
const game = JSON.parse(fs.readFileSync(path.join(here, 'fixtures', 'wk-test2.pgn.json'), 'utf8'))[0]
const moves = game[1] // [id, from, to, piece, notation, note, fen, next], root first
const PLIES = moves.length - 1
const ROOT = '/data/resources/棋谱'

let tmp, server, browser, page

before(async () => {
  ;({ tmp, server, browser } = await startPages('zentho-review-'))
})
after(async () => {
  await stopPages({ tmp, server, browser })
})

const shot = (name) => page.screenshot({ path: path.join(artifacts, name + '.png') })
const event = (name, payload) => page.evaluate(([n, p]) => window.__zentho_event(n, p), [name, payload])
const calls = (name) => server.calls.filter((c) => c.name === name)
const text = (id) => page.locator(`[data-testid="${id}"]`).innerText()
const iccs = (p) => {
  const [x, y] = p.split(',').map(Number)
  return String.fromCharCode(97 + x) + (9 - y)
}
const value = (cp, o = {}) => ({ cp, depth: 18, src: 0, best: '', cached: true, ...o })
function deferred() {
  let resolve
  const promise = new Promise((r) => (resolve = r))
  return { promise, resolve }
}

async function open(setup = () => {}) {
  page = await openMainPage({ server, browser }, page, (h) => {
    h.set('get_resource_root', () => '/data/resources')
    h.set('get_chess_files', (a) => (a.currentPath === '' ? [{ id: 1, name: '对局.pgn', type_: 'file', size: '3 KB', modified_at: 1717000000, path: `${ROOT}/对局.pgn`, ext: 'pgn' }] : []))
    h.set('get_folder_tree', () => msgpack({ id: 1, label: '棋谱', path: ROOT, children: [] }))
    h.set('get_files_meta', (a) => msgpack(a.paths.map((p) => ({ path: p }))))
    h.set('parse_file_content', () => msgpack([game]))
    h.set('plugin:dialog|message', () => null)
    h.set('review_stop', () => null)
    setup(h)
  })
}

describe('review page', () => {
  it('reviews a game of the record manager: events fill in the scores, moves are graded and shown', async () => {
    const answer = deferred()
    await open((h) => h.set('review_positions', () => answer.promise))
    await page.locator('.modern-tab', { hasText: '棋谱管理' }).click()
    await page.locator('.fm-row', { hasText: '对局.pgn' }).click({ button: 'right' })
    await page.locator('.fm-menu-item[data-action="review"]').click()
    await page.waitForSelector('[data-testid="review-page"]')
    await until(() => calls('review_positions').length === 1, 'review_positions')
    const { requestId, fens } = calls('review_positions')[0].args
    assert.equal(fens.length, PLIES + 1)
    assert.deepEqual([fens[0], fens[PLIES]], [INIT, moves[PLIES][6]])
    assert.equal(await text('review-status'), '正在读取局面库…')

    // Database pass: every position known up to ply 59 but a red blunder at ply 9 (+20 → -500)
    // and the best move of the position after it.
    const values = fens.map((_, i) => (i < 60 ? value(i >= 9 ? -500 : 20) : null))
    const reply = moves[10]
    values[9] = value(-500, { best: iccs(reply[1]) + iccs(reply[2]) })
    await event('chess-review-progress', { requestId: 'another-page', values: fens.map(() => value(9999)) })
    await event('chess-review-progress', { requestId, values })
    await event('chess-review-progress', { requestId, current: 1, total: 43 })
    await page.waitForSelector('[data-testid="review-status"] >> text=正在分析缺失局面 1 / 43')
    await event('chess-review-progress', { requestId, indexes: [60, 61], value: value(-480, { cached: false }) })
    await page.waitForSelector('[data-testid="review-counts"] >> text=数据库 60 局面 · 本次分析 2 局面 · 未评估 41 局面')
    assert.equal(await text('review-sources'), '走库 59 步 · 引擎分析 2 步')
    assert.match(await page.locator('[data-testid="key-red"]').innerText(), /红方 1 处[\s\S]*9[\s\S]*-520[\s\S]*败着/)
    assert.match(await text('review-turn'), /第 9 手[\s\S]*-520/)

    // The shown position follows the keys; ply 9 carries its glyph and the arrow of the reply.
    for (let i = 0; i < 9; i++) await page.keyboard.press('ArrowRight')
    assert.equal(await text('review-pos'), `9 / ${PLIES} · 红 ${moves[9][4]}`)
    assert.equal(await text('review-glyph'), '??')
    assert.equal(await text('review-verdict'), '黑方优势')
    assert.equal(await text('review-source'), '局面库 · 历史引擎 18 层')
    await page.waitForSelector('[data-testid="review-arrow"]')
    await shot('review-page')
    // While the engine works the bar names neither an engine nor a finished time.
    const bar = await text('review-statusbar')
    assert.doesNotMatch(bar, /引擎：|分析耗时/)
    assert.match(bar, /正在分析，已用 \d+s/)

    answer.resolve({ values: [...values.slice(0, 60), value(-480, { cached: false }), value(-480, { cached: false }), ...values.slice(62)], engineName: 'pikafish', cancelled: false, error: null })
    await page.waitForSelector('[data-testid="review-statusbar"] >> text=引擎：pikafish')
    assert.equal(await page.locator('[data-testid="review-status"]').count(), 0)
    assert.equal(await page.locator('[data-testid="review-warning"]').count(), 0)
    await page.keyboard.press('End')
    assert.equal(await text('review-pos'), `${PLIES} / ${PLIES} · 黑 后炮进１`)
    assert.equal(await text('review-score'), '—')

    // Back to the board tab that the manager opened behind the review.
    await page.locator('[data-testid="review-back"]').click()
    await page.waitForSelector('.modern-tab.active >> text=对局')
    assert.equal(calls('review_stop').length, 0)
  })

  it('leaving while it runs stops that review; a refused review shows the reason; an empty board refuses', async () => {
    const first = deferred()
    await open((h) => h.set('review_positions', () => first.promise))
    await event('open-file', ['/对局.pgn'])
    await page.waitForSelector('.modern-tab.active >> text=对局.pgn')
    await page.locator('[data-testid="tool-tool"]').click()
    await page.locator('[data-action="review"]').click()
    await until(() => calls('review_positions').length === 1, 'review_positions')
    const id1 = calls('review_positions')[0].args.requestId
    await page.locator('[data-testid="review-back"]').click()
    await until(() => calls('review_stop').length === 1, 'review_stop')
    assert.deepEqual(calls('review_stop')[0].args, { requestId: id1 })
    first.resolve({ values: [], engineName: '', cancelled: true, error: null })

    server.handlers.set('review_positions', () => fail('已有复盘正在进行，请等待或返回后重试'))
    await page.waitForSelector('.modern-tab.active >> text=对局.pgn')
    await page.locator('[data-testid="tool-tool"]').click()
    await page.locator('[data-action="review"]').click()
    await page.waitForSelector('[data-testid="review-warning"] >> text=已有复盘正在进行，请等待或返回后重试')
    assert.notEqual(calls('review_positions')[1].args.requestId, id1)
    assert.equal(calls('review_stop').length, 1)
    await shot('review-refused')

    await page.locator('[data-testid="review-back"]').click()
    await page.locator('.modern-tab', { hasText: '打谱' }).first().click()
    await page.waitForSelector('.modern-tab.active >> text=打谱')
    await page.locator('[data-testid="tool-tool"]').click()
    await page.locator('[data-action="review"]').click()
    await until(() => calls('plugin:dialog|message').length === 1, 'the refusal')
    assert.deepEqual(calls('plugin:dialog|message')[0].args, { message: '当前棋谱还没有着法，暂无法复盘。', title: '提示', kind: 'warning' })
    assert.equal(calls('review_positions').length, 2)
  })
})

describe('position-database dialog', () => {
  it('shows the figures and runs trim, clear and export', async () => {
    let count = 12
    await open((h) => {
      h.set('position_db_stats', () => ({ count, avg_depth: 23.456, max_depth: 30, size_mb: 0.4 }))
      h.set('position_db_trim', () => 0)
      h.set('position_db_clear', () => {
        const n = count
        count = 0
        return n
      })
      h.set('plugin:dialog|save', () => '/备份/局面.db')
      h.set('position_db_export', () => fail('导出失败: 磁盘已满'))
    })
    await page.locator('[data-testid="tool-tool"]').click()
    await page.locator('[data-action="position_db"]').click()
    const stats = page.locator('[data-testid="position-db-stats"]')
    await stats.waitFor()
    assert.deepEqual((await stats.innerText()).split(/\s+/), ['已收录局面', '12', '平均深度', '23.5', '最大深度', '30', '占用空间', '0.4', 'MB'])
    await page.waitForTimeout(400) // the dialog fades in
    await shot('position-db-dialog')

    await page.locator('.position-db-dialog button', { hasText: '清理最浅的' }).click()
    await page.waitForSelector('.el-message >> text=当前未超上限，无需清理')
    assert.deepEqual(calls('position_db_trim')[0].args, { maxRows: 50000000 })

    await page.locator('.position-db-dialog button', { hasText: '清空' }).click()
    await page.locator('.el-message-box__btns button', { hasText: '清空' }).click()
    await page.waitForSelector('.el-message >> text=已清空 12 条')
    await until(async () => (await stats.innerText()).split(/\s+/)[1] === '0', 'the refreshed figures')
    assert.equal(calls('position_db_stats').length, 3)

    await page.locator('.position-db-dialog button', { hasText: '导出备份' }).click()
    await page.waitForSelector('.el-message >> text=导出失败：导出失败: 磁盘已满')
    assert.match(calls('plugin:dialog|save')[0].args.defaultPath, /^zt_position_db_\d{4}-\d{2}-\d{2}\.db$/)
  })

  it('offers to cancel a running merge and shows what it kept', async () => {
    const merge = deferred()
    let count = 0
    await open((h) => {
      h.set('position_db_stats', () => ({ count, avg_depth: 5, max_depth: 5, size_mb: 0.1 }))
      h.set('plugin:dialog|open', () => '/备份/大库.db')
      h.set('position_db_import_db', () => merge.promise)
      h.set('position_db_import_cancel', () => {
        count = 2000
        merge.resolve(fail('局面库导入已取消（已合并的部分保留）'))
        return null
      })
    })
    await page.locator('[data-testid="tool-tool"]').click()
    await page.locator('[data-action="position_db"]').click()
    const stats = page.locator('[data-testid="position-db-stats"]')
    await stats.waitFor()
    const cancel = page.locator('[data-testid="position-db-cancel-merge"]')
    assert.equal(await cancel.count(), 0)
    await page.locator('.position-db-dialog button', { hasText: '导入' }).first().click()
    await cancel.waitFor()
    await page.waitForTimeout(400) // the dialog fades in
    await shot('position-db-merging')
    assert.deepEqual(calls('position_db_import_db')[0].args, { sourcePath: '/备份/大库.db' })
    await cancel.click()
    await page.waitForSelector('.el-message >> text=导入失败：局面库导入已取消（已合并的部分保留）')
    await cancel.waitFor({ state: 'detached' })
    await until(async () => (await stats.innerText()).split(/\s+/)[1] === '2000', 'the figures after the cancel')
  })
})
