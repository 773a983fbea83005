// Windows by label.
import { invoke } from './ipc'
import { listen, type UnlistenFn } from './event'
import { currentLabel } from './label'

// Close requests reach a window that asked to intercept them as the event
// "zentho://close-requested" with its label; "zentho://destroyed" follows a destroy.

export interface WindowOptions {
  url?: string
  title?: string
  width?: number
  height?: number
  minWidth?: number
  minHeight?: number
  visible?: boolean
  center?: boolean
  resizable?: boolean
  maximizable?: boolean
  minimizable?: boolean
  decorations?: boolean
  alwaysOnTop?: boolean
  parent?: string
  focus?: boolean
}

export class AppWindow {
  constructor(readonly label: string) {}

  private call<T = void>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    return invoke<T>(`plugin:window|${cmd}`, { label: this.label, ...args })
  }

  show() { return this.call('show') }
  hide() { return this.call('hide') }
  setFocus() { return this.call('set_focus') }
  unminimize() { return this.call('unminimize') }
  center() { return this.call('center') }
  close() { return this.call('close') }
  destroy() { return this.call('destroy') }
  isVisible() { return this.call<boolean>('is_visible') }
  isMinimized() { return this.call<boolean>('is_minimized') }
  isAlwaysOnTop() { return this.call<boolean>('is_always_on_top') }
  setAlwaysOnTop(value: boolean) { return this.call('set_always_on_top', { value }) }

  // The handler runs when the user asks to close the window; calling preventDefault keeps
  // it open, otherwise it is destroyed afterwards.
  onCloseRequested(handler: (e: { preventDefault(): void }) => void | Promise<void>): Promise<UnlistenFn> {
    // The request is sent to the window itself; intercepting another window's close would
    // leave that window with nobody to close it.
    if (this.label !== currentLabel()) return Promise.reject(`只能拦截本窗口的关闭: ${this.label}`)
    invoke('plugin:window|intercept_close', { label: this.label, value: true }).catch(() => {})
    return listen('zentho://close-requested', async () => {
      let prevented = false
      await handler({ preventDefault: () => (prevented = true) })
      if (!prevented) await this.destroy()
    })
  }

  // Runs once the window has been destroyed.
  onDestroyed(handler: () => void): Promise<UnlistenFn> {
    return listen('zentho://destroyed', (ev) => {
      if (ev.payload === this.label) handler()
    })
  }
}

export function getCurrentWindow(): AppWindow {
  return new AppWindow(currentLabel())
}

export async function getAllWindows(): Promise<AppWindow[]> {
  const labels = await invoke<string[]>('plugin:window|get_all_windows')
  return labels.map((l) => new AppWindow(l))
}

export async function getWindow(label: string): Promise<AppWindow | null> {
  const labels = await invoke<string[]>('plugin:window|get_all_windows')
  return labels.includes(label) ? new AppWindow(label) : null
}

export async function createWindow(label: string, options: WindowOptions): Promise<AppWindow> {
  await invoke('plugin:webview|create_webview_window', { label, ...options })
  return new AppWindow(label)
}
