// What the windows that set up a position share (the edit window, the FEN generator): the
// pieces and side shown by PositionEditor with a FEN read into them, and a close button
// that only hides the window.
import { ref, type Ref } from 'vue'
import { getCurrentWindow, type UnlistenFn } from '@/platform'
import { parseFen, type Piece, type Side } from '@/chess/fen'

export const BAD_FEN_TEXT = 'FEN 格式不正确：须为 10 行、每行 9 格，并带合法行棋方'

export function usePositionEdit(initialPieces: Piece[] = [], initialInput = '') {
  const pieces = ref(initialPieces) as Ref<Piece[]>
  const side = ref<Side>('w')
  const fenInput = ref(initialInput)
  // Shows the position of `fen`; false (and nothing changed) when it does not parse.
  function showFen(fen: string): boolean {
    const pos = parseFen(fen)
    if (!pos) return false
    pieces.value = pos.chessList
    side.value = pos.currentMoveSide
    fenInput.value = fen
    return true
  }
  return { pieces, side, fenInput, showFen }
}

export function hideOnCloseRequest(): Promise<UnlistenFn | null> {
  return getCurrentWindow()
    .onCloseRequested(async (ev) => {
      ev.preventDefault()
      await getCurrentWindow().hide()
    })
    .catch(() => null)
}
