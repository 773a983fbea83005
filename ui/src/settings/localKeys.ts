// Keys kept in the webview's local storage (per installation, shared by all windows).
import { fmTheme, viewMode, type ViewMode, BROWSER_TREE_WIDTH_DEFAULT } from './keys'

export const LOCAL_KEYS = {
  rootPath: 'rootPath',
  bgColor: 'bgColor',
  noteSize: 'noteSize',
  analysisSize: 'analysisSize',
  viewMode: 'view_mode',
  fmTheme: 'fm_theme',
  browserTreeWidth: 'browser_tree_width',
  browserContentMode: 'browser_content_mode',
  autoplayTime: 'autoplay_time',
  analysisSplit: 'analysis_split_value',
  analysisSplitImmersive: 'analysis_split_value:immersive',
  alwaysOnTop: 'zt_always_on_top',
  guideProgress: 'zentho.guide.v1',
} as const

function read(key: string): string | null {
  try {
    return localStorage.getItem(key)
  } catch {
    return null
  }
}
function write(key: string, value: string): void {
  try {
    localStorage.setItem(key, value)
  } catch (e) {
    console.error('本地存储写入失败:', key, e)
  }
}

export const localGet = read
export const localSet = write

// The library manager's view: local storage first; when absent the store's value is
// taken and copied here.
export function libraryViewMode(storeValue: unknown): ViewMode {
  const local = viewMode(read(LOCAL_KEYS.viewMode))
  if (local) return local
  const fromStore = viewMode(storeValue) ?? 'list'
  write(LOCAL_KEYS.viewMode, fromStore)
  return fromStore
}

export const libraryTheme = (): string => fmTheme(read(LOCAL_KEYS.fmTheme))

export function browserTreeWidth(): number {
  const raw = read(LOCAL_KEYS.browserTreeWidth)
  if (raw === null) return BROWSER_TREE_WIDTH_DEFAULT
  const n = Number(raw)
  if (!Number.isFinite(n)) return BROWSER_TREE_WIDTH_DEFAULT
  return Math.min(480, Math.max(170, n))
}

export const browserContentMode = (): 'list' | 'icon' =>
  read(LOCAL_KEYS.browserContentMode) === 'icon' ? 'icon' : 'list'

export function autoplayTime(): number {
  const n = Number(read(LOCAL_KEYS.autoplayTime))
  return read(LOCAL_KEYS.autoplayTime) !== null && Number.isFinite(n) && n > 0 ? n : 1000
}

// Share of the analysis area's first pane: "43.25%"; accepted when 10..80.
export function analysisSplit(immersive: boolean): number | null {
  const raw = read(immersive ? LOCAL_KEYS.analysisSplitImmersive : LOCAL_KEYS.analysisSplit)
  if (raw === null) return null
  const n = parseFloat(raw)
  return Number.isFinite(n) && n >= 10 && n <= 80 ? n : null
}
export function saveAnalysisSplit(immersive: boolean, percent: number): void {
  write(immersive ? LOCAL_KEYS.analysisSplitImmersive : LOCAL_KEYS.analysisSplit,
    `${percent.toFixed(2)}%`)
}

export const alwaysOnTop = (): boolean => read(LOCAL_KEYS.alwaysOnTop) === '1'
export const saveAlwaysOnTop = (on: boolean) => write(LOCAL_KEYS.alwaysOnTop, on ? '1' : '0')
