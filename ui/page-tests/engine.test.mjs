// Page tests of the analysis area, the engine play, the cloud pane and the settings window:
// the built pages in Debian's Chromium, a scripted fake back end playing back engine events in
// the form the back end sends them, and a local HTTP server standing in for the cloud database.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs'
import http from 'node:http'
import path from 'node:path'
import { fail } from './fakeBackend.mjs'
import { artifacts, englishWords, openMainPage, startPages, stopPages } from './pageHarness.mjs'

const INIT = 'rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR w'
const AFTER_H2E2 = 'rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C2C4/9/RNBAKABNR b'

let tmp, server, browser, page, cloud
const cloudAnswers = [] // queue of {delay, status, body} for the next cloud requests
const cloudAsked = []
const perf = {}

before(async () => {
  cloud = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x')
    cloudAsked.push(url.searchParams.get('board'))
    const a = cloudAnswers.shift() ?? { status: 200, body: 'unknown' }
    setTimeout(() => {
      res.writeHead(a.status ?? 200, { 'Content-Type': 'text/plain', 'Access-Control-Allow-Origin': '*' })
      res.end(a.body)
    }, a.delay ?? 0)
  })
  await new Promise((r) => cloud.listen(0, '127.0.0.1', r))
  ;({ tmp, server, browser } = await startPages('zentho-engine-pages-', {
    VITE_ZENTHO_CLOUD_DB_ORIGIN: `http://127.0.0.1:${cloud.address().port}`,
  }))
})
after(async () => {
  await stopPages({ tmp, server, browser })
  await new Promise((r) => cloud?.close(r))
  if (Object.keys(perf).length) {
    fs.writeFileSync(path.join(artifacts, 'engine-perf.json'), JSON.stringify(perf, null, 2))
    console.log('engine page figures:', JSON.stringify(perf))
  }
})

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
const event = (name, payload) => page.evaluate(([n, p]) => window.__zentho_event(n, p), [name, payload])
const shot = (name) => page.screenshot({ path: path.join(artifacts, name + '.png') })
async function until(fn, what, ms = 4000) {
  const end = Date.now() + ms
  for (;;) {
    const v = await fn()
    if (v) return v
    if (Date.now() > end) throw new Error('timed out waiting for ' + what)
    await sleep(25)
  }
}

// The fake engine: `analysis` stays open until `stop`, which answers with the best move.
function engineFake(h, { bestmove = 'h2e2' } = {}) {
  const open = []
  h.set('analysis', (a) => new Promise((res) => open.push({ info: a.info, res })))
  h.set('stop', () => {
    for (const o of open.splice(0)) o.res({ bestmove })
    return 'ok!'
  })
  return open
}
const info = (depth, extra = {}) => ({
  depth, redScore: 20 + depth, mate: false, time: depth * 10, details: ['炮二平五', '马８进７'], moveStr: 'h2e2',
  pvMoves: ['h2e2', 'h9g7'], multipv: null, showType: 'analysis', ...extra,
})
const tags = (inf, data) => ({ boardId: inf.boardId, requestId: inf.requestId, fen: inf.fen, data })

async function openMain(setup = () => {}) {
  page = await openMainPage({ server, browser }, page, setup)
}
const rows = () => page.$$eval('[data-testid="engine-row"]', (els) => els.map((e) => e.innerText.replace(/\s+/g, ' ').trim()))

describe('analysis', () => {
  it('shows the lines, the score and the arrows of the newest request only; stopping stops', async () => {
    let open
    await openMain((h) => (open = engineFake(h)))
    await page.click('[data-testid="analysis-toggle"]')
    await until(() => open.length === 1, 'the analysis call')
    const first = open[0].info
    assert.equal(first.fen, INIT)
    assert.equal(first.boardId, 'chess_0')
    // A second click stops; a third starts again: the first request is stopped only after its start.
    await page.click('[data-testid="analysis-toggle"]')
    await event('engine_started', { requestId: first.requestId, multiPv: 1 })
    await until(() => server.calls.some((c) => c.name === 'stop'), 'stop')
    await page.click('[data-testid="analysis-toggle"]')
    await until(() => open.length === 1 && open[0].info.requestId !== first.requestId, 'the second analysis')
    const cur = open[0].info
    await event('engine_started', { requestId: cur.requestId, multiPv: 1 })
    await event('engine_message', tags(first, info(30))) // old request: ignored
    await event('engine_message', tags({ ...cur, fen: AFTER_H2E2 }, info(31))) // other position: ignored
    for (const d of [1, 2, 3]) await event('engine_message', tags(cur, info(d)))
    await event('analysis_score', tags(cur, { score: 200, red: 0, black: 0, mate: false }))
    await until(async () => (await rows()).length === 3, 'three rows')
    assert.match((await rows())[0], /^3 30 23 炮二平五 马８进７$/)
    // The panel and the bar show what came in the next frame.
    await until(async () => (await page.getAttribute('[data-testid="score-bar"]', 'data-red-share')) === '60', 'the score bar at 60')
    assert.equal(await page.innerText('[data-testid="score-label"]'), '200')
    const arrows = await page.$$eval('[data-testid="engine-arrow"]', (els) => els.map((e) => [e.dataset.from, e.dataset.to]))
    assert.deepEqual(arrows, [['7,7', '4,7'], ['7,0', '6,2']])
    await shot('engine-analysis')
    await page.click('[data-testid="analysis-toggle"]')
    await until(() => open.length === 0, 'the analysis to end')
    // The button is drawn again on the next frame after the stop's answer.
    await until(async () => (await page.innerText('[data-testid="analysis-toggle"]')) === '开始', 'the toggle to read 开始')
    await event('engine_message', tags(cur, info(9)))
    await sleep(50)
    assert.equal((await rows()).length, 0)
  })

  it('multi-PV 3: one row per line with its badge and one arrow per line', async () => {
    let open
    await openMain((h) => (open = engineFake(h)))
    await page.click('[data-testid="analysis-toggle"]')
    await until(() => open.length === 1, 'the analysis call')
    const cur = open[0].info
    await event('engine_started', { requestId: cur.requestId, multiPv: 3 })
    const moves = ['h2e2', 'b2e2', 'h0g2']
    await event('engine_message', tags(cur, [1, 2, 3].map((n) => info(12, { multipv: n, moveStr: moves[n - 1], pvMoves: [moves[n - 1]] }))))
    await event('engine_message', tags(cur, info(11, { multipv: 2, moveStr: 'c3c4', pvMoves: ['c3c4'] }))) // shallower: kept out
    await until(async () => (await rows()).length === 3, 'three lines')
    const badges = await page.$$eval('.pv', (els) => els.map((e) => e.textContent))
    assert.deepEqual(badges, ['PV1', 'PV2', 'PV3'])
    const arrows = await page.$$eval('[data-testid="engine-arrow"]', (els) => els.map((e) => e.dataset.from))
    assert.deepEqual(arrows.sort(), ['1,7', '7,7', '7,9'])
    await shot('engine-multipv')
  })

  it('keeps up with 200 info lines a second under MultiPV 5', async () => {
    let open
    await openMain((h) => (open = engineFake(h)))
    await page.click('[data-testid="analysis-toggle"]')
    await until(() => open.length === 1, 'the analysis call')
    const cur = open[0].info
    await event('engine_started', { requestId: cur.requestId, multiPv: 5 })
    // 600 lines over 3 s, then the newest depth must be on screen at once.
    const lags = await page.evaluate(async ([t, total]) => {
      const out = []
      const t0 = performance.now()
      for (let i = 0; i < total; i++) {
        const due = t0 + i * 5
        while (performance.now() < due) await new Promise((r) => setTimeout(r, 1))
        const n = (i % 5) + 1
        const s = performance.now()
        window.__zentho_event('engine_message', { ...t, data: { depth: 1 + Math.floor(i / 5), redScore: i, mate: false, time: i, details: '炮二平五 马８进７ 兵七进一', moveStr: 'h2e2', pvMoves: ['h2e2', 'h9g7'], multipv: n, showType: 'analysis' } })
        out.push(performance.now() - s)
      }
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))
      return { late: performance.now() - (t0 + total * 5), handler: out.sort((a, b) => a - b) }
    }, [{ boardId: cur.boardId, requestId: cur.requestId, fen: cur.fen }, 600])
    const depths = await page.$$eval('[data-testid="engine-row"] td:nth-child(2)', (els) => els.map((e) => e.textContent))
    assert.deepEqual(depths, ['120', '120', '120', '120', '120'])
    perf.info200 = { handlerMedianMs: +lags.handler[300].toFixed(3), handlerMaxMs: +lags.handler[599].toFixed(3), endLagMs: +lags.late.toFixed(1) }
  })
})

describe('engine play', () => {
  it('the engine plays black against a move made on the board', async () => {
    const asked = []
    await openMain((h) => h.set('engine', (a) => (asked.push(a.info), { score: 15, red: 0, black: 0, bestmove: 'h9g7' })))
    await page.click('[data-testid="engine-black"]')
    await page.locator('[data-point="7,7"]').click({ force: true })
    await page.waitForSelector('.target-dot')
    await page.locator('[data-point="4,7"]').click({ force: true })
    await page.waitForSelector('[data-testid="board"] img.piece[data-at="6,2"][data-piece="bn"]')
    assert.equal(asked.length, 1)
    assert.deepEqual([asked[0].fen, asked[0].layer, asked[0].rootFen, asked[0].moves], [AFTER_H2E2, 20, INIT, ['h2e2']])
  })

  it('an engine error is shown and the board keeps working', async () => {
    await openMain((h) => h.set('engine', () => fail('无法启动引擎「/nope」：Permission denied')))
    await page.click('[data-testid="engine-red"]')
    await page.waitForSelector('.el-message >> text=无法启动引擎「/nope」：Permission denied')
    await page.click('[data-testid="engine-red"]')
    await page.locator('[data-point="7,7"]').click({ force: true })
    await page.waitForSelector('.target-dot')
    await page.locator('[data-point="4,7"]').click({ force: true })
    await page.waitForSelector('[data-testid="board"] img.piece[data-at="4,7"]')
  })
})

describe('cloud pane', () => {
  const ANSWER = 'move:h2e2,score:1,rank:2,note:! (22-00),winrate:50.05|move:b2e2,score:0,rank:2,note:! (21-00),winrate:50.00'
  const cloudRows = () => page.$$eval('[data-testid="yk-row"]', (els) => els.map((e) => e.innerText.replace(/\s+/g, ' ').trim()))

  it('shows the answer, plays a clicked row, and shows only the newest position after a slow answer', async () => {
    cloudAnswers.length = 0
    cloudAnswers.push({ body: ANSWER }, { delay: 600, body: ANSWER }, { body: 'move:h9g7,score:-1,rank:2,note:!,winrate:49' })
    await openMain()
    await until(async () => (await cloudRows()).length === 2, 'cloud rows')
    assert.deepEqual(await cloudRows(), ['炮二平五 2 1', '炮八平五 2 0'])
    await page.locator('[data-testid="yk-row"]').first().click()
    await page.waitForSelector('[data-testid="board"] img.piece[data-at="4,7"][data-piece="wc"]')
    // the slow answer is for the position after 炮二平五; step back before it arrives
    await page.keyboard.press('ArrowLeft')
    await sleep(900)
    // the slow answer arrived last but belongs to an older position
    assert.deepEqual(cloudAsked.slice(-3), [INIT, AFTER_H2E2, INIT])
    assert.equal((await cloudRows()).length, 1)
    assert.match((await cloudRows())[0], / 2 -1$/)
    await shot('cloud-pane')
  })

  it('errors and garbage are said in the pane; the board keeps working', async () => {
    for (const [answer, text] of [[{ status: 500, body: 'oops' }, '云库请求失败（HTTP 500）'], [{ body: '<html>garbage</html>' }, '云库返回了无法识别的数据'], [{ body: 'unknown' }, '云库暂无此局面']]) {
      cloudAnswers.length = 0
      cloudAnswers.push(answer)
      await openMain()
      await page.waitForSelector(`[data-testid="yk-error"] >> text=${text}`)
    }
    await page.locator('[data-point="7,7"]').click({ force: true })
    await page.waitForSelector('.target-dot')
  })

  it('closing the cloud column stops asking and stores it', async () => {
    cloudAnswers.length = 0
    await openMain()
    await page.click('[data-testid="cloud-close"]')
    const before = cloudAsked.length
    assert.ok(server.calls.some((c) => c.name === 'plugin:store|set' && c.args.key === 'show_yk_panel' && c.args.value === false))
    await page.keyboard.press('ArrowRight')
    await page.locator('[data-point="7,7"]').click({ force: true })
    await page.waitForSelector('.target-dot')
    await page.locator('[data-point="4,7"]').click({ force: true })
    await sleep(200)
    assert.equal(cloudAsked.length, before)
    await page.waitForSelector('[data-testid="cloud-open"]')
  })
})

describe('settings window', () => {
  it('opens on the engine tab; adds an engine through the file dialog and edits it; writes the list each change', async () => {
    server.reset()
    const h = server.handlers
    h.set('get_threads', () => 16)
    h.set('plugin:store|get', () => null)
    h.set('plugin:dialog|open', () => '/opt/engines/fairy_uci.sh')
    h.set('get_resource_root', () => '/data/resources')
    h.set('list_selection_marks', () => [])
    await page?.close()
    page = await browser.newPage({ viewport: { width: 800, height: 600 } })
    page.on('pageerror', (e) => console.error('page error:', e.message))
    await page.addInitScript(() => (window.__ZENTHO__ = { label: 'setting' }))
    await page.goto(server.url + '/settings')
    await page.waitForSelector('[data-testid="engine-settings"]')
    // No engine added: the list shows the engine the program analyses with, marked as the default.
    await page.waitForSelector('[data-testid="engine-table"] [data-testid="engine-default"]')
    assert.match(await page.innerText('[data-testid="engine-table"]'), /默认引擎/)
    assert.deepEqual(await englishWords(page), [])
    const sets = () => server.calls.filter((c) => c.name === 'plugin:store|set' && c.args.key === 'engine_config').map((c) => c.args.value)
    await sleep(200)
    assert.equal(sets().length, 0) // nothing written before the first change
    await page.click('[data-testid="engine-add"]')
    await page.click('.el-dialog [data-testid="engine-save"]')
    await page.waitForSelector('.el-message >> text=请选择引擎！')
    await page.click('[data-testid="engine-path"]')
    await until(async () => (await page.inputValue('input[data-testid="engine-name"]')) === 'fairy_uci.sh', 'the chosen name')
    await page.click('.el-collapse-item__header >> text=更多配置')
    await page.fill('[data-testid="engine-multipv"] input', '3')
    await page.fill('[data-testid="engine-thread"] input', '40')
    await page.locator('[data-testid="engine-thread"] input').blur()
    assert.equal(await page.inputValue('[data-testid="engine-thread"] input'), '16')
    await shot('settings-engine-dialog')
    await page.click('.el-dialog [data-testid="engine-save"]')
    await until(() => sets().length > 0, 'the list written')
    assert.deepEqual(sets().at(-1), [{ thinkModel: 'depth', depth: 20, time: 3, hash: 250, thread: 16, slide: 'all', level: 20, rule: 'AsianRule', sixty_move_rule: true, Rule60MaxPly: 120, multi_pv: 3, path: '/opt/engines/fairy_uci.sh', name: 'fairy_uci.sh', agree: 'uci' }])
    await page.waitForSelector('[data-testid="engine-table"] >> text="/opt/engines/fairy_uci.sh"')
    await page.click('[data-testid="engine-table"] >> text="fairy_uci.sh"')
    await page.click('[data-testid="engine-delete"]')
    await until(() => JSON.stringify(sets().at(-1)) === '[]', 'the emptied list')
    await page.waitForSelector('[data-testid="engine-table"] [data-testid="engine-default"]')
    await page.click('[data-testid="tab-system"]')
    // The move list's layout shows the board's default, in the component library's Chinese.
    assert.equal(await page.locator('.row', { hasText: '棋步显示' }).locator('.el-select__selected-item:not(.is-hidden)').first().innerText(), '双列')
    for (const tab of ['tab-system', 'tab-theme']) {
      const t = page.locator(`[data-testid="${tab}"]`)
      if (await t.count()) await t.click()
      assert.deepEqual(await englishWords(page), [], tab)
    }
    await page.click('[data-testid="tab-system"]')
    const size = page.locator('[data-testid="note-size"] .el-input__inner')
    await size.fill('1.5')
    await page.locator('[data-testid="note-size"] .el-select').click()
    await page.click('.el-select-dropdown__item:visible >> text=vw')
    await size.press('ArrowUp')
    await until(() => server.calls.some((c) => c.name === 'plugin:event|emit' && c.args.payload?.type === 'noteFontSizeChange' && c.args.payload.val === '1.6vw'), '1.6vw')
    await shot('settings-system')
  })
})
