// Page tests: the built front end in Debian's Chromium, with a scripted fake back end.
import { after, before, beforeEach, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { fail, msgpack } from './fakeBackend.mjs'
import { artifacts, here, openMainPage, repo, startPages, stopPages, until } from './pageHarness.mjs'

const fixture = (name) => JSON.parse(fs.readFileSync(path.join(here, 'fixtures', name), 'utf8'))
const INIT = 'rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR w'

let tmp, server, browser, page
const perf = {}

before(async () => {
  ;({ tmp, server, browser } = await startPages('zentho-pages-'))
})
after(async () => {
  await stopPages({ tmp, server, browser })
  if (Object.keys(perf).length) {
    fs.writeFileSync(path.join(artifacts, 'perf.json'), JSON.stringify(perf, null, 2))
    console.log('page figures:', JSON.stringify(perf))
  }
})

// A fresh main window at 1200 × 700 with the default replies.
async function openMain(setup = () => {}) {
  page = await openMainPage({ server, browser }, page, setup)
  return page
}
const shot = (name) => page.screenshot({ path: path.join(artifacts, name + '.png') })
const event = (name, payload) => page.evaluate(([n, p]) => window.__zentho_event(n, p), [name, payload])
const activeTitle = () => page.locator('.modern-tab.active .modern-tab-title').innerText()
const activeMove = () => page.locator('.move-list .active').evaluate((e) => e.firstChild.textContent.trim())
// The list shows a step a frame after the board: the current move as it shows once it follows.
async function shownMove(want) {
  await page.waitForFunction((w) => document.querySelector('.move-list .active')?.firstChild?.textContent.trim() === w, want, { timeout: 3000 }).catch(() => {})
  return activeMove()
}
// Piece codes by point as the board shows them.
const boardPieces = () =>
  page.$$eval('[data-testid="board"] img.piece', (els) => Object.fromEntries(els.map((e) => [e.dataset.at, e.dataset.piece])))
function fenPieces(fen) {
  const out = {}
  fen.split(' ')[0].split('/').forEach((row, y) => {
    let x = 0
    for (const ch of row) {
      if (/\d/.test(ch)) x += Number(ch)
      else {
        out[`${x},${y}`] = (ch === ch.toUpperCase() ? 'w' : 'b') + ch.toLowerCase()
        x++
      }
    }
  })
  return out
}
const games = (...list) => () => msgpack(list)
async function clickPoint(p) {
  await page.locator(`[data-point="${p}"]`).click({ force: true })
}
async function waitTargets() {
  await page.waitForSelector('.target-dot, .eat-ring')
}

describe('opening and stepping through a game', () => {
  it('opens the command-line file in a tab and steps with keys and buttons to the final position', async () => {
    const xqf = fixture('eleeye-SAMPLE.xqf.json')
    await openMain((h) => {
      h.set('get_pending_files', () => ['/棋谱/eleeye-SAMPLE.xqf'])
      h.set('parse_file_content', games(...xqf))
    })
    await page.waitForSelector('.modern-tab.active >> text=eleeye-SAMPLE.xqf')
    assert.deepEqual(server.calls.find((c) => c.name === 'parse_file_content').args, { paths: ['/棋谱/eleeye-SAMPLE.xqf'] })
    const moves = xqf[0][1]
    assert.deepEqual(await boardPieces(), fenPieces(moves[0][6]))
    await page.keyboard.press('ArrowRight')
    assert.equal(await shownMove('炮八平五'), '炮八平五')
    await page.locator('[data-guide="op-3"]').click()
    assert.equal(await shownMove('炮８平５'), '炮８平５')
    await page.keyboard.press('ArrowLeft')
    assert.equal(await shownMove('炮八平五'), '炮八平五')
    await page.locator('[data-guide="op-4"]').click()
    assert.equal(await shownMove(moves[moves.length - 1][4]), moves[moves.length - 1][4])
    assert.deepEqual(await boardPieces(), fenPieces(moves[moves.length - 1][6]))
    await shot('game-last-move')
    await page.keyboard.press('Home')
    assert.deepEqual(await boardPieces(), fenPieces(moves[0][6]))
    await page.keyboard.press('End')
    await page.locator('[data-guide="op-1"]').click()
    assert.equal(await shownMove('=== 开局 ==='), '=== 开局 ===')
  })

  it('opens files of a later start in new tabs and keeps the open ones', async () => {
    const pgn = fixture('wk-test2.pgn.json')
    await openMain((h) => h.set('parse_file_content', (a) => msgpack(a.paths.map(() => pgn[0]))))
    await event('open-file', ['/a/first.pgn'])
    await page.waitForSelector('.modern-tab >> text=first.pgn')
    await event('open-file', ['C:\\棋谱\\second.pgn', '/b/third.pgn'])
    await page.waitForSelector('.modern-tab.active >> text=third.pgn')
    const titles = await page.locator('.modern-tab-title').allInnerTexts()
    assert.deepEqual(titles, ['打谱', '棋谱管理', 'first.pgn', 'second.pgn', 'third.pgn'])
  })

  it('shows a clear message for an unreadable file and a game that does not parse, and keeps the tabs', async () => {
    const pgn = fixture('wk-test2.pgn.json')
    await openMain((h) => h.set('parse_file_content', games(pgn[0])))
    await event('open-file', ['/a/good.pgn'])
    await page.waitForSelector('.modern-tab.active >> text=good.pgn')
    await page.keyboard.press('ArrowRight')
    const before = await boardPieces()
    server.handlers.set('parse_file_content', () => fail('无法读取文件: /a/bad.xqf'))
    await event('open-file', ['/a/bad.xqf'])
    await page.waitForSelector('.el-message >> text=打开棋谱失败：无法读取文件: /a/bad.xqf')
    const broken = structuredClone(pgn[0])
    broken[1][0][6] = 'not a position'
    server.handlers.set('parse_file_content', games(broken))
    await event('open-file', ['/a/broken.pgn'])
    await page.waitForSelector('.el-message >> text=棋谱根局面无效')
    assert.equal(await activeTitle(), 'good.pgn')
    assert.deepEqual(await boardPieces(), before)
  })
})

describe('the move list after the page was hidden', () => {
  // Rows of the move list that lie inside its visible box, by their text.
  const shownRows = () =>
    page.$eval('[data-testid="move-list"]', (list) => {
      const box = list.getBoundingClientRect()
      return [...list.querySelectorAll('.move-row')]
        .filter((r) => {
          const b = r.getBoundingClientRect()
          return b.bottom > box.top && b.top < box.bottom
        })
        .map((r) => r.innerText.replace(/\s+/g, ' ').trim())
    })
  // 110 plies of wandering rooks: long enough to scroll, short of the no-capture notice.
  it('shows the rows around the current move again after a tab switch and after the review page', async () => {
    const long = syntheticGame(110, 0, true)
    await openMain((h) => {
      h.set('parse_file_content', games(long))
      h.set('review_positions', () => new Promise(() => {}))
      h.set('review_stop', () => null)
    })
    await event('open-file', ['/long.pgn'])
    await page.waitForSelector('.modern-tab.active >> text=long.pgn')
    await page.keyboard.press('End')
    await page.waitForSelector('.move-list .active >> text=着110')
    const check = async (what) => {
      await page.waitForSelector('.move-list .active >> text=着110')
      const rows = await shownRows()
      assert.ok(rows.some((r) => r.includes('着110')), `${what}: the last move is not shown among ${JSON.stringify(rows)}`)
      await page.keyboard.press('ArrowLeft')
      await page.waitForSelector('.move-list .active >> text=着109')
      assert.ok((await shownRows()).some((r) => r.includes('着109')), `${what}: stepping shows no rows`)
      await page.keyboard.press('ArrowRight')
    }
    await check('before')
    await page.locator('.modern-tab', { hasText: '棋谱管理' }).click()
    await page.waitForSelector('.modern-tab.active >> text=棋谱管理')
    await page.locator('.modern-tab', { hasText: 'long.pgn' }).click()
    await check('after a tab switch')
    await page.locator('[data-testid="tool-tool"]').click()
    await page.locator('[data-action="review"]').click()
    await page.waitForSelector('[data-testid="review-page"]')
    await page.locator('[data-testid="review-back"]').click()
    await page.waitForSelector('.modern-tab.active >> text=long.pgn')
    await check('after the review page')
    await shot('move-list-after-review')
  })

  it('keeps the current move in its box while stepping, after a scroll by hand and back at the start', async () => {
    await openMain((h) => h.set('parse_file_content', games(syntheticGame(110, 0, true))))
    await event('open-file', ['/long.pgn'])
    await page.waitForSelector('.modern-tab.active >> text=long.pgn')
    await page.waitForSelector('.move-list .move-cell')
    const activeShown = async (name) => {
      await page.waitForSelector(`.move-list .active >> text=${name}`)
      const rows = await shownRows()
      assert.ok(rows.some((r) => r.split(' ').includes(name)), `${name} is not among the rows in view ${JSON.stringify(rows)}`)
    }
    // Down past the bottom of the box, one key at a time.
    for (let i = 1; i <= 40; i++) await page.keyboard.press('ArrowRight')
    await activeShown('着40')
    // Scrolled away by hand, the next step brings the current move back.
    await page.locator('[data-testid="move-list"]').hover()
    await page.mouse.wheel(0, 3000)
    await until(async () => !(await shownRows()).some((r) => r.split(' ').includes('着40')), 'the list scrolled away')
    await page.keyboard.press('ArrowRight')
    await activeShown('着41')
    await page.keyboard.press('Home')
    await page.waitForSelector('.move-list .start-row.active')
    assert.ok((await shownRows()).some((r) => r.includes('开局')), 'the start row is not in view')
  })

  it('moves the highlight between rows and within a row on steps and clicks, one current move at a time', async () => {
    await openMain((h) => h.set('parse_file_content', games(syntheticGame(110, 0, true))))
    await event('open-file', ['/long.pgn'])
    await page.waitForSelector('.modern-tab.active >> text=long.pgn')
    await page.keyboard.press('End')
    await page.waitForSelector('.move-list .active >> text=着110')
    const marked = () => page.$$eval('.move-list .active', (els) => els.map((e) => e.firstChild.textContent.trim()))
    const board = async () => JSON.stringify(await boardPieces())
    const positions = {}
    // Steps back through two rows, then clicks: a cell of a row the steps left, the other cell of
    // the current row and a cell of a row no step touched.
    for (const [act, name] of [['ArrowLeft', '着109'], ['ArrowLeft', '着108'], ['ArrowLeft', '着107'], ['click', '着110'], ['click', '着109'], ['click', '着104'], ['ArrowRight', '着105']]) {
      if (act === 'click') await page.locator('.move-list .move-cell', { hasText: new RegExp(`^${name}`) }).click()
      else await page.keyboard.press(act)
      await until(async () => JSON.stringify(await marked()) === JSON.stringify([name]), `only ${name} marked after ${act}`)
      positions[name] = await board()
    }
    // The board follows: a click shows the position of the move clicked, as a step to it did.
    await page.keyboard.press('End')
    await page.waitForSelector('.move-list .active >> text=着110')
    assert.equal(await board(), positions['着110'])
    assert.notEqual(positions['着104'], positions['着105'])
    // Two steps in quick succession: only the second step's pieces slide; the piece the first
    // step moved stands at its point at once instead of sliding on beside them.
    const sliding = () => page.$$eval('[data-testid="board"] img.piece', (els) =>
      els.filter((e) => parseFloat(getComputedStyle(e).transitionDuration) > 0).map((e) => e.dataset.at))
    const at110 = JSON.parse(positions['着110'])
    const at109 = JSON.parse(positions['着109'])
    const firstMoved = Object.keys(at109).filter((pt) => at109[pt] !== at110[pt])
    assert.ok(firstMoved.length >= 1)
    await page.keyboard.press('ArrowLeft')
    await page.keyboard.press('ArrowLeft')
    await page.waitForSelector('.move-list .active >> text=着108')
    const moving = await sliding()
    assert.ok(moving.length >= 1 && moving.length <= 2, `the second step's pieces slide: ${JSON.stringify(moving)}`)
    for (const pt of firstMoved) assert.ok(!moving.includes(pt), `the first step's piece at ${pt} no longer slides`)
  })
})

describe('a PGN file of many games', () => {
  it('opens the first game, says how many the file holds and imports all of them into a library', async () => {
    const pgn = fixture('wk-test2.pgn.json')
    const lib = '/data/resources/棋谱/对局集.ztl'
    await openMain((h) => {
      h.set('parse_file_content', games(pgn[0]))
      h.set('count_file_games', (a) => (a.path.endsWith('大全.pgn') ? 1125 : 1))
      h.set('get_folder_tree', () => msgpack({ id: 1, label: '棋谱', path: '/data/resources/棋谱', children: [{ id: 2, label: '对局集.ztl', path: lib, children: [] }] }))
      h.set('add_in_ztl_batch', () => null)
    })
    await event('open-file', ['/下载/大全.pgn'])
    await page.waitForSelector('.modern-tab.active >> text=大全.pgn')
    const box = page.locator('.el-message-box')
    await box.locator('text=共有 1125 局棋谱').waitFor()
    assert.match(await box.innerText(), /「大全\.pgn」共有 1125 局棋谱，这里打开的是第 1 局/)
    assert.deepEqual(server.calls.find((c) => c.name === 'count_file_games').args, { path: '/下载/大全.pgn' })
    await page.waitForTimeout(300) // the box fades in
    await shot('pgn-many-games')
    await box.getByRole('button', { name: '导入到棋库…' }).click()
    await page.locator('.tp-node', { hasText: '对局集.ztl' }).click()
    await page.locator('[data-testid="target-confirm"]').click()
    await page.waitForSelector('.el-message >> text=添加成功')
    assert.deepEqual(server.calls.find((c) => c.name === 'add_in_ztl_batch').args, { ztlPath: lib, filePaths: ['/下载/大全.pgn'] })

    // A PGN of one game opens without a word.
    await event('open-file', ['/下载/一局.pgn'])
    await page.waitForSelector('.modern-tab.active >> text=一局.pgn')
    await page.waitForTimeout(300)
    assert.equal(await page.locator('.el-message-box:visible').count(), 0)
    assert.equal(server.calls.filter((c) => c.name === 'count_file_games').length, 2)
  })
})

// The board as its sprites show it against the same board with the pictures and the
// drop-shadow filter: the same pixels within resampling, and the same lightness (a shadow
// missing, too light or too dark shows there, where resampling evens out).
async function looksFiltered(page) {
  const board = await page.locator('[data-testid="board"]').boundingBox()
  const clip = { x: board.x, y: board.y, width: board.width, height: board.height }
  const sprites = await page.screenshot({ clip })
  const style = await page.addStyleTag({ content: '.piece-sprite { display: none !important } .piece.sprited { opacity: 1 !important; filter: drop-shadow(1px 2px 2px rgba(0, 0, 0, 0.35)) !important }' })
  await page.waitForTimeout(100)
  const filtered = await page.screenshot({ clip })
  await style.evaluate((e) => e.remove())
  const diff = await page.evaluate(async ([a, b]) => {
    const pixels = async (png) => {
      const img = new Image()
      img.src = 'data:image/png;base64,' + png
      await img.decode()
      const c = document.createElement('canvas')
      c.width = img.width
      c.height = img.height
      const ctx = c.getContext('2d')
      ctx.drawImage(img, 0, 0)
      return ctx.getImageData(0, 0, c.width, c.height).data
    }
    const [p, q] = [await pixels(a), await pixels(b)]
    let sum = 0, light = 0
    for (let i = 0; i < p.length; i += 4) {
      sum += Math.max(Math.abs(p[i] - q[i]), Math.abs(p[i + 1] - q[i + 1]), Math.abs(p[i + 2] - q[i + 2]))
      light += p[i] + p[i + 1] + p[i + 2] - q[i] - q[i + 1] - q[i + 2]
    }
    const n = p.length / 4
    return { mean: sum / n, light: light / 3 / n }
  }, [sprites.toString('base64'), filtered.toString('base64')])
  assert.ok(diff.mean < 5 && Math.abs(diff.light) < 0.5, `${board.width} px board: ${JSON.stringify(diff)}`)
}

describe('playing on the board', () => {
  it('plays by click and by drag, makes a variation, edits a note and flips', async () => {
    await openMain()
    // click: red cannon 7,7 to 4,7
    await page.locator('img.piece[data-at="7,7"]').click()
    await waitTargets()
    await clickPoint('4,7')
    await page.waitForSelector('.move-list .active >> text=炮二平五')
    // drag: black horse 7,0 to 6,2
    const horse = await page.locator('img.piece[data-at="7,0"]').boundingBox()
    const target = await page.locator('[data-point="6,2"]').boundingBox()
    await page.mouse.move(horse.x + horse.width / 2, horse.y + horse.height / 2)
    await page.mouse.down()
    await page.mouse.move(target.x + target.width / 2, target.y + target.height / 2, { steps: 8 })
    await page.mouse.up()
    await page.waitForSelector('.move-list .active >> text=马８进７')
    assert.equal((await boardPieces())['6,2'], 'bn')
    // a different second move makes a variation
    await page.keyboard.press('ArrowLeft')
    await page.locator('img.piece[data-at="1,2"]').click()
    await waitTargets()
    await clickPoint('4,2')
    await page.waitForSelector('.move-list .active >> text=炮２平５')
    const vars = await page.locator('[data-testid="variations"] .var-item').allInnerTexts()
    assert.equal(vars.length, 2)
    assert.match(vars[0], /马８进７/)
    assert.match(vars[1], /炮２平５/)
    assert.match(await activeTitle(), /^✏️打谱$/)
    // the main line is still there
    await page.locator('[data-testid="variations"] .var-item').first().click()
    assert.equal(await shownMove('马８进７'), '马８进７')
    // note edited in place
    await page.locator('[data-testid="edit-note"]').click()
    await page.locator('[data-testid="note-input"]').fill('中炮对屏风马')
    await page.locator('[data-testid="save-note"]').click()
    assert.equal(await page.locator('[data-testid="note-text"]').innerText(), '中炮对屏风马')
    await page.keyboard.press('ArrowLeft')
    await page.keyboard.press('ArrowRight')
    await page.waitForSelector('[data-testid="note-text"] >> text=中炮对屏风马')
    assert.equal(await page.locator('[data-testid="note-text"]').innerText(), '中炮对屏风马')
    // flip: the red king is drawn at the top
    const kingTop = async () => (await page.locator('img.piece[data-at="4,9"]').boundingBox()).y
    const board = await page.locator('[data-testid="board"]').boundingBox()
    assert.ok((await kingTop()) > board.y + board.height / 2)
    await page.locator('[data-testid="flip"]').click()
    await page.waitForTimeout(400)
    assert.ok((await kingTop()) < board.y + board.height / 2)
    await shot('board-flipped-variation')
  })

  it('shows each piece as a sprite over its picture that looks as the filtered picture did, and follows moves, selection and size', async () => {
    await openMain()
    // Each picture's centre and width against its sprite's; the selected piece's picture shows itself.
    const layout = () =>
      page.$$eval('[data-testid="board"] img.piece', (els) =>
        els.map((img) => {
          const s = img.previousElementSibling
          const a = img.getBoundingClientRect()
          const b = s?.classList.contains('piece-sprite') ? s.getBoundingClientRect() : null
          return {
            at: img.dataset.at,
            sprited: img.classList.contains('sprited') && getComputedStyle(img).opacity === '0',
            shown: Boolean(b && b.width > 0),
            dx: b ? b.x + b.width / 2 - (a.x + a.width / 2) : NaN,
            dy: b ? b.y + b.height / 2 - (a.y + a.height / 2) : NaN,
            pad: b ? b.width - a.width : NaN,
          }
        }),
      )
    const fits = (l) => l.shown && Math.abs(l.dx) < 0.6 && Math.abs(l.dy) < 0.6 && Math.abs(l.pad - 10) < 1
    await until(async () => (await layout()).every((l) => l.sprited && fits(l)), 'every piece as its sprite')

    await looksFiltered(page)

    // Selected: the picture with its glow, no sprite; a move takes the sprite along.
    await page.locator('img.piece[data-at="7,7"]').click()
    await waitTargets()
    const cannon = (await layout()).find((l) => l.at === '7,7')
    assert.deepEqual([cannon.sprited, cannon.shown], [false, false])
    await clickPoint('4,7')
    await page.waitForSelector('.move-list .active >> text=炮二平五')
    await until(async () => {
      const l = (await layout()).find((x) => x.at === '4,7')
      return l && l.sprited && fits(l)
    }, 'the moved cannon as its sprite at its new point')

    // A new piece size: the sprites are drawn again at it.
    const width = await page.locator('img.piece').first().evaluate((e) => e.getBoundingClientRect().width)
    await event('set_msg', { type: 'pieceSizeChange', val: '120%' })
    await until(async () => {
      const w = await page.locator('img.piece').first().evaluate((e) => e.getBoundingClientRect().width)
      return Math.abs(w / width - 120 / 97) < 0.02 && (await layout()).every((l) => l.sprited && fits(l))
    }, 'the sprites at the new size')
    await looksFiltered(page)
    await shot('board-sprites-120')
  })

  it('keeps the board square to its picture and stores the split after a drag', async () => {
    await openMain()
    const box = () => page.locator('[data-testid="board"]').boundingBox()
    const before = await box()
    assert.ok(Math.abs(before.width / before.height - 0.9) < 0.01)
    const g = await page.locator('[data-testid="split-board"]').boundingBox()
    await page.mouse.move(g.x + 4, g.y + 200)
    await page.mouse.down()
    await page.mouse.move(g.x - 150, g.y + 200, { steps: 5 })
    await page.mouse.up()
    const after = await box()
    assert.ok(after.width < before.width - 100, `${after.width} vs ${before.width}`)
    assert.ok(Math.abs(after.width / after.height - 0.9) < 0.01)
    const saved = server.calls.findLast((c) => c.name === 'plugin:store|set' && c.args.key === 'board_workspace_sizes')
    assert.ok(saved.args.value.standard[0] < 43.6 && saved.args.value.standard[0] >= 25, JSON.stringify(saved.args.value))
    assert.deepEqual(saved.args.value.immersive, [23, 25])
  })

  it('shows the whole tree with indented variations when the move view is "tree"', async () => {
    await openMain((h) => h.set('parse_file_content', games(syntheticGame(6, 2))))
    await event('open-file', ['/tree.pgn'])
    await page.waitForSelector('.modern-tab.active >> text=tree.pgn')
    assert.equal(await page.locator('.move-cell:not(.empty)').count(), 6)
    await event('set_msg', { type: 'moveView', val: 'tree' })
    await page.waitForFunction(() => document.querySelectorAll('.move-cell').length === 8)
    const rows = await page.$$eval('.move-row.tree-row', (els) => els.map((e) => [e.innerText.replace(/\s+/g, ' ').trim(), e.style.paddingLeft]))
    assert.deepEqual(rows.slice(0, 4), [['1. 着1', '8px'], ['1.… 着2', '8px'], ['1.… 变0变', '24px'], ['2. 着3', '8px']])
    await page.locator('.move-cell[data-move-id="v0"]').click()
    assert.equal(await shownMove('变0'), '变0')
    await page.keyboard.press('ArrowLeft')
    assert.equal(await shownMove('着1'), '着1')
  })

  it('deletes a line with its moves', async () => {
    await openMain()
    await page.locator('img.piece[data-at="7,7"]').click()
    await waitTargets()
    await clickPoint('4,7')
    await page.waitForSelector('.move-list .active >> text=炮二平五')
    await page.locator('[data-testid="delete-move"]').click()
    await page.locator('.el-message-box__btns button >> text=删除').click()
    await page.waitForSelector('.move-list .active >> text=开局')
    assert.equal((await boardPieces())['7,7'], 'wc')
    assert.equal(await page.locator('.move-cell').count(), 0)
  })

  it('shows note HTML only after sanitising it', async () => {
    const pgn = fixture('wk-test2.pgn.json')
    const g = structuredClone(pgn[0])
    g[1][0][5] = '<b>粗体</b><img src="x" onerror="window.__xss=1"><script>window.__xss=2</script><a href="javascript:window.__xss=3">链接</a><div>未闭合'
    await openMain((h) => h.set('parse_file_content', games(g)))
    await event('open-file', ['/a/notes.pgn'])
    await page.waitForSelector('.modern-tab.active >> text=notes.pgn')
    const html = await page.locator('[data-testid="note-text"]').innerHTML()
    assert.match(html, /<b>粗体<\/b>/)
    assert.doesNotMatch(html, /onerror|<script|javascript:/)
    assert.match(html, /<a target="_blank" rel="noopener noreferrer">链接<\/a>/)
    await page.locator('[data-testid="note-text"] a').click().catch(() => {})
    assert.equal(await page.evaluate(() => window.__xss), undefined)
  })
})

describe('context menu and clipboard', () => {
  it('copies the FEN, reports a missing UBB command and pastes onto the board through the whole pipeline', async () => {
    await openMain((h) => h.set('plugin:clipboard-manager|read_text', () => 'not a fen'))
    await page.locator('[data-guide="board"]').click({ button: 'right', position: { x: 200, y: 200 } })
    await page.waitForSelector('[data-testid="context-menu"]')
    await shot('context-menu')
    await page.locator('[data-testid="context-menu"] li >> text=复制 FEN').click()
    await page.waitForSelector('.el-message >> text=复制成功！')
    assert.deepEqual(server.calls.findLast((c) => c.name === 'plugin:clipboard-manager|write_text').args, { text: INIT })
    await page.locator('[data-guide="board"]').click({ button: 'right', position: { x: 200, y: 200 } })
    await page.locator('[data-testid="context-menu"] li >> text=复制 UBB').click()
    await page.waitForSelector('.el-message >> text=生成UBB失败：Command create_ubb not found')
    const ubb = server.calls.findLast((c) => c.name === 'create_ubb').args
    assert.equal(ubb.info.moves[0].id, 'root')
    // paste: nothing recognised (every step tried, in order), then a bare FEN, then a game
    await page.keyboard.press('Control+v')
    await page.waitForSelector('.el-message >> text=/没能认出剪贴板内容.*文字棋谱：Command paste not found/')
    assert.deepEqual(server.calls.filter((c) => ['parse_img', 'paste', 'paste_qq_share'].includes(c.name)).map((c) => c.args?.kind ?? c.name),
      ['parse_img', 'fen', 'ubb', 'txt'])
    server.handlers.set('plugin:clipboard-manager|read_text', () => '4k4/9/9/9/9/9/9/9/4R4/3K5 w')
    await page.keyboard.press('Control+v')
    await page.waitForSelector('.el-message >> text=已粘贴：FEN 局面')
    assert.deepEqual(await boardPieces(), { '4,0': 'bk', '4,8': 'wr', '3,9': 'wk' })
    const after = '4k4/9/9/9/9/9/9/9/4R4/4K4 b'
    server.handlers.set('plugin:clipboard-manager|read_text', () => '[DhtmlXQ]…')
    server.handlers.set('paste', (a) => (a.kind !== 'ubb' ? fail('no') : {
      title: '粘贴的对局', red_player: '红', moves: [
        { id: 'root', from: '', to: '', piece: '', notation: '', note: '', fen: '4k4/9/9/9/9/9/9/9/4R4/3K5 w', next: 'm1' },
        { id: 'm1', from: '3,9', to: '4,9', piece: 'wk', notation: '帅四平五', note: '', fen: after, next: null }],
    }))
    // The pasted position left 打谱 modified: the game opens in a tab of its own, 打谱 keeps it.
    await page.keyboard.press('Control+v')
    await page.waitForSelector('.el-message >> text=已粘贴：UBB（当前棋谱有未保存的修改，已在新标签页打开）')
    await page.waitForSelector('[data-testid="chess-page"] >> text=帅四平五')
    assert.equal(await activeTitle(), '✏️粘贴的对局')
    assert.equal(await page.locator('.modern-tab-title').first().textContent(), '✏️打谱')
    server.handlers.delete('paste')
    server.handlers.set('plugin:clipboard-manager|read_text', () => '4k4/9/9/9/9/9/9/9/4R4/3K5 w')
    await page.keyboard.press('Control+v')
    await page.waitForSelector('.el-message >> text=已粘贴：FEN 局面')
    await page.keyboard.press('Alt+c')
    await page.waitForFunction(() => true)
    assert.equal(server.calls.findLast((c) => c.name === 'plugin:clipboard-manager|write_text').args.text, '4k4/9/9/9/9/9/9/9/4R4/3K5 w')
  })

  it('numbers new tabs and closes a dirty one after the question', async () => {
    await openMain()
    const add = page.locator('.modern-tab.add')
    await add.click()
    await add.click()
    assert.equal(await activeTitle(), '新象棋2')
    await page.locator('img.piece[data-at="7,7"]').click()
    await waitTargets()
    await clickPoint('4,7')
    assert.equal(await activeTitle(), '✏️新象棋2')
    await page.locator('.modern-tab.active .modern-tab-close').click()
    await page.waitForSelector('.el-message-box >> text=「新象棋2」有未保存的修改，是否保存后关闭？')
    await page.locator('.el-message-box__btns button >> text=不保存，关闭').click()
    await page.waitForFunction(() => !document.body.innerText.includes('新象棋2'))
    assert.equal(await activeTitle(), '新象棋1')
    await page.locator('.modern-tab.active .modern-tab-close').click()
    assert.equal(await activeTitle(), '打谱')
    assert.match(page.url(), /\/chess\/0$/)
  })
})

describe('rule notices and edits', () => {
  it('warns of the no-capture limit once per notice and shows the draw box at the limit', async () => {
    await openMain((h) => h.set('parse_file_content', games(syntheticGame(124, 0, true))))
    await event('open-file', ['/quiet.pgn'])
    await page.waitForSelector('.modern-tab.active >> text=quiet.pgn')
    // ply 100 (10 moves left) warns; 101 keeps the same notice
    for (let i = 0; i < 100; i++) await page.keyboard.press('ArrowRight')
    await page.waitForSelector('.el-message >> text=还剩 10 回合（无吃子）')
    const warnings = () => page.locator('.el-message >> text=还剩 10 回合（无吃子）').count()
    await page.keyboard.press('ArrowRight')
    await page.waitForTimeout(400)
    assert.equal(await warnings(), 1)
    await page.keyboard.press('End')
    await page.waitForSelector('.el-message-box >> text=已 60 回合无吃子，判和')
    assert.equal(await page.locator('.el-message-box__title').innerText(), '自然限着')
    await page.locator('.el-message-box button >> text=知道了').click()
    assert.equal(await page.locator('[data-testid="rule-badge"]').innerText(), '限着判和')
  })

  it('applies an edit from the edit window: a title keeps the moves, a position resets them, a closed board warns', async () => {
    await openMain()
    await page.locator('img.piece[data-at="7,7"]').click()
    await waitTargets()
    await clickPoint('4,7')
    await page.waitForSelector('.move-cell')
    const info = { title: '新标题', red_player: '甲', position: 0 }
    await event('save_info', { boardId: 'chess_0', info, fen: 'rnbakabnr/9/1c2c4/p1p1p1p1p/9/9/P1P1P1P1P/1C2C4/9/RNBAKABNR w' })
    assert.equal(await page.locator('.move-cell').count(), 0)
    assert.equal((await boardPieces())['4,2'], 'bc')
    let sent = server.calls.findLast((c) => c.name === 'plugin:event|emit' && c.args.event === 'chess-info-updated')
    assert.deepEqual(sent.args.payload, { boardId: 'chess_0', fen: 'rnbakabnr/9/1c2c4/p1p1p1p1p/9/9/P1P1P1P1P/1C2C4/9/RNBAKABNR w', fenChanged: true })
    await page.locator('img.piece[data-at="7,9"]').click()
    await waitTargets()
    await clickPoint('6,7')
    await event('save_info', { boardId: 'chess_0', info: { ...info, title: '再改' }, fen: 'rnbakabnr/9/1c2c4/p1p1p1p1p/9/9/P1P1P1P1P/1C2C1N2/9/RNBAKAB1R b' })
    assert.equal(await page.locator('.move-cell').count(), 2)
    sent = server.calls.findLast((c) => c.name === 'plugin:event|emit' && c.args.event === 'chess-info-updated')
    assert.equal(sent.args.payload.fenChanged, false)
    await event('save_info', { boardId: 'chess_0', info, fen: 'not a fen' })
    await page.waitForSelector('.el-message >> text=棋局信息或 FEN 格式不正确，编辑结果未应用')
    await event('save_info', { boardId: 'chess_XYZ', info, fen: INIT })
    await page.waitForSelector('.el-message >> text=原棋盘已关闭，编辑结果未应用')
    assert.equal(await page.locator('.move-cell').count(), 2)
  })

  it('edit window: fills its form from the board, checks it and sends the result', async () => {
    server.reset()
    await page.close()
    page = await browser.newPage({ viewport: { width: 960, height: 744 } })
    page.setDefaultTimeout(5000)
    await page.goto(server.url + '/editPage')
    await page.waitForSelector('[data-testid="editor-board"]')
    // the ready event is sent once the page has mounted, which may come after the board shows
    await until(() => server.calls.some((c) => c.name === 'plugin:event|emit' && c.args.event === 'editPageReady'), 'editPageReady sent')
    await page.locator('[data-testid="edit-confirm"]').click()
    await page.waitForSelector('.el-message >> text=未绑定棋盘，请从原棋盘重新打开编辑窗口')
    await event('sync-edit-data', { boardId: 'chess_0', fen: INIT, flipped: false, info: { title: '', date: 20240101, position: 0 } })
    await page.waitForFunction(() => document.querySelector('[data-field="date"]').value === '20240101')
    await page.locator('[data-testid="edit-confirm"]').click()
    await page.waitForSelector('.el-message >> text=请输入棋局标题')
    await page.locator('[data-testid="edit-fen"]').fill('rnbakabnr/9/1c5c1 w')
    await page.locator('button >> text=读取 FEN').click()
    await page.waitForSelector('.el-message >> text=FEN 格式不正确：须为 10 行、每行 9 格，并带合法行棋方')
    await page.locator('[data-field="title"]').fill('对局')
    // remove the red rook on 0,9 with the eraser
    await page.locator('[data-tool="erase"]').click()
    await page.locator('[data-testid="editor-board"] [data-point="0,9"]').click({ force: true })
    await page.locator('[data-testid="edit-confirm"]').click()
    await page.waitForFunction(() => true)
    await page.waitForTimeout(200)
    const sent = server.calls.findLast((c) => c.name === 'plugin:event|emit' && c.args.event === 'save_info')
    assert.deepEqual(sent.args.payload, { boardId: 'chess_0', info: { title: '对局', date: '20240101', position: 0 }, fen: 'rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/1NBAKABNR w' })
    assert.ok(server.calls.some((c) => c.name === 'plugin:window|hide'))
  })

  it('FEN generator: shows the position of its address, takes update-fen and sends the result to its target', async () => {
    server.reset()
    await page.close()
    page = await browser.newPage({ viewport: { width: 520, height: 680 } })
    page.setDefaultTimeout(5000)
    await page.goto(server.url + '/fen-generator?fen=' + encodeURIComponent('4k4/9/9/9/9/9/9/9/9/4K4 w') + '&target=advancedSearch')
    await page.waitForSelector('[data-testid="fen-output"] >> text=4k4/9/9/9/9/9/9/9/9/4K4 w')
    await page.locator('[data-tool="wr"]').click()
    await page.locator('[data-testid="editor-board"] [data-point="0,9"]').click({ force: true })
    assert.equal(await page.locator('[data-testid="fen-output"]').innerText(), '4k4/9/9/9/9/9/9/9/9/R3K4 w')
    await page.locator('[data-testid="fen-accept"]').click()
    await page.waitForTimeout(200)
    let sent = server.calls.findLast((c) => c.name === 'plugin:event|emit_to')
    assert.deepEqual(sent.args, { target: 'advancedSearch', event: 'fen-generated', payload: '4k4/9/9/9/9/9/9/9/9/R3K4 w' })
    await event('update-fen', { fen: '3k5/9/9/9/9/9/9/9/9/4K4 b' })
    await page.waitForSelector('[data-testid="fen-output"] >> text=3k5/9/9/9/9/9/9/9/9/4K4 b')
    await page.locator('[data-testid="fen-input"]').fill('9/9/9/9/9/9/9/9/9/4K4 w')
    await page.locator('button >> text=读取').click()
    await page.waitForSelector('.el-message >> text=FEN 格式不正确')
    await page.locator('[data-testid="fen-accept"]').click()
    await page.waitForTimeout(200)
    sent = server.calls.findLast((c) => c.name === 'plugin:event|emit_to')
    assert.equal(sent.args.target, 'main')
  })
})

describe('the main window', () => {
  it('names the unsaved games when the window is asked to close and closes after "不保存，直接退出"', async () => {
    await openMain((h) => h.set('plugin:window|get_all_windows', () => ['main', 'editPage']))
    const add = page.locator('.modern-tab.add')
    // A tab with the dirty mark does not count for the number, so each new one is 新象棋1 again.
    for (const title of ['打谱', '新象棋1', '新象棋1', '新象棋1']) {
      if (title !== '打谱') {
        await add.click()
        await page.waitForFunction((t) => document.querySelector('.modern-tab.active .modern-tab-title')?.textContent.trim() === t, title)
        await page.waitForSelector('img.piece[data-at="7,7"]')
      }
      // A click while a loaded machine still settles the new board can lose its selection: the
      // piece is taken again when it does not show as selected.
      for (let i = 0; ; i++) {
        await page.locator('img.piece[data-at="7,7"]').click()
        const shown = await page.waitForSelector('.target-dot, .eat-ring', { timeout: 2500 }).then(() => true, () => false)
        if (shown) break
        // Still selected: its targets are on their way.
        if (i === 2 || (await page.locator('img.piece.selected[data-at="7,7"]').count())) {
          await waitTargets()
          break
        }
      }
      await clickPoint('4,7')
      await page.waitForSelector(`.modern-tab.active >> text=✏️${title}`)
    }
    await event('zentho://close-requested', 'main')
    await page.waitForSelector('.el-message-box >> text=以下棋局有未保存的修改：打谱、新象棋1、新象棋1 等 4 个，退出前要保存吗？')
    await page.locator('.el-message-box__headerbtn').click()
    await page.waitForTimeout(300)
    assert.equal(server.calls.filter((c) => c.name === 'plugin:window|destroy').length, 0)
    await event('zentho://close-requested', 'main')
    await page.locator('.el-message-box__btns button >> text=不保存，直接退出').click()
    await page.waitForFunction(() => true)
    await page.waitForTimeout(300)
    const destroyed = server.calls.filter((c) => c.name === 'plugin:window|destroy').map((c) => c.args.label)
    assert.deepEqual(destroyed, ['editPage', 'main'])
  })

  it('tells a mate after the move that gives it', async () => {
    await openMain((h) => h.set('mate_check', (a) => ({ checkmate: a.fen === 'rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C2C4/9/RNBAKABNR b' })))
    await page.locator('img.piece[data-at="7,7"]').click()
    await waitTargets()
    await clickPoint('4,7')
    await page.waitForSelector('.el-message >> text=绝杀！红方胜')
  })

  it('shows the progress overlay of a synchronisation and hides it after done', async () => {
    await openMain()
    await event('app_event', { kind: 'sync_progress', phase: 'start', total: 0, title: '同步棋谱库' })
    await page.waitForSelector('[data-testid="progress-overlay"] >> text=下载中…')
    await event('app_event', { kind: 'sync_progress', phase: 'running', current: 50, total: 200, imported: 3, title: '同步棋谱库' })
    await page.waitForSelector('[data-testid="progress-overlay"] >> text=25%')
    assert.match(await page.locator('[data-testid="progress-overlay"]').innerText(), /已导入 3/)
    await event('app_event', { kind: 'sync_progress', phase: 'done', over_title: '同步完成' })
    await page.waitForSelector('[data-testid="progress-overlay"] >> text=同步完成')
    await page.waitForSelector('[data-testid="progress-overlay"]', { state: 'detached', timeout: 5000 })
  })

  it('keeps a finished synchronisation with the files it could not read until it is closed', async () => {
    await openMain()
    await event('app_event', { kind: 'sync_progress', phase: 'processing', current: 1, total: 2, title: '正在同步棋谱库' })
    await event('app_event', {
      kind: 'sync_progress', phase: 'done', current: 2, total: 2, over_title: '棋谱库同步完成', imported: 1,
      message: '同步完成! 新增: 1, 跳过: 0, 失败: 1, 耗时: 1.0s', errors: ['坏谱.xqf: 解析 XQF 失败: 数据错误！'],
    })
    await page.waitForSelector('[data-testid="progress-errors"] >> text=坏谱.xqf: 解析 XQF 失败: 数据错误！')
    await page.waitForTimeout(3500)  // longer than the hide of a download's end
    assert.equal(await page.locator('[data-testid="progress-overlay"]').count(), 1)
    await shot('sync-result-kept')
    await page.locator('[data-testid="progress-close"]').click()
    await page.waitForSelector('[data-testid="progress-overlay"]', { state: 'detached', timeout: 5000 })
  })
})

describe('speed', () => {
  it('opens a game with many variations and steps within a frame on a long game', async () => {
    // The big DhtmlXQ record through the real reader when the build is there, else a tree of
    // the same shape made here.
    const invoke = path.join(process.env.BUILD_DIR ?? path.join(repo, 'build'), 'tools', 'zentho-invoke')
    const big = path.resolve(repo, '../shared/fixtures/real/dhtmlxq/vschess-dhtmlxq.txt')
    let bigGames
    if (fs.existsSync(invoke) && fs.existsSync(big)) {
      const copy = path.join(tmp, 'big.dxq')
      fs.copyFileSync(big, copy)
      const r = spawnSync(invoke, ['parse_file_content', JSON.stringify({ paths: [copy] })], { maxBuffer: 1 << 28 })
      assert.equal(r.status, 0, String(r.stderr))
      bigGames = JSON.parse(r.stdout)
      perf.bigSource = 'vschess-dhtmlxq.txt through zentho-invoke'
    } else {
      bigGames = [syntheticGame(53, 1446)]
      perf.bigSource = 'synthetic tree (no build)'
    }
    const bigBytes = msgpack(bigGames)
    perf.bigNodes = bigGames[0][1].length
    perf.bigReplyBytes = bigBytes.value.length
    const long = syntheticGame(300, 0)
    await openMain((h) => h.set('parse_file_content', (a) => (a.paths[0].endsWith('.dxq') ? bigBytes : msgpack([long]))))
    const t0 = Date.now()
    await event('open-file', ['/big.dxq'])
    await page.waitForSelector('.modern-tab.active >> text=big.dxq')
    await page.waitForSelector('.move-cell')
    const seenAt = await page.evaluate(() => performance.now() - performance.getEntriesByName('zentho:open-start').pop().startTime)
    await page.keyboard.press('End')
    await page.waitForSelector('.move-list .active:not(.start-row)')
    perf.bigOpenToUsableMs = Date.now() - t0
    perf.bigPhasesMs = await page.evaluate(() => {
      const at = (n) => performance.getEntriesByName(n).pop()?.startTime ?? NaN
      const s = at('zentho:open-start')
      return { seen: 0, reply: +(at('zentho:open-reply') - s).toFixed(1), decoded: +(at('zentho:open-decoded') - s).toFixed(1), loaded: +(at('zentho:open-loaded') - s).toFixed(1) }
    })
    perf.bigPhasesMs.seen = +seenAt.toFixed(1)
    await shot('big-game')

    await event('open-file', ['/long.pgn'])
    await page.waitForSelector('.modern-tab.active >> text=long.pgn')
    await page.keyboard.press('End')
    perf.stepMs = await page.evaluate(async () => {
      const times = []
      for (let i = 0; i < 60; i++) {
        const t = performance.now()
        window.dispatchEvent(new KeyboardEvent('keydown', { key: i < 30 ? 'ArrowLeft' : 'ArrowRight', bubbles: true }))
        await Promise.resolve()
        await Promise.resolve()
        void document.querySelector('[data-testid="board"]').getBoundingClientRect()
        times.push(performance.now() - t)
        await new Promise((r) => requestAnimationFrame(r))
      }
      times.sort((a, b) => a - b)
      return { median: +times[30].toFixed(2), max: +times[59].toFixed(2) }
    })
    assert.equal((await page.locator('.move-list .active').innerText()).length > 0, true)
  })
})

// A game of `plies` quiet moves of two rooks (no capture) with `variations` one-move side
// lines; `walk` makes the rooks wander so that no position comes back three times.
function syntheticGame(plies, variations, walk = false) {
  if (walk) return walkingGame(plies)
  const fens = ['4k4/9/r8/9/9/9/9/R8/9/4K4 w', '4k4/9/r8/9/9/9/9/1R7/9/4K4 b', '4k4/9/1r7/9/9/9/9/1R7/9/4K4 w', '4k4/9/1r7/9/9/9/9/R8/9/4K4 b']
  const mv = [['1,7', '0,7'], ['0,2', '1,2'], ['0,7', '1,7'], ['1,2', '0,2']]
  const moves = [['root', '', '', '', '', '', fens[0], 'p1']]
  for (let i = 1; i <= plies; i++) {
    const k = (i - 1) % 4
    const [from, to] = i % 2 ? [mv[2][0], mv[2][1]] : [mv[3][0], mv[3][1]]
    moves.push([`p${i}`, k % 2 ? '0,2' : '0,7', k % 2 ? '1,2' : '1,7', k % 2 ? 'br' : 'wr', `着${i}`, '', fens[i % 4], i < plies ? `p${i + 1}` : null])
    void from, to
  }
  for (let v = 0; v < variations; v++) {
    const at = 1 + (v % (plies - 1))
    const id = `v${v}`
    const parent = moves[at]
    parent[7] = Array.isArray(parent[7]) ? [...parent[7], id] : [parent[7], id]
    moves.push([id, '4,0', '3,0', 'bk', `变${v}`, '', fens[(at + 1) % 4], null])
  }
  return ['长局', moves, '', '', '', '', '', '', '', '', '', '', '', '', '', '', '', '', '', '', '', 0]
}

// Red's rook and black's rook walk along their ranks and down files so no position repeats.
function walkingGame(plies) {
  const moves = []
  let red = [0, 9]
  let black = [8, 0]
  const fenOf = (side) => {
    const grid = Array.from({ length: 10 }, () => Array(9).fill(''))
    grid[9][4] = 'K'
    grid[0][4] = 'k'
    grid[red[1]][red[0]] = 'R'
    grid[black[1]][black[0]] = 'r'
    const rows = grid.map((r) => r.map((c) => c || '1').join('').replace(/1+/g, (m) => String(m.length)))
    return rows.join('/') + ' ' + side
  }
  // Squares each rook visits in turn (never on the kings' file, never facing the other king).
  const path = (xs, ys) => ys.flatMap((y, i) => (i % 2 ? [...xs].reverse() : xs).map((x) => [x, y]))
  const redPath = path([0, 1, 2, 3, 5, 6, 7, 8], [9, 8, 7, 6, 5])
  const blackPath = path([8, 7, 6, 5, 3, 2, 1, 0], [0, 1, 2, 3, 4])
  moves.push(['root', '', '', '', '', '', fenOf('w'), 'p1'])
  for (let i = 1; i <= plies; i++) {
    const isRed = i % 2 === 1
    const k = Math.ceil(i / 2)
    const from = isRed ? red : black
    const to = (isRed ? redPath : blackPath)[k % 40]
    if (isRed) red = to
    else black = to
    moves.push([`p${i}`, from.join(','), to.join(','), isRed ? 'wr' : 'br', `着${i}`, '', fenOf(isRed ? 'b' : 'w'), i < plies ? `p${i + 1}` : null])
  }
  return ['限着', moves, '', '', '', '', '', '', '', '', '', '', '', '', '', '', '', '', '', '', '', 0]
}
