import { describe, expect, it, vi } from 'vitest'
import { folderLibrarySummary, folderReportOf, job, jobText, onJobProgress, withJob } from '@/manager/libraryJobs'

describe('全量转换为棋库', () => {
  it('tells how many games went in and which files were left out and why', () => {
    const one = folderReportOf({ library: '/r/实战.ztl', games: 198, skipped: [{ path: '/r/实战/b.xqf', reason: '数据错误！' }] })
    expect(folderLibrarySummary([one])).toEqual({
      type: 'warning',
      text: '转换成功！生成棋库「实战.ztl」，共 198 局\n跳过 1 个无法读取的文件：\n/r/实战/b.xqf：数据错误！',
    })
    expect(folderLibrarySummary([folderReportOf({ library: '/r/a.ztl', games: 2, skipped: [] }), folderReportOf({ library: '/r/b.ztl', games: 3, skipped: [] })]))
      .toEqual({ type: 'success', text: '转换成功！生成 2 个棋库，共 5 局：\na.ztl：2 局\nb.ztl：3 局' })
    expect(folderLibrarySummary([folderReportOf({ library: '', games: 0, skipped: [] })]).text).toBe('未发现有效棋谱，未生成棋库。')
  })

  it('shows the progress line only for a job over a second, and only its own events', async () => {
    vi.useFakeTimers()
    let finish: (v: unknown) => void = () => {}
    const running = withJob('toZtl', '正在转换为棋库', () => new Promise((r) => { finish = r }))
    onJobProgress({ kind: 'progress', task: 'transform', done: 9, total: 9 })
    expect(job.shown).toBe(false)
    onJobProgress({ kind: 'progress', task: 'toZtl', done: 40, total: 200, folder: 1, folders: 2 })
    vi.advanceTimersByTime(999)
    expect(job.shown).toBe(false)
    vi.advanceTimersByTime(1)
    expect(job.shown).toBe(true)
    expect(jobText(job)).toBe('正在转换为棋库（第 1/2 个文件夹） 40/200')
    finish({ ok: 1 })
    await expect(running).resolves.toEqual({ ok: 1 })
    expect(job.shown).toBe(false)
    vi.useRealTimers()
  })
})
