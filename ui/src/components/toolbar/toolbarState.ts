// What the board toolbar shows: its menu and board buttons, which of them can be used in a
// given state, and the view entries of the "视图" menu.

export interface MenuItem { label: string; action: string }
export interface MenuButton { label: string; action: string; tooltip: string; items?: MenuItem[] }
export interface BoardButton { action: string; tooltip: string }

export const TOOL_ITEMS: MenuItem[] = [
  { label: '插件管理', action: 'script_plugins' },
  { label: '棋谱转换', action: 'transform' },
  { label: '查看配置', action: 'get_setting' },
  { label: '保存布局', action: 'save_size' },
  { label: '同步棋谱库', action: 'sync_index' },
  { label: 'FEN生成器', action: 'fen_generator' },
  { label: '棋盘配置器', action: 'open_page_config' },
  { label: '秀棋谱', action: 'show_chess' },
  { label: '复盘分析', action: 'review' },
  { label: '局面库', action: 'position_db' },
  { label: '检查更新', action: 'check_update' },
]
export const HELP_ITEMS: MenuItem[] = [
  { label: '教程说明书（F1）', action: 'help' },
  { label: '跟着做 · 真实操作', action: 'practice' },
]

export interface ViewEntry { id: string; label: string; fullscreen: boolean }

// The view entries: each view, then the manager.
export function viewItems(views: ViewEntry[]): MenuItem[] {
  return [
    ...views.map((v) => ({ label: v.fullscreen && v.id !== 'immersive' ? `${v.label}（网页全屏 · F11）` : v.label, action: `view:${v.id}` })),
    { label: '配置视图', action: 'manage_free_views' },
  ]
}

export function menuButtons(views: ViewEntry[]): MenuButton[] {
  return [
    { label: '新局', action: 'new', tooltip: '开始新的对局' },
    { label: '打开', action: 'open', tooltip: '打开棋谱，或打开 ztl / cbl 棋库导入到棋谱管理' },
    { label: '保存', action: 'save', tooltip: '保存当前棋局' },
    { label: '另存为', action: 'otherSave', tooltip: '另存一份棋谱' },
    { label: '编辑', action: 'edit', tooltip: '测试功能' },
    { label: '工具', action: 'tool', tooltip: '工具', items: TOOL_ITEMS },
    { label: '视图', action: 'view', tooltip: '切换工作区视图', items: viewItems(views) },
    { label: '设置', action: 'setting', tooltip: '设置' },
    { label: '帮助', action: 'help', tooltip: '教程说明书与真实操作练习', items: HELP_ITEMS },
    { label: '关于', action: 'about', tooltip: '关于软件' },
  ]
}

export const BOARD_BUTTONS: BoardButton[] = [
  { action: 'upsideDown', tooltip: '上下颠倒' },
  { action: 'deduce', tooltip: '沙盘推演' },
  { action: 'red', tooltip: '引擎持红' },
  { action: 'black', tooltip: '引擎持黑' },
  { action: 'analysis', tooltip: '分析棋局' },
  { action: 'instantly', tooltip: '立即出招：结束当前思考并走出推荐着法' },
  { action: 'change', tooltip: '变招：排除当前推荐，分析其他着法' },
  { action: 'pin', tooltip: '窗口置顶' },
]

export interface ToolbarContext {
  practice: boolean
  analysing: boolean
  engineAction: boolean // an engine action of this toolbar runs
  enginePlaysSideToMove: boolean
  viewSwitching: boolean
}

// Actions that also work on a practice board; the others only show the practice notice.
export const PRACTICE_ALLOWED = new Set(['help', 'practice', 'save', 'analysis', 'upsideDown'])
export const PRACTICE_NOTICE = '这是独立练习谱。其他功能请退出练习后在普通标签中使用。'

// The button or menu entry cannot be used.
export function isDisabled(action: string, c: ToolbarContext): boolean {
  if (action.startsWith('view:')) return c.practice || c.viewSwitching
  switch (action) {
    case 'new': return c.analysing
    case 'red':
    case 'black': return c.analysing
    case 'script_plugins': return c.practice
    case 'change': return c.engineAction || c.practice || !c.analysing
    case 'instantly': return c.engineAction || c.practice || (!c.analysing && !c.enginePlaysSideToMove)
    default: return false
  }
}

// A new game asks first only when it would drop unsaved changes: a clean game is in its file.
export function newGameNeedsQuestion(dirty: boolean): boolean {
  return dirty
}

// The name the save-as dialog proposes: the tab's title without its dirty mark and extension.
export function saveAsName(tabTitle: string | undefined): string {
  const t = (tabTitle ?? '').replace(/^✏️/, '').trim()
  const base = t === '' || t === '打谱' ? '新建棋谱' : t
  return base.replace(/\.[^.\\/]*$/, '') + '.zt'
}

// Where the save-as dialog opens: the record folder "棋谱" below the resource root (the name
// alone when the root is unknown).
export function saveAsDefaultPath(root: unknown, tabTitle: string | undefined): string {
  const name = saveAsName(tabTitle)
  const r = typeof root === 'string' ? root.replace(/[\\/]+$/, '') : ''
  return r === '' ? name : `${r}/棋谱/${name}`
}

// The title saved by "另存为": the file name when the game has no title of its own.
export function saveAsTitle(current: unknown, path: string): string {
  const t = typeof current === 'string' ? current.trim() : ''
  if (t !== '' && t !== '默认名称') return String(current)
  return (path.split(/[\\/]/).pop() ?? '').replace(/\.[^.]*$/, '')
}

// Why the board's game cannot be reviewed, or null: a game without a move.
export function reviewRefusal(nodeCount: number): string | null {
  return nodeCount < 2 ? '当前棋谱还没有着法，暂无法复盘。' : null
}

// The record files and the libraries of an open-dialog answer.
export function splitOpened(paths: string[]): { files: string[]; library: string | null; more: boolean } {
  const libs = paths.filter((p) => /\.(ztl|cbl)$/i.test(p))
  return { files: paths.filter((p) => !/\.(ztl|cbl)$/i.test(p)), library: libs[0] ?? null, more: libs.length > 1 }
}

// Where a drop-down of a free view is placed, from the button's box and the window size.
export function dropdownPlace(button: { left: number; bottom: number }, win: { width: number; height: number }) {
  const width = Math.min(184, win.width - 16)
  const top = Math.min(Math.max(button.bottom + 4, 8), win.height - 180)
  const left = Math.min(Math.max(button.left, 8), win.width - width - 8)
  return { width, top, left, maxHeight: Math.max(120, win.height - top - 12) }
}
