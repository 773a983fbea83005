// The board skin and piece set in use in this window: their addresses and the board's
// calibration, following the settings and the windows' skin events.
import { reactive, watch } from 'vue'
import { convertFileSrc, listen } from '@/platform'
import { BUILTIN_BOARD_IMAGE, PIECE_IMAGES } from '@/assets/manifest'
import { BUILTIN_BOARD, boardSkin, pieceSet } from '@/settings/keys'
import { settingsStore } from '@/settings/settingsStore'
import { DEFAULT_BOARD_CONFIG, lookup_board_config, marginFraction, type BoardConfig } from './calibration'
import { resourceRoot } from './options'

export interface BoardSkinState {
  name: string // the board image's file name
  image: string // its address
  config: BoardConfig
  loading: boolean
  pieceSet: string // the stored value, 'init' for the built-in set
  root: string
}

export const boardSkinState: BoardSkinState = reactive({
  name: BUILTIN_BOARD, image: BUILTIN_BOARD_IMAGE, config: { ...DEFAULT_BOARD_CONFIG }, loading: false, pieceSet: 'init', root: '',
})

// Where a point of the board lies, as fractions of the board's width and height.
export function pointFraction(c: Partial<BoardConfig>, vx: number, vy: number): [number, number] {
  const l = marginFraction(c.left)
  const t = marginFraction(c.top)
  const gw = 1 - l - marginFraction(c.right)
  const gh = 1 - t - marginFraction(c.bottom)
  return [l + (gw * (vx + 0.5)) / 9, t + (gh * (vy + 0.5)) / 10]
}
// The nearest point to a position given as fractions of the board, or null off the grid.
export function pointNear(c: Partial<BoardConfig>, fx: number, fy: number): [number, number] | null {
  const l = marginFraction(c.left)
  const t = marginFraction(c.top)
  const gw = 1 - l - marginFraction(c.right)
  const gh = 1 - t - marginFraction(c.bottom)
  if (gw <= 0 || gh <= 0) return null
  const vx = Math.round(((fx - l) / gw) * 9 - 0.5)
  const vy = Math.round(((fy - t) / gh) * 10 - 0.5)
  return vx < 0 || vx > 8 || vy < 0 || vy > 9 ? null : [vx, vy]
}
export const gridWidthFraction = (c: Partial<BoardConfig>) => 1 - marginFraction(c.left) - marginFraction(c.right)
export const boardAspect = (c: Partial<BoardConfig>) =>
  (c.width ?? 0) > 0 && (c.height ?? 0) > 0 ? `${c.width} / ${c.height}` : '1 / 1'

export function pieceImageUrl(code: string): string {
  const set = pieceSet(boardSkinState.pieceSet)
  if (!set || !boardSkinState.root) return PIECE_IMAGES[code] ?? ''
  return convertFileSrc(`${boardSkinState.root}/棋子/${set.folder}/${code}.${set.ext}`)
}

const isBuiltin = (name: string) => name === BUILTIN_BOARD

function settingsEntry(name: string): BoardConfig | null {
  const all = settingsStore.mirror.board_configs as Record<string, BoardConfig> | undefined
  const e = all && typeof all === 'object' ? all[name] : undefined
  return e && typeof e === 'object' ? e : null
}

let loadCounter = 0
export async function loadBoard(value: unknown): Promise<void> {
  const name = boardSkin(value)
  const mine = ++loadCounter
  boardSkinState.loading = true
  const root = boardSkinState.root || (await resourceRoot())
  boardSkinState.root = root
  const found = isBuiltin(name) ? settingsEntry(name) : await lookup_board_config(name)
  if (mine !== loadCounter) return
  boardSkinState.name = name
  boardSkinState.image = isBuiltin(name) || !root ? BUILTIN_BOARD_IMAGE : convertFileSrc(`${root}/棋盘/${name}`)
  boardSkinState.config = { ...DEFAULT_BOARD_CONFIG, ...(found ?? settingsEntry(name) ?? {}) }
  boardSkinState.loading = false
}

export async function loadPieces(value: unknown): Promise<void> {
  boardSkinState.root = boardSkinState.root || (await resourceRoot())
  boardSkinState.pieceSet = typeof value === 'string' && value ? value : 'init'
}

// Merges a new calibration into the board shown now.
export function updateBoardConfig(name: string, config: Partial<BoardConfig>): void {
  if (boardSkinState.name === name) boardSkinState.config = { ...boardSkinState.config, ...config }
}

let started = false
// Starts following the settings and the skin events (once per window).
export function useBoardSkin(): BoardSkinState {
  if (started) return boardSkinState
  started = true
  watch(() => settingsStore.mirror.select_board, (v) => loadBoard(v), { immediate: true })
  watch(() => settingsStore.mirror.select_piece, (v) => loadPieces(v), { immediate: true })
  listen<string>('onload_board', (e) => {
    settingsStore.mirror.select_board = e.payload
    loadBoard(e.payload)
  }).catch((e) => console.error('监听棋盘切换失败:', e))
  listen<string>('onload_piece', (e) => {
    settingsStore.mirror.select_piece = e.payload === 'init' ? undefined : e.payload
    loadPieces(e.payload)
  }).catch((e) => console.error('监听棋子切换失败:', e))
  return boardSkinState
}
