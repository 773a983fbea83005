// Opens a game read from a file or a library into a new board tab of the main window; with
// `atFen`, at the first node that shows that position (a game found by a position search).
import { processChessData } from '@/chess/gameInfo'
import { findPositionNode, ROOT } from '@/chess/moveTree'
import type { useChessStore } from '@/stores/chess'
import type { AppServices } from './services'

export async function openGameTab(app: AppServices, chess: ReturnType<typeof useChessStore>, game: unknown, path: string, title: string, index: number | null, atFen = '') {
  const g = processChessData(game)
  if (typeof g === 'string') throw g
  const id = app.newBoardId()
  const boardId = `chess_${id}`
  await app.openFileAddTab(id, title)
  chess.initializeBoard(boardId, g.rootFen)
  chess.loadGame(boardId, g.moveMap, g.info, path, index, g)
  if (g.info.position === 1) chess.setBoardFlipState(boardId, true)
  const node = atFen ? findPositionNode(chess.gameRecords[boardId]?.moves ?? {}, atFen) : null
  if (node && node !== ROOT) chess.goTo(boardId, node)
}
