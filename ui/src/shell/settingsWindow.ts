// Opens the settings window; when it is gone the engines are restarted from the stored list.
import { ElMessage } from 'element-plus'
import { createWindow, getWindow, invoke } from '@/platform'
import { WINDOW_OPTIONS } from './windows'

const errText = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e))

export async function reloadEngines(): Promise<void> {
  try {
    const r = await invoke<string>('overload_config')
    if (typeof r === 'string' && r !== 'ok') ElMessage.error('引擎配置加载失败：' + r)
  } catch (e) {
    ElMessage.error('引擎配置加载失败：' + errText(e))
  }
}

export async function openSettingsWindow(): Promise<void> {
  const existing = await getWindow('setting')
  if (existing) {
    await existing.show()
    await existing.setFocus()
    return
  }
  const win = await createWindow('setting', { ...WINDOW_OPTIONS.setting, visible: true, center: true })
  const un = await win.onDestroyed(() => {
    un()
    console.log('设置窗口已关闭！')
    reloadEngines()
  })
}
