// Speed of the record manager's list in Debian's Chromium with the scripted fake back end:
// a folder of 5,000 files and a library of 10,000 entries. Prints, per listing, the time from
// the listing's start to its first rows on screen (the answer decoded, rows drawn, one frame),
// the frames while scrolling to the end and the get_files_meta calls that scrolling made.
// Run: cd ui && BUILD_DIR=../build node ../bench/ui/manager_rows.mjs
import fs from 'node:fs'
import path from 'node:path'
import { msgpack } from '../../ui/page-tests/fakeBackend.mjs'
import { artifacts, openMainPage, startPages, stopPages } from '../../ui/page-tests/pageHarness.mjs'

const ROOT = '/data/resources/棋谱'
const BIG = `${ROOT}/大文件夹`
const LIB = `${ROOT}/大棋库.ztl`
const files = Array.from({ length: 5000 }, (_, i) => ({ id: i, name: `对局${i}.xqf`, type_: 'file', size: '2 KB', modified_at: 1717000000, path: `${BIG}/对局${i}.xqf`, ext: 'xqf' }))
const entries = Array.from({ length: 10000 }, (_, i) => ({ id: i, name: `第${i}局`, type_: 'file', size: '3 KB', modified_at: 1717000000, path: `${LIB}\\第${i}局.zt`, ext: '内嵌zt' }))
const root = [
  { id: 1, name: '大文件夹', type_: 'folder', size: '', modified_at: 0, path: BIG, ext: '' },
  { id: 2, name: '大棋库.ztl', type_: 'file', size: '9 MB', modified_at: 0, path: LIB, ext: 'ztl' },
]

const pages = await startPages('zentho-manager-bench-')
const out = {}
try {
  const page = await openMainPage(pages, null, (h) => {
    h.set('get_chess_files', (a) => (a.currentPath === BIG ? files : root))
    h.set('expand_ztl', () => msgpack(entries))
    h.set('get_files_meta', (a) => msgpack(a.paths.map((p) => ({ path: p, red_player: '红方', black_player: '黑方', result: 1, event: '联赛' }))))
  })
  await page.locator('.modern-tab', { hasText: '棋谱管理' }).click()
  await page.waitForSelector('.fm-row >> text=大棋库.ztl')
  for (const [name, label] of [['大文件夹', 'folder of 5,000 files'], ['大棋库.ztl', 'library of 10,000 entries']]) {
    const before = pages.server.calls.filter((c) => c.name === 'get_files_meta').length
    await page.evaluate(() => performance.clearMarks())
    await page.locator('.fm-row', { hasText: name }).dblclick()
    await page.waitForFunction((n) => document.querySelectorAll('.fm-row').length > 5 && ![...document.querySelectorAll('.fm-row .fm-name')].some((e) => e.textContent === n), name)
    const first = await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => {
      const s = performance.getEntriesByName('zentho:manager-list-start').pop()
      r(Math.round(performance.now() - s.startTime))
    })))
    const scroll = await page.evaluate(() => new Promise((r) => {
      const el = document.querySelector('.fm-list')
      const frames = []
      let last = performance.now()
      const step = () => {
        const now = performance.now()
        frames.push(now - last)
        last = now
        el.scrollTop += 400
        if (el.scrollTop + el.clientHeight < el.scrollHeight - 1) requestAnimationFrame(step)
        else {
          frames.sort((a, b) => a - b)
          r({ frames: frames.length, median: +frames[frames.length >> 1].toFixed(1), p95: +frames[Math.floor(frames.length * 0.95)].toFixed(1), max: +frames[frames.length - 1].toFixed(1), rendered: document.querySelectorAll('.fm-row').length })
        }
      }
      requestAnimationFrame(step)
    }))
    await page.waitForTimeout(300)
    const meta = pages.server.calls.filter((c) => c.name === 'get_files_meta').slice(before)
    out[label] = { firstRowsMs: first, scroll, metaCalls: meta.length, metaPaths: meta.reduce((s, c) => s + c.args.paths.length, 0) }
    await page.locator('.fm-crumb', { hasText: '棋谱' }).first().click()
    await page.waitForSelector('.fm-row >> text=大棋库.ztl')
  }
} finally {
  await stopPages(pages)
}
fs.writeFileSync(path.join(artifacts, 'manager-bench.json'), JSON.stringify(out, null, 2))
console.log(JSON.stringify(out, null, 2))
