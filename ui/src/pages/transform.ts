// The conversion window's state: the source lists of its three tabs, the jobs they start and
// the progress the back end reports while a conversion runs.
import { reactive } from 'vue'
import { addUnique, errText } from '@/manager/dialogs/rules'

export type TransformTab = 'convert' | 'clean' | 'gif'
export type AddKind = 'files' | 'folders' | 'notes' | 'gif'

export const OUTPUT_FORMATS = [
  { label: 'ZT (Zentho专属)', value: 'zt' },
  { label: 'XQF (象棋演播室)', value: 'xqf' },
  { label: 'PGN (通用棋谱)', value: 'pgn' },
  { label: 'DXQ (UBB 文本格式)', value: 'dxq' },
] as const

export const ADD_DIALOGS: Record<AddKind, { directory: boolean; title: string; extensions: string[] | null }> = {
  files: { directory: false, title: '选择文件', extensions: ['zt', 'xqf', 'pgn', 'dxq', 'cbr', 'cbl'] },
  folders: { directory: true, title: '选择文件夹', extensions: null },
  notes: { directory: false, title: '选择文件', extensions: ['zt', 'dxq', 'xqf'] },
  gif: { directory: false, title: '选择文件', extensions: ['gif'] },
}

export interface TransformDeps {
  invoke: (command: string, args?: Record<string, unknown>) => Promise<unknown>
  open: (o: { title: string; multiple: boolean; directory: boolean; filters?: { name: string; extensions: string[] }[] }) => Promise<string | string[] | null>
  message: (type: 'warning' | 'error', text: string) => void
  notify: (title: string, message: string, type?: 'success' | 'warning') => void
  log?: (...a: unknown[]) => void
}

export interface ProgressEvent { kind?: string; task?: string; done?: number; total?: number }

// What a conversion answered: how many files were written, the folders they went into, and
// the games that were read but not converted (with the reason; `game` numbers a game of a
// CBL library, 0 for a single-game file).
export interface TransformRefusal { path: string; game: number; reason: string }
export interface TransformResult { written: number; folders: string[]; refused: TransformRefusal[] }

export function transformResultOf(v: unknown): TransformResult {
  const o = (v && typeof v === 'object' ? v : {}) as Record<string, unknown>
  const refused = Array.isArray(o.refused) ? o.refused : []
  return {
    written: Number.isFinite(Number(o.written)) ? Number(o.written) : 0,
    folders: Array.isArray(o.folders) ? o.folders.map(String) : [],
    refused: refused.map((r) => {
      const x = (r && typeof r === 'object' ? r : {}) as Record<string, unknown>
      return { path: String(x.path ?? ''), game: Number(x.game) || 0, reason: String(x.reason ?? '') }
    }),
  }
}

// The outcome of a GIF recognition run, kept in the window until the next run: the file and
// the frame where reading stopped when the answer names them (an object with `file` / `frame`,
// or a text naming the file's path and "第 N 帧"), else the one file of the run.
export interface GifOutcome { ok: boolean; text: string; file: string | null; frame: number | null; files: string[] }

export function gifFailureOf(e: unknown, files: string[]): GifOutcome {
  const o = e && typeof e === 'object' && !(e instanceof Error) ? (e as Record<string, unknown>) : null
  const text = o ? String(o.message ?? o.error ?? JSON.stringify(o)) : errText(e)
  const named = o && typeof (o.file ?? o.path) === 'string' ? String(o.file ?? o.path) : null
  const file = named ?? files.find((f) => text.includes(f)) ?? (files.length === 1 ? files[0] : null)
  const n = o && Number.isInteger(Number(o.frame)) && o.frame !== null && o.frame !== undefined ? Number(o.frame) : Number(text.match(/第\s*(\d+)\s*帧/)?.[1] ?? NaN)
  return { ok: false, text, file, frame: Number.isFinite(n) ? n : null, files: [...files] }
}

export const refusalLabel = (r: TransformRefusal) => (r.game > 0 ? `${r.path} 第${r.game}局` : r.path)

export const writtenText = (r: TransformResult) => (r.written > 0 ? `已写入 ${r.written} 个文件` : '没有写入任何文件')

// The finished run in words: a title, the head line, and the whole account (where the files
// went, each source not converted with its reason) for a notice that shows it all.
export function transformSummary(r: TransformResult): { type: 'success' | 'warning'; title: string; head: string; text: string } {
  const lines = r.folders.map((d) => `位置：${d}`)
  if (r.refused.length === 0) {
    const head = r.written > 0 ? `棋谱转换完成，${writtenText(r)}` : '棋谱转换完成，没有需要转换的文件'
    return { type: 'success', title: '成功', head, text: [head, ...lines].join('\n') }
  }
  const head = `${writtenText(r)}，${r.refused.length} 个棋谱未转换`
  const refusals = r.refused.map((x) => `${refusalLabel(x)}：${x.reason}`)
  return {
    type: 'warning', title: r.written > 0 ? '部分未转换' : '未转换', head,
    text: [head, ...lines, `未转换 ${r.refused.length} 个：`, ...refusals].join('\n'),
  }
}

export function createTransform(deps: TransformDeps) {
  const state = reactive({
    tab: 'convert' as TransformTab,
    convert: { files: [] as string[], folders: [] as string[], targetFormat: 'zt' },
    clean: { files: [] as string[] },
    gif: { files: [] as string[], targetFormat: 'zt' },
    // The running conversion's progress (from the back end's events).
    progress: { running: false, done: 0, total: 0 },
    // The last finished conversion's answer, shown until the next run starts.
    result: null as TransformResult | null,
    gifBusy: false,
    gifResult: null as GifOutcome | null,
  })

  function listOf(kind: AddKind): string[] {
    if (kind === 'files') return state.convert.files
    if (kind === 'folders') return state.convert.folders
    if (kind === 'notes') return state.clean.files
    return state.gif.files
  }
  function setList(kind: AddKind, list: string[]) {
    if (kind === 'files') state.convert.files = list
    else if (kind === 'folders') state.convert.folders = list
    else if (kind === 'notes') state.clean.files = list
    else state.gif.files = list
  }

  async function add(kind: AddKind): Promise<void> {
    const d = ADD_DIALOGS[kind]
    let picked: string | string[] | null
    try {
      picked = await deps.open({
        title: d.title, multiple: true, directory: d.directory,
        ...(d.extensions ? { filters: [{ name: 'Supported Files', extensions: d.extensions }] } : {}),
      })
    } catch (e) {
      ;(deps.log ?? console.error)('Selection error:', e)
      return
    }
    if (!picked || (Array.isArray(picked) && picked.length === 0)) return
    setList(kind, addUnique(listOf(kind), Array.isArray(picked) ? picked : [picked]))
  }

  function remove(kind: AddKind, path: string) {
    setList(kind, listOf(kind).filter((p) => p !== path))
  }

  function onProgress(p: ProgressEvent) {
    if (!state.progress.running || p?.kind !== 'progress' || p.task !== 'transform') return
    const total = Number(p.total)
    const done = Number(p.done)
    if (Number.isFinite(total) && total >= 0) state.progress.total = total
    if (Number.isFinite(done) && done >= 0) state.progress.done = Math.min(done, state.progress.total || done)
  }

  async function startConvert(): Promise<void> {
    const c = state.convert
    if (c.files.length === 0 && c.folders.length === 0) {
      deps.message('warning', '请至少选择一个文件或文件夹')
      return
    }
    state.progress = { running: true, done: 0, total: 0 }
    state.result = null
    try {
      const r = transformResultOf(await deps.invoke('transform', { files: [...c.files], folders: [...c.folders], targetType: c.targetFormat }))
      state.result = r
      if (r.refused.length === 0) deps.notify('成功', '棋谱转换完成')
      else {
        const sum = transformSummary(r)
        deps.notify(sum.title, sum.head, 'warning')
      }
      c.files = []
      c.folders = []
    } catch (e) {
      deps.message('error', '转换失败: ' + errText(e))
    } finally {
      state.progress.running = false
    }
  }

  async function startClean(): Promise<void> {
    if (state.clean.files.length === 0) {
      deps.message('warning', '请先选择注释文件')
      return
    }
    const filePaths = [...state.clean.files]
    try {
      await deps.invoke('clean_notes_command', { filePaths })
      deps.notify('成功', '棋谱转换完成')
    } catch (e) {
      deps.message('error', '转换失败: ' + errText(e))
    } finally {
      state.clean.files = []
    }
  }

  async function startGif(): Promise<void> {
    if (state.gif.files.length === 0) {
      deps.message('warning', '请至少选择一个 GIF 图片')
      return
    }
    state.gifBusy = true
    state.gifResult = null
    const files = [...state.gif.files]
    try {
      await deps.invoke('gif_to_chess', { files, targetType: state.gif.targetFormat })
      deps.notify('成功', 'GIF识别并导出棋谱完成')
      state.gifResult = { ok: true, text: 'GIF识别并导出棋谱完成', file: null, frame: null, files }
      state.gif.files = []
    } catch (e) {
      state.gifResult = gifFailureOf(e, files)
      deps.message('error', '转换失败: ' + state.gifResult.text)
    } finally {
      state.gifBusy = false
    }
  }

  // Stops a running GIF conversion before its next frame; records already written stay.
  async function cancelGif(): Promise<void> {
    if (!state.gifBusy) return
    try {
      await deps.invoke('gif_to_chess_cancel', {})
    } catch (e) {
      deps.message('error', '停止失败: ' + errText(e))
    }
  }

  return { state, add, remove, onProgress, startConvert, startClean, startGif, cancelGif }
}

export const progressPercentOf = (p: { done: number; total: number }) =>
  p.total > 0 ? Math.max(0, Math.min(100, Math.floor((p.done / p.total) * 100))) : 0
