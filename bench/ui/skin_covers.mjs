// Speed of the skin pictures in Debian's Chromium with the scripted fake back end: the theme
// tab's board picker over 200 installed board images (thumbnails are the full pictures), and
// the skin market with 200 cached covers. The asset addresses are answered by the browser's
// request routing with generated PNGs (ten distinct pictures under 200 distinct addresses, so
// every one is fetched and decoded on its own).
// Prints, for each: the time from the click to the first pictures decoded on screen, the
// frames while they load, and the frames while scrolling to the end with every picture loaded.
// Run: cd ui && BUILD_DIR=../build node ../bench/ui/skin_covers.mjs
import fs from 'node:fs'
import path from 'node:path'
import zlib from 'node:zlib'
import { artifacts, startPages, stopPages } from '../../ui/page-tests/pageHarness.mjs'

const N = 200

// A PNG of w × h RGB: a wood-like gradient with lines and some noise, so it neither compresses
// to nothing nor costs more to decode than a real picture of its size.
function png(w, h, seed) {
  const raw = Buffer.alloc((w * 3 + 1) * h)
  let s = seed * 2654435761 >>> 0
  for (let y = 0; y < h; y++) {
    const row = y * (w * 3 + 1)
    for (let x = 0; x < w; x++) {
      s = (s * 1103515245 + 12345) >>> 0
      const n = (s >>> 24) & 15
      const line = x % 97 < 2 || y % 101 < 2 ? 90 : 0
      raw[row + 1 + x * 3] = 200 - line + n - (y >> 4) % 20
      raw[row + 2 + x * 3] = 160 - line + n + seed * 7
      raw[row + 3 + x * 3] = 100 - line + n
    }
  }
  const chunk = (type, data) => {
    const len = Buffer.alloc(4)
    len.writeUInt32BE(data.length)
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data])
    const crc = Buffer.alloc(4)
    crc.writeUInt32BE(zlib.crc32(body))
    return Buffer.concat([len, body, crc])
  }
  const ihdr = Buffer.alloc(13)
  ihdr.writeUInt32BE(w, 0)
  ihdr.writeUInt32BE(h, 4)
  ihdr[8] = 8
  ihdr[9] = 2
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw, { level: 6 })), chunk('IEND', Buffer.alloc(0))])
}

const boardsPng = Array.from({ length: 10 }, (_, i) => png(900, 1000, i + 1))
const coversPng = Array.from({ length: 10 }, (_, i) => png(480, 528, i + 11))
const boards = Array.from({ length: N }, (_, i) => `棋盘${String(i + 1).padStart(3, '0')}.png`)
const entries = Array.from({ length: N }, (_, i) => ({
  name: `皮肤${String(i + 1).padStart(3, '0')}`, author: `作者${i}`, url: `https://skins.test/b${i}.png`,
  cover: `https://skins.test/c${i}.png`, installed: i % 7 === 0, cover_local: `/cache/skin-covers/c${i}.png`,
}))

// Frame gaps and long tasks from now until `until` resolves, in the page.
const FRAMES = `(() => {
  window.__frames = []; window.__long = 0
  new PerformanceObserver((l) => { window.__long += l.getEntries().length }).observe({ type: 'longtask' })
  let last = performance.now()
  const step = () => { const now = performance.now(); window.__frames.push(now - last); last = now; if (!window.__stopFrames) requestAnimationFrame(step) }
  window.__stopFrames = false
  requestAnimationFrame(step)
})()`
const SUMMARY = `(() => {
  window.__stopFrames = true
  const f = window.__frames.slice(1).sort((a, b) => a - b)
  const at = (q) => +f[Math.min(f.length - 1, Math.floor(f.length * q))].toFixed(1)
  return { frames: f.length, median: at(0.5), p95: at(0.95), max: at(1), over50ms: f.filter((x) => x > 50).length, longTasks: window.__long }
})()`

// Scrolls `sel` to its end, 300 px a frame, until it holds `items` items (the picker adds 24
// more near its end), then waits until every picture in it has loaded; returns the frame
// summary.
async function scrollToEnd(page, sel, itemSel, imgSel, items) {
  await page.evaluate(FRAMES)
  await page.evaluate(([s, it, i, n]) => new Promise((r) => {
    const el = document.querySelector(s)
    const step = () => {
      el.scrollTop += 300
      if (el.scrollTop + el.clientHeight < el.scrollHeight - 1 || el.querySelectorAll(it).length < n) requestAnimationFrame(step)
      else {
        const done = () => ([...el.querySelectorAll(i)].every((m) => m.complete) ? r() : setTimeout(done, 20))
        setTimeout(done, 100)
      }
    }
    requestAnimationFrame(step)
  }), [sel, itemSel, imgSel, items])
  return { ...(await page.evaluate(SUMMARY)), loaded: await page.evaluate(([s, i]) => [...document.querySelector(s).querySelectorAll(i)].filter((m) => m.naturalWidth > 0).length, [sel, imgSel]) }
}

const pages = await startPages('zentho-covers-bench-')
const out = {}
try {
  const { server, browser } = pages
  server.reset()
  const h = server.handlers
  h.set('plugin:store|get', () => null)
  h.set('get_threads', () => 8)
  h.set('get_resource_root', () => '/opt/zentho/resources')
  h.set('get_files', (a) => (a.path === '棋盘' ? boards : []))
  h.set('get_system_fonts', () => [])
  h.set('skin_market_list', (a) => (a.kind === 'board' ? entries : []))

  const page = await browser.newPage({ viewport: { width: 900, height: 760 } })
  page.setDefaultTimeout(20000)
  page.on('pageerror', (e) => console.error('page error:', e.message))
  let served = 0
  await page.route(/^asset:/, (r) => {
    const p = decodeURIComponent(new URL(r.request().url()).pathname.slice(1))
    const i = Number(/(\d+)\.png$/.exec(p)?.[1] ?? 0)
    served++
    return r.fulfill({ status: 200, contentType: 'image/png', body: p.includes('skin-covers') ? coversPng[i % 10] : boardsPng[i % 10] })
  })
  await page.addInitScript(() => (window.__ZENTHO__ = { label: 'setting' }))
  await page.goto(server.url + '/settings')
  await page.waitForSelector('[data-testid="engine-settings"]')

  // The board picker: from the tab click to its first thumbnails decoded.
  await page.evaluate(FRAMES)
  await page.evaluate(() => performance.mark('zentho:bench-click'))
  await page.click('[data-testid="tab-theme"]')
  const firstThumbs = await page.evaluate(() => new Promise((r) => {
    const check = () => {
      const imgs = [...document.querySelectorAll('[data-testid="picker-board"] .skin-item img')]
      const shown = imgs.filter((m) => m.complete && m.naturalWidth > 0)
      if (shown.length >= 8) requestAnimationFrame(() => r({ ms: Math.round(performance.now() - performance.getEntriesByName('zentho:bench-click')[0].startTime), shown: shown.length, items: document.querySelectorAll('[data-testid="picker-board"] .skin-item').length }))
      else setTimeout(check, 5)
    }
    check()
  }))
  await page.waitForTimeout(500)
  const openFrames = await page.evaluate(SUMMARY)
  const pickerScroll = await scrollToEnd(page, '[data-testid="picker-board"] .grid', '.skin-item', '.skin-item img', N + 1)
  out.picker = { thumbnails: N, firstThumbnails: firstThumbs, openFrames, scroll: pickerScroll }
  await page.screenshot({ path: path.join(artifacts, 'bench-skin-picker.png') })

  // The skin market: from the click to the first covers decoded.
  served = 0
  await page.evaluate(FRAMES)
  await page.evaluate(() => { performance.clearMarks(); performance.mark('zentho:bench-click') })
  await page.click('[data-testid="market-board"]')
  const firstCovers = await page.evaluate(() => new Promise((r) => {
    const check = () => {
      const imgs = [...document.querySelectorAll('.skin-market .market-card img')]
      const shown = imgs.filter((m) => m.complete && m.naturalWidth > 0)
      if (shown.length >= 8) requestAnimationFrame(() => r({ ms: Math.round(performance.now() - performance.getEntriesByName('zentho:bench-click')[0].startTime), shown: shown.length, cards: document.querySelectorAll('.skin-market .market-card').length }))
      else setTimeout(check, 5)
    }
    check()
  }))
  await page.waitForTimeout(500)
  const marketOpen = await page.evaluate(SUMMARY)
  const fetchedAtOpen = served
  const marketScroll = await scrollToEnd(page, '.skin-market .market-body', '.market-card', '.market-card img', N)
  out.market = { covers: N, firstCovers, fetchedAtOpen, openFrames: marketOpen, scroll: marketScroll }
  await page.screenshot({ path: path.join(artifacts, 'bench-skin-market.png') })
} finally {
  await stopPages(pages)
}
fs.writeFileSync(path.join(artifacts, 'skin-covers-bench.json'), JSON.stringify(out, null, 2))
console.log(JSON.stringify(out, null, 2))
