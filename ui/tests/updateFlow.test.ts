import { describe, expect, it } from 'vitest'
import { createUpdateFlow, failureText, UPDATE_TEXTS, type UpdateFlowDeps } from '@/shell/update'

type Dirty = [string, number][]
interface Script {
  // Successive answers of check_update: a value, or { fail: text } for an error answer.
  check: unknown[]
  install?: { fail: string } | null
  // The unsaved-games box: true / false, or 'throw' for an error while saving.
  confirm?: boolean | 'throw'
  dirtyBefore?: Dirty
  // The dirty boards once the box is answered (default: as before).
  dirtyAfter?: Dirty
  retry?: boolean[]
  // The window starts closing while check_update runs.
  closeDuringCheck?: boolean
}

// A scripted window: every call of the flow is written to `log` in order.
function scripted(s: Script) {
  const log: string[] = []
  const checks = [...s.check]
  const retries = [...(s.retry ?? [])]
  let dirty = new Map(s.dirtyBefore ?? [])
  const gateDuringConfirm: boolean[] = []
  const deps: UpdateFlowDeps = {
    gate: { busy: false },
    async invoke(command, args) {
      if (command === 'check_update') {
        log.push(`check ${args?.automatic ? 'automatic' : 'manual'}`)
        if (s.closeDuringCheck) deps.gate.busy = true
        const a = checks.shift()
        if (a && typeof a === 'object' && 'fail' in a) throw (a as { fail: string }).fail
        return a
      }
      log.push('install')
      if (s.install) throw new Error(s.install.fail)
      return null
    },
    hideOverlay: () => log.push('hide overlay'),
    dirtyRevisions: () => new Map(dirty),
    async confirmSaveBeforeExit() {
      log.push('confirm save')
      gateDuringConfirm.push(deps.gate.busy)
      if (s.dirtyAfter) dirty = new Map(s.dirtyAfter)
      if (s.confirm === 'throw') throw new Error('磁盘已满')
      return s.confirm ?? true
    },
    notify: (kind, text) => log.push(`${kind} ${text}`),
    async askRetry(error) {
      const again = retries.shift() ?? false
      log.push(`box ${error} -> ${again ? UPDATE_TEXTS.retry : UPDATE_TEXTS.close}`)
      return again
    },
    logError: (...args) => log.push(`log ${args.join(' ')}`),
  }
  return { deps, log, gateDuringConfirm, flow: createUpdateFlow(deps) }
}

describe('update flow', () => {
  const ready = ['check automatic', 'hide overlay', 'confirm save']
  it.each<[string, boolean, Script, string[]]>([
    ['nothing to install', true, { check: [false] }, ['check automatic']],
    ['up to date on a manual check', false, { check: [false] }, ['check manual']],
    ['an answer that is not true ends the run', true, { check: [null] }, ['check automatic']],
    ['ready, nothing unsaved: install', true, { check: [true] }, [...ready, 'install']],
    ['the unsaved-games box declined', true, { check: [true], confirm: false },
      [...ready, `info ${UPDATE_TEXTS.cancelled}`]],
    ['saved without saving (same revisions): install', true,
      { check: [true], dirtyBefore: [['chess_1', 3]] }, [...ready, 'install']],
    ['a board edited while the box was open', true,
      { check: [true], dirtyBefore: [['chess_1', 3]], dirtyAfter: [['chess_1', 4]] },
      [...ready, `warning ${UPDATE_TEXTS.changedMeanwhile}`]],
    ['a board became dirty while the box was open', true,
      { check: [true], dirtyAfter: [['chess_2', 1]] }, [...ready, `warning ${UPDATE_TEXTS.changedMeanwhile}`]],
    ['a board saved while the box was open', true,
      { check: [true], dirtyBefore: [['chess_1', 3]], dirtyAfter: [] }, [...ready, 'install']],
    ['closing began during the check', true, { check: [true], closeDuringCheck: true },
      ['check automatic', 'hide overlay']],
    ['check fails, box closed', true, { check: [{ fail: '网络错误' }] },
      ['check automatic', 'log 更新未完成: 网络错误', 'box 网络错误 -> 关闭']],
    ['check fails, retried as a manual check', true, { check: [{ fail: '网络错误' }, false], retry: [true] },
      ['check automatic', 'log 更新未完成: 网络错误', 'box 网络错误 -> 重试', 'check manual']],
    ['install fails, retry installs', true,
      { check: [true, true], install: { fail: '更新器不存在' }, retry: [true, false] },
      [...ready, 'install', 'log 更新未完成: 更新器不存在', 'box 更新器不存在 -> 重试',
        'check manual', 'hide overlay', 'confirm save', 'install', 'log 更新未完成: 更新器不存在', 'box 更新器不存在 -> 关闭']],
    ['saving fails inside the box', true, { check: [true], confirm: 'throw' },
      [...ready, 'log 更新未完成: 磁盘已满', 'box 磁盘已满 -> 关闭']],
  ])('%s', async (_name, automatic, script, want) => {
    const w = scripted(script)
    await w.flow.checkUpdates(automatic)
    expect(w.log).toEqual(want)
    // The closing-or-installing flag is held exactly while the box is open and always cleared.
    expect(w.gateDuringConfirm.every(Boolean)).toBe(true)
    if (!script.closeDuringCheck) expect(w.deps.gate.busy).toBe(false)
    expect(w.flow.isRunning()).toBe(false)
  })

  it('a second call while one runs: a manual one is told to wait, an automatic one is quiet', async () => {
    const w = scripted({ check: [] })
    let answer!: (v: unknown) => void
    w.deps.invoke = (command) => {
      w.log.push(command)
      return new Promise((r) => (answer = r))
    }
    const first = w.flow.checkUpdates(true)
    await w.flow.checkUpdates(true)
    await w.flow.checkUpdates(false)
    expect(w.flow.isRunning()).toBe(true)
    answer(false)
    await first
    expect(w.log).toEqual(['check_update', `warning ${UPDATE_TEXTS.busy}`])
    // Once it has ended a new run starts.
    const again = w.flow.checkUpdates(false)
    answer(false)
    await again
    expect(w.log.filter((l) => l === 'check_update')).toHaveLength(2)
  })

  it('does not start while the window is closing or an install is confirmed', async () => {
    for (const automatic of [true, false]) {
      const w = scripted({ check: [true] })
      w.deps.gate.busy = true
      await w.flow.checkUpdates(automatic)
      expect(w.log).toEqual([])
    }
  })

  it('failure box text', () => {
    expect(failureText('下载新版本失败（已重试 3 次）: x')).toBe(
      '更新未完成：\n\n下载新版本失败（已重试 3 次）: x\n\n可以稍后重试，当前棋谱不会因更新失败而关闭。',
    )
  })
})
