// The pages' tooltips. WebKitGTK hands an element's `title` to GTK, which draws it beside the
// pointer once the pointer has rested; the text is the one WebKit found at the pointer's last
// move. A menu that opens under a resting pointer (a click on 工具, a right click on a row)
// therefore got the opener's tooltip drawn over its first entries, and taking the title away
// then did not take the tooltip back. So no element keeps its title for WebKit: the text moves
// to `data-tip` (an empty title stays, so no ancestor's shows either) and this layer draws it,
// never while a menu, drop-down, context menu or panel is open.
import { watch } from 'vue'
import { popupOpen } from './popups'

const DELAY_MS = 600
// Open popups that are not counted through trackPopup: Element Plus's drop-downs, selects,
// pickers and popovers, and any element marked as a menu.
const OPEN_POPUPS = '.el-popper[aria-hidden="false"]:not(.zt-tip), [role="menu"], [data-popup]'

let tipEl: HTMLDivElement | null = null
let timer: ReturnType<typeof setTimeout> | null = null
let over: Element | null = null // the element with a tip under the pointer
let quiet: Element | null = null // pressed or scrolled over: no tip until the pointer leaves it
let px = 0
let py = 0

export function menuOpen(): boolean {
  if (popupOpen.value) return true
  for (const el of document.querySelectorAll<HTMLElement>(OPEN_POPUPS)) if (el.getClientRects().length > 0) return true
  return false
}

function moveTitle(el: Element) {
  const t = el.getAttribute('title')
  if (t === null || t === '') return
  el.setAttribute('data-tip', t)
  el.setAttribute('title', '')
}

export function hideTip() {
  if (timer) clearTimeout(timer)
  timer = null
  if (tipEl) tipEl.style.display = 'none'
}

function show() {
  timer = null
  if (!over || over === quiet || !over.isConnected || menuOpen()) return
  const text = over.getAttribute('data-tip')
  if (!text) return
  if (!tipEl) {
    tipEl = document.createElement('div')
    tipEl.className = 'zt-tip'
    tipEl.setAttribute('role', 'tooltip')
    tipEl.style.cssText =
      'position:fixed;z-index:99999;pointer-events:none;max-width:420px;padding:3px 7px;border-radius:4px;' +
      'background:rgba(40,36,30,.92);color:#fff;font-size:12px;line-height:1.5;white-space:pre-wrap;word-break:break-word;display:none'
    document.body.appendChild(tipEl)
  }
  tipEl.textContent = text
  tipEl.style.display = 'block'
  const w = tipEl.offsetWidth
  const h = tipEl.offsetHeight
  let x = px + 12
  let y = py + 20
  if (x + w > window.innerWidth - 4) x = Math.max(4, window.innerWidth - 4 - w)
  if (y + h > window.innerHeight - 4) y = Math.max(4, py - h - 8)
  tipEl.style.left = `${x}px`
  tipEl.style.top = `${y}px`
}

function schedule() {
  if (timer) clearTimeout(timer)
  timer = over && over !== quiet ? setTimeout(show, DELAY_MS) : null
}

let installed = false
export function installTooltips(root: Document = document) {
  if (installed) return
  installed = true
  root.querySelectorAll('[title]').forEach(moveTitle)
  const observer = new MutationObserver((records) => {
    for (const r of records) {
      if (r.type === 'attributes') {
        // The page took the tooltip away: removed the title, or set the empty one again.
        const el = r.target as Element
        const now = el.getAttribute('title')
        if (now === null || (now === '' && r.oldValue === '')) el.removeAttribute('data-tip')
        else moveTitle(el)
      } else {
        for (const n of r.addedNodes) {
          if (!(n instanceof Element)) continue
          if (n.hasAttribute('title')) moveTitle(n)
          n.querySelectorAll('[title]').forEach(moveTitle)
        }
      }
    }
    // The records of the moves just made are this layer's own.
    observer.takeRecords()
    if (over && !over.isConnected) {
      over = null
      hideTip()
    }
  })
  observer.observe(root.documentElement, { subtree: true, childList: true, attributes: true, attributeOldValue: true, attributeFilter: ['title'] })

  root.addEventListener(
    'mouseover',
    (e) => {
      const el = (e.target as Element | null)?.closest?.('[data-tip]') ?? null
      if (el === over) return
      hideTip()
      over = el
      if (quiet && !(el && quiet.contains(el))) quiet = null
      schedule()
    },
    true,
  )
  root.addEventListener(
    'mousemove',
    (e) => {
      px = e.clientX
      py = e.clientY
      if (tipEl?.style.display !== 'block') schedule()
    },
    true,
  )
  const silence = () => {
    quiet = over
    hideTip()
  }
  for (const type of ['mousedown', 'contextmenu', 'keydown', 'wheel', 'scroll', 'dragstart']) root.addEventListener(type, silence, true)
  window.addEventListener('blur', silence)
  root.documentElement.addEventListener('mouseleave', () => {
    over = null
    hideTip()
  })
  watch(popupOpen, (open) => open && hideTip())
}
