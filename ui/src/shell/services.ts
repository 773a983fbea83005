// Keys under which ChessApp and the board page provide their operations.
import { inject } from 'vue'

export const errorText = (e: unknown): string =>
  typeof e === 'string' ? e : e instanceof Error ? e.message : String(e)

export interface AppServices {
  openFileAddTab(id: string, title: string, navigate?: boolean): Promise<unknown> | void
  updateTab(boardId: string): void
  removeTabStatue(boardId: string): void
  getActiveTab(): unknown
  switchToTabByBoardId(boardId: string): boolean
  closeBoardById(boardId: string): Promise<boolean>
  closeCurrentTab(): Promise<boolean>
  newBoardId(): string
  processFiles(paths: string[]): Promise<void>
  saveChess(boardId: string): Promise<boolean>
  saveDirtyBoard(boardId: string): Promise<boolean>
  getBoardPluginCommands(): Promise<unknown[]>
  runBoardPlugin(entry: unknown, boardId: string): void
  reportPractice(boardId: string, state: unknown): void
  // The update flow (main window; elsewhere nothing).
  checkUpdates(automatic: boolean): Promise<void>
}

export const APP = 'chessApp'
export const useApp = () => inject<AppServices>(APP)!
