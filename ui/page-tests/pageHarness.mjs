// What every page test file sets up: the built pages served by the fake back end, Debian's
// Chromium, and a fresh main window at 1200 × 700.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'
import { startServer } from './fakeBackend.mjs'

export const here = path.dirname(fileURLToPath(import.meta.url))
const ui = path.resolve(here, '..')
export const repo = path.resolve(ui, '..')
export const artifacts = path.join(process.env.BUILD_DIR ?? path.join(repo, 'build'), 'artifacts', 'page-tests')

// Builds the pages into a temporary folder (with the extra environment), serves them and
// starts the browser.
export async function startPages(prefix, env = {}) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), prefix))
  execFileSync('npx', ['vite', 'build', '--outDir', path.join(tmp, 'dist'), '--emptyOutDir', '--logLevel', 'error'], {
    cwd: ui, stdio: 'inherit', env: { ...process.env, ...env },
  })
  const server = await startServer(path.join(tmp, 'dist'))
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium', args: ['--font-render-hinting=none'] })
  fs.mkdirSync(artifacts, { recursive: true })
  return { tmp, server, browser }
}

export async function stopPages({ tmp, server, browser } = {}) {
  await browser?.close()
  await server?.close()
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true })
}

// Closes the previous page and opens the main window with the default replies as changed
// by `setup`.
export async function openMainPage({ server, browser }, previous, setup = () => {}) {
  server.reset()
  setup(server.handlers)
  await previous?.close()
  const page = await browser.newPage({ viewport: { width: 1200, height: 700 } })
  page.setDefaultTimeout(5000)
  page.on('pageerror', (e) => console.error('page error:', e.message))
  await page.goto(server.url + '/')
  await page.waitForSelector('[data-testid="board"] img.piece')
  return page
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

// Polls `check` every 50 ms for 5 s; fails the test with `what` when it never holds.
export async function until(check, what) {
  for (let i = 0; i < 100; i++) {
    if (await check()) return
    await sleep(50)
  }
  assert.fail('timed out waiting for ' + what)
}

// Visible English words of the page (the component library's own texts, a forgotten label):
// runs of three or more Latin letters outside the names of formats, protocols and keys and outside
// folder paths (resources/mark).
const LATIN_OK = new Set(['FEN', 'PGN', 'UCI', 'UCCI', 'ZTL', 'CBL', 'CBR', 'XQF', 'DhtmlXQ', 'GIF', 'MultiPV', 'Zentho', 'ICCS', 'WXF', 'UBB', 'ECCO', 'JSON', 'PNG', 'CPU', 'ZIP', 'WebP', 'Ctrl', 'Alt', 'Shift', 'Home', 'End', 'Esc',
  // the product's own labels "Fen生成" and "制作gif"
  'Fen', 'gif'])
export async function englishWords(page) {
  const text = await page.evaluate(() => document.body.innerText)
  return [...new Set(text.replace(/\S*\/\S*/g, ' ').match(/[A-Za-z]{3,}/g) ?? [])].filter((w) => !LATIN_OK.has(w))
}
