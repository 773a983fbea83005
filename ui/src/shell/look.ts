// The look settings as custom properties of the document root.
import { colorTriplet } from './overlay'
import { fontSizes, noteFontFamily, bgColor, pieceSize, moveAnimMs } from '@/settings/keys'

export function applyLook(mirror: Record<string, unknown>, root: HTMLElement = document.documentElement): void {
  const fs = fontSizes(mirror.font_size_config)
  const set = (k: string, v: string) => root.style.setProperty(k, v)
  set('--analysis-font-size', fs.analysis_size || '14px')
  set('--note-font-size', fs.note_size || '20px')
  set('--bg-color', bgColor(mirror.bg_color))
  set('--note-font-family', noteFontFamily(mirror.noteFontFamily))
  const ps = pieceSize(mirror.piece_size)
  if (ps !== null && ps > 0) set('--piece-size', `${ps}%`)
  set('--move-anim-ms', `${moveAnimMs(mirror.move_anim_ms)}ms`)
  const from = colorTriplet(mirror.move_from_color)
  if (from) set('--last-from-color', from)
  const to = colorTriplet(mirror.move_to_color)
  if (to) set('--last-to-color', to)
  else root.style.removeProperty('--last-to-color')
  try {
    localStorage.setItem('analysisSize', fs.analysis_size || '14px')
    localStorage.setItem('noteSize', fs.note_size || '20px')
    localStorage.setItem('bgColor', bgColor(mirror.bg_color))
    localStorage.setItem('noteFontFamily', noteFontFamily(mirror.noteFontFamily))
  } catch {
    /* storage unavailable */
  }
}

// A live settings change that concerns every window's root.
export function applyLookEvent(type: string, val: unknown, mirror: Record<string, unknown>, root: HTMLElement = document.documentElement): void {
  switch (type) {
    case 'bgColorChange':
      root.style.setProperty('--bg-color', typeof val === 'string' && val ? val : 'white')
      break
    case 'pieceSizeChange': {
      // "88%" or 88; anything else would make the pieces lose their size
      const n = typeof val === 'number' ? val : typeof val === 'string' && /^\s*[\d.]+%?\s*$/.test(val) ? parseFloat(val) : NaN
      if (Number.isFinite(n) && n > 0) root.style.setProperty('--piece-size', `${n}%`)
      break
    }
    case 'moveAnimChange':
      root.style.setProperty('--move-anim-ms', `${Math.max(0, Number(val) || 0)}ms`)
      break
    case 'moveFromColorChange': {
      const t = colorTriplet(val || '#ffffff')
      if (t) root.style.setProperty('--last-from-color', t)
      break
    }
    case 'selectionMarkChange': mirror.selection_mark = val; break
    case 'moveToMarkChange': mirror.move_to_mark = val; break
    case 'selectionMarkRefresh': mirror.selection_mark_revision = val; break
    case 'branchArrowsChange': mirror.branch_arrows = val; break
    case 'engineArrowsChange': mirror.engine_arrows = val; break
    case 'dynamicBoardChange': mirror.dynamic_board = val; break
  }
}
