// Mounts a dialog component on demand in an app of its own and resolves with what the
// component reports through its `done` event (after the dialog's closing animation).
import { createApp, type Component } from 'vue'
import ElementPlus, { ElMessage, ElMessageBox, ElNotification } from 'element-plus'
import 'element-plus/es/components/message-box/style/css'
import { dialog, invoke } from '@/platform'
import type { DialogHooks } from './index'
import type { Deps } from './flows'

export function mountDialog<R>(component: Component, props: Record<string, unknown>): Promise<R | null> {
  return new Promise((resolve) => {
    const host = document.createElement('div')
    document.body.appendChild(host)
    let settled = false
    const app = createApp(component, {
      ...props,
      onDone: (r: R | null | undefined) => {
        if (settled) return
        settled = true
        resolve(r ?? null)
        setTimeout(() => {
          app.unmount()
          host.remove()
        }, 0)
      },
    })
    app.use(ElementPlus)
    app.mount(host)
  })
}

const one = (v: string | string[] | null) => (Array.isArray(v) ? (v[0] ?? null) : v)

// The flows' dependencies in the program: the command channel, element-plus messages and
// the system dialogs.
export function defaultDeps(hooks: DialogHooks = {}): Deps {
  return {
    invoke: hooks.invoke ?? ((c, a) => invoke(c, a)),
    message: (type, message) => void ElMessage({ type, message }),
    notify: (o) => void ElNotification({ title: o.title, message: o.message, type: o.type, duration: o.duration ?? 4500, customClass: 'manager-notify' }),
    hooks,
    saveDialog: (o) => dialog.save(o),
    folderDialog: async (o) => one(await dialog.open({ title: o.title, directory: true, multiple: false })),
    prompt: async (o) => {
      try {
        const r = await ElMessageBox.prompt(o.message, o.title, {
          confirmButtonText: '确定', cancelButtonText: '取消', inputValue: o.value, inputValidator: o.validate,
        })
        return r.value
      } catch {
        return null
      }
    },
  }
}
