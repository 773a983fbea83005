// The update flow wired to the window: the command channel, the chess store's dirty boards
// and Element Plus messages and boxes.
import { ElMessage } from 'element-plus'
import { messageBox } from './messageBox'
import './update.css'
import { invoke } from '@/platform'
import { useChessStore } from '@/stores/chess'
import { createUpdateFlow, failureText, UPDATE_TEXTS, type ExitGate } from '@/shell/update'

export function useUpdateFlow(options: {
  gate: ExitGate
  hideOverlay: () => void
  confirmSaveBeforeExit: () => Promise<boolean>
}) {
  const chess = useChessStore()
  return createUpdateFlow({
    invoke: (command, args) => invoke(command, args),
    gate: options.gate,
    hideOverlay: options.hideOverlay,
    confirmSaveBeforeExit: options.confirmSaveBeforeExit,
    dirtyRevisions: () =>
      new Map(chess.getDirtyBoardIds().filter((b) => !chess.isPractice(b)).map((b) => [b, chess.getBoardRevision(b)])),
    notify: (kind, text) => (kind === 'info' ? ElMessage.info(text) : ElMessage.warning(text)),
    askRetry: (error) =>
      messageBox().then((box) => box.confirm(failureText(error), UPDATE_TEXTS.failedTitle, {
        type: 'error',
        confirmButtonText: UPDATE_TEXTS.retry,
        cancelButtonText: UPDATE_TEXTS.close,
        customClass: 'update-failed-box',
      })).then(
        () => true,
        () => false,
      ),
    logError: (...args) => console.error(...args),
  })
}
