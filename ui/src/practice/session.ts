// The practice library: a small tree of folders, game files and libraries kept in memory,
// answering the library manager's commands with the shapes of the real ones. Nothing here
// reaches the back end. Paths use "/"; a library entry is listed as the manager addresses it
// (the library's path, a backslash, the title and ".zt"), and either separator is accepted.

import { encode } from '@msgpack/msgpack'

export const PRACTICE_ROOT = 'practice:/棋谱'
export const NOT_IN_PRACTICE = '此入口涉及外部文件或全局操作，请退出练习后在真实棋库中使用'

export interface GameInfo {
  title: string
  red_player: string
  black_player: string
  result: string
  event: string
  date: string
  ecco: string
  author: string
  [field: string]: unknown
}

type Node =
  | { kind: 'folder' }
  | { kind: 'file'; meta: GameInfo }
  | { kind: 'ztl'; author: string; description: string; games: GameInfo[] }

export interface PracticeSession {
  root: string
  id: string
  invoke: (command: string, args?: Record<string, unknown>) => Promise<unknown>
  report: (state: Record<string, unknown>) => void
  cancelDialogs: (() => void) | null
  // For tests and the guide: the current content.
  paths(): string[]
}

// A game record in the order of the real one, with the practice data's values.
const game = (title: string): GameInfo => ({
  title, moves: [], ecco: '', chess_nature: '', author: '', result: '1/2-1/2', red_player: '练习红方', black_player: '练习黑方',
  red_team: '', black_team: '', red_time: '', black_time: '', event: '教学对局', site: '', category: '', date: '2026', round: '',
  table: '', referee: '', time_control: '', recorder: '', position: 0,
})

const RESULT_CODES: Record<string, number> = { '*': 0, '1-0': 1, '0-1': 2, '1/2-1/2': 3 }
export const resultCode = (r: unknown) => RESULT_CODES[String(r)] ?? 0

const clone = <T>(v: T): T => (v === undefined || v === null ? (null as T) : v instanceof Uint8Array ? (v.slice() as T) : structuredClone(v))
const fail = (text: string) => new Error(text)

const ROOT_SLASH = PRACTICE_ROOT + '/'
const lastSegment = (p: string) => p.slice(p.lastIndexOf('/') + 1)
const parentPath = (p: string) => p.slice(0, p.lastIndexOf('/'))
const isBelow = (p: string, base: string) => p.startsWith(base + '/')

export function normalisePath(raw: unknown): string {
  let p = String(raw ?? '').replace(/\\/g, '/')
  while (p.endsWith('/') && p.length > 0) p = p.slice(0, -1)
  if (p === '' || p === 'practice:') return PRACTICE_ROOT
  if (p !== PRACTICE_ROOT && !p.startsWith(ROOT_SLASH)) throw fail('练习只能操作专用内存目录')
  if (p.slice(ROOT_SLASH.length).split('/').some((s) => s === '.' || s === '..')) throw fail('不能跳出练习目录')
  return p
}

export function checkName(raw: unknown): string {
  const n = String(raw ?? '').trim()
  if (n === '' || n === '.' || n === '..' || /[\\/:*?"<>|]/.test(n) || /[.\s]$/.test(n))
    throw fail('名称不能为空，也不能包含路径或特殊字符')
  return n
}

export function uniqueTitle(title: string, taken: string[]): string {
  if (!taken.includes(title)) return title
  for (let k = 2; ; k++) if (!taken.includes(`${title}(${k})`)) return `${title}(${k})`
}

const CHANGING = new Set([
  'create_folder', 'create_ztl', 'deal_file', 'add_in_ztl_batch', 'move_in_ztl_batch', 'move_ztl_entry', 'organize_ztl',
  'batch_delete', 'repair_chess_properties', 'update_ztl_info', 'update_chess_properties',
])

export function createPracticeSession(report: (state: Record<string, unknown>) => void = () => {}): PracticeSession {
  const nodes = new Map<string, Node>()
  const put = (rel: string, n: Node) => nodes.set(rel ? `${PRACTICE_ROOT}/${rel}` : PRACTICE_ROOT, n)
  put('', { kind: 'folder' })
  put('待整理', { kind: 'folder' })
  put('已整理', { kind: 'folder' })
  put('待整理/回看练习.zt', { kind: 'file', meta: game('回看练习') })
  put('练习甲.zt', { kind: 'file', meta: game('练习甲') })
  put('练习乙.zt', { kind: 'file', meta: game('练习乙') })
  put('练习丙.zt', { kind: 'file', meta: game('练习丙') })
  put('练习棋库.ztl', { kind: 'ztl', author: 'Zentho教学', description: '仅在内存中存在', games: [game('第一局'), game('第二局'), game('第三局')] })
  put('目标棋库.ztl', { kind: 'ztl', author: '', description: '', games: [game('目标原有局')] })
  let counter = 0

  // ---- lookups ----
  const existing = (raw: unknown): string => {
    const p = normalisePath(raw)
    if (nodes.has(p)) return p
    gameAt(p)
    return p
  }
  const need = (raw: unknown): [string, Node] => {
    const p = normalisePath(raw)
    const n = nodes.get(p)
    if (!n) throw fail('练习项目不存在，请重新选择')
    return [p, n]
  }
  const folder = (raw: unknown): string => {
    const [p, n] = need(raw)
    if (n.kind !== 'folder') throw fail('请选择文件夹')
    return p
  }
  const library = (raw: unknown): [string, Extract<Node, { kind: 'ztl' }>] => {
    const p = normalisePath(raw)
    const n = nodes.get(p)
    if (!n) throw fail('练习项目不存在，请重新选择')
    if (n.kind !== 'ztl') throw fail('请选择 ZTL 棋库')
    return [p, n]
  }
  // A game: a file node's record, or a library entry named by its title + ".zt".
  function gameAt(p: string): { meta: GameInfo; lib?: Extract<Node, { kind: 'ztl' }>; index?: number } {
    const n = nodes.get(p)
    if (n?.kind === 'file') return { meta: n.meta }
    const lib = nodes.get(parentPath(p))
    if (lib?.kind === 'ztl') {
      const i = lib.games.findIndex((g) => g.title + '.zt' === lastSegment(p))
      if (i >= 0) return { meta: lib.games[i], lib, index: i }
    }
    if (!n && !lib) throw fail('练习项目不存在，请重新选择')
    throw fail('练习棋谱已变化，请重新选择')
  }
  const entry = (libPath: unknown, index: unknown, expected: unknown) => {
    const [p, lib] = library(libPath)
    const i = Number(index)
    const g = Number.isInteger(i) ? lib.games[i] : undefined
    if (!g || (expected !== undefined && expected !== null && g.title !== String(expected))) throw fail('棋库条目已变化，请重新选择')
    return { path: p, lib, index: i }
  }
  const below = (p: string) => [...nodes.keys()].filter((k) => k === p || isBelow(k, p))
  const childrenOf = (p: string) => [...nodes.keys()].filter((k) => parentPath(k) === p && k !== p)
  // Every game file and library game at or below a path.
  function gamesAt(p: string): GameInfo[] {
    const n = nodes.get(p)
    if (!n) return [gameAt(p).meta]
    if (n.kind === 'file') return [n.meta]
    return below(p).flatMap((k) => {
      const m = nodes.get(k)!
      return m.kind === 'file' ? [m.meta] : m.kind === 'ztl' ? m.games : []
    })
  }

  // ---- rows ----
  const row = (p: string, n: Node) => ({
    id: ++counter, name: lastSegment(p), type_: n.kind === 'folder' ? 'folder' : 'file', size: n.kind === 'folder' ? '--' : '1 KB',
    modified_at: 0, path: p, ext: n.kind === 'folder' ? 'folder' : n.kind === 'ztl' ? 'ztl' : 'zt',
  })
  const gameRows = (p: string, lib: Extract<Node, { kind: 'ztl' }>) =>
    lib.games.map((g, i) => ({ ext: '内嵌zt', id: i, modified_at: 0, name: g.title, path: `${p}\\${g.title}.zt`, size: '1 KB', type_: 'file' }))
  function tree(p: string): unknown {
    return {
      children: childrenOf(p).filter((k) => nodes.get(k)!.kind !== 'file').map(tree),
      id: p, label: p === PRACTICE_ROOT ? '练习棋谱（内存）' : lastSegment(p), path: p,
    }
  }
  const META_FIELDS = ['author', 'black_player', 'black_team', 'black_time', 'category', 'chess_nature', 'date', 'ecco', 'ecco_name', 'event',
    'path', 'recorder', 'red_player', 'red_team', 'red_time', 'referee', 'result', 'round', 'site', 'table', 'time_control']
  function metaOf(p: string) {
    const m = gameAt(p).meta
    const out: Record<string, unknown> = {}
    for (const f of META_FIELDS) out[f] = f === 'path' ? p : f === 'result' ? resultCode(m.result) : m[f] ?? null
    return out
  }

  // ---- copying and moving ----
  function copyInto(sources: string[], target: string, cut: boolean) {
    for (const s of sources) {
      if (s === PRACTICE_ROOT || s === target || isBelow(target, s)) throw fail('不能移入自身或子目录')
      if (nodes.has(`${target}/${lastSegment(s)}`)) throw fail('目标已有同名项目，请换一个文件夹')
    }
    for (const s of sources) {
      const base = `${target}/${lastSegment(s)}`
      const moved = below(s).map((k) => [k, base + k.slice(s.length), clone(nodes.get(k)!)] as const)
      if (cut) for (const [k] of moved) nodes.delete(k)
      for (const [, k, n] of moved) nodes.set(k, n)
    }
  }
  function sourceGame(p: string): GameInfo {
    return clone(gameAt(normalisePath(p)).meta)
  }

  function searchFiles(a: Record<string, unknown>) {
    const c = (a.conditions ?? {}) as Record<string, unknown>
    const scopes = Array.isArray(c.scopes) && c.scopes.length ? c.scopes.map(normalisePath) : [normalisePath(a.currentPath)]
    const text = (v: unknown) => String(v ?? '').trim().toLowerCase()
    const candidates: { path: string; meta: GameInfo; row: Record<string, unknown> }[] = []
    for (const [k, n] of nodes) {
      if (!scopes.some((s) => isBelow(k, s))) continue
      if (n.kind === 'file') candidates.push({ path: k, meta: n.meta, row: row(k, n) })
      if (n.kind === 'ztl') gameRows(k, n).forEach((r, i) => candidates.push({ path: r.path, meta: n.games[i], row: r }))
    }
    const q = text(c.query)
    const matches = candidates.filter(({ path, meta }) => {
      if (q && !`${lastSegment(path)} ${meta.title}`.toLowerCase().includes(q)) return false
      for (const [cond, field] of [['redPlayer', 'red_player'], ['blackPlayer', 'black_player'], ['event', 'event']] as const)
        if (text(c[cond]) && !text(meta[field]).includes(text(c[cond]))) return false
      if (c.result !== undefined && c.result !== null && Number(c.result) !== 9 && Number(c.result) !== resultCode(meta.result)) return false
      return true
    })
    if (matches.length && text(c.fen)) throw fail('管理练习不提供局面检索，请清空 FEN；真实用法见说明书')
    let files = matches.map((m) => m.row)
    const page = Number(a.page)
    const size = Number(a.pageSize)
    if (page >= 1 && size > 0) files = files.slice((page - 1) * size, page * size)
    return { files, total_count: matches.length, statistics: null }
  }

  function repair(a: Record<string, unknown>) {
    const edit = (a.edit ?? {}) as { smart_patch?: unknown; templates?: Record<string, unknown> }
    if (edit.smart_patch) throw fail('智能修补需要真实着法与开局驱动，练习请取消勾选并使用模板')
    const paths = (Array.isArray(a.paths) ? a.paths : []).map((p) => existing(p))
    const games: GameInfo[] = []
    for (const p of paths) for (const g of gamesAt(p)) if (!games.includes(g)) games.push(g)
    // A title template is refused before any game is written.
    if (Object.keys(edit.templates ?? {}).includes('title')) throw fail('批量改标题请在真实棋库中使用；本课练习赛事等资料字段')
    let written = 0
    for (const g of games)
      for (const [field, tpl] of Object.entries(edit.templates ?? {})) {
        const t = String(tpl ?? '')
        const value = t === '{空}' ? '' : t.replace(/\{([^{}]+)\}/g, (_, f: string) => String(g[f] ?? ''))
        if (t === '{空}' || value !== '') {
          g[field] = value
          written++
        }
      }
    return { scanned: games.length, updated: games.length, fields_written: written, errors: [] }
  }

  const handlers: Record<string, (a: Record<string, unknown>) => unknown> = {
    get_chess_files(a) {
      const [p, n] = need(a.currentPath)
      if (n.kind === 'ztl') return gameRows(p, n)
      if (n.kind !== 'folder') throw fail('这里不是文件夹或棋库')
      return childrenOf(p).map((k) => row(k, nodes.get(k)!))
    },
    // These three answer in MessagePack, as the real commands do.
    expand_ztl(a) {
      const [p, lib] = library(a.ztlPath)
      return encode(gameRows(p, lib))
    },
    get_folder_tree: () => encode(tree(PRACTICE_ROOT)),
    get_files_meta(a) {
      const paths = (Array.isArray(a.paths) ? a.paths : []).map((p) => existing(p))
      return encode(paths.map(metaOf))
    },
    search_files: searchFiles,
    create_folder(a) {
      const parent = folder(a.path)
      const p = `${parent}/${checkName(a.name)}`
      if (nodes.has(p)) throw fail('该名称已经存在')
      nodes.set(p, { kind: 'folder' })
      return null
    },
    create_ztl(a) {
      const parent = folder(a.parentPath)
      const info = (a.ztlInfo ?? {}) as Record<string, unknown>
      const name = checkName(String(info.name ?? '').trim().replace(/\.ztl$/i, ''))
      const p = `${parent}/${name}.ztl`
      if (nodes.has(p)) throw fail('该名称已经存在')
      nodes.set(p, { kind: 'ztl', author: String(info.author ?? ''), description: String(info.description ?? ''), games: [] })
      return null
    },
    deal_file(a) {
      const model = String(a.model ?? '')
      if (model === 'del' || model === 'rename') {
        const [p] = need(a.path)
        if (p === PRACTICE_ROOT) throw fail('不能修改练习根目录')
        if (model === 'del') {
          for (const k of below(p)) nodes.delete(k)
          return null
        }
        const to = `${parentPath(p)}/${checkName(a.newName)}`
        if (to !== p && nodes.has(to)) throw fail('该名称已经存在')
        const moved = below(p).map((k) => [k, to + k.slice(p.length), nodes.get(k)!] as const)
        for (const [k] of moved) nodes.delete(k)
        for (const [, k, n] of moved) nodes.set(k, n)
        return null
      }
      if (model === 'copyPaste' || model === 'cutPaste') {
        const target = folder(a.path)
        const sources = (Array.isArray(a.dealPaths) ? a.dealPaths : []).map((s) => need(s)[0])
        copyInto(sources, target, model === 'cutPaste')
        return null
      }
      throw fail('练习不提供此文件操作')
    },
    add_in_ztl_batch(a) {
      const [, lib] = library(a.ztlPath)
      const games = (Array.isArray(a.filePaths) ? a.filePaths : []).map((p) => sourceGame(String(p)))
      for (const g of games) lib.games.push({ ...g, title: uniqueTitle(g.title, lib.games.map((x) => x.title)) })
      return null
    },
    move_in_ztl_batch(a) {
      const [target, lib] = library(a.targetZtlPath)
      const sources = (Array.isArray(a.sources) ? a.sources : []).map((s) => {
        const src = (s ?? {}) as Record<string, unknown>
        const e = entry(src.ztlPath ?? src.path, src.index, src.expectedTitle)
        if (e.path === target) throw fail('不能移动到同一个棋库')
        return e
      })
      for (const e of sources) {
        const g = clone(e.lib.games[e.index])
        lib.games.push({ ...g, title: uniqueTitle(g.title, lib.games.map((x) => x.title)) })
      }
      const removals = sources.map((e) => ({ lib: e.lib, g: e.lib.games[e.index] }))
      for (const r of removals) r.lib.games.splice(r.lib.games.indexOf(r.g), 1)
      return null
    },
    move_ztl_entry(a) {
      const p = normalisePath(a.virtualPath)
      const { lib, index } = gameAt(p)
      if (!lib || index === undefined) throw fail('练习棋谱已变化，请重新选择')
      const other = String(a.action) === 'up' ? index - 1 : index + 1
      if (other < 0 || other >= lib.games.length) return false
      ;[lib.games[index], lib.games[other]] = [lib.games[other], lib.games[index]]
      return true
    },
    organize_ztl(a) {
      const action = String(a.action ?? '')
      if (action !== 'delete' && action !== 'rename') throw fail('练习不提供此棋库操作')
      const e = entry(a.path, a.index, a.expectedTitle)
      if (action === 'delete') {
        e.lib.games.splice(e.index, 1)
        return null
      }
      const title = checkName(a.newTitle)
      if (e.lib.games.some((g, i) => i !== e.index && g.title === title)) throw fail('已有同名棋谱')
      e.lib.games[e.index].title = title
      return null
    },
    batch_delete(a) {
      const paths = (Array.isArray(a.filePaths) ? a.filePaths : []).map((p) => {
        const [q] = need(p)
        if (q === PRACTICE_ROOT) throw fail('不能删除练习根目录')
        return q
      })
      const entries: { lib: Extract<Node, { kind: 'ztl' }>; index: number }[] = []
      for (const raw of Array.isArray(a.ztlGames) ? a.ztlGames : []) {
        const g = (raw ?? {}) as { path?: unknown; indices?: unknown; expectedTitles?: unknown }
        const indices = Array.isArray(g.indices) ? g.indices : []
        const titles = Array.isArray(g.expectedTitles) ? g.expectedTitles : []
        indices.forEach((i, k) => entries.push(entry(g.path, i, titles[k])))
      }
      entries.sort((x, y) => y.index - x.index)
      for (const e of entries) e.lib.games.splice(e.index, 1)
      for (const p of paths) for (const k of below(p)) nodes.delete(k)
      return null
    },
    repair_chess_properties: repair,
    get_properties(a) {
      const [p, n] = [normalisePath(a.path), nodes.get(normalisePath(a.path))]
      const file = { name: lastSegment(p), path: p, size: 256, modified_at: 0 }
      if (n?.kind === 'ztl')
        return { kind: 'ztl', file, ztl: { name: stripZtl(lastSegment(p)), author: n.author, description: n.description, game_count: n.games.length, version: 1, created_at: 0, updated_at: 0 } }
      const { meta } = gameAt(p)
      return { kind: 'file', file, chess: clone(meta) }
    },
    update_ztl_info(a) {
      const [, lib] = library(a.ztlPath)
      lib.author = String(a.author ?? '')
      lib.description = String(a.description ?? '')
      return null
    },
    update_chess_properties(a) {
      const p = normalisePath(a.path)
      const g = gameAt(p)
      const info = { ...((a.info ?? {}) as Record<string, unknown>) }
      if ('title' in info) {
        info.title = checkName(info.title)
        if (g.lib && g.lib.games.some((x, i) => i !== g.index && x.title === info.title)) throw fail('已有同名棋谱')
      }
      Object.assign(g.meta, clone(info))
      return g.meta.title
    },
  }

  const session: PracticeSession = {
    root: PRACTICE_ROOT,
    id: '',
    report,
    cancelDialogs: null,
    paths: () => [...nodes.keys()],
    async invoke(command, args = {}) {
      const h = Object.prototype.hasOwnProperty.call(handlers, command) ? handlers[command] : undefined
      if (!h) throw fail(NOT_IN_PRACTICE)
      const a = (args ?? {}) as Record<string, unknown>
      const result = clone(h(a))
      if (CHANGING.has(command)) {
        const sequence = ++counter
        session.report({ action: { command, args: clone(a), sequence, result: clone(result) }, version: sequence })
      } else if (command === 'search_files') session.report({ searchResult: clone(a.conditions ?? null) })
      else if (command === 'get_properties') session.report({ propertiesOpen: true })
      return result
    },
  }
  return session
}

const stripZtl = (name: string) => name.replace(/\.ztl$/i, '')
