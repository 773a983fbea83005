// Page tests of the script plug-ins: the manager page and a run from the board's context menu,
// whose bridged command requests the page executes and answers.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import path from 'node:path'
import { fail } from './fakeBackend.mjs'
import { artifacts, openMainPage, startPages, stopPages } from './pageHarness.mjs'

let tmp, server, browser, page

before(async () => {
  ;({ tmp, server, browser } = await startPages('zentho-plugins-'))
})
after(async () => {
  await stopPages({ tmp, server, browser })
})

const shot = (name) => page.screenshot({ path: path.join(artifacts, name + '.png') })
const last = (name) => server.calls.findLast((c) => c.name === name)
const message = (text) => page.waitForSelector(`.el-message >> text=${text}`)
const waitFor = async (test) => {
  for (let i = 0; i < 100; i++) {
    const v = test()
    if (v) return v
    await new Promise((r) => setTimeout(r, 30))
  }
  throw new Error('timed out')
}

const manifest = (name, o = {}) => ({ name, version: '1.2.0', description: '', author: '', minVersion: null, maxVersion: null, entries: ['board-context'], ...o })
const LIST = {
  directory: '/opt/zentho/script',
  plugins: [
    { id: 'count.js', enabled: true, compatible: true, incompatibility: null, manifest: manifest('着法统计', { description: '统计当前棋局的着法数', author: '棋友', minVersion: '1.0.0', entries: ['board-context', 'library-context'] }) },
    { id: 'old.js', enabled: false, compatible: false, incompatibility: '需要 Zentho 0.9.0 或更低版本', manifest: manifest('旧脚本', { maxVersion: '0.9.0' }) },
  ],
  errors: [{ file: 'broken.js', message: '脚本语法错误：第 3 行' }],
}

async function openManager(setup) {
  page = await openMainPage({ server, browser }, page, (h) => {
    h.set('script_plugin_list', () => structuredClone(LIST))
    setup?.(h)
  })
  await page.locator('[data-guide="tool-tool"]').click()
  await page.locator('.tb-dropdown [data-action="script_plugins"]').click()
  await page.waitForSelector('[data-testid="plugin-manager"] .pm-card')
}

describe('plug-in manager page', () => {
  it('lists the plug-ins with their marks and details, switches one and shows the load errors', async () => {
    let enableFails = false
    await openManager((h) => h.set('script_plugin_enable', () => (enableFails ? fail('保存脚本状态失败：磁盘已满') : null)))
    const cards = page.locator('.pm-card')
    assert.deepEqual(await cards.allInnerTexts(), [
      '着法统计\n统计当前棋局的着法数\nv1.2.0 · 打谱页 · 棋盘右键 → 数据插件；棋谱管理页 · 选中棋谱 → 右键 → 数据插件',
      '旧脚本 版本不符\nold.js\nv1.2.0 · 打谱页 · 棋盘右键 → 数据插件',
    ])
    const detail = page.locator('[data-testid="plugin-detail"]')
    assert.match(await detail.innerText(), /适用Zentho\s+1\.0\.0 ～ 不限最高版本/)
    assert.match(await detail.innerText(), /作者\s+棋友/)
    assert.match(await page.locator('[data-testid="load-errors"]').innerText(), /broken\.js：脚本语法错误：第 3 行/)
    await shot('plugin-manager')

    await page.locator('[data-testid="plugin-switch"]').click()
    await waitFor(() => last('script_plugin_enable'))
    assert.deepEqual(last('script_plugin_enable').args, { id: 'count.js', enabled: false })
    await page.waitForSelector('.pm-card.selected >> text=已停用')

    enableFails = true
    await page.locator('[data-testid="plugin-switch"]').click()
    await message('保存脚本状态失败：磁盘已满')
    assert.equal(await page.locator('.pm-card.selected .mark').innerText(), '已停用')

    await cards.nth(1).click()
    assert.match(await detail.innerText(), /需要 Zentho 0\.9\.0 或更低版本/)
    assert.match(await detail.innerText(), /未提供说明/)
    await shot('plugin-manager-incompatible')

    await page.locator('[data-testid="open-folder"]').click()
    await waitFor(() => last('reveal_in_folder'))
    assert.deepEqual(last('reveal_in_folder').args, { path: '/opt/zentho/script' })
    assert.equal(server.calls.filter((c) => c.name === 'script_plugin_list').length, 1)
    await page.locator('[data-testid="close"]').click()
    await page.waitForSelector('[data-testid="board"] img.piece')
  })

  it('shows a failed list and the empty folder hint', async () => {
    await openMainPage({ server, browser }, page, () => {}).then((p) => (page = p))
    server.handlers.set('script_plugin_list', () => fail('无法取得程序目录'))
    await page.locator('[data-guide="tool-tool"]').click()
    await page.locator('.tb-dropdown [data-action="script_plugins"]').click()
    await page.waitForSelector('[data-testid="list-error"] >> text=无法取得程序目录')
    await page.waitForSelector('.pm-empty >> text=将 UTF-8 的 .js 文件放进程序同级 script 文件夹，点「重新加载」即可加载。')
    assert.equal(await page.locator('[data-testid="open-folder"]').isDisabled(), true)
  })

  it('重新加载 scans the folder again and lists the new scripts, the API described beside the header format', async () => {
    await openManager((h) => h.set('script_plugin_reload', () => ({ ...structuredClone(LIST), plugins: [LIST.plugins[1], { ...LIST.plugins[0], id: 'new.js', manifest: manifest('新脚本') }], errors: [] })))
    await page.locator('.pm-card', { hasText: '着法统计' }).click()
    await page.locator('[data-testid="reload"]').click()
    await page.waitForSelector('.pm-card >> text=新脚本')
    assert.equal(server.calls.filter((c) => c.name === 'script_plugin_reload').length, 1)
    assert.deepEqual((await page.locator('.pm-card-name').allInnerTexts()).map((t) => t.split(' ')[0]), ['旧脚本', '新脚本'])
    // The chosen plug-in is gone: the first one is shown.
    assert.match(await page.locator('[data-testid="plugin-detail"]').innerText(), /旧脚本/)
    assert.equal(await page.locator('[data-testid="load-errors"]').count(), 0)
    await page.locator('[data-testid="plugin-api"] summary').click()
    const api = await page.locator('[data-testid="plugin-api"]').innerText()
    for (const name of ['zentho.version', 'zentho.getCurrentGame()', 'zentho.getSelectedPaths()', 'zentho.getSelectedGames()', 'zentho.invoke(command, args, options)', 'zentho.clipboard.readText()', 'zentho.clipboard.writeText(text)'])
      assert.ok(api.includes(name), name)
    await page.locator('[data-testid="plugin-api"]').scrollIntoViewIfNeeded()
    await shot('plugin-manager-api')
  })
})

describe('run from the board', () => {
  it('relays the bridged commands, answers them and shows the result as plain text', async () => {
    page = await openMainPage({ server, browser }, page, (h) => {
      h.set('script_plugin_list', () => structuredClone(LIST))
      h.set('script_plugin_reply', () => null)
      h.set('script_plugin_run', async (args) => {
        // The running script asks for two commands over the page's channel.
        const send = (m) => page.evaluate(([n, p]) => window.__zentho_event(n, p), [args.bridge, m])
        await send({ request_id: 'r1', command: 'mate_check', args: { fen: args.game.currentFen }, response: 'json' })
        await send({ request_id: 'r2', command: 'no_such_command', args: {}, response: 'json' })
        await waitFor(() => server.calls.filter((c) => c.name === 'script_plugin_reply').length === 2)
        return { text: '共 0 步\n<b>不是 HTML</b>', copied: true }
      })
    })
    await page.locator('[data-guide="board"]').click({ button: 'right', position: { x: 200, y: 200 } })
    await page.waitForSelector('[data-testid="plugin-menu"]')
    await page.locator('[data-testid="plugin-menu"]').hover()
    await shot('plugin-board-menu')
    assert.deepEqual(await page.locator('[data-testid="plugin-menu"] .sub li').allInnerTexts(), ['着法统计'])
    await page.locator('[data-testid="plugin-menu"] .sub li >> text=着法统计').click()
    await message('脚本执行完成，已复制到剪贴板')
    const box = page.locator('.plugin-quick-result')
    await box.waitFor()
    assert.equal(await box.locator('.el-message-box__title').innerText(), '着法统计 · 处理结果')
    assert.equal(await box.locator('b').count(), 0)
    assert.match(await box.innerText(), /共 0 步\n<b>不是 HTML<\/b>/)
    await page.waitForTimeout(400)
    await shot('plugin-result')

    const run = last('script_plugin_run').args
    assert.equal(run.id, 'count.js')
    assert.equal(run.selection, null)
    assert.match(run.bridge, /^__CHANNEL__:\d+$/)
    assert.equal(Object.keys(run.game.info).length, 20)
    assert.equal(run.game.activeMoveId, 'root')
    const replies = server.calls.filter((c) => c.name === 'script_plugin_reply').map((c) => c.args)
    assert.deepEqual(replies.find((r) => r.requestId === 'r1'), { requestId: 'r1', value: { checkmate: false }, error: null })
    assert.deepEqual(replies.find((r) => r.requestId === 'r2'), { requestId: 'r2', value: null, error: 'Command no_such_command not found' })
    assert.deepEqual(last('mate_check').args, { fen: run.game.currentFen })

    // After the run the channel no longer delivers: a late request is not executed.
    const before = server.calls.length
    await page.evaluate(([n]) => window.__zentho_event(n, { request_id: 'late', command: 'mate_check', args: {}, response: 'json' }), [run.bridge])
    await new Promise((r) => setTimeout(r, 200))
    assert.equal(server.calls.length, before)
    // Escape closes the result box as its button does.
    await box.getByRole('button', { name: '关闭', exact: true }).waitFor()
    await page.keyboard.press('Escape')
    await box.waitFor({ state: 'hidden' })
  })
})

describe('board menu placement', () => {
  it('keeps the menu and its plug-in submenu inside the window', async () => {
    const many = { ...LIST, plugins: Array.from({ length: 8 }, (_, i) => ({ id: `p${i}.js`, enabled: true, compatible: true, incompatibility: null, manifest: manifest(`插件${i + 1}`) })) }
    page = await openMainPage({ server, browser }, page, (h) => h.set('script_plugin_list', () => structuredClone(many)))
    await page.setViewportSize({ width: 1366, height: 768 })
    const board = await page.locator('[data-guide="board"]').boundingBox()
    // At the board's centre, and low on the board, where the submenu has less room below.
    for (const [fx, fy] of [[0.5, 0.5], [0.5, 0.92]]) {
      await page.keyboard.press('Escape')
      await page.mouse.click(board.x + board.width * fx, board.y + board.height * fy, { button: 'right' })
      await page.waitForSelector('[data-testid="plugin-menu"]')
      await page.locator('[data-testid="plugin-menu"]').hover()
      await page.waitForSelector('[data-testid="plugin-menu"] .sub li')
      const outside = await page.evaluate(() => [...document.querySelectorAll('[data-testid="context-menu"] li')]
        .filter((li) => li.getClientRects().length)
        .map((li) => [li.textContent.trim(), li.getBoundingClientRect()])
        .filter(([, r]) => r.top < 0 || r.left < 0 || r.bottom > innerHeight || r.right > innerWidth)
        .map(([t]) => t))
      assert.deepEqual(outside, [], `entries outside the window for a click at ${fx}, ${fy}`)
      assert.equal(await page.locator('[data-testid="plugin-menu"] .sub li').count(), 8)
      await shot(`plugin-board-menu-${fy}`)
      await page.locator('.right-menu-mask').click({ position: { x: 5, y: 5 } })
    }
  })
})
