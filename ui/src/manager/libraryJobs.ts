// The manager's longer jobs: a line that shows their progress once they run for over a second,
// and the summaries of what 全量转换为棋库 did.
import { reactive } from 'vue'
import { lastComponent } from './paths'

// ---- progress of a running job ----
export const job = reactive({ task: '', label: '', done: 0, total: 0, folder: 0, folders: 0, shown: false })
export const JOB_SHOW_AFTER_MS = 1000

export async function withJob<T>(task: string, label: string, work: () => Promise<T>): Promise<T> {
  Object.assign(job, { task, label, done: 0, total: 0, folder: 0, folders: 0, shown: false })
  const timer = setTimeout(() => { if (job.task === task) job.shown = true }, JOB_SHOW_AFTER_MS)
  try {
    return await work()
  } finally {
    clearTimeout(timer)
    Object.assign(job, { task: '', shown: false })
  }
}

// An "app_event" of kind progress {task, done, total, folder?, folders?} of the running job.
export function onJobProgress(p: { kind?: string; task?: string; done?: unknown; total?: unknown; folder?: unknown; folders?: unknown } | null) {
  if (!p || p.kind !== 'progress' || !job.task || p.task !== job.task) return
  const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : 0)
  job.done = n(p.done)
  job.total = n(p.total)
  job.folder = n(p.folder)
  job.folders = n(p.folders)
}

export function jobText(j: typeof job): string {
  const where = j.folders > 1 ? `（第 ${j.folder}/${j.folders} 个文件夹）` : ''
  return `${j.label}${where}` + (j.total > 0 ? ` ${j.done}/${j.total}` : '…')
}

// ---- 全量转换为棋库 ----
export interface FolderSkip { path: string; reason: string }
export interface FolderLibraryReport { library: string; games: number; skipped: FolderSkip[] }

export function folderReportOf(v: unknown): FolderLibraryReport {
  const o = (v && typeof v === 'object' ? v : {}) as Record<string, unknown>
  const skipped = Array.isArray(o.skipped) ? o.skipped : []
  return {
    library: typeof o.library === 'string' ? o.library : '',
    games: Number.isFinite(Number(o.games)) ? Number(o.games) : 0,
    skipped: skipped.map((s) => {
      const x = (s && typeof s === 'object' ? s : {}) as Record<string, unknown>
      return { path: String(x.path ?? ''), reason: String(x.reason ?? '') }
    }),
  }
}

// What one or several folders' conversions did: the libraries and their game counts, then
// every file left out with its reason.
export function folderLibrarySummary(reports: FolderLibraryReport[]): { type: 'success' | 'warning'; text: string } {
  const made = reports.filter((r) => r.library)
  const games = made.reduce((s, r) => s + r.games, 0)
  const skipped = reports.flatMap((r) => r.skipped)
  const lines: string[] = []
  if (made.length === 0) lines.push('未发现有效棋谱，未生成棋库。')
  else if (made.length === 1) lines.push(`转换成功！生成棋库「${lastComponent(made[0].library)}」，共 ${games} 局`)
  else lines.push(`转换成功！生成 ${made.length} 个棋库，共 ${games} 局：`, ...made.map((r) => `${lastComponent(r.library)}：${r.games} 局`))
  if (skipped.length) lines.push(`跳过 ${skipped.length} 个无法读取的文件：`, ...skipped.map((s) => `${s.path}：${s.reason}`))
  return { type: skipped.length || made.length === 0 ? 'warning' : 'success', text: lines.join('\n') }
}
