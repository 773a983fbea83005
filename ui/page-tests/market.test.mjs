// Page test of the skin market: opened from the settings window's theme tab with a long
// catalogue, one skin installed, the skin lists read again.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import path from 'node:path'
import { artifacts, sleep, startPages, stopPages, until } from './pageHarness.mjs'

let tmp, server, browser, page

before(async () => {
  ;({ tmp, server, browser } = await startPages('zentho-market-'))
})
after(async () => {
  await page?.close()
  await stopPages({ tmp, server, browser })
})

const count = (name) => server.calls.filter((c) => c.name === name).length

describe('skin market', () => {
  it('opens with 200 board skins, installs one and re-reads the skin lists', async () => {
    server.reset()
    const h = server.handlers
    h.set('plugin:store|get', () => null)
    h.set('get_threads', () => 8)
    h.set('get_resource_root', () => '/opt/zentho/resources')
    h.set('get_files', () => [])
    h.set('get_system_fonts', () => [])
    const entries = Array.from({ length: 200 }, (_, i) => ({
      name: `棋盘${String(i + 1).padStart(3, '0')}`, author: i % 3 ? `作者${i}` : '佚名', url: `https://skins.test/b${i}.png`,
      cover: `https://skins.test/b${i}.png`, installed: i % 7 === 0, cover_local: i % 2 ? null : `/cache/covers/b${i}.png`,
    }))
    h.set('skin_market_list', (a) => (a.kind === 'board' ? entries : []))
    let finish
    h.set('skin_install', () => new Promise((r) => (finish = r)))

    page = await browser.newPage({ viewport: { width: 900, height: 760 } })
    page.setDefaultTimeout(5000)
    page.on('pageerror', (e) => console.error('page error:', e.message))
    await page.addInitScript(() => (window.__ZENTHO__ = { label: 'setting' }))
    await page.goto(server.url + '/settings')
    await page.waitForSelector('[data-testid="engine-settings"]')
    await page.click('[data-testid="tab-theme"]')
    await until(() => count('get_files') === 3, 'the skin lists')

    assert.equal(await page.locator('[data-testid="market-piece"]').isEnabled(), true)
    await page.screenshot({ path: path.join(artifacts, 'market-buttons.png') })
    await page.click('[data-testid="market-board"]')
    const dialog = page.locator('.skin-market')
    await until(async () => (await dialog.locator('[data-testid="market-card"]').count()) === 200, 'the 200 cards')
    assert.equal(await dialog.locator('.el-dialog__title').innerText(), '棋盘皮肤市场')
    assert.ok(server.calls.filter((c) => c.name === 'skin_market_list').every((c) => c.args.kind === 'board'))
    const first = dialog.locator('[data-testid="market-card"]').first()
    assert.equal((await first.locator('button').innerText()).trim(), '重新下载')
    const second = dialog.locator('[data-testid="market-card"]').nth(1)
    assert.equal((await second.locator('button').innerText()).trim(), '下载')
    assert.equal(await second.locator('.no-cover').innerText(), '无预览图')

    const before = count('get_files')
    await second.locator('button').click()
    await until(() => count('skin_install') === 1, 'the install call')
    assert.deepEqual(server.calls.find((c) => c.name === 'skin_install').args, { kind: 'board', name: '棋盘002', url: 'https://skins.test/b1.png' })
    await until(async () => (await second.locator('button.is-loading').count()) === 1, 'the spinner')
    await page.screenshot({ path: path.join(artifacts, 'market-installing.png') })
    finish('/opt/zentho/resources/棋盘')
    await page.waitForSelector('.el-message--success >> text=「棋盘002」已下载')
    assert.equal((await second.locator('button').innerText()).trim(), '重新下载')
    await until(() => count('get_files') === before + 3, 'the skin lists read again')
    // The last card is reachable by scrolling the list.
    await dialog.locator('.market-body').evaluate((b) => b.scrollTo(0, b.scrollHeight))
    const last = dialog.locator('[data-testid="market-card"] .name').last()
    await until(async () => (await last.innerText()) === '棋盘200', 'the last card drawn')
    await dialog.locator('.market-body').evaluate((b) => b.scrollTo(0, 0))
    await page.mouse.move(5, 740)
    await sleep(300)
    await page.screenshot({ path: path.join(artifacts, 'market.png') })

    await dialog.locator('.market-footer button').click()
    await until(async () => !(await dialog.isVisible()), 'the dialog to close')
  })
})
