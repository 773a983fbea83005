// The board views: the two built-in views, the free views of the user (panels placed as
// rectangles in percent of the page), their normalising, snapping while a tile is moved or
// resized, the templates and the undo lists of the view dialog.

export interface BuiltInView { id: 'standard' | 'immersive'; label: string; fullscreen: boolean; defaultSizes: [number, number] }
export const BUILT_IN_VIEWS: BuiltInView[] = [
  { id: 'standard', label: '标准视图', fullscreen: false, defaultSizes: [43.6, 38] },
  { id: 'immersive', label: '沉浸视图', fullscreen: true, defaultSizes: [23, 25] },
]
const SIZE_LIMITS: Record<string, [[number, number], [number, number]]> = {
  standard: [[25, 65], [20, 65]],
  immersive: [[16, 32], [18, 34]],
}
const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v))

// The two sizes of a built-in view kept in their limits; anything else gives the defaults.
export function viewSizes(view: 'standard' | 'immersive', value: unknown): [number, number] {
  const def = BUILT_IN_VIEWS.find((v) => v.id === view)!.defaultSizes
  if (!Array.isArray(value) || value.length !== 2 || !value.every((n) => typeof n === 'number' && Number.isFinite(n))) return [...def]
  const [a, b] = SIZE_LIMITS[view]
  return [clamp(value[0], a[0], a[1]), clamp(value[1], b[0], b[1])]
}

export const PANEL_CATALOG = [
  { id: 'toolbar', label: '主工具栏', icon: '栏', detail: '完整菜单、文件与引擎操作' },
  { id: 'board', label: '棋盘', icon: '棋', detail: '棋盘、棋子与箭头' },
  { id: 'score', label: '分数条', icon: '±', detail: '红黑双方局面评分' },
  { id: 'moves', label: '主线着法', icon: '谱', detail: '文字列表或棋谱树' },
  { id: 'variations', label: '变招', icon: '变', detail: '当前局面的其他走法' },
  { id: 'note', label: '注释', icon: '注', detail: '可编辑的棋步注释' },
  { id: 'navigation', label: '棋步导航', icon: '▶', detail: '前进、后退与自动播放' },
  { id: 'cloud', label: '云库', icon: '云', detail: '当前局面的云库推荐' },
  { id: 'engine', label: '引擎分析', icon: '析', detail: '引擎分析结果与控制' },
  { id: 'info', label: '棋谱信息', icon: '讯', detail: '标题、棋手、赛事与结果' },
  { id: 'actions', label: '常用操作', icon: '具', detail: '保存、编辑、翻转与分析' },
] as const
export type PanelId = (typeof PANEL_CATALOG)[number]['id']
const PANEL_IDS = new Set<string>(PANEL_CATALOG.map((p) => p.id))

export interface Rect { x: number; y: number; w: number; h: number }
export interface FreePanel extends Rect { id: PanelId; title: boolean }
export interface FreeView { id: string; label: string; fullscreen: boolean; panels: FreePanel[] }

const round3 = (v: number) => Math.round(v * 1000) / 1000

// The rectangle kept inside the page, or null when a value is not a finite number.
export function normalizeRect(r: Partial<Record<keyof Rect, unknown>>): Rect | null {
  const vals = [r.x, r.y, r.w, r.h]
  if (!vals.every((v) => typeof v === 'number' && Number.isFinite(v))) return null
  const w = clamp(r.w as number, 0.5, 100)
  const h = clamp(r.h as number, 0.5, 100)
  const x = clamp(r.x as number, 0, 100 - w)
  const y = clamp(r.y as number, 0, 100 - h)
  return { x: round3(x), y: round3(y), w: round3(w), h: round3(h) }
}

export const FREE_ID = /^free-[A-Za-z0-9_-]+$/

export function normalizeView(v: unknown): FreeView | null {
  if (!v || typeof v !== 'object') return null
  const o = v as Record<string, unknown>
  if (typeof o.id !== 'string' || !FREE_ID.test(o.id)) return null
  const label = (typeof o.label === 'string' ? o.label : '自由视图').trim().slice(0, 60) || '自由视图'
  const seen = new Set<string>()
  const panels: FreePanel[] = []
  for (const p of Array.isArray(o.panels) ? o.panels : []) {
    if (!p || typeof p !== 'object') continue
    const q = p as Record<string, unknown>
    if (typeof q.id !== 'string' || !PANEL_IDS.has(q.id) || seen.has(q.id)) continue
    const r = normalizeRect(q as Partial<Record<keyof Rect, unknown>>)
    if (!r) continue
    seen.add(q.id)
    panels.push({ id: q.id as PanelId, ...r, title: q.title === true })
  }
  return { id: o.id, label, fullscreen: o.fullscreen === true, panels }
}

// The valid views of a stored list, in order, later duplicates of an id dropped.
export function loadFreeViews(value: unknown): FreeView[] {
  const out: FreeView[] = []
  for (const v of Array.isArray(value) ? value : []) {
    const n = normalizeView(v)
    if (n && !out.some((o) => o.id === n.id)) out.push(n)
  }
  return out
}

// A view id names a free view first, then a built-in view, else the standard view.
export function findView(id: string, free: FreeView[]): FreeView | BuiltInView {
  return free.find((v) => v.id === id) ?? BUILT_IN_VIEWS.find((v) => v.id === id) ?? BUILT_IN_VIEWS[0]
}

type Row = [PanelId, number, number, number, number, boolean?]
const TEMPLATE_ROWS: Record<string, Row[]> = {
  standard: [
    ['board', 0, 0, 45, 100], ['score', 45, 0, 55, 5], ['moves', 45, 5, 24, 53, true], ['variations', 69, 5, 12, 53, true],
    ['note', 81, 5, 19, 53, true], ['navigation', 45, 58, 55, 7], ['cloud', 45, 65, 18, 35, true], ['engine', 63, 65, 37, 35, true],
  ],
  focus: [['board', 0, 0, 65, 92], ['navigation', 0, 92, 65, 8], ['moves', 65, 0, 35, 55, true], ['note', 65, 55, 35, 45, true]],
  analysis: [
    ['board', 20, 0, 50, 92], ['navigation', 20, 92, 50, 8], ['moves', 0, 0, 20, 60, true], ['variations', 0, 60, 20, 40, true],
    ['engine', 70, 0, 30, 62, true], ['cloud', 70, 62, 30, 38, true],
  ],
  blank: [],
}
export function templatePanels(name: 'standard' | 'focus' | 'analysis' | 'blank'): FreePanel[] {
  return TEMPLATE_ROWS[name].map(([id, x, y, w, h, t]) => ({ id, x, y, w, h, title: Boolean(t) }))
}

// Where the dialog puts the n-th added panel.
export function addedPanel(id: PanelId, n: number): FreePanel {
  const pos = Math.min(70, 4 + 3 * n)
  return {
    id, x: pos, y: Math.min(60, 4 + 3 * n), w: id === 'board' ? 45 : 30,
    h: id === 'score' ? 5 : id === 'navigation' || id === 'actions' ? 9 : 40,
    title: !['board', 'score', 'navigation', 'actions'].includes(id),
  }
}

// "free-" and the smallest number from 1 not yet used.
export function newViewId(views: { id: string }[]): { id: string; label: string } {
  let n = 1
  while (views.some((v) => v.id === `free-${n}`)) n++
  return { id: `free-${n}`, label: `自由视图 ${n}` }
}

export interface SnapOptions { snap?: boolean; grid?: boolean; thresholdX?: number; thresholdY?: number }
export interface SnapResult { rect: Rect; guides: { x: number[]; y: number[] } }

function candidates(others: Rect[], axis: 'x' | 'y'): number[] {
  const out = [0, 50, 100]
  for (const o of others) {
    const s = axis === 'x' ? o.x : o.y
    const size = axis === 'x' ? o.w : o.h
    out.push(s, s + size / 2, s + size)
  }
  return out
}

function snapValue(value: number, offsets: number[], cands: number[], threshold: number, opt: SnapOptions, guides: number[]): number {
  if (opt.snap === false) return value
  let best: { d: number; off: number; c: number } | null = null
  for (const off of offsets)
    for (const c of cands) {
      const d = Math.abs(value + off - c)
      if (d < threshold && (!best || d < best.d)) best = { d, off, c }
    }
  if (best) {
    guides.push(best.c)
    return best.c - best.off
  }
  return opt.grid ? Math.round(value) : value
}

// The tile moved by (dx, dy) percent, its start, middle or end snapping to the page's
// start, middle and end and to the edges and middles of the other tiles.
export function snapMove(start: Rect, dx: number, dy: number, others: Rect[], opt: SnapOptions = {}): SnapResult {
  const tx = opt.thresholdX ?? 0.6
  const ty = opt.thresholdY ?? 0.8
  const guides = { x: [] as number[], y: [] as number[] }
  const x = clamp(snapValue(start.x + dx, [0, start.w / 2, start.w], candidates(others, 'x'), tx, opt, guides.x), 0, 100 - start.w)
  const y = clamp(snapValue(start.y + dy, [0, start.h / 2, start.h], candidates(others, 'y'), ty, opt, guides.y), 0, 100 - start.h)
  return { rect: normalizeRect({ x, y, w: start.w, h: start.h })!, guides }
}

// The tile resized by a handle of the letters n, e, s, w.
export function snapResize(start: Rect, handle: string, dx: number, dy: number, others: Rect[], opt: SnapOptions = {}): SnapResult {
  const tx = opt.thresholdX ?? 0.6
  const ty = opt.thresholdY ?? 0.8
  const guides = { x: [] as number[], y: [] as number[] }
  const cx = candidates(others, 'x')
  const cy = candidates(others, 'y')
  let left = start.x
  let right = start.x + start.w
  let top = start.y
  let bottom = start.y + start.h
  if (handle.includes('w')) left = clamp(snapValue(start.x + dx, [0], cx, tx, opt, guides.x), 0, right - 0.5)
  if (handle.includes('e')) right = clamp(snapValue(right + dx, [0], cx, tx, opt, guides.x), left + 0.5, 100)
  if (handle.includes('n')) top = clamp(snapValue(start.y + dy, [0], cy, ty, opt, guides.y), 0, bottom - 0.5)
  if (handle.includes('s')) bottom = clamp(snapValue(bottom + dy, [0], cy, ty, opt, guides.y), top + 0.5, 100)
  return { rect: normalizeRect({ x: left, y: top, w: right - left, h: bottom - top })!, guides }
}

// The canvas ratios of the view dialog; the workspace's own ratio is offered as "当前工作区"
// when it is none of the fixed ones (16 / 9 when the workspace has no size).
export const FIXED_RATIOS: [string, number][] = [['16:9', 16 / 9], ['4:3', 4 / 3], ['21:9', 21 / 9], ['竖屏', 9 / 16]]
export function workspaceRatio(width: number, height: number): number {
  return width > 0 && height > 0 && Number.isFinite(width / height) ? width / height : 16 / 9
}
export function canvasRatios(workspace: number): [string, number][] {
  return FIXED_RATIOS.some(([, r]) => Math.abs(r - workspace) < 1e-6) ? FIXED_RATIOS : [...FIXED_RATIOS, ['当前工作区', workspace]]
}

export const UNDO_LIMIT = 100

// Undo and redo lists of one view's panels.
export class PanelHistory {
  undo: FreePanel[][] = []
  redo: FreePanel[][] = []
  // Records the list before a change.
  push(before: FreePanel[]) {
    this.undo.push(clonePanels(before))
    if (this.undo.length > UNDO_LIMIT) this.undo.shift()
    this.redo = []
  }
  undoFrom(current: FreePanel[]): FreePanel[] | null {
    const prev = this.undo.pop()
    if (!prev) return null
    this.redo.push(clonePanels(current))
    return prev
  }
  redoFrom(current: FreePanel[]): FreePanel[] | null {
    const next = this.redo.pop()
    if (!next) return null
    this.undo.push(clonePanels(current))
    return next
  }
}

// The refusal of "保存全部视图", with the index of the view to select.
export function checkViewsForSave(views: FreeView[]): { index: number; message: string } | null {
  for (let i = 0; i < views.length; i++) {
    const label = views[i].label.trim()
    if (label === '' || views.some((o, j) => j !== i && o.label.trim() === label) && views.findIndex((o) => o.label.trim() === label) < i)
      return { index: i, message: '请为每套视图填写不重复的名称。' }
    if (views[i].panels.length === 0) return { index: i, message: '请添加至少一个组件，或删除这个空视图。' }
  }
  return null
}

// A deep copy that also works on reactive proxies.
function clonePanels<T>(v: T): T {
  return JSON.parse(JSON.stringify(v)) as T
}
