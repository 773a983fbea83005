// Menus that open at the pointer or beside their parent entry stay inside the window: a menu
// that would run past an edge moves back by the overflow, a submenu that has no room on the
// right opens on the left, and one taller than the window scrolls.
const MARGIN = 4

export function fitInWindow(el: HTMLElement): void {
  el.style.transform = ''
  el.style.maxHeight = ''
  el.style.overflowY = ''
  const vw = window.innerWidth
  const vh = window.innerHeight
  if (el.offsetHeight > vh - 2 * MARGIN) {
    el.style.maxHeight = `${vh - 2 * MARGIN}px`
    el.style.overflowY = 'auto'
  }
  const r = el.getBoundingClientRect()
  const dx = r.right > vw - MARGIN ? Math.max(MARGIN - r.left, vw - MARGIN - r.right) : 0
  const dy = r.bottom > vh - MARGIN ? Math.max(MARGIN - r.top, vh - MARGIN - r.bottom) : r.top < MARGIN ? MARGIN - r.top : 0
  if (dx || dy) el.style.transform = `translate(${Math.round(dx)}px, ${Math.round(dy)}px)`
}

// A submenu shown beside `entry`: on its left when the right has no room, then moved into the
// window like any menu.
export function fitSubmenu(sub: HTMLElement, entry: HTMLElement): void {
  sub.style.left = ''
  sub.style.right = ''
  const e = entry.getBoundingClientRect()
  if (e.right + sub.offsetWidth > window.innerWidth - MARGIN && e.left - sub.offsetWidth >= MARGIN) {
    sub.style.left = 'auto'
    sub.style.right = '100%'
  }
  fitInWindow(sub)
}
