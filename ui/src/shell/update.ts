// The update flow of the main window: ask the back end for a new release (it asks the user,
// downloads and verifies it and reports the progress as "sync_progress" events), then settle
// the unsaved games and hand over to the updater. Everything outside comes in through
// UpdateFlowDeps, so the flow's states are tested without a window.

export const UPDATE_TEXTS = {
  busy: '正在检查或下载更新，请稍候。',
  cancelled: '已取消重启更新，当前棋谱保持不变；可从「检查更新」再次继续。',
  changedMeanwhile: '确认期间棋谱又有修改，已取消重启更新，请保存后重试。',
  failedTitle: '更新失败',
  failedLog: '更新未完成:',
  retry: '重试',
  close: '关闭',
} as const

// The text of the box that offers to retry after a failure.
export const failureText = (error: string): string =>
  `更新未完成：\n\n${error}\n\n可以稍后重试，当前棋谱不会因更新失败而关闭。`

// Shared with the close guard: while it is set, neither an exit nor an install starts its
// confirmation.
export interface ExitGate {
  busy: boolean
}

export interface UpdateFlowDeps {
  invoke(command: 'check_update' | 'install_update', args?: Record<string, unknown>): Promise<unknown>
  gate: ExitGate
  // Cancels the overlay's hide timer and hides it.
  hideOverlay(): void
  // Board id -> revision of every board with unsaved changes that a restart would lose.
  dirtyRevisions(): Map<string, number>
  confirmSaveBeforeExit(): Promise<boolean>
  notify(kind: 'info' | 'warning', text: string): void
  // Shows the failure box; true for "重试".
  askRetry(error: string): Promise<boolean>
  logError(...args: unknown[]): void
}

const errorText = (e: unknown): string =>
  typeof e === 'string' ? e : e instanceof Error ? e.message : String(e)

// True when a board is dirty now that was not dirty before, or has another revision.
export function changedDuring(before: Map<string, number>, after: Map<string, number>): boolean {
  for (const [board, rev] of after) if (before.get(board) !== rev) return true
  return false
}

export function createUpdateFlow(deps: UpdateFlowDeps) {
  let running = false

  // Settles the unsaved games, then installs (the program ends) unless the user declined or
  // a game changed while the box was open.
  async function settleAndInstall(): Promise<void> {
    deps.gate.busy = true
    try {
      const noted = deps.dirtyRevisions()
      if (!(await deps.confirmSaveBeforeExit())) {
        deps.notify('info', UPDATE_TEXTS.cancelled)
        return
      }
      if (changedDuring(noted, deps.dirtyRevisions())) {
        deps.notify('warning', UPDATE_TEXTS.changedMeanwhile)
        return
      }
      await deps.invoke('install_update')
    } finally {
      deps.gate.busy = false
    }
  }

  async function checkUpdates(automatic: boolean): Promise<void> {
    if (running) {
      if (!automatic) deps.notify('warning', UPDATE_TEXTS.busy)
      return
    }
    if (deps.gate.busy) return
    running = true
    try {
      let auto = automatic
      for (;;) {
        try {
          const ready = await deps.invoke('check_update', { automatic: auto })
          if (ready !== true) return
          deps.hideOverlay()
          if (deps.gate.busy) return
          await settleAndInstall()
          return
        } catch (e) {
          const text = errorText(e)
          deps.logError(UPDATE_TEXTS.failedLog, text)
          if (!(await deps.askRetry(text))) return
          auto = false
        }
      }
    } finally {
      running = false
    }
  }

  return { checkUpdates, isRunning: () => running }
}
