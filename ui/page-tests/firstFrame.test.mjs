// The main window's first frame, drawn by index.html before the page's script runs: its parts
// sit where the board page puts its own, and the page removes it once it has mounted.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import path from 'node:path'
import { artifacts, startPages, stopPages } from './pageHarness.mjs'

let tmp, server, browser

before(async () => {
  ;({ tmp, server, browser } = await startPages('zentho-first-frame-'))
})
after(() => stopPages({ tmp, server, browser }))

// Parts of the first frame and the board page's elements that take their place.
const PARTS = {
  '.zf-tabs': '.modern-tabs',
  '.zf-tab.zf-active': '.modern-tab.active',
  '.zf-tab:nth-child(2)': '.modern-tab:nth-child(2)',
  '.zf-tab.zf-add': '.modern-tab.add',
  '.zf-toolbar': '[data-testid="toolbar"]',
  '.zf-board': '[data-testid="board"]',
  '.zf-score': '[data-testid="score-bar"]',
  '.zf-moves': '.manual-moves',
  '.zf-variations': '[data-testid="variations"]',
  '.zf-note': '[data-testid="note"]',
  '.zf-cloud': '[data-testid="cloud-pane"]',
  '.zf-engine': '[data-testid="engine-pane"]',
}
const boxes = (page, selectors) =>
  page.evaluate((list) => list.map((s) => {
    const e = document.querySelector(s)
    if (!e) return null
    const r = e.getBoundingClientRect()
    return [r.left, r.top, r.width, r.height].map((v) => Math.round(v * 10) / 10)
  }), selectors)

// Opens the main window with its entry script held back until `release` is called.
async function openHeld(size, at = '/') {
  server.reset()
  const page = await browser.newPage({ viewport: size })
  page.setDefaultTimeout(10000)
  page.on('pageerror', (e) => console.error('page error:', e.message))
  let release
  const held = new Promise((r) => (release = r))
  await page.route(/\/assets\/index-[^/]*\.js$/, async (route) => {
    await held
    await route.continue()
  })
  await page.goto(server.url + at, { waitUntil: 'domcontentloaded' })
  return { page, release }
}

describe('the first frame from the document', () => {
  for (const size of [{ width: 1200, height: 700 }, { width: 1600, height: 900 }, { width: 1920, height: 1040 }]) {
    it(`shows before the script runs and hands over to the board page in place at ${size.width} × ${size.height}`, async () => {
      const { page, release } = await openHeld(size)
      try {
        await page.waitForFunction(() => document.querySelector('#zt-first-frame .zf-board')?.complete)
        const before = await page.evaluate(() => ({
          shown: getComputedStyle(document.getElementById('zt-first-frame')).display !== 'none',
          app: document.getElementById('app').childElementCount,
          board: document.querySelector('#zt-first-frame .zf-board').naturalWidth,
          painted: performance.getEntriesByName('zentho:first-paint').length,
        }))
        assert.deepEqual(before, { shown: true, app: 0, board: 720, painted: 1 })
        const frame = await boxes(page, Object.keys(PARTS))
        await page.screenshot({ path: path.join(artifacts, `first-frame-${size.width}x${size.height}.png`) })

        release()
        await page.waitForSelector('[data-testid="board"] img.piece')
        await page.waitForFunction(() => !document.getElementById('zt-first-frame'))
        assert.equal(await page.evaluate(() => document.documentElement.classList.contains('zt-first-frame')), false)
        assert.equal(await page.evaluate(() => performance.getEntriesByName('zentho:mounted').length), 1)
        const mounted = await boxes(page, Object.values(PARTS))
        await page.screenshot({ path: path.join(artifacts, `first-frame-mounted-${size.width}x${size.height}.png`) })
        Object.keys(PARTS).forEach((part, i) => {
          assert.ok(frame[i] && mounted[i], `${part}: ${frame[i]} / ${mounted[i]}`)
          // The frame's operation row is as high as WebKitGTK's (its interval list is 2 px
          // higher than Chromium's): the reading panels above it may be up to that much shorter.
          const off = Math.max(...frame[i].map((v, k) => Math.abs(v - mounted[i][k])))
          assert.ok(off <= 2, `${part} at ${frame[i]} in the first frame, ${mounted[i]} on the page`)
        })
      } finally {
        release()
        await page.close()
      }
    })
  }

  it('is not drawn in the other windows', async () => {
    const { page, release } = await openHeld({ width: 900, height: 600 }, '/settings')
    try {
      assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('zt-first-frame')).display), 'none')
      release()
      await page.waitForFunction(() => !document.getElementById('zt-first-frame') || document.getElementById('app').childElementCount > 0)
      assert.equal(await page.evaluate(() => performance.getEntriesByName('zentho:first-paint').length), 1)
    } finally {
      release()
      await page.close()
    }
  })
})
