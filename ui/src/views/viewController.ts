// The view controller of the main window: which board view is shown, entering and leaving
// the document's fullscreen for the fullscreen views, following fullscreen changes made by
// the system, and keeping a free view while the board route is left.
import { ref } from 'vue'
import { BUILT_IN_VIEWS, type FreeView } from './boardViews'

// The document's fullscreen as the controller sees it (a seam for the tests).
export interface FullscreenPort {
  supported(): boolean
  isFullscreen(): boolean
  enter(): Promise<void>
  exit(): Promise<void>
  onChange(cb: () => void): () => void
}

// A change of the document's fullscreen settles at the latest after this long: a WebView
// can leave the promise of a request made during its own transition open for good.
export const FULLSCREEN_WAIT_MS = 3000

export function documentFullscreen(doc: Document = document): FullscreenPort {
  const settled = (request: () => Promise<void>, want: boolean) =>
    new Promise<void>((resolve, reject) => {
      let timer: ReturnType<typeof setTimeout> | null = null
      const done = (fail?: unknown) => {
        if (timer === null) return
        clearTimeout(timer)
        timer = null
        doc.removeEventListener('fullscreenchange', onChange)
        if (fail === undefined) resolve()
        else reject(fail)
      }
      const onChange = () => Boolean(doc.fullscreenElement) === want && done()
      timer = setTimeout(() => done(), FULLSCREEN_WAIT_MS)
      doc.addEventListener('fullscreenchange', onChange)
      try {
        request().then(() => done(), (e) => done(e ?? new Error('')))
      } catch (e) {
        done(e ?? new Error(''))
      }
    })
  return {
    supported: () => typeof doc.documentElement?.requestFullscreen === 'function' && doc.fullscreenEnabled !== false,
    isFullscreen: () => Boolean(doc.fullscreenElement),
    enter: () => settled(() => doc.documentElement.requestFullscreen(), true),
    // A request made while the WebView is still entering fullscreen can be dropped: ask once more.
    async exit() {
      let failure: unknown = null
      for (let i = 0; i < 2 && doc.fullscreenElement; i++) {
        try {
          await settled(() => doc.exitFullscreen(), false)
        } catch (e) {
          failure = e
        }
      }
      if (doc.fullscreenElement) throw failure ?? new Error('网页全屏未退出')
    },
    onChange(cb) {
      doc.addEventListener('fullscreenchange', cb)
      return () => doc.removeEventListener('fullscreenchange', cb)
    },
  }
}

export interface ViewControllerOptions {
  // The current route is the board page and its board is not a practice board.
  onBoardRoute: () => boolean
  freeViews: () => FreeView[]
  fullscreen: FullscreenPort
  report: (message: string) => void
}

const messageOf = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e ?? ''))

export function createBoardViewController(opt: ViewControllerOptions) {
  const fs = opt.fullscreen
  const current = ref('standard')
  const busy = ref(false)
  const fullscreen = ref(fs.isFullscreen())
  let target = 'standard'
  let ownFullscreen = false
  let remembered: string | null = null
  let disposed = false
  // The fullscreen flag of the current free view when it became current.
  let currentFlag = false

  const viewOf = (id: string) => opt.freeViews().find((v) => v.id === id) ?? BUILT_IN_VIEWS.find((v) => v.id === id) ?? null
  const isFullscreenView = (id: string) => Boolean(viewOf(id)?.fullscreen)
  function makeCurrent(id: string) {
    current.value = id
    currentFlag = isFullscreenView(id)
  }

  async function setBoardView(id: string) {
    const view = viewOf(id)
    if (!view) return
    if (!view.fullscreen) {
      target = id
      if (busy.value) return
      if (ownFullscreen && fs.isFullscreen()) {
        busy.value = true
        try {
          await fs.exit()
          ownFullscreen = false
          makeCurrent(isFullscreenView(target) || !viewOf(target) ? id : target)
        } catch (e) {
          if (opt.onBoardRoute() && fs.isFullscreen()) target = current.value
          else makeCurrent(id)
          opt.report('退出网页全屏失败：' + messageOf(e))
        } finally {
          busy.value = false
        }
      } else makeCurrent(id)
      return
    }
    if (busy.value || !opt.onBoardRoute() || (current.value === id && fs.isFullscreen())) return
    if (!fs.supported()) {
      opt.report('当前网页内核不支持网页全屏，已保留标准视图。')
      return
    }
    busy.value = true
    target = id
    try {
      const was = fs.isFullscreen()
      if (!was) await fs.enter()
      const now = fs.isFullscreen()
      if (target !== id || !isFullscreenView(id) || !opt.onBoardRoute() || disposed) {
        if (!was && now) await fs.exit().catch(() => {})
        ownFullscreen = false
        target = 'standard'
        makeCurrent('standard')
        return
      }
      if (!now) throw new Error('网页全屏未生效')
      ownFullscreen = true
      makeCurrent(id)
    } catch (e) {
      target = 'standard'
      makeCurrent('standard')
      opt.report('无法进入沉浸视图：' + messageOf(e))
    } finally {
      busy.value = false
    }
  }

  // Fullscreen entered or left outside the controller (the system, a key of the WebView).
  function fullscreenChanged() {
    const now = fs.isFullscreen()
    fullscreen.value = now
    if (!now) {
      ownFullscreen = false
      if (isFullscreenView(current.value)) {
        makeCurrent('standard')
        target = 'standard'
      }
    } else if (isFullscreenView(target) && opt.onBoardRoute()) {
      ownFullscreen = true
      makeCurrent(target)
    }
  }
  const unlisten = fs.onChange(fullscreenChanged)

  // The board route was left (false) or entered again (true).
  function boardRouteChanged(on: boolean) {
    if (!on) {
      remembered = opt.freeViews().some((v) => v.id === current.value) ? current.value : null
      if (current.value !== 'standard' || ownFullscreen) setBoardView('standard')
      return
    }
    const back = remembered
    remembered = null
    if (back && opt.freeViews().some((v) => v.id === back) && current.value === 'standard' && !busy.value) {
      target = back
      makeCurrent(back)
    }
  }

  // The stored free views changed: a current free view that is gone or whose fullscreen
  // flag changed gives way to the standard view.
  function freeViewsChanged() {
    const id = current.value
    if (!id.startsWith('free-')) return
    const v = opt.freeViews().find((f) => f.id === id)
    if (!v || v.fullscreen !== currentFlag) setBoardView('standard')
  }

  function dispose() {
    disposed = true
    setBoardView('standard')
    unlisten()
  }

  return {
    current, busy, fullscreen, setBoardView, fullscreenChanged, boardRouteChanged, freeViewsChanged, dispose,
    get target() { return target },
  }
}
export type BoardViewController = ReturnType<typeof createBoardViewController>
