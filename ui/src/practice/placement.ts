// Where the coach points and where its panel sits.

export interface Box { x: number; y: number; w: number; h: number }

export interface TargetScope { library: boolean; boardId: string; scope: ParentNode | null }

// The practice library item whose path ends in the name (with or without ".zt").
function itemFor(root: ParentNode, name: string, tree: boolean): Element | null {
  const bare = name.replace(/\.zt$/i, '')
  const sel = tree ? '.fm-tree-pane .custom-tree-node[data-path]' : '.fm-browser [data-key]'
  for (const el of root.querySelectorAll<HTMLElement>(sel)) {
    const path = (tree ? el.dataset.path : el.dataset.key?.replace(/#[^#]*$/, '')) ?? ''
    const last = path.replace(/\\/g, '/').split('/').pop() ?? ''
    if (last === name || last === bare + '.zt' || last === bare) return el
  }
  return null
}

function elementFor(target: string, o: TargetScope): Element | null {
  const scope = o.scope ?? document
  if (target.startsWith('cell:'))
    return document.querySelector(`[data-guide-board-id="${o.boardId}"] [data-guide-cell="${target}"]`)
  if (target.startsWith('item:')) return itemFor(scope, target.slice(5), false)
  if (target.startsWith('tree:')) return itemFor(scope, target.slice(5), true)
  const visible = (el: Element | null) => (el && el.getClientRects().length > 0 ? el : null)
  const within = [...scope.querySelectorAll(`[data-guide="${target}"]`)].find((e) => visible(e)) ?? null
  if (within) return within
  if (target.startsWith('save-') || o.library) return [...document.querySelectorAll(`[data-guide="${target}"]`)].find((e) => visible(e)) ?? null
  return null
}

// The highlight box of a target: 5 px larger (3 px for items and tree nodes), kept 4 px
// inside the window; null when missing, empty or outside the window vertically.
export function findTarget(target: string, o: TargetScope, vw: number, vh: number): Box | null {
  const el = elementFor(target, o)
  if (!el) return null
  const r = el.getBoundingClientRect()
  return boxAround(r, /^(item|tree):/.test(target) ? 3 : 5, vw, vh)
}

export function boxAround(r: { left: number; top: number; width: number; height: number }, pad: number, vw: number, vh: number): Box | null {
  if (r.width <= 0 || r.height <= 0 || r.top + r.height < 0 || r.top > vh) return null
  const x0 = Math.max(4, r.left - pad)
  const y0 = Math.max(4, r.top - pad)
  const x1 = Math.min(vw - 4, r.left + r.width + pad)
  const y1 = Math.min(vh - 4, r.top + r.height + pad)
  return { x: x0, y: y0, w: Math.max(0, x1 - x0), h: Math.max(0, y1 - y0) }
}

const overlap = (a: Box, b: Box) =>
  Math.max(0, Math.min(a.x + a.w, b.x + b.w) - Math.max(a.x, b.x)) * Math.max(0, Math.min(a.y + a.h, b.y + b.h) - Math.max(a.y, b.y))

// One of the four corners (bottom-right, bottom-left, top-right, top-left; the top ones 68 px
// down): away from an open dialog (or covering it least), then overlapping the highlights least.
export function placePanel(size: { w: number; h: number }, view: { w: number; h: number }, boxes: Box[], dialog: Box | null): { left: number; top: number } {
  const right = view.w - 16 - size.w
  const bottom = view.h - 16 - size.h
  let corners: Box[] = [
    { x: right, y: bottom, w: size.w, h: size.h },
    { x: 16, y: bottom, w: size.w, h: size.h },
    { x: right, y: 68, w: size.w, h: size.h },
    { x: 16, y: 68, w: size.w, h: size.h },
  ]
  if (dialog) {
    // Away from the dialog; when every corner touches it, those covering it least.
    const grown = { x: dialog.x - 8, y: dialog.y - 8, w: dialog.w + 16, h: dialog.h + 16 }
    const least = Math.min(...corners.map((c) => overlap(c, grown)))
    corners = corners.filter((c) => overlap(c, grown) === least)
  }
  let best = corners[0]
  let least = Infinity
  for (const c of corners) {
    const a = boxes.reduce((s, b) => s + overlap(c, b), 0)
    if (a < least) {
      least = a
      best = c
    }
  }
  return { left: Math.max(8, best.x), top: Math.max(8, best.y) }
}
