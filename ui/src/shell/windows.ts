// The windows the front end opens, by label, with their options.
import { createWindow, emit, emitTo, getWindow, listen, currentLabel, type WindowOptions } from '@/platform'
import { EMPTY_KINGS_FEN } from '@/chess/fen'

export const WINDOW_OPTIONS: Record<string, WindowOptions> = {
  setting: { url: '/settings', title: '设置', width: 800, height: 600, visible: false, resizable: false, maximizable: false, minimizable: false, decorations: true },
  editPage: { url: '/editPage', title: '编辑棋局信息', width: 960, height: 744, visible: false, center: true, resizable: true, alwaysOnTop: true, maximizable: false },
  fenGenerator: { title: 'FEN生成器', width: 520, height: 680, visible: true, center: true, resizable: true, alwaysOnTop: true, maximizable: false },
  advancedSearch: { url: '/advanced-search', title: 'Zentho · 高级搜索', width: 1360, height: 840, center: true, resizable: false, maximizable: true },
  helpGuide: { url: '/guide', title: 'Zentho · 教程说明书', width: 1100, height: 700, minWidth: 640, minHeight: 500, center: true, resizable: true },
  showChess: { url: '', title: '秀棋谱', width: 1100, height: 760, center: true, resizable: true },
}

// The outside sharing page of 秀棋谱 (a build setting); only a web address counts.
const SHOW_CHESS_SETTING = String(import.meta.env.VITE_ZENTHO_SHOW_CHESS_URL ?? '').trim()
export const SHOW_CHESS_URL = /^https?:\/\/[^\s]+$/i.test(SHOW_CHESS_SETTING) ? SHOW_CHESS_SETTING : ''
export const SHOW_CHESS_MISSING = '这个版本没有设置秀棋谱的分享页面，暂时无法使用秀棋谱'

const errText = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e))

// Shows the FEN generator with a position; its result goes to the calling window.
export async function openFenGenerator(fen?: string): Promise<void> {
  const position = fen || EMPTY_KINGS_FEN
  const target = currentLabel()
  const existing = await getWindow('fenGenerator')
  if (existing) {
    await emitTo('fenGenerator', 'update-fen', { fen: position, target })
    await existing.show()
    await existing.setFocus()
    return
  }
  await createWindow('fenGenerator', {
    ...WINDOW_OPTIONS.fenGenerator,
    url: `/fen-generator?fen=${encodeURIComponent(position)}&target=${encodeURIComponent(target)}`,
  })
}

// Shows the window when it exists, else creates it; one opening per label at a time.
const openings = new Map<string, Promise<void>>()
function openSingle(label: string): Promise<void> {
  let p = openings.get(label)
  if (!p) {
    p = (async () => {
      try {
        const w = await getWindow(label)
        if (w) {
          await w.unminimize()
          await w.show()
          await w.setFocus()
        } else await createWindow(label, WINDOW_OPTIONS[label])
      } finally {
        openings.delete(label)
      }
    })()
    openings.set(label, p)
  }
  return p
}
export const openHelpGuide = () => openSingle('helpGuide')
export const openAdvancedSearch = () => openSingle('advancedSearch')
// The page is not ours: the window's page reaches no command of the program or the framework.
export function openShowChess(): Promise<void> {
  if (!SHOW_CHESS_URL) return Promise.reject(new Error(SHOW_CHESS_MISSING))
  WINDOW_OPTIONS.showChess.url = SHOW_CHESS_URL
  return openSingle('showChess')
}

export const EDIT_READY_TIMEOUT_MS = 4000

// The edit handshake: create the edit window when needed and wait for its ready signal
// (at most 4 s), then send it the board's data and show it.
export async function openEditWindow(payload: { boardId: string; fen: string; flipped: boolean; info: unknown }): Promise<void> {
  let win = await getWindow('editPage')
  if (!win) {
    let ready: () => void = () => {}
    const readyP = new Promise<void>((r) => (ready = r))
    const un = await listen('editPageReady', () => ready())
    try {
      await createWindow('editPage', WINDOW_OPTIONS.editPage)
      await Promise.race([readyP, new Promise((r) => setTimeout(r, EDIT_READY_TIMEOUT_MS))])
    } catch (e) {
      console.error('创建窗口失败:', errText(e))
    } finally {
      un()
    }
    win = await getWindow('editPage')
    if (!win) throw '编辑窗口创建失败，请重试'
  }
  await emit('sync-edit-data', JSON.parse(JSON.stringify(payload)))
  await win.center()
  await win.show()
  await win.setFocus()
}
