import { describe, expect, it } from 'vitest'
import { createTransform, gifFailureOf, progressPercentOf, refusalLabel, transformSummary, type TransformDeps } from '@/pages/transform'

function setup(picks: (string[] | null | Error)[] = [], answers: Record<string, unknown> = {}) {
  const calls: [string, unknown][] = []
  const opened: unknown[] = []
  const messages: [string, string][] = []
  const notes: string[][] = []
  const logs: unknown[] = []
  let release: (() => void) | null = null
  const deps: TransformDeps = {
    invoke: (c, a) => {
      calls.push([c, a])
      const v = answers[c]
      if (v === 'hold') return new Promise((r) => (release = () => r(null)))
      return v instanceof Error ? Promise.reject(v.message) : Promise.resolve(v ?? null)
    },
    open: async (o) => {
      opened.push(o)
      const p = picks.shift() ?? null
      if (p instanceof Error) throw p
      return p
    },
    message: (t, m) => void messages.push([t, m]),
    notify: (t, m, type) => void notes.push(type ? [t, m, type] : [t, m]),
    log: (...a) => void logs.push(a),
  }
  return { t: createTransform(deps), calls, opened, messages, notes, logs, release: () => release?.() }
}

describe('conversion window', () => {
  it('lists a path once however often it is added, in first-seen order', async () => {
    const s = setup([['a.xqf', 'b.pgn', 'a.xqf'], ['b.pgn', 'c.cbl'], null, new Error('boom')])
    for (let i = 0; i < 4; i++) await s.t.add('files')
    expect(s.t.state.convert.files).toEqual(['a.xqf', 'b.pgn', 'c.cbl'])
    expect(s.opened[0]).toEqual({ title: '选择文件', multiple: true, directory: false, filters: [{ name: 'Supported Files', extensions: ['zt', 'xqf', 'pgn', 'dxq', 'cbr', 'cbl'] }] })
    expect(s.logs).toHaveLength(1)
    expect((s.logs[0] as unknown[])[0]).toBe('Selection error:')
    s.t.remove('files', 'b.pgn')
    expect(s.t.state.convert.files).toEqual(['a.xqf', 'c.cbl'])
  })

  it('converts a folder alone with an empty file list, then empties the lists', async () => {
    const s = setup([['D:/f']])
    await s.t.startConvert()
    expect(s.messages).toEqual([['warning', '请至少选择一个文件或文件夹']])
    await s.t.add('folders')
    expect((s.opened[0] as { directory: boolean; filters?: unknown }).directory).toBe(true)
    expect((s.opened[0] as { filters?: unknown }).filters).toBeUndefined()
    s.t.state.convert.targetFormat = 'pgn'
    await s.t.startConvert()
    expect(s.calls).toEqual([['transform', { files: [], folders: ['D:/f'], targetType: 'pgn' }]])
    expect(s.notes).toEqual([['成功', '棋谱转换完成']])
    expect(s.t.state.convert.folders).toEqual([])
    expect(s.t.state.convert.targetFormat).toBe('pgn')
  })

  it('reports the refused games and what was written instead of plain success', async () => {
    const refused = [{ path: '/r/a.cbr', game: 0, reason: 'PGN 格式不支持分支变招，请选择 ZT 或 XQF 等格式' }, { path: '/r/l.cbl', game: 3, reason: 'x' }]
    const s = setup([['/r/a.cbr', '/r/b.xqf', '/r/l.cbl']], { transform: { written: 4, folders: ['/r', '/r/l'], refused } })
    await s.t.add('files')
    s.t.state.convert.targetFormat = 'pgn'
    await s.t.startConvert()
    expect(s.notes).toEqual([['部分未转换', '已写入 4 个文件，2 个棋谱未转换', 'warning']])
    expect(s.t.state.result).toEqual({ written: 4, folders: ['/r', '/r/l'], refused })
    expect(refusalLabel(refused[1])).toBe('/r/l.cbl 第3局')
  })

  it('says so when nothing at all was written', async () => {
    const refused = [{ path: '/r/b.xqf', game: 0, reason: '棋谱数据转换失败 (/r/b.xqf): 数据错误！' }]
    const s = setup([['/r/b.xqf']], { transform: { written: 0, folders: [], refused } })
    await s.t.add('files')
    await s.t.startConvert()
    expect(s.notes).toEqual([['未转换', '没有写入任何文件，1 个棋谱未转换', 'warning']])
    expect(transformSummary(s.t.state.result!).text).toBe('没有写入任何文件，1 个棋谱未转换\n未转换 1 个：\n/r/b.xqf：棋谱数据转换失败 (/r/b.xqf): 数据错误！')
    expect(transformSummary({ written: 2, folders: ['/r'], refused: [] }))
      .toEqual({ type: 'success', title: '成功', head: '棋谱转换完成，已写入 2 个文件', text: '棋谱转换完成，已写入 2 个文件\n位置：/r' })
  })

  it('keeps the lists after a failed conversion, empties them after a failed cleaning', async () => {
    const s = setup([['a.xqf'], ['n.zt']], { transform: new Error('磁盘满'), clean_notes_command: new Error('坏注释') })
    await s.t.add('files')
    await s.t.startConvert()
    expect(s.t.state.convert.files).toEqual(['a.xqf'])
    await s.t.add('notes')
    await s.t.startClean()
    expect(s.t.state.clean.files).toEqual([])
    expect(s.messages).toEqual([['error', '转换失败: 磁盘满'], ['error', '转换失败: 坏注释']])
  })

  it('shows the progress events of the running conversion only', async () => {
    const s = setup([['a.xqf']], { transform: 'hold' })
    s.t.onProgress({ kind: 'progress', task: 'transform', done: 5, total: 9 })
    expect(s.t.state.progress).toEqual({ running: false, done: 0, total: 0 })
    await s.t.add('files')
    const run = s.t.startConvert()
    expect(s.t.state.progress.running).toBe(true)
    s.t.onProgress({ kind: 'progress', task: 'import', done: 1, total: 2 })
    s.t.onProgress({ kind: 'toZtl' })
    expect(progressPercentOf(s.t.state.progress)).toBe(0)
    s.t.onProgress({ kind: 'progress', task: 'transform', done: 3, total: 8 })
    expect([s.t.state.progress.done, s.t.state.progress.total, progressPercentOf(s.t.state.progress)]).toEqual([3, 8, 37])
    s.release()
    await run
    expect(s.t.state.progress.running).toBe(false)
  })

  it('runs the GIF job with its own format and says when nothing is chosen', async () => {
    const s = setup([['x.gif']])
    await s.t.startGif()
    expect(s.messages).toEqual([['warning', '请至少选择一个 GIF 图片']])
    await s.t.add('gif')
    s.t.state.gif.targetFormat = 'dxq'
    await s.t.startGif()
    expect(s.calls).toEqual([['gif_to_chess', { files: ['x.gif'], targetType: 'dxq' }]])
    expect(s.notes).toEqual([['成功', 'GIF识别并导出棋谱完成']])
    expect(s.t.state.gif.files).toEqual([])
    expect(s.t.state.gifResult).toMatchObject({ ok: true, files: ['x.gif'] })
  })

  it('stops a running GIF job through the back end, and only while one runs', async () => {
    const s = setup([['x.gif']], { gif_to_chess: 'hold' })
    await s.t.cancelGif()
    expect(s.calls).toEqual([])
    await s.t.add('gif')
    const run = s.t.startGif()
    expect(s.t.state.gifBusy).toBe(true)
    await s.t.cancelGif()
    expect(s.calls.map(([c]) => c)).toEqual(['gif_to_chess', 'gif_to_chess_cancel'])
    s.release()
    await run
    expect(s.t.state.gifBusy).toBe(false)
  })

  it('keeps a failed GIF run in the window with the file and the frame where reading stopped', async () => {
    const text = 'gif转棋谱过程中发生了未知错误: 棋盘差异异常：检测到多个终点（吃子）'
    const s = setup([['/g/a.gif', '/g/b.gif']], { gif_to_chess: new Error(`/g/b.gif 第 12 帧: ${text}`) })
    await s.t.add('gif')
    await s.t.startGif()
    expect(s.t.state.gifResult).toEqual({ ok: false, text: `/g/b.gif 第 12 帧: ${text}`, file: '/g/b.gif', frame: 12, files: ['/g/a.gif', '/g/b.gif'] })
    expect(s.t.state.gif.files).toEqual(['/g/a.gif', '/g/b.gif'])
    expect(s.messages[s.messages.length - 1]).toEqual(['error', `转换失败: /g/b.gif 第 12 帧: ${text}`])
  })

  it.each([
    // Today's text: no frame; the run's one file.
    ['棋盘差异异常：检测到多个终点', ['/g/a.gif'], '/g/a.gif', null],
    // Several files, none named: no file to point at.
    ['未找到起点', ['/g/a.gif', '/g/b.gif'], null, null],
    // An answer with its own fields.
    [{ message: '未找到终点', file: '/g/b.gif', frame: 3 }, ['/g/a.gif', '/g/b.gif'], '/g/b.gif', 3],
    [{ message: '未找到终点', file: '/g/b.gif', frame: 0 }, ['/g/b.gif'], '/g/b.gif', 0],
  ])('failure %j of %j points at %j, frame %j', (answer, files, file, frame) => {
    const r = gifFailureOf(answer, files)
    expect([r.file, r.frame]).toEqual([file, frame])
  })
})
