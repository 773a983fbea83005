// The position-database dialog: its figures and the texts of its actions' answers, and the
// actions themselves over injectable commands, dialogs and messages.
import { errorText } from '@/shell/services'

export const ROW_LIMIT = 50_000_000

export interface DbStats {
  count?: number
  avg_depth?: number | null
  max_depth?: number | null
  size_mb?: number | null
}

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : null)
const n0 = (v: unknown) => num(v) ?? 0

export function statsRows(s: DbStats | null | undefined): { label: string; value: string }[] {
  const avg = num(s?.avg_depth)
  const max = num(s?.max_depth)
  const size = num(s?.size_mb)
  return [
    { label: '已收录局面', value: String(n0(s?.count)) },
    { label: '平均深度', value: avg === null ? '—' : avg.toFixed(1) },
    { label: '最大深度', value: max === null ? '—' : String(max) },
    { label: '占用空间', value: size === null ? '—' : `${size} MB` },
  ]
}

export const limitHint = (locale?: string) => ` 超过 ${ROW_LIMIT.toLocaleString(locale)} 条时，会自动先清理深度最低的。 `

type Kind = 'success' | 'warning' | 'error'
export interface Note { type: Kind; text: string }

export function checkpointNote(r: { busy?: unknown; freed_mb?: unknown } | null): Note {
  if (r?.busy === true || r?.busy === 1) return { type: 'warning', text: '局面库正被占用，本次未能合并，稍后再试' }
  const freed = n0(r?.freed_mb)
  return { type: 'success', text: freed > 0 ? `已合并落盘，WAL 释放 ${freed} MB` : '已合并落盘（WAL 本来就是空的）' }
}
export const trimNote = (n: unknown): Note =>
  ({ type: 'success', text: n0(n) > 0 ? `已清理 ${n0(n)} 条（先删深度最低的）` : '当前未超上限，无需清理' })
export const clearNote = (n: unknown): Note => ({ type: 'success', text: `已清空 ${n0(n)} 条` })

export const isDbFile = (path: string) => /\.db$/i.test(path)
// The rows a batch answer could not store (its `write_failed` and `write_error`), or ''.
export function writeFailureText(r: Record<string, unknown> | null | undefined): string {
  const failed = n0(r?.write_failed)
  if (failed <= 0) return ''
  return `写入局面库失败 ${failed} 条` + (typeof r?.write_error === 'string' && r.write_error ? `：${r.write_error}` : '')
}
export function importNote(path: string, r: Record<string, unknown> | null): Note {
  if (isDbFile(path))
    return n0(r?.skipped) > 0
      ? { type: 'warning', text: `合并完成：新增 ${n0(r?.added)} 条（同局面只在深度不低于原值时覆盖），现在共 ${n0(r?.after)} 条；${n0(r?.skipped)} 条内容不合局面表（着法过长或数值越界），已跳过` }
      : { type: 'success', text: `合并完成：新增 ${n0(r?.added)} 条（同局面只在深度不低于原值时覆盖），现在共 ${n0(r?.after)} 条` }
  const text = `导入完成：${n0(r?.entries)} 条有效，${n0(r?.bad)} 条跳过`
  const failed = writeFailureText(r)
  return failed ? { type: 'warning', text: `${text}；${failed}` } : { type: 'success', text }
}

export const exportName = (now: Date) => `zt_position_db_${now.toISOString().slice(0, 10)}.db`
export const exportNote = (bytes: unknown, path: string): Note =>
  ({ type: 'success', text: `已导出 ${(n0(bytes) / 1048576).toFixed(1)} MB 到：${path}` })

export interface KillAnswer {
  lines?: number; positions?: number; imported?: number; engine_best?: number; confirmed?: number
  shorter_mate?: number; groups?: number; bad?: number; elapsed_ms?: number; errors?: string[]
}
export function killImportNote(files: number, r: KillAnswer | null): { title: string; type: 'success' | 'warning'; message: string } {
  const a = r ?? {}
  const parts = [
    `${files} 个文件 / ${n0(a.lines)} 行`,
    `有效局面 ${n0(a.positions)}`,
    `入库 ${n0(a.imported)}`,
    `引擎确认杀棋 ${n0(a.confirmed)} 条（补到 best ${n0(a.engine_best)}）`,
  ]
  if (n0(a.groups) > 1) parts.push(`按手数分 ${n0(a.groups)} 组`)
  if (n0(a.shorter_mate) !== 0) parts.push(`引擎给出更短杀 ${n0(a.shorter_mate)} 条`)
  parts.push(`耗时 ${(n0(a.elapsed_ms) / 1000).toFixed(1)}s`)
  if (n0(a.bad) !== 0) parts.push(`跳过 ${n0(a.bad)} 行`)
  const errors = Array.isArray(a.errors) ? a.errors : []
  let message = parts.join('，')
  if (errors.length) message += '\n' + errors.slice(0, 4).join('\n')
  return { title: '杀法题目导入', type: errors.length || n0(a.bad) !== 0 ? 'warning' : 'success', message }
}

export interface PositionDbDeps {
  invoke: (cmd: string, args?: Record<string, unknown>) => Promise<unknown>
  open: (o: Record<string, unknown>) => Promise<string | string[] | null>
  save: (o: Record<string, unknown>) => Promise<string | null>
  confirmClear: () => Promise<boolean>
  note: (n: Note) => void
  notify: (n: { title: string; type: 'success' | 'warning'; message: string; duration: number }) => void
  now?: () => Date
}
export interface PositionDbState {
  visible: boolean
  loading: boolean
  stats: DbStats
  mateMoves: number
  mateRunning: boolean
  // A database merge is running: the dialog offers to cancel it.
  merging?: boolean
}

// The dialog's actions over its state; every failure becomes an error note with its prefix.
export function positionDbActions(state: PositionDbState, d: PositionDbDeps) {
  const fail = (prefix: string) => (e: unknown) => d.note({ type: 'error', text: prefix + errorText(e) })
  async function refresh() {
    state.loading = true
    try {
      state.stats = ((await d.invoke('position_db_stats')) ?? {}) as DbStats
    } catch (e) {
      fail('读取局面库统计失败：')(e)
    } finally {
      state.loading = false
    }
  }
  return {
    refresh,
    async show() {
      state.visible = true
      await refresh()
    },
    async checkpoint() {
      try {
        d.note(checkpointNote((await d.invoke('position_db_checkpoint')) as { busy?: unknown; freed_mb?: unknown }))
        await refresh()
      } catch (e) {
        fail('同步失败：')(e)
      }
    },
    async trim() {
      try {
        d.note(trimNote(await d.invoke('position_db_trim', { maxRows: ROW_LIMIT })))
        await refresh()
      } catch (e) {
        fail('清理失败：')(e)
      }
    },
    async clear() {
      if (!(await d.confirmClear().catch(() => false))) return
      try {
        d.note(clearNote(await d.invoke('position_db_clear')))
        await refresh()
      } catch (e) {
        fail('清空失败：')(e)
      }
    },
    async importKill() {
      const picked = await d.open({
        title: '选择杀法题目文本（每行 名称,fen）', multiple: true, directory: false,
        filters: [{ name: '题目文本', extensions: ['txt', 'csv', 'dat'] }],
      }).catch(() => null)
      if (!picked || (Array.isArray(picked) && picked.length === 0)) return
      const paths = Array.isArray(picked) ? picked : [picked]
      state.mateRunning = true
      try {
        const r = (await d.invoke('position_import_kill_fens', { paths, mateMoves: state.mateMoves })) as KillAnswer
        d.notify({ ...killImportNote(paths.length, r), duration: 9000 })
        await refresh()
      } catch (e) {
        fail('导入失败：')(e)
      } finally {
        state.mateRunning = false
      }
    },
    async importFile() {
      const picked = await d.open({
        title: '导入局面库', multiple: false, directory: false,
        filters: [{ name: '局面库 / 文本', extensions: ['db', 'txt', 'csv'] }],
      }).catch(() => null)
      const path = Array.isArray(picked) ? picked[0] : picked
      if (!path) return
      const merge = isDbFile(path)
      state.merging = merge
      try {
        const r = merge
          ? await d.invoke('position_db_import_db', { sourcePath: path })
          : await d.invoke('position_db_import_text', { sourcePath: path, defaultDepth: null, srcTag: null })
        d.note(importNote(path, r as Record<string, unknown>))
        await refresh()
      } catch (e) {
        fail('导入失败：')(e)
        // a cancelled or failed merge keeps the batches merged before it
        if (merge) await refresh()
      } finally {
        state.merging = false
      }
    },
    // Stops a running merge after its current batch; the merge itself then reports.
    async cancelMerge() {
      await d.invoke('position_db_import_cancel').catch(fail('取消失败：'))
    },
    async exportBackup() {
      const path = await d.save({
        title: '导出局面库', defaultPath: exportName((d.now ?? (() => new Date()))()),
        filters: [{ name: 'SQLite 数据库', extensions: ['db'] }],
      }).catch(() => null)
      if (!path) return
      try {
        d.note(exportNote(await d.invoke('position_db_export', { targetPath: path }), path))
      } catch (e) {
        fail('导出失败：')(e)
      }
    },
  }
}
