// The board GIF in Chromium: our encoder's frames decoded again by the browser, and the
// whole export of a long game from the board menu.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import path from 'node:path'
import { rolldown } from 'rolldown'
import { msgpack } from './fakeBackend.mjs'
import { artifacts, here, openMainPage, startPages, stopPages } from './pageHarness.mjs'

const INIT = 'rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR w'
let tmp, server, browser, page

before(async () => {
  ;({ tmp, server, browser } = await startPages('zentho-gif-'))
})
after(async () => {
  await stopPages({ tmp, server, browser })
})

// Decodes the GIF with the browser's own decoder: every frame composited, as RGBA (or, with
// `summary`, only the number of distinct red values of each frame).
async function decodeInPage(bytes, summary = false) {
  return page.evaluate(async ([b64, summary]) => {
    const data = Uint8Array.from(atob(b64), (ch) => ch.charCodeAt(0))
    const dec = new ImageDecoder({ data, type: 'image/gif' })
    await dec.tracks.ready
    const n = dec.tracks.selectedTrack.frameCount
    const out = []
    for (let i = 0; i < n; i++) {
      const { image } = await dec.decode({ frameIndex: i })
      const c = new OffscreenCanvas(image.displayWidth, image.displayHeight)
      const ctx = c.getContext('2d')
      ctx.drawImage(image, 0, 0)
      const px = ctx.getImageData(0, 0, c.width, c.height).data
      const reds = new Set()
      if (summary) for (let p = 0; p < px.length; p += 4) reds.add(px[p])
      out.push({ w: c.width, h: c.height, duration: image.duration, px: summary ? null : Array.from(px), reds: reds.size })
      image.close()
    }
    return out
  }, [Buffer.from(bytes).toString('base64'), summary])
}

describe('GIF encoder', () => {
  it('gives frames that Chromium decodes to exactly the pictures drawn, clear codes included', async () => {
    page = await openMainPage({ server, browser }, page)
    const bundle = await rolldown({ input: path.join(here, '../src/gif/gifWriter.ts') })
    const { output } = await bundle.generate({ format: 'iife', name: 'Gif' })
    await page.addScriptTag({ content: output[0].code })
    const result = await page.evaluate(async () => {
      // 256 colours; a first frame of random indices (long enough for the LZW table to fill
      // and restart), then rectangles drawn over it.
      let seed = 7
      const rnd = (n) => ((seed = (seed * 1103515245 + 12345) >>> 0) % n)
      const palette = Array.from({ length: 256 }, (_, i) => [i, (i * 3) % 256, 255 - i])
      const W = 160, H = 120
      const frames = [{ x: 0, y: 0, width: W, height: H, indices: Uint8Array.from({ length: W * H }, () => rnd(256)), delayMs: 100 }]
      for (let k = 0; k < 4; k++) {
        const w = 1 + rnd(60), h = 1 + rnd(50), x = rnd(W - w), y = rnd(H - h)
        frames.push({ x, y, width: w, height: h, indices: Uint8Array.from({ length: w * h }, () => (k % 2 ? rnd(3) : 200)), delayMs: 250 })
      }
      const bytes = window.Gif.GifWriter(W, H, palette, frames, 0)
      // What each frame must show: the earlier picture with the rectangle drawn over it.
      const picture = new Uint8Array(W * H)
      const expected = frames.map((f) => {
        for (let r = 0; r < f.height; r++) for (let c = 0; c < f.width; c++) picture[(f.y + r) * W + f.x + c] = f.indices[r * f.width + c]
        return Array.from(picture)
      })
      return { bytes: Array.from(bytes), expected, palette }
    })
    const decoded = await decodeInPage(result.bytes)
    assert.equal(decoded.length, result.expected.length)
    decoded.forEach((d, i) => {
      assert.equal(d.w, 160)
      assert.equal(d.h, 120)
      const want = result.expected[i]
      for (let p = 0; p < want.length; p++) {
        const c = result.palette[want[p]]
        const o = p * 4
        if (d.px[o] !== c[0] || d.px[o + 1] !== c[1] || d.px[o + 2] !== c[2] || d.px[o + 3] !== 255)
          assert.fail(`frame ${i} pixel ${p}: ${d.px.slice(o, o + 4)} instead of ${c}`)
      }
    })
  })
})

// A game of `plies` moves: the two left horses hop out and back.
function longGame(plies) {
  const pieces = {}
  INIT.split(' ')[0].split('/').forEach((row, y) => {
    let x = 0
    for (const ch of row) {
      if (/\d/.test(ch)) x += Number(ch)
      else pieces[`${x},${y}`] = ch, x++
    }
  })
  const fen = (side) =>
    Array.from({ length: 10 }, (_, y) => {
      let row = '', empty = 0
      for (let x = 0; x < 9; x++) {
        const p = pieces[`${x},${y}`]
        if (!p) empty++
        else row += (empty || '') + p, (empty = 0)
      }
      return row + (empty || '')
    }).join('/') + ' ' + side
  const hops = [['1,9', '2,7', 'wn'], ['1,0', '2,2', 'bn'], ['2,7', '1,9', 'wn'], ['2,2', '1,0', 'bn']]
  const moves = [['root', '', '', '', '', '', INIT, plies ? 'm1' : null]]
  for (let i = 1; i <= plies; i++) {
    const [from, to, piece] = hops[(i - 1) % 4]
    pieces[to] = pieces[from]
    delete pieces[from]
    moves.push([`m${i}`, from, to, piece, `着${i}`, '', fen(i % 2 ? 'b' : 'w'), i < plies ? `m${i + 1}` : null])
  }
  return ['长对局', moves, '', '', '', '', '', '', '', '', '', '', '', '', '', '', '', '', '', '', '', 0]
}

describe('board GIF export', () => {
  it('exports a 300-ply game from the board menu and copies it', async () => {
    let copied = null
    page = await openMainPage({ server, browser }, page, (h) => {
      h.set('get_pending_files', () => ['/棋谱/long.zt'])
      h.set('parse_file_content', () => msgpack([longGame(300)]))
      h.set('copy_gif_to_clipboard', (a) => ((copied = a.bytes), null))
    })
    await page.waitForSelector('.modern-tab.active >> text=long.zt')
    await page.locator('[data-guide="board"]').click({ button: 'right', position: { x: 200, y: 200 } })
    await page.locator('[data-testid="context-menu"] li >> text=制作gif').click()
    await page.waitForSelector('.el-dialog >> text=导出 GIF 设置')
    await page.waitForTimeout(500) // the dialog's fade-in
    await page.screenshot({ path: path.join(artifacts, 'gif-dialog.png') })
    const t0 = Date.now()
    await page.locator('[data-testid="gif-start"]').click()
    await page.waitForSelector('.el-message >> text=GIF 已复制到剪贴板：301 步 / 151 帧', { timeout: 120000 })
    // The time is reported, not asserted: speed goals are measured, never timed in a test.
    console.log(`300-ply GIF export: ${Date.now() - t0} ms`)
    assert.ok(Array.isArray(copied))
    const decoded = await decodeInPage(copied, true)
    assert.equal(decoded.length, 151)
    assert.equal(decoded[0].w, 480)
    assert.equal(decoded[0].h, 533)
    assert.equal(decoded[150].duration, 3000 * 1000)
    // The board shows through: the first frame is opaque and not one flat colour.
    assert.ok(decoded[0].reds > 16)
    // Saving instead: the dialog's choice goes to save_file_to_disk.
    let saved = null
    server.handlers.set('plugin:dialog|save', () => '/tmp/out.gif')
    server.handlers.set('save_file_to_disk', (a) => ((saved = a), null))
    await page.locator('[data-guide="board"]').click({ button: 'right', position: { x: 200, y: 200 } })
    await page.locator('[data-testid="context-menu"] li >> text=制作gif').click()
    await page.locator('.el-dialog .el-checkbox >> text=生成后直接复制').click()
    await page.locator('[data-testid="gif-start"]').click()
    await page.waitForSelector('.el-message >> text=GIF 已保存：301 步 / 151 帧')
    assert.equal(saved.path, '/tmp/out.gif')
    assert.deepEqual(saved.bytes.slice(0, 6), [71, 73, 70, 56, 57, 97])
    // The picture copy: the position shown as one frame.
    copied = null
    await page.locator('[data-guide="board"]').click({ button: 'right', position: { x: 200, y: 200 } })
    await page.locator('[data-testid="context-menu"] li >> text=复制棋盘图片').click()
    await page.waitForSelector('.el-message >> text=已复制棋盘图片')
    const picture = await decodeInPage(copied, true)
    assert.equal(picture.length, 1)
    assert.equal(picture[0].w, 480)
  })
})
