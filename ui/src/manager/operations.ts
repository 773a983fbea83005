// What the manager's actions send and how their answers are told: deleting, the manager
// clipboard and its paste, moving rows by dragging, files dropped from the system, and the
// one-at-a-time moving of library entries.
import { renamePath, type PathChange } from '@/shell/paths'
import { entryLibrary, entryTitle, isLibraryPath, type Row } from './paths'

export type Invoke = (command: string, args: Record<string, unknown>) => Promise<unknown>
const errText = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e))

// ---- delete ----
export interface Command {
  command: string
  args: Record<string, unknown>
}
export function deleteCommand(targets: Row[]): Command {
  if (targets.length === 1) {
    const r = targets[0]
    if (r.ext === '内嵌zt')
      return { command: 'organize_ztl', args: { path: entryLibrary(r.path), index: Number(r.id), expectedTitle: entryTitle(r.path), action: 'delete' } }
    return { command: 'deal_file', args: { path: r.path, model: 'del', dealPaths: [], newName: '' } }
  }
  const filePaths: string[] = []
  const byLibrary = new Map<string, { path: string; indices: number[]; expectedTitles: string[] }>()
  for (const r of targets) {
    if (r.ext !== '内嵌zt') {
      filePaths.push(r.path)
      continue
    }
    const lib = entryLibrary(r.path)
    let g = byLibrary.get(lib)
    if (!g) byLibrary.set(lib, (g = { path: lib, indices: [], expectedTitles: [] }))
    g.indices.push(Number(r.id))
    g.expectedTitles.push(entryTitle(r.path))
  }
  return { command: 'batch_delete', args: { filePaths, ztlGames: [...byLibrary.values()] } }
}

// The question before deleting: it names what goes (up to five names, then how many more)
// and, when a folder is among the targets, warns that it goes with everything inside it.
// The title names the kind of thing deleted.
const SHOWN_NAMES = 5
function kindWord(r: Row): string {
  if (r.ext === '内嵌zt') return '棋库中的棋谱'
  if (r.type_ === 'folder') return '文件夹'
  if (/\.(ztl|cbl)$/i.test(r.name)) return '棋库'
  return '棋谱文件'
}
// One kind for all the targets, or null when they are of several kinds.
function sharedKind(targets: Row[]): string | null {
  const kinds = new Set(targets.map(kindWord))
  return kinds.size === 1 ? [...kinds][0] : null
}
export function deleteTitle(targets: Row[]): string {
  return '删除' + (sharedKind(targets) ?? '文件/文件夹')
}
export function deleteQuestion(targets: Row[]): string {
  const warning = targets.some((r) => r.type_ === 'folder') ? '\n如果是文件夹会递归删除所有子文件夹，请谨慎操作！' : ''
  if (targets.length === 1) return `确定删除${kindWord(targets[0])}「${targets[0].name}」？` + warning
  const names = targets.slice(0, SHOWN_NAMES).map((r) => `「${r.name}」`).join('、')
  const more = targets.length > SHOWN_NAMES ? ` 等 ${targets.length} 项` : ''
  const what = sharedKind(targets) ?? '文件/文件夹'
  return `确定删除选中的 ${targets.length} 个${what}？\n${names}${more}` + warning
}

// ---- manager clipboard ----
export type ClipMode = 'copy' | 'cut'
export const CLIP_RE = /^(copy|cut):(.+)$/s

// The main window's service: adds a "copy:" or "cut:" text; false when it is there already.
export function appendClipboard(list: string[], text: string): boolean {
  if (typeof text !== 'string' || !CLIP_RE.test(text)) throw '无效的待粘贴路径'
  if (list.includes(text)) return false
  list.push(text)
  return true
}
// Renames carry the clipboard's paths along.
export function renameClipboard(list: string[], changes: PathChange[], descendants: boolean): void {
  for (let i = 0; i < list.length; i++) {
    const m = CLIP_RE.exec(list[i])
    if (m) list[i] = `${m[1]}:${renamePath(m[2], changes, descendants)}`
  }
}

// Adds the paths; answers how many were new. `append` is the main window's service, which
// answers false for a text already present and throws for an invalid one.
export function addToClipboard(append: (text: string) => boolean, mode: ClipMode, paths: string[]): number {
  let added = 0
  for (const p of paths) if (append(`${mode}:${p}`)) added++
  return added
}
export function clipboardMessage(mode: ClipMode, count: number, added: number): string {
  if (count === 1) {
    if (added === 1) return mode === 'copy' ? '已加入待复制列表' : '已加入待剪切列表'
    return mode === 'copy' ? '该文件已在待复制列表中' : '该文件已在待剪切列表中'
  }
  return `${mode === 'copy' ? '已加入待复制列表' : '已加入待剪切列表'} ${added} 项`
}

export interface PasteOutcome {
  messages: { type: 'success' | 'error'; text: string }[]
  remaining: string[]
}
// Pastes the copy entries, then the cut entries, into the target folder. A part that fails
// keeps its entries in the clipboard; the other part still runs.
export async function paste(clipboard: string[], target: string, invoke: Invoke): Promise<PasteOutcome> {
  const out: PasteOutcome = { messages: [], remaining: [...clipboard] }
  const parts: [ClipMode, string, string, string][] = [
    ['copy', 'copyPaste', '已成功复制粘贴 {} 个文件', '复制未全部完成，待处理项已保留，请核对列表后重试：{}'],
    ['cut', 'cutPaste', '已成功剪切粘贴 {} 个文件', '剪切未全部完成，待处理项已保留，请核对列表后重试：{}'],
  ]
  for (const [mode, model, ok, bad] of parts) {
    const entries = clipboard.filter((t) => t.startsWith(mode + ':'))
    if (entries.length === 0) continue
    const dealPaths = entries.map((t) => t.slice(mode.length + 1))
    try {
      await invoke('deal_file', { path: target, model, dealPaths, newName: '' })
      out.remaining = out.remaining.filter((t) => !entries.includes(t))
      out.messages.push({ type: 'success', text: ok.replace('{}', String(entries.length)) })
    } catch (e) {
      out.messages.push({ type: 'error', text: bad.replace('{}', errText(e)) })
    }
  }
  return out
}

// ---- dragging rows ----
export function dragTitle(items: Row[]): string {
  if (items.length === 1) return items[0].name || '棋谱'
  const libs = items.filter((r) => isLibraryPath(r.path)).length
  if (libs === items.length) return `${libs} 个棋库`
  if (libs === 0) return `${items.length} 个棋谱`
  return `${items.length} 项`
}
export function movedDescription(paths: string[]): string {
  const libs = paths.filter(isLibraryPath).length
  const games = paths.length - libs
  return [games ? `${games} 个棋谱` : '', libs ? `${libs} 个棋库` : ''].filter(Boolean).join(' + ')
}

// ---- files dropped from the system ----
const DROPPABLE = new Set(['zt', 'xqf', 'pgn', 'dxq', 'cbr', 'ztl'])
export function droppableFiles(paths: string[]): string[] {
  return paths.filter((p) => {
    const i = p.lastIndexOf('.')
    return i >= 0 && DROPPABLE.has(p.slice(i + 1).toLowerCase())
  })
}
// The number of files an import reports: the answer's list length, else the number chosen.
// A CBL library is read where it lies but is not indexed.
export const CBL_NOT_INDEXED = 'CBL 棋库不进搜索索引：其中的棋谱要在右键「转换为ztl棋库」后才能被搜索到'

// What an import answered: the list of files written, or the number of games added to a library.
export const importedCount = (answer: unknown, chosen: number) =>
  Array.isArray(answer) ? answer.length : typeof answer === 'number' && Number.isFinite(answer) ? answer : chosen

// ---- moving a library entry up or down ----
// One move runs at a time; requests made meanwhile collapse into the last one, performed
// after the running move.
export function createMoveRunner(step: (dir: 'up' | 'down') => Promise<boolean>) {
  let running = false
  let pending: 'up' | 'down' | null = null
  return {
    async request(dir: 'up' | 'down'): Promise<void> {
      if (running) {
        pending = dir
        return
      }
      running = true
      try {
        let next: 'up' | 'down' | null = dir
        while (next) {
          const go = await step(next)
          next = pending
          pending = null
          if (!go) next = null
        }
      } finally {
        running = false
        pending = null
      }
    },
    get busy() {
      return running
    },
  }
}
