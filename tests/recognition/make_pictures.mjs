// Makes the committed pictures of tests/recognition/data/export and data/negatives:
//  - the program's own GIF export (board menu 制作gif, 480 px, thinning of long games off) of a
//    real game, in Chromium against the built pages, with the game's positions beside it;
//  - small pictures that show no xiangqi board: a chess board with its pieces, a go board
//    with stones, a page of text, a photo-like picture and an empty picture.
// Run from the checkout after a build (it reads the game through build/tools/zentho-invoke):
//   . tools/node-env.sh && cd ui && node ../tests/recognition/make_pictures.mjs GAME_FILE...
// (each game's GIF and positions are written as data/export/<name>.gif and .json).
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { msgpack } from '../../ui/page-tests/fakeBackend.mjs'
import { openMainPage, repo, startPages, stopPages } from '../../ui/page-tests/pageHarness.mjs'

const gameFiles = process.argv.slice(2)
if (!gameFiles.length) throw new Error('usage: make_pictures.mjs GAME_FILE...')
const data = path.join(repo, 'tests/recognition/data')
const invoke = path.join(process.env.BUILD_DIR ?? path.join(repo, 'build'), 'tools/zentho-invoke')

const { tmp, server, browser } = await startPages('zentho-rec-pictures-')
let page = null
try {
  for (const game of gameFiles) {
  const games = JSON.parse(execFileSync(invoke, ['parse_file_content', JSON.stringify({ paths: [game] })], { encoding: 'utf8' }))
  const moves = games[0][1]
  // The main line: from the root, each record's first continuation.
  const byId = new Map(moves.map((m) => [m[0], m]))
  const line = []
  for (let m = byId.get('root'); m; ) {
    line.push(m[6])
    const next = Array.isArray(m[7]) ? m[7][0] : m[7]
    m = next ? byId.get(next) : null
  }
  let copied = null
  const file = path.basename(game)
  const name = file.replace(/\.[^.]*$/, '')
  page = await openMainPage({ server, browser }, page, (h) => {
    h.set('get_pending_files', () => [`/棋谱/${file}`])
    h.set('parse_file_content', () => msgpack(games))
    h.set('copy_gif_to_clipboard', (a) => ((copied = a.bytes), null))
  })
  await page.waitForSelector(`.modern-tab.active >> text=${file}`)
  await page.locator('[data-guide="board"]').click({ button: 'right', position: { x: 200, y: 200 } })
  await page.locator('[data-testid="context-menu"] li >> text=制作gif').click()
  await page.waitForSelector('.el-dialog >> text=导出 GIF 设置')
  await page.waitForTimeout(500)
  await page.locator('.el-dialog .el-checkbox >> text=自动隔步取帧（控体积）').click()
  await page.locator('[data-testid="gif-start"]').click()
  await page.waitForSelector('.el-message >> text=GIF 已复制到剪贴板', { timeout: 120000 })
  fs.mkdirSync(path.join(data, 'export'), { recursive: true })
  fs.writeFileSync(path.join(data, 'export', `${name}.gif`), Buffer.from(copied))
  fs.writeFileSync(path.join(data, 'export', `${name}.json`), JSON.stringify({ source: path.basename(game), width: 480, fens: line }, null, 1) + '\n')
  console.log(`${name}.gif: ${copied.length} bytes, ${line.length} positions`)
  }

  // Pictures without a xiangqi board, drawn by the browser.
  const pictures = {
    'chess.png': [480, 480, `
      g.fillStyle = '#555'; g.fillRect(0, 0, 480, 480)
      const s = 52.5, x0 = 30, y0 = 30
      for (let r = 0; r < 8; r++) for (let q = 0; q < 8; q++) { g.fillStyle = (r + q) % 2 ? '#769656' : '#eeeed2'; g.fillRect(x0 + q * s, y0 + r * s, s, s) }
      g.font = Math.round(s * 0.8) + 'px DejaVu Sans'; g.textAlign = 'center'; g.textBaseline = 'middle'
      const pos = ['♜♞♝♛♚♝♞♜', '♟♟♟♟♟♟♟♟', '', '', '', '', '♙♙♙♙♙♙♙♙', '♖♘♗♕♔♗♘♖']
      pos.forEach((row, r) => [...row].forEach((ch, q) => {
        g.fillStyle = r < 4 ? '#000' : '#fff'; g.strokeStyle = '#000'
        g.fillText(ch, x0 + q * s + s / 2, y0 + r * s + s / 2)
        if (r >= 4) g.strokeText(ch, x0 + q * s + s / 2, y0 + r * s + s / 2)
      }))`],
    'go.png': [480, 480, `
      g.fillStyle = '#dcb35c'; g.fillRect(0, 0, 480, 480); g.strokeStyle = '#222'; g.lineWidth = 1
      for (let i = 0; i < 19; i++) { const p = 15 + i * 25; g.beginPath(); g.moveTo(15, p); g.lineTo(465, p); g.moveTo(p, 15); g.lineTo(p, 465); g.stroke() }
      let seed = 3; const rnd = (n) => ((seed = (seed * 1103515245 + 12345) >>> 0) % n)
      for (let k = 0; k < 70; k++) { g.fillStyle = k % 2 ? '#f4f4f4' : '#111'; g.beginPath(); g.arc(15 + rnd(19) * 25, 15 + rnd(19) * 25, 11, 0, 7); g.fill() }`],
    'text.png': [480, 600, `
      g.fillStyle = '#fff'; g.fillRect(0, 0, 480, 600); g.fillStyle = '#222'; g.font = '18px Noto Sans CJK SC'
      const t = '象棋是中国的传统棋类，两人对弈，红先黑后。棋盘由九条直线和十条横线组成，中间是楚河汉界。'
      for (let y = 0; y < 26; y++) g.fillText(t.slice((y * 7) % 20) + t, 16, 30 + y * 22)`],
    'photo.png': [640, 480, `
      let seed = 11; const rnd = (n) => ((seed = (seed * 1103515245 + 12345) >>> 0) % n)
      const sky = g.createLinearGradient(0, 0, 0, 480); sky.addColorStop(0, '#7fb2e5'); sky.addColorStop(0.55, '#d8e6f0'); sky.addColorStop(0.56, '#5d7a3a'); sky.addColorStop(1, '#2f4a1c')
      g.fillStyle = sky; g.fillRect(0, 0, 640, 480)
      for (let k = 0; k < 400; k++) { g.fillStyle = 'hsla(' + (60 + rnd(80)) + ',40%,' + (20 + rnd(40)) + '%,0.6)'; g.beginPath(); g.arc(rnd(640), 270 + rnd(210), 2 + rnd(14), 0, 7); g.fill() }
      g.fillStyle = '#8a6d4b'; g.fillRect(400, 150, 120, 130); g.fillStyle = '#a33'; g.beginPath(); g.moveTo(390, 150); g.lineTo(460, 90); g.lineTo(530, 150); g.fill()`],
    'empty.png': [480, 533, `g.fillStyle = '#e8e8e8'; g.fillRect(0, 0, 480, 533)`],
  }
  fs.mkdirSync(path.join(data, 'negatives'), { recursive: true })
  for (const [file, [w, h, draw]] of Object.entries(pictures)) {
    const b64 = await page.evaluate(
      async ([w, h, draw]) => {
        const c = document.createElement('canvas')
        c.width = w
        c.height = h
        const g = c.getContext('2d')
        new Function('g', draw)(g)
        return c.toDataURL('image/png').split(',')[1]
      },
      [w, h, draw],
    )
    fs.writeFileSync(path.join(data, 'negatives', file), Buffer.from(b64, 'base64'))
  }
} finally {
  await stopPages({ tmp, server, browser })
}
