import { settingsLoaded } from './settingsAtStart'
import { createApp } from 'vue'
import { createPinia } from 'pinia'
import { provideGlobalConfig } from 'element-plus'
import zhCn from 'element-plus/es/locale/lang/zh-cn.mjs'
// Element Plus's base (its variables) and the messages and notifications that any page may show
// from a script; each component brings its own style sheet where it is used.
import 'element-plus/es/components/message/style/css'
import 'element-plus/es/components/notification/style/css'
import { registerFonts } from './fonts'
import { installTooltips } from './shell/tooltips'
import App from './App.vue'
import { router } from './router'
import { currentLabel, installLinkHandler } from './platform'
import { startSkinWarmUp } from './skins/market'
import { takeOverFirstFrame } from './shell/firstFrame'

async function start() {
  // Page tests reach the record manager's dialogs before any page has loaded them.
  if (import.meta.env.VITE_ZENTHO_DIALOG_HOOKS) await import('./manager/dialogs')
  await settingsLoaded
  registerFonts()
  installTooltips()
  installLinkHandler()
  const app = createApp(App)
  // Element Plus's own texts (empty tables and lists, select placeholders, message-box buttons)
  // in Chinese, for the components of every page and for the boxes a script opens.
  provideGlobalConfig({ locale: zhCn }, app, true)
  app.use(createPinia())
  app.use(router)
  app.mount('#app')
  void takeOverFirstFrame(router.isReady())
  requestAnimationFrame(() => {
    // First paint of the window's page, for start-up measurements (the main window's board
    // page marks it from its document's own first frame).
    if (!performance.getEntriesByName('zentho:first-paint').length) performance.mark('zentho:first-paint')
    // What the first paint does not need starts once it is drawn.
    if (currentLabel() === 'main') setTimeout(startSkinWarmUp)
  })
}

start()
