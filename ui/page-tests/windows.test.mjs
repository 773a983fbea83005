// Page tests of the tool windows at the sizes of small screens: the conversion result, the FEN
// generator's result on the board page, the view studio's "+", and the edit window's layout.
// The built front end in Debian's Chromium with the scripted fake back end.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { msgpack } from './fakeBackend.mjs'
import { artifacts, here, openMainPage, startPages, stopPages, until } from './pageHarness.mjs'

let tmp, server, browser, page

before(async () => {
  ;({ tmp, server, browser } = await startPages('zentho-windows-'))
})
after(async () => {
  await page?.close()
  await stopPages({ tmp, server, browser })
})

const shot = (name) => page.screenshot({ path: path.join(artifacts, name + '.png') })
const event = (name, payload) => page.evaluate(([n, p]) => window.__zentho_event(n, p), [name, payload])
const last = (name) => server.calls.findLast((c) => c.name === name)
// The main window's size on the two small screens (the whole screen, as the page sees it).
const SCREENS = [{ width: 1366, height: 768 }, { width: 1200, height: 700 }]

async function openPage(url, viewport, setup = () => {}) {
  server.reset()
  setup(server.handlers)
  await page?.close()
  page = await browser.newPage({ viewport })
  page.setDefaultTimeout(5000)
  page.on('pageerror', (e) => console.error('page error:', e.message))
  await page.goto(server.url + url)
}

// True when the element's centre and its right end are the element itself (no scroll bar or
// other element lies over it) and it is inside the viewport.
const reachable = (locator) =>
  locator.evaluate((el) => {
    const r = el.getBoundingClientRect()
    const hit = (x, y) => {
      const e = document.elementFromPoint(x, y)
      return e === el || el.contains(e)
    }
    return r.width > 0 && r.right <= innerWidth && r.bottom <= innerHeight && hit(r.left + r.width / 2, r.top + r.height / 2) && hit(r.right - 2, r.top + r.height / 2)
  })

describe('conversion window', () => {
  it('names each refused game and says how many files were written and where', async () => {
    const reason = 'PGN 格式不支持分支变招，请选择 ZT 或 XQF 等格式'
    await openPage('/transform', { width: 800, height: 550 }, (h) => {
      h.set('plugin:dialog|open', () => ['/r/棋谱/变招.cbr', '/r/棋谱/单线.xqf', '/r/棋谱/lib.cbl'])
      h.set('transform', () => ({ written: 5, folders: ['/r/棋谱', '/r/棋谱/lib'], refused: [{ path: '/r/棋谱/变招.cbr', game: 0, reason }, { path: '/r/棋谱/lib.cbl', game: 7, reason }] }))
    })
    await page.waitForSelector('[data-testid="transform-page"]')
    await page.locator('[data-testid="tf-add-files"]').click()
    await page.locator('[data-testid="tf-format"]').click()
    await page.locator('.el-select-dropdown__item:visible', { hasText: 'PGN (通用棋谱)' }).click()
    await page.locator('[data-testid="tf-start"]').click()
    await page.waitForSelector('.el-notification >> text=已写入 5 个文件，2 个棋谱未转换')
    assert.equal(await page.locator('.el-notification >> text=棋谱转换完成').count(), 0)
    assert.equal(await page.locator('[data-testid="tf-result-written"]').innerText(), '已写入 5 个文件')
    assert.deepEqual(await page.locator('.tf-result-folder .tf-path').allInnerTexts(), ['/r/棋谱', '/r/棋谱/lib'])
    const rows = await page.locator('[data-testid="tf-refused"] li').allInnerTexts()
    assert.deepEqual(rows.map((r) => r.replace(/\s+/g, ' ')), [`/r/棋谱/变招.cbr ${reason}`, `/r/棋谱/lib.cbl 第7局 ${reason}`])
    // The start button stays where it was.
    assert.ok(await reachable(page.locator('[data-testid="tf-start"]')))
    await page.evaluate(() => document.querySelectorAll('.el-notification').forEach((e) => e.remove()))
    await shot('transform-refused')
  })
})

describe('FEN generator', () => {
  for (const screen of SCREENS) {
    it(`a position made for the board page opens there as a new game (${screen.width} × ${screen.height})`, async () => {
      page = await openMainPage({ server, browser }, page)
      await page.setViewportSize(screen)
      const fen = '4k4/9/9/9/9/9/9/9/9/R3K4 w'
      await event('fen-generated', fen)
      await page.waitForSelector('.modern-tab.active .modern-tab-title >> text=局面棋谱')
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="board"] img.piece').length === 3)
      // Not a FEN: nothing opens.
      const tabs = await page.locator('.modern-tab').count()
      await event('fen-generated', 'no fen')
      await page.waitForTimeout(200)
      assert.equal(await page.locator('.modern-tab').count(), tabs)
      await shot(`fen-on-board-${screen.width}`)
    })
  }

  it('copies its FEN from beside the output', async () => {
    await openPage('/fen-generator?fen=' + encodeURIComponent('4k4/9/9/9/9/9/9/9/9/4K4 w') + '&target=main', { width: 520, height: 680 })
    await page.waitForSelector('[data-testid="fen-output"] >> text=4k4/9/9/9/9/9/9/9/9/4K4 w')
    await page.locator('[data-testid="fen-copy"]').click()
    await page.waitForSelector('.el-message >> text=FEN 已复制')
    assert.deepEqual(last('plugin:clipboard-manager|write_text').args, { text: '4k4/9/9/9/9/9/9/9/9/4K4 w' })
    const out = await page.locator('[data-testid="fen-output"]').boundingBox()
    const copy = await page.locator('[data-testid="fen-copy"]').boundingBox()
    assert.ok(Math.abs(out.y + out.height / 2 - (copy.y + copy.height / 2)) < 4, 'the copy button sits beside the output')
    await shot('fen-generator-copy')
  })
})

describe('view studio', () => {
  for (const screen of SCREENS) {
    it(`its "+" is clear of the scroll bar and makes a view (${screen.width} × ${screen.height})`, async () => {
      page = await openMainPage({ server, browser }, page, (h) => {
        h.set('plugin:store|has', () => false)
        h.set('plugin:store|get', () => null)
      })
      await page.setViewportSize(screen)
      await page.locator('[data-guide="tool-view"]').click()
      await page.locator('.tb-dropdown [data-action="manage_free_views"]').click()
      await page.waitForSelector('[data-testid="free-canvas"]')
      // Enough views that the column scrolls.
      const plus = page.locator('[data-testid="new-view"]')
      for (let i = 0; i < 3; i++) await page.locator('.fvm-ops button', { hasText: '复制' }).first().click()
      const scrolls = await page.locator('.fvm-view').first().evaluate((e) => {
        let p = e.parentElement
        while (p && !(p.scrollHeight > p.clientHeight && getComputedStyle(p).overflowY === 'auto')) p = p.parentElement
        return !!p
      })
      assert.ok(scrolls, 'the column scrolls')
      assert.ok(await reachable(plus), 'nothing lies over the "+"')
      const before = await page.locator('.fvm-view').count()
      await plus.click({ position: { x: 4, y: 4 } })
      await page.waitForFunction((n) => document.querySelectorAll('.fvm-view').length === n + 1, before)
      await shot(`view-studio-${screen.width}`)
    })
  }
})

describe('edit window', () => {
  // Its size on a 1366 × 768 and a 1200 × 700 screen once kept within the work area, and the size it asks for.
  for (const viewport of [{ width: 960, height: 744 }, { width: 960, height: 680 }, { width: 960, height: 620 }, { width: 820, height: 620 }]) {
    it(`cuts nothing at ${viewport.width} × ${viewport.height}`, async () => {
      await openPage('/editPage', viewport)
      await page.waitForSelector('[data-testid="editor-board"]')
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - innerWidth)
      assert.ok(overflow <= 0, `the page is ${overflow} px too wide`)
      for (const f of await page.locator('[data-field]').all()) {
        await f.scrollIntoViewIfNeeded()
        assert.ok(await reachable(f), 'field ' + (await f.getAttribute('data-field')))
      }
      assert.ok(await reachable(page.locator('[data-testid="edit-confirm"]')), '确定')
      assert.ok(await reachable(page.getByRole('button', { name: '取消' })), '取消')
      await shot(`edit-page-${viewport.width}x${viewport.height}`)
    })
  }
})

describe('index notice where the user searches', () => {
  // The back end's count of game files the index does not know, and the sync it asks for.
  const drift = (h, answers) => {
    h.set('index_folder_drift', () => answers.shift() ?? { unindexed: 0, changed: 0 })
    h.set('sync_chess_files', () => '同步完成! 新增: 19, 跳过: 11, 失败: 0')
  }

  it('the manager says how many files are not indexed and syncs them', async () => {
    page = await openMainPage({ server, browser }, page, (h) => {
      h.set('get_resource_root', () => '/data/resources')
      h.set('get_chess_files', () => [])
      h.set('get_folder_tree', () => ({ id: 1, label: '棋谱', path: '/data/resources/棋谱', children: [] }))
      const bad = [{ path: '/data/resources/棋谱/坏谱.xqf', reason: '解析 XQF 失败: 数据错误！' }]
      drift(h, [{ unindexed: 19, changed: 0, unreadable: bad }, { unindexed: 0, changed: 0, unreadable: bad }])
    })
    await page.locator('.modern-tab', { hasText: '棋谱管理' }).click()
    const notice = page.locator('.fm-search [data-testid="index-drift"]')
    await notice.waitFor()
    assert.equal((await notice.innerText()).trim(), '19 个文件未入索引 · 同步')
    // Files that only fail again are counted apart and not offered for the sync.
    const unreadable = page.locator('.fm-search [data-testid="index-unreadable"]')
    assert.equal((await unreadable.innerText()).trim(), '1 个文件无法读取')
    await shot('manager-index-drift')
    await notice.click()
    await page.waitForFunction(() => !document.querySelector('[data-testid="index-drift"]'))
    assert.deepEqual(last('sync_chess_files').args, { rebuild: false })
    await unreadable.click()
    await page.locator('.el-message-box', { hasText: '/data/resources/棋谱/坏谱.xqf：解析 XQF 失败: 数据错误！' }).waitFor()
    await page.waitForTimeout(400)  // the box's fade-in, for the picture
    await shot('manager-index-unreadable')
    await page.locator('.el-message-box button', { hasText: '关闭' }).click()
  })

  it('a search refused after a cut-off index commit offers the sync that mends it, then searches again', async () => {
    let searches = 0
    page = await openMainPage({ server, browser }, page, (h) => {
      h.set('get_resource_root', () => '/data/resources')
      h.set('get_chess_files', () => [])
      h.set('get_folder_tree', () => ({ id: 1, label: '棋谱', path: '/data/resources/棋谱', children: [] }))
      drift(h, [])
      h.set('search_files', () => {
        if (searches++ === 0) throw '搜索索引上次没有写完（程序曾被中途关闭），同步一次棋谱库即可修复；原棋谱未受影响'
        return { files: [], total_count: 0 }
      })
    })
    await page.locator('.modern-tab', { hasText: '棋谱管理' }).click()
    await page.locator('.fm-search input[placeholder="红方"]').fill('胡荣华')
    await page.locator('.fm-search button', { hasText: '搜索' }).first().click()
    const box = page.locator('.el-message-box', { hasText: '同步一次棋谱库即可修复' })
    await box.waitFor()
    await page.waitForTimeout(400)  // the box's fade-in, for the picture
    await shot('manager-search-needs-sync')
    await box.locator('button', { hasText: '同步棋谱库' }).click()
    await until(() => searches === 2, 'the search after the sync')
    assert.deepEqual(last('sync_chess_files').args, { rebuild: false })
  })

  it('the advanced search checks again when shown, and only a changed library asks for the rebuild', async () => {
    await openPage('/advanced-search', { width: 1360, height: 700 }, (h) => {
      h.set('get_files_meta', () => [])
      drift(h, [{ unindexed: 0, changed: 0 }, { unindexed: 2, changed: 1, changed_libraries: 1 }])
    })
    await page.waitForSelector('[data-testid="advanced-search"]')
    await page.waitForTimeout(300)
    assert.equal(await page.locator('[data-testid="index-drift"]').count(), 0)
    // Shown again later (files were copied in meanwhile).
    await page.waitForTimeout(2000)
    await page.evaluate(() => window.dispatchEvent(new Event('focus')))
    const notice = page.locator('[data-testid="index-drift"]')
    await notice.waitFor()
    assert.equal((await notice.innerText()).trim(), '3 个文件未入索引 · 同步')
    await shot('advsearch-index-drift')
    await notice.click()
    await page.waitForFunction(() => !document.querySelector('[data-testid="index-drift"]'))
    assert.deepEqual(last('sync_chess_files').args, { rebuild: true })
  })
})

describe('settings-file editor', () => {
  // Its 900 × 640 as asked for, and as kept within a 1200 × 700 screen's work area.
  for (const viewport of [{ width: 900, height: 640 }, { width: 900, height: 600 }]) {
    it(`answers in its own words with line and column and refuses empty path segments (${viewport.width} × ${viewport.height})`, async () => {
      let content = '{\n  "font_size_config": {\n    "a": 1,\n  }\n}'
      await openPage('/configPage', viewport, (h) => h.set('manage_config', (a) => (a.action === 'read' ? content : 'Success')))
      const status = page.locator('.cm-status')
      await page.waitForSelector('.cm-status >> text=读取失败: JSON 格式错误（第 4 行第 3 列）：右花括号前多了一个逗号')
      content = '{"font_size_config": {"a": 1}}'
      await page.locator('.cm-refresh').click()
      await page.waitForSelector('.cm-status >> text=配置加载成功')
      await page.locator('.cm-path').fill('font_size_config..x')
      await page.locator('.cm-value').fill('2')
      await page.locator('.cm-apply').click()
      await page.waitForSelector('.cm-status >> text=路径中有空的段（开头、结尾或两个相邻的点），请检查路径')
      await page.locator('.cm-path').fill('font_size_config.x')
      await page.locator('.cm-value').fill('{x: 1}')
      await page.locator('.cm-apply').click()
      await page.waitForSelector('.cm-status >> text=JSON 格式错误（第 1 行第 2 列）：属性名必须是双引号括起的字符串')
      assert.equal(server.calls.filter((c) => c.name === 'manage_config' && c.args.action === 'save').length, 0)
      assert.ok(await reachable(page.locator('.cm-apply')))
      assert.ok(await reachable(status))
      await shot(`config-editor-${viewport.height}`)
    })
  }
})

describe('a game found by a position search', () => {
  it('opens at the searched position, also when the position is given mirrored', async () => {
    const game = JSON.parse(fs.readFileSync(path.join(here, 'fixtures', 'eleeye-SAMPLE.xqf.json'), 'utf8'))[0]
    // The fifth position of the main line (moves are [id, from, to, piece, notation, note, fen, next]).
    const byId = new Map(game[1].map((m) => [m[0], m]))
    let node = byId.get('root')
    for (let k = 0; k < 5; k++) node = byId.get(Array.isArray(node[7]) ? node[7][0] : node[7])
    const [, , , , notation, , fen] = node
    const mirrored = fen.split(' ')[0].split('/').map((r) => [...r].reverse().join('')).join('/') + ' ' + fen.split(' ')[1]
    page = await openMainPage({ server, browser }, page, (h) => h.set('parse_file_content', (a) => msgpack(a.paths.map(() => game))))
    for (const [i, searched] of [fen, mirrored].entries()) {
      await event('advanced-search-request', { requestId: 'p' + i, action: 'open', data: { files: [{ path: `/r/棋谱/g${i}.xqf`, name: `g${i}.xqf`, id: null }], fen: searched }, window: 'advancedSearch' })
      await page.waitForSelector(`.modern-tab.active .modern-tab-title >> text=g${i}.xqf`)
      await until(() => page.locator('.move-list .active').count().then((n) => n === 1), 'an active move')
      assert.equal((await page.locator('.move-list .active').evaluate((e) => e.firstChild.textContent.trim())), notation)
    }
    await shot('opened-at-searched-position')
  })
})

describe('formats shown where files are chosen', () => {
  it('the position-database dialog shows the text import format, the plug-in page the header format', async () => {
    page = await openMainPage({ server, browser }, page, (h) => {
      h.set('position_db_stats', () => ({ count: 0, avg_depth: 0, max_depth: 0, size_mb: 0 }))
      h.set('script_plugin_list', () => ({ directory: '/p/script', plugins: [], errors: [] }))
    })
    await page.locator('[data-guide="tool-tool"]').click()
    await page.locator('[data-action="position_db"]').click()
    const format = page.locator('[data-testid="position-db-text-format"]')
    await format.locator('summary').click()
    const text = await format.innerText()
    for (const part of ['Tab 分隔', '#', '分值', '深度', '最佳着法', '.db']) assert.ok(text.includes(part), part)
    await page.waitForTimeout(400)
    await shot('position-db-format')
    await page.keyboard.press('Escape')
    await page.locator('[data-guide="tool-tool"]').click()
    await page.locator('.tb-dropdown [data-action="script_plugins"]').click()
    const header = page.locator('[data-testid="plugin-header-format"]')
    await header.locator('summary').click()
    const h = await header.innerText()
    for (const key of ['@name', '@version', '@description', '@author', '@minVersion', '@maxVersion', '@entry', 'board-context', 'library-context', '@context']) assert.ok(h.includes(key), key)
    await shot('plugin-header-format')
  })
})

describe('settings window', () => {
  it('shows that it reads the settings, answers at once and builds the theme tab when chosen', async () => {
    let release
    const held = new Promise((r) => (release = r))
    await openPage('/settings', { width: 800, height: 600 }, (h) => {
      h.set('get_threads', () => 8)
      h.set('get_files', () => [])
      h.set('get_resource_root', () => '/data/resources')
      // The stored settings answer late: the page says so meanwhile.
      h.set('plugin:store|get', () => held.then(() => null))
    })
    await page.waitForSelector('[data-testid="settings-page"]')
    await page.waitForSelector('[data-testid="settings-content"] .el-loading-mask')
    assert.equal(await page.locator('[data-testid="picker-board"]').count(), 0, 'the theme tab waits until chosen')
    await shot('settings-reading')
    release()
    await page.waitForSelector('[data-testid="settings-content"] .el-loading-mask', { state: 'hidden' })
    await page.locator('[data-testid="tab-system"]').click()
    await page.waitForSelector('[data-testid="engine-arrows-switch"]')
    await page.locator('[data-testid="tab-theme"]').click()
    await page.waitForSelector('[data-testid="picker-board"]')
  })
})
