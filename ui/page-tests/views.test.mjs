// Page tests of the board views: the immersive view and its keys, a free view shown on the
// board page with the real panels, and a panel closed in it.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import path from 'node:path'
import { artifacts, openMainPage, startPages, stopPages } from './pageHarness.mjs'

let tmp, server, browser, page, errors

before(async () => {
  ;({ tmp, server, browser } = await startPages('zentho-views-'))
})
after(async () => {
  await stopPages({ tmp, server, browser })
})

const FREE = [
  {
    id: 'free-1', label: '读谱', fullscreen: false,
    panels: [
      { id: 'toolbar', x: 0, y: 0, w: 100, h: 7, title: false },
      { id: 'board', x: 0, y: 7, w: 50, h: 84, title: false },
      { id: 'navigation', x: 0, y: 91, w: 50, h: 9, title: false },
      { id: 'moves', x: 50, y: 7, w: 25, h: 60, title: true },
      { id: 'note', x: 75, y: 7, w: 25, h: 60, title: true },
      { id: 'engine', x: 50, y: 67, w: 50, h: 33, title: true },
    ],
  },
  {
    id: 'free-2', label: '全屏棋盘', fullscreen: true,
    panels: [{ id: 'board', x: 20, y: 0, w: 60, h: 100, title: false }, { id: 'info', x: 80, y: 0, w: 20, h: 40, title: true }],
  },
]

async function openMain(setup = () => {}) {
  page = await openMainPage({ server, browser }, page, setup)
  errors = []
  page.on('pageerror', (e) => errors.push(e.message))
  return page
}
const shot = (name) => page.screenshot({ path: path.join(artifacts, name + '.png') })
const menu = (action) => page.locator(`[data-guide="tool-${action}"]`).click()
const item = (action) => page.locator(`.tb-dropdown [data-action="${action}"]`).click()
const view = () => page.locator('[data-testid="chess-page"]').getAttribute('data-view')
const waitView = (id) => page.waitForFunction((v) => document.querySelector('[data-testid="chess-page"]')?.dataset.view === v, id)
const fullscreen = () => page.evaluate(() => Boolean(document.fullscreenElement))
const inside = (part, holder) => page.evaluate(([p, h]) => Boolean(document.querySelector(`${h} ${p}`)), [part, holder])

describe('board views', () => {
  it('switches to the immersive view and back by the menu, F11 and Escape', async () => {
    await openMain()
    await menu('view')
    await item('view:immersive')
    await waitView('immersive')
    await page.waitForFunction(() => Boolean(document.fullscreenElement))
    // The toolbar is collapsed; the summary holds the navigation bar, actions and game info.
    assert.equal(await page.locator('[data-testid="toolbar"]').isVisible(), false)
    assert.ok(await inside('.nav-holder > .operation', '[data-testid="immersive-summary"]'))
    assert.equal(await page.locator('[data-testid="game-info"]').innerText().then((t) => t.includes('未命名棋谱') || t.includes('红方')), true)
    assert.equal(await page.locator('[data-testid="split-board"]').getAttribute('aria-label'), '调整读谱面板宽度')
    await shot('view-immersive')
    // The immersive sizes move by the keyboard on a handle and are stored.
    await page.locator('[data-testid="split-analysis"]').focus()
    await page.keyboard.press('Shift+ArrowLeft')
    const stored = server.calls.findLast((c) => c.name === 'plugin:store|set' && c.args.key === 'board_workspace_sizes')
    assert.deepEqual(stored.args.value.immersive, [23, 30])
    await page.keyboard.press('Escape')
    await waitView('standard')
    await page.waitForFunction(() => !document.fullscreenElement)
    assert.equal(await page.locator('[data-testid="toolbar"]').isVisible(), true)
    // F11 enters and leaves; Shift+F11 does nothing.
    await page.locator('[data-testid="board"]').click({ position: { x: 5, y: 5 } })
    await page.keyboard.press('Shift+F11')
    assert.equal(await view(), 'standard')
    await page.keyboard.press('F11')
    await waitView('immersive')
    assert.equal(await fullscreen(), true)
    await page.locator('[data-testid="leave-view"]').click()
    await waitView('standard')
    await page.waitForFunction(() => !document.fullscreenElement)
    assert.deepEqual(errors, [])
  })

  it('shows a free view with the real panels, closes a panel and keeps the view away from the board', async () => {
    // A settings file holding the two views, written through by the page.
    const file = new Map([['free_board_views', FREE]])
    await openMain((h) => {
      h.set('plugin:store|entries', () => [...file])
      h.set('plugin:store|has', (a) => file.has(a.key))
      h.set('plugin:store|get', (a) => file.get(a.key) ?? null)
      h.set('plugin:store|set', (a) => void file.set(a.key, a.value))
    })
    await menu('view')
    assert.deepEqual(await page.locator('.tb-dropdown .tb-item').allInnerTexts(), ['标准视图', '沉浸视图', '读谱', '全屏棋盘（网页全屏 · F11）', '配置视图'])
    await item('view:free-1')
    await waitView('free-1')
    await page.waitForSelector('[data-body="board"] [data-testid="board"] img.piece')
    for (const [part, tile] of [['[data-testid="toolbar"]', 'toolbar'], ['[data-testid="move-list"]', 'moves'], ['[data-testid="note"]', 'note'], ['[data-testid="free-engine"]', 'engine']])
      assert.ok(await inside(part, `[data-body="${tile}"]`), `${part} in ${tile}`)
    // Panels without a tile are not shown; the board is usable in its tile.
    assert.equal(await page.locator('[data-testid="variations"]').isVisible(), false)
    assert.equal(await fullscreen(), false)
    await page.locator('[data-point="7,7"]').click({ force: true })
    await page.waitForSelector('.target-dot, .eat-ring')
    await page.locator('[data-point="4,7"]').click({ force: true })
    await page.waitForFunction(() => document.querySelectorAll('[data-body="moves"] .move-cell:not(.empty)').length === 1)
    await shot('view-free')
    // The close button of the engine pane takes the panel out of the stored view.
    await page.locator('[data-testid="free-engine"] [data-tip="关闭分析"]').click()
    await page.waitForFunction(() => !document.querySelector('[data-body="engine"]'))
    const saved = server.calls.findLast((c) => c.name === 'plugin:store|set' && c.args.key === 'free_board_views').args.value
    assert.deepEqual(saved[0].panels.map((p) => p.id), ['toolbar', 'board', 'navigation', 'moves', 'note'])
    assert.equal(saved[1].id, 'free-2')
    // Away from the board route the standard view is used; back on it the free view returns.
    await page.locator('.modern-tab', { hasText: '棋谱管理' }).click()
    await page.waitForFunction(() => location.hash.includes('manualList') || location.pathname.includes('manualList'))
    await page.locator('.modern-tab', { hasText: '打谱' }).click()
    await waitView('free-1')
    await page.waitForSelector('[data-body="board"] [data-testid="board"]')
    // 标准视图 puts every part back into the workspace.
    await page.locator('[data-testid="free-standard"]').click()
    await waitView('standard')
    assert.ok(await inside('[data-testid="board"]', '[data-testid="board-workspace"]'))
    assert.ok(await inside('[data-testid="move-list"]', '[data-testid="board-workspace"]'))
    assert.equal(await page.locator('[data-testid="move-list"] .move-cell:not(.empty)').count(), 1)
    // A fullscreen free view enters fullscreen; F11 leaves it.
    await menu('view')
    await item('view:free-2')
    await waitView('free-2')
    await page.waitForFunction(() => Boolean(document.fullscreenElement))
    // The game card is drawn in its tile although the immersive view was never shown.
    await page.waitForSelector('[data-body="info"] [data-testid="game-info"]')
    await page.keyboard.press('F11')
    await waitView('standard')
    assert.deepEqual(errors, [])
  })
})
