// Addresses of the built-in pictures and sounds; Vite emits each file once.
const pieces = import.meta.glob('./pieces/*.png', { eager: true, query: '?url', import: 'default' }) as Record<string, string>
const icons = import.meta.glob('./icons/*.png', { eager: true, query: '?url', import: 'default' }) as Record<string, string>
const svgs = import.meta.glob('./svg/*.svg', { eager: true, query: '?url', import: 'default' }) as Record<string, string>
const sounds = import.meta.glob('./sounds/*.wav', { eager: true, query: '?url', import: 'default' }) as Record<string, string>
import backgroundUrl from './images/background.png?url'
import builtinBoardUrl from './images/清新.jfif?url'
import aboutPictureUrl from './images/zsm.jpg?url'

const byName = (files: Record<string, string>) =>
  Object.fromEntries(
    Object.entries(files).map(([path, url]) => [path.replace(/^.*\//, '').replace(/\.[^.]+$/, ''), url]),
  )

// Piece images by front-end piece code (wr, bk, ...).
export const PIECE_IMAGES: Record<string, string> = byName(pieces)
// File-type icons (zt, xqf, ...) and control icons (autoplay, pause, ...).
export const ICONS: Record<string, string> = byName(icons)
export const VECTOR_ICONS: Record<string, string> = byName(svgs)
// Default sounds: pa (move), pata (capture), js (mate), scc (check).
export const SOUNDS: Record<string, string> = byName(sounds)
export const BACKGROUND = backgroundUrl
export const BUILTIN_BOARD_IMAGE = builtinBoardUrl
export const ABOUT_PICTURE = aboutPictureUrl
