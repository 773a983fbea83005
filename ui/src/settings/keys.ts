// The keys of store.json, their defaults, and the rules by which readers turn a stored
// value into the value they apply. A value of the wrong type or out of range falls back to
// its default or is clamped; the file itself is never corrected by a reader.

export const SETTINGS_FILE = 'store.json'

export const SETTINGS_KEYS = [
  'select_board', 'select_piece', 'select_bg', 'bg_color', 'move_view', 'chessDisplayMode',
  'no_sound', 'piece_size', 'move_anim_ms', 'move_from_color', 'branch_arrows',
  'engine_arrows', 'dynamic_board', 'view_mode', 'show_yk_panel', 'move_tree_toolbar',
  'manual_panel_sizes', 'board_workspace_sizes', 'split_value_v2', 'free_board_views',
  'list_columns', 'list_col_widths', 'search_col_widths', 'browser_tree_width', 'fm_theme',
  'selection_mark', 'move_to_mark', 'move_to_style', 'move_to_color', 'noteFontFamily',
  'font_size_config', 'board_configs', 'engine_config',
] as const
export type SettingsKey = (typeof SETTINGS_KEYS)[number]

// Lives in the settings mirror only, never in the file.
export const MIRROR_ONLY_KEYS = ['selection_mark_revision'] as const

const isObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v)
const isFiniteNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v)
const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v))

// ---- skins and look ----

export const BUILTIN_BOARD = '清新.jfif'
export const DEFAULT_NOTE_FONT = "'zsFont', 'STXingkai', serif"

export function boardSkin(v: unknown): string {
  return typeof v === 'string' && v !== '' ? v : BUILTIN_BOARD
}

export interface PieceSet {
  folder: string
  ext: string
  label: string
}
// null: the built-in pieces.
export function pieceSet(v: unknown): PieceSet | null {
  if (typeof v !== 'string' || v === '' || v === 'init') return null
  const at = v.indexOf('|||')
  if (at < 0) return null
  const folder = v.slice(0, at)
  return { folder, ext: v.slice(at + 3), label: folder }
}

// The background picture: 'builtin', 'none', or a file name in the folder 背景.
export function backgroundPicture(v: unknown): string {
  if (v === undefined || v === null || v === '') return 'builtin'
  return typeof v === 'string' ? v : 'builtin'
}

export const bgColor = (v: unknown): string => (typeof v === 'string' && v !== '' ? v : 'white')
export const moveView = (v: unknown): 'list' | 'tree' => (v === 'tree' ? 'tree' : 'list')
export const chessDisplayMode = (v: unknown): 'single' | 'double' => (v === 'single' ? 'single' : 'double')
export const noSound = (v: unknown): boolean => Boolean(v)
// Shown unless stored as false.
export const shownUnlessFalse = (v: unknown): boolean => v !== false
export const dynamicBoard = (v: unknown): boolean => v === true
export const noteFontFamily = (v: unknown): string =>
  typeof v === 'string' && v !== '' ? v : DEFAULT_NOTE_FONT

// Piece size in percent, or null when nothing is to be applied.
export function pieceSize(v: unknown): number | null {
  return isFiniteNumber(v) && v > 0 ? v : null
}
export const PIECE_SIZE_DEFAULT = 97

// Milliseconds of the move animation; 0 means none.
export function moveAnimMs(v: unknown): number {
  if (v === undefined) return 200
  return isFiniteNumber(v) && v > 0 ? v : 0
}

// A colour "#rrggbb"; null when nothing is to be applied.
export function moveFromColor(v: unknown): string | null {
  return typeof v === 'string' && /^#[0-9a-fA-F]{6}$/.test(v) ? v : null
}

export interface FontSizes {
  note_size: string
  analysis_size: string
}
export function fontSizes(v: unknown): FontSizes {
  const o = isObject(v) ? v : {}
  return {
    note_size: typeof o.note_size === 'string' && o.note_size !== '' ? o.note_size : '20px',
    analysis_size:
      typeof o.analysis_size === 'string' && o.analysis_size !== '' ? o.analysis_size : '14px',
  }
}
// The pixel number of the analysis size; 14 when it is not a positive number.
export function analysisSizeNumber(v: unknown): number {
  const n = parseFloat(fontSizes(v).analysis_size)
  return Number.isFinite(n) && n > 0 ? n : 14
}

// ---- library manager ----

export interface ListColumn {
  key: string
  title: string
  width: number
  inDefault: boolean
}
export const NAME_COLUMN = { key: 'name', title: '名称', width: 260 }
export const MIN_COLUMN_WIDTH = 56
export const LIST_COLUMNS: ListColumn[] = [
  { key: 'ext', title: '类型', width: 80, inDefault: true },
  { key: 'red_player', title: '红方', width: 120, inDefault: true },
  { key: 'black_player', title: '黑方', width: 120, inDefault: true },
  { key: 'result', title: '结果', width: 76, inDefault: true },
  { key: 'event', title: '赛事', width: 170, inDefault: true },
  { key: 'ecco', title: '开局编号', width: 200, inDefault: false },
  { key: 'chess_nature', title: '棋局性质', width: 100, inDefault: false },
  { key: 'date', title: '日期', width: 110, inDefault: false },
  { key: 'site', title: '地点', width: 130, inDefault: false },
  { key: 'round', title: '轮次', width: 90, inDefault: false },
  { key: 'table', title: '台次', width: 80, inDefault: false },
  { key: 'referee', title: '裁判', width: 110, inDefault: false },
  { key: 'recorder', title: '记录员', width: 110, inDefault: false },
  { key: 'time_control', title: '时间规则', width: 120, inDefault: false },
  { key: 'red_time', title: '红方用时', width: 110, inDefault: false },
  { key: 'black_time', title: '黑方用时', width: 110, inDefault: false },
  { key: 'red_team', title: '红方单位', width: 140, inDefault: false },
  { key: 'black_team', title: '黑方单位', width: 140, inDefault: false },
  { key: 'author', title: '作者', width: 120, inDefault: false },
  { key: 'category', title: '赛事组别', width: 120, inDefault: false },
  { key: 'size', title: '大小', width: 100, inDefault: true },
  { key: 'modified', title: '修改日期', width: 160, inDefault: true },
]
// ext, red_player, black_player, result, event, size, modified
export const DEFAULT_LIST_COLUMNS = LIST_COLUMNS.filter((c) => c.inDefault).map((c) => c.key)
const COLUMN_KEYS = new Set(LIST_COLUMNS.map((c) => c.key))
const COLUMN_ALIASES: Record<string, string> = { red: 'red_player', black: 'black_player' }

export function listColumns(v: unknown): string[] {
  if (!Array.isArray(v)) return [...DEFAULT_LIST_COLUMNS]
  const out: string[] = []
  for (const raw of v) {
    if (typeof raw !== 'string') continue
    const key = COLUMN_ALIASES[raw] ?? raw
    if (COLUMN_KEYS.has(key) && !out.includes(key)) out.push(key)
  }
  return out
}

export function columnWidths(v: unknown): Record<string, number> {
  if (!isObject(v)) return {}
  const out: Record<string, number> = {}
  for (const [key, width] of Object.entries(v)) {
    if (key !== 'name' && !COLUMN_KEYS.has(key)) continue
    if (!isFiniteNumber(width)) continue
    const w = Math.round(width)
    if (w >= MIN_COLUMN_WIDTH) out[key] = w
  }
  return out
}

export const FM_THEMES = [
  { id: 'paper', label: '纸色' },
  { id: 'ice', label: '冰色雪国' },
  { id: 'night', label: '清幽星空' },
  { id: 'salt-lychee', label: '海盐粉荔' },
  { id: 'mung-sorbet', label: '绿豆冰沙' },
  { id: 'celadon', label: '青瓷' },
  { id: 'apricot', label: '杏绢' },
  { id: 'bamboo', label: '墨竹' },
] as const
export function fmTheme(v: unknown): string {
  return FM_THEMES.some((t) => t.id === v) ? (v as string) : 'paper'
}

export type ViewMode = 'list' | 'icon' | 'tree'
export function viewMode(v: unknown): ViewMode | null {
  return v === 'list' || v === 'icon' || v === 'tree' ? v : null
}

export const BROWSER_TREE_WIDTH_DEFAULT = 240

// ---- board page layout ----

export interface WorkspaceSizes {
  standard: [number, number]
  immersive: [number, number]
}
export const WORKSPACE_DEFAULTS: WorkspaceSizes = { standard: [43.6, 38], immersive: [23, 25] }
const WORKSPACE_LIMITS = {
  standard: [[25, 65], [20, 65]],
  immersive: [[16, 32], [18, 34]],
} as const

function pairOf(v: unknown): [number, number] | null {
  return Array.isArray(v) && v.length === 2 && isFiniteNumber(v[0]) && isFiniteNumber(v[1])
    ? [v[0], v[1]]
    : null
}

// `legacySplit` is the older key split_value_v2, taken as the standard view's first size
// when the object has no standard entry.
export function workspaceSizes(v: unknown, legacySplit?: unknown): WorkspaceSizes {
  const o = isObject(v) ? v : {}
  const out = {} as WorkspaceSizes
  for (const view of ['standard', 'immersive'] as const) {
    let pair = pairOf(o[view])
    if (!pair && view === 'standard' && !('standard' in o) && isFiniteNumber(legacySplit)) {
      pair = [legacySplit, WORKSPACE_DEFAULTS.standard[1]]
    }
    if (!pair) {
      out[view] = [...WORKSPACE_DEFAULTS[view]]
      continue
    }
    const [[a0, a1], [b0, b1]] = WORKSPACE_LIMITS[view]
    out[view] = [clamp(pair[0], a0, a1), clamp(pair[1], b0, b1)]
  }
  return out
}

export type ManualMode = 'list' | 'tree' | 'single' | 'double'
export const manualPanelKey = (viewId: string, mode: ManualMode) => `${viewId}:${mode}`

export function manualPanelDefault(opts: { vertical?: boolean; single?: boolean } = {}): number[] {
  if (opts.single) return [30, 19, 51]
  if (opts.vertical) return [46, 22, 32]
  return [46, 19, 35]
}

// Three positive finite numbers, scaled to add up to 100; else the default.
export function manualPanelSizes(v: unknown, fallback: number[] = manualPanelDefault()): number[] {
  if (!Array.isArray(v) || v.length !== 3 || !v.every((x) => isFiniteNumber(x) && x > 0)) {
    return [...fallback]
  }
  const sum = (v as number[]).reduce((a, b) => a + b, 0)
  return (v as number[]).map((x) => (x / sum) * 100)
}

// ---- piece marks ----

export const MARK_STYLES = [
  'float', 'frame', 'corners', 'rings', 'diamond', 'orbit', 'halo', 'petals', 'ring',
  'double', 'spotlight', 'custom', 'none',
] as const
export const MARK_ANIMATIONS = ['none', 'breathe', 'spin', 'fade', 'bob'] as const
const IMAGE_EXTENSIONS = ['png', 'jpg', 'jpeg', 'jfif', 'webp', 'bmp', 'gif', 'ico']

export interface MarkRecord {
  style: string
  color: string
  animation: string
  duration: number
  scale: number
  image: string
}
export const SELECTION_MARK_DEFAULT: MarkRecord = {
  style: 'float', color: '#2b8cff', animation: 'none', duration: 2400, scale: 110, image: '',
}
export const MOVE_TO_MARK_DEFAULT: MarkRecord = {
  ...SELECTION_MARK_DEFAULT, style: 'frame', color: '#28e28a', duration: 4500,
}

const validStyle = (v: unknown): v is string => (MARK_STYLES as readonly unknown[]).includes(v)
const validColor = (v: unknown): v is string =>
  typeof v === 'string' && /^#([0-9a-fA-F]{6}|[0-9a-fA-F]{8})$/.test(v)

export function validMarkImage(v: unknown): v is string {
  if (typeof v !== 'string' || v === '' || v.length > 255) return false
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f<>:"/\\|?*]/.test(v)) return false
  if (v.endsWith(' ')) return false
  const dot = v.lastIndexOf('.')
  return dot > 0 && IMAGE_EXTENSIONS.includes(v.slice(dot + 1).toLowerCase())
}

export function markRecord(v: unknown, defaults: MarkRecord = SELECTION_MARK_DEFAULT): MarkRecord {
  const o = isObject(v) ? v : {}
  return {
    style: validStyle(o.style) ? o.style : defaults.style,
    color: validColor(o.color) ? o.color : defaults.color,
    animation: (MARK_ANIMATIONS as readonly unknown[]).includes(o.animation)
      ? (o.animation as string)
      : 'none',
    duration: isFiniteNumber(o.duration) ? clamp(o.duration, 600, 6000) : defaults.duration,
    scale: isFiniteNumber(o.scale) ? clamp(o.scale, 70, 150) : defaults.scale,
    image: validMarkImage(o.image) ? o.image : '',
  }
}

// move_to_mark over the older keys move_to_style and move_to_color.
export function moveToMark(mark: unknown, olderStyle?: unknown, olderColor?: unknown): MarkRecord {
  const base: MarkRecord = {
    ...MOVE_TO_MARK_DEFAULT,
    style: validStyle(olderStyle) ? olderStyle : MOVE_TO_MARK_DEFAULT.style,
    color: validColor(olderColor) ? olderColor : MOVE_TO_MARK_DEFAULT.color,
  }
  return markRecord(mark, base)
}

// ---- lists ----

export const engineConfig = (v: unknown): unknown[] => (Array.isArray(v) ? v : [])
export const freeBoardViews = (v: unknown): unknown[] => (Array.isArray(v) ? v : [])
export const boardConfigs = (v: unknown): Record<string, unknown> => (isObject(v) ? v : {})
