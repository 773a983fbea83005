// The main window's script plug-ins, bound to the platform and the widget library.
import { ElMessage } from 'element-plus'
import { messageBox } from '@/shell/messageBox'
import { invoke, listen } from '@/platform'
import type { OpenChannel } from './bridge'
import { createScriptPlugins, type ScriptPlugins } from './scriptPlugins'
import './plugins.css'

let channelSeq = 0
const channelBase = Math.floor(Math.random() * 1e9) * 1000

// A message channel: the back end evaluates each message in this window as the event named by
// the channel's text.
export const openEventChannel: OpenChannel = async (onMessage) => {
  const id = `__CHANNEL__:${channelBase + (++channelSeq % 1000)}`
  const unlisten = await listen<unknown>(id, (e) => onMessage(e.payload))
  return { id, close: unlisten }
}

let instance: ScriptPlugins | null = null

export function useScriptPlugins(): ScriptPlugins {
  instance ??= createScriptPlugins({
    invoke: (command, args) => invoke(command, args as never),
    openChannel: openEventChannel,
    info: (t) => ElMessage.info(t),
    success: (t) => ElMessage.success(t),
    error: (t) => ElMessage.error(t),
    showResult: (title, text) =>
      messageBox()
        .then((box) => box.alert(text, title, { confirmButtonText: '关闭', customClass: 'plugin-quick-result', dangerouslyUseHTMLString: false, closeOnPressEscape: true }))
        .then(() => undefined)
        .catch(() => undefined),
    warn: (...a) => console.warn(...a),
  })
  return instance
}
