// The move tree of a game: nodes by id, the first node "root" holding the start position,
// each node's `next` naming its continuations with the main line first.

export interface MoveNode {
  id: string
  from: string
  to: string
  piece: string
  notation: string
  note: string
  fen: string
  next: string | string[] | null
}
export type MoveMap = Record<string, MoveNode>
export type BranchSelections = Record<string, string>

export const ROOT = 'root'

export function children(node: MoveNode | undefined): string[] {
  if (!node || node.next == null) return []
  return Array.isArray(node.next) ? node.next.filter((id) => typeof id === 'string') : [node.next]
}

function setChildren(node: MoveNode, ids: string[]): void {
  node.next = ids.length === 0 ? null : ids.length === 1 ? ids[0] : ids
}

// Parent of every node that some node names as a continuation (the first naming wins).
// One pass without a walk: the maps of big records hold a hundred thousand nodes.
export function parentMap(moves: MoveMap): Map<string, string> {
  const parents = new Map<string, string>()
  for (const id in moves) {
    const next = moves[id].next
    if (next == null) continue
    if (typeof next === 'string') {
      if (next !== ROOT && next !== id && !parents.has(next) && next in moves) parents.set(next, id)
    } else {
      for (const c of next) if (c !== ROOT && c !== id && !parents.has(c) && c in moves) parents.set(c, id)
    }
  }
  return parents
}

// How many continuations a node names (what children() would list, without making the list).
export function childCount(node: MoveNode | undefined): number {
  if (!node || node.next == null) return 0
  if (!Array.isArray(node.next)) return 1
  let n = 0
  for (const id of node.next) if (typeof id === 'string') n++
  return n
}

// The continuation followed from a node: the chosen branch, else the first child. Read on every
// step for every node of the line shown, so it makes no lists.
export function chosenChild(moves: MoveMap, sel: BranchSelections, id: string): string | null {
  // One continuation (most nodes of a game): no look at the selections.
  const next = moves[id]?.next
  if (next == null) return null
  if (typeof next === 'string') return moves[next] ? next : null
  if (!Array.isArray(next)) return null
  const chosen = sel[id]
  let first: string | null = null
  for (const k of next) {
    if (typeof k !== 'string' || !moves[k]) continue
    if (k === chosen) return k
    if (first === null) first = k
  }
  return first
}

// Ids from the root to `id` (inclusive); [root] when id is unknown.
export function pathTo(moves: MoveMap, id: string, parents = parentMap(moves)): string[] {
  if (!moves[id]) return [ROOT]
  const path = [id]
  let cur = id
  // A node cut off from the root, or a cycle, counts as unknown.
  while (cur !== ROOT) {
    const up = parents.get(cur)
    if (up === undefined || path.length > parents.size + 1) return [ROOT]
    path.push((cur = up))
  }
  return path.reverse()
}

// The line shown: root to the active node, then on through the chosen branches.
export function displayLine(moves: MoveMap, sel: BranchSelections, activeId: string, parents = parentMap(moves)): string[] {
  const line = pathTo(moves, activeId, parents)
  const seen = new Set(line)
  let cur = line[line.length - 1]
  for (;;) {
    const next = chosenChild(moves, sel, cur)
    if (!next || seen.has(next)) break
    seen.add(next)
    line.push(next)
    cur = next
  }
  return line
}

// Whether `line` is what displayLine answers for `activeId` now: each node up to the active one
// the parent of the next, and from there on each the continuation chosen. Costs a walk of the
// line and makes nothing, so a line can be kept for as long as it is still the one shown.
export function isDisplayLine(moves: MoveMap, sel: BranchSelections, activeId: string, line: readonly string[], parents: Map<string, string>): boolean {
  if (!moves[activeId] || line[0] !== ROOT) return false
  let i = 0
  while (line[i] !== activeId) {
    if (++i >= line.length || parents.get(line[i]) !== line[i - 1]) return false
  }
  for (; i + 1 < line.length; i++) if (chosenChild(moves, sel, line[i]) !== line[i + 1]) return false
  const more = chosenChild(moves, sel, line[i])
  return more === null || line.includes(more)
}

// The line shown, made again only when it is no longer the one last made for this game (an edit
// of the tree, another branch chosen, a current move off the line): a held key steps along one
// line, and the line of a long game is a few hundred ids with their set. Callers must not change
// the list answered.
const shownLines = new WeakMap<MoveMap, { parents: Map<string, string>; line: string[] }>()
export function keptDisplayLine(moves: MoveMap, sel: BranchSelections, activeId: string, parents: Map<string, string>): string[] {
  const kept = shownLines.get(moves)
  if (kept && kept.parents === parents && isDisplayLine(moves, sel, activeId, kept.line, parents)) return kept.line
  const line = displayLine(moves, sel, activeId, parents)
  shownLines.set(moves, { parents, line })
  return line
}

// The path walked by selectPath, kept between calls: a step selects the whole path again.
const pathScratch: string[] = []
let pathScratchBusy = false

// Makes the branches along the path to `id` the chosen ones (from the root down); nothing when
// the node is unknown or cut off from the root.
export function selectPath(moves: MoveMap, sel: BranchSelections, id: string, parents = parentMap(moves)): void {
  if (!moves[id]) return
  // A watcher run by a selection written here could select again. The list is written by index
  // and never emptied (emptying it would give its room back).
  const own = !pathScratchBusy
  const path = own ? pathScratch : []
  pathScratchBusy = true
  try {
    let n = 0
    for (let cur = id; cur !== ROOT; ) {
      const up = parents.get(cur)
      if (up === undefined || n > parents.size) return
      path[n++] = cur
      cur = up
    }
    for (let i = n - 1, up = ROOT; i >= 0; up = path[i--]) sel[up] = path[i]
  } finally {
    if (own) pathScratchBusy = false
  }
}

export function isLinear(moves: MoveMap): boolean {
  return Object.values(moves).every((m) => children(m).length <= 1)
}

export function randomId(): string {
  const chars = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789'
  let s = ''
  for (let i = 0; i < 3; i++) s += chars[Math.floor(Math.random() * chars.length)]
  return s
}

export function freshId(taken: (id: string) => boolean, draw: () => string = randomId): string {
  for (let i = 0; i < 1000; i++) {
    const id = draw()
    if (!taken(id)) return id
  }
  let n = 0
  while (taken(`m${n}`)) n++
  return `m${n}`
}

// Plays a move after `parentId`. The same move already there is reused; otherwise a new
// node is added as the parent's last continuation (its first when the line ended there).
// Answers the node id and whether it is new.
export function addMove(
  moves: MoveMap,
  parentId: string,
  move: Omit<MoveNode, 'id' | 'next' | 'note'> & { note?: string },
  draw?: () => string,
): { id: string; created: boolean } {
  const parent = moves[parentId]
  if (!parent) throw new Error(`未知着法节点: ${parentId}`)
  const kids = children(parent)
  const same = kids.find((k) => moves[k] && moves[k].from === move.from && moves[k].to === move.to)
  if (same) return { id: same, created: false }
  const id = freshId((x) => x in moves || x === ROOT, draw)
  moves[id] = { id, next: null, note: move.note ?? '', ...move }
  setChildren(parent, [...kids, id])
  return { id, created: true }
}

// Removes a node and everything after it; answers the parent id (null for the root or an
// unknown id). Branch choices that pointed into the removed part are dropped.
export function deleteLine(moves: MoveMap, sel: BranchSelections, id: string): string | null {
  if (id === ROOT || !moves[id]) return null
  const parents = parentMap(moves)
  const parent = parents.get(id)
  if (!parent) return null
  const stack = [id]
  const gone = new Set<string>()
  while (stack.length) {
    const cur = stack.pop()!
    if (gone.has(cur)) continue
    gone.add(cur)
    stack.push(...children(moves[cur]))
  }
  for (const g of gone) {
    delete moves[g]
    delete sel[g]
  }
  setChildren(moves[parent], children(moves[parent]).filter((k) => !gone.has(k)))
  if (sel[parent] && gone.has(sel[parent])) delete sel[parent]
  return parent
}

// Makes a variation the main line at its branch point (moves it to the front).
export function promote(moves: MoveMap, id: string): boolean {
  const parent = parentMap(moves).get(id)
  if (!parent) return false
  const kids = children(moves[parent])
  if (kids[0] === id) return false
  setChildren(moves[parent], [id, ...kids.filter((k) => k !== id)])
  return true
}

// Number of plies from the root to the node.
export const plyOf = (moves: MoveMap, id: string, parents?: Map<string, string>) => pathTo(moves, id, parents).length - 1

export interface TreeRow {
  id: string
  depth: number // 0 on the main line, one more inside each variation
  ply: number
  first: boolean // the first move of a variation
}

// Every node below the root in reading order: each move of a line, then the variations of
// that move (each with its whole line, one level deeper), then the line goes on. Nodes met a
// second time (a broken tree) are left out.
export function treeRows(moves: MoveMap): TreeRow[] {
  const rows: TreeRow[] = []
  const seen = new Set<string>([ROOT])
  type Task = { line: boolean; id: string; depth: number; ply: number }
  const tasks: Task[] = [{ line: true, id: ROOT, depth: 0, ply: 0 }]
  while (tasks.length) {
    const t = tasks.pop()!
    if (!t.line) {
      if (seen.has(t.id)) continue
      seen.add(t.id)
      rows.push({ id: t.id, depth: t.depth, ply: t.ply, first: true })
      tasks.push({ line: true, id: t.id, depth: t.depth, ply: t.ply })
      continue
    }
    const kids = children(moves[t.id]).filter((k) => moves[k])
    const main = kids[0]
    if (main === undefined || seen.has(main)) continue
    seen.add(main)
    rows.push({ id: main, depth: t.depth, ply: t.ply + 1, first: false })
    tasks.push({ line: true, id: main, depth: t.depth, ply: t.ply + 1 })
    for (let k = kids.length - 1; k >= 1; k--) tasks.push({ line: false, id: kids[k], depth: t.depth + 1, ply: t.ply + 1 })
  }
  return rows
}

// The board and side of a FEN ("rows side"), the part a position search compares.
const positionKey = (fen: string) => fen.trim().split(/\s+/).slice(0, 2).join(' ')
const mirroredKey = (key: string) => {
  const [board, side] = key.split(' ')
  return board.split('/').map((row) => [...row].reverse().join('')).join('/') + ' ' + side
}

// The node whose position is the searched one: the earliest on the main line, else the
// shallowest in any variation, else its left-right mirror the same way; null when none is.
export function findPositionNode(moves: MoveMap, fen: string): string | null {
  const want = positionKey(fen)
  if (!want.includes(' ')) return null
  for (const key of [want, mirroredKey(want)]) {
    const main: string[] = []
    const seen = new Set<string>()
    for (let id: string | undefined = ROOT; id && moves[id] && !seen.has(id); id = children(moves[id])[0]) {
      seen.add(id)
      main.push(id)
    }
    const hit = main.find((id) => positionKey(moves[id].fen) === key)
    if (hit) return hit
    const queue = [ROOT]
    const visited = new Set(queue)
    while (queue.length) {
      const id = queue.shift() as string
      if (positionKey(moves[id]?.fen ?? '') === key) return id
      for (const c of children(moves[id])) if (moves[c] && !visited.has(c)) visited.add(c), queue.push(c)
    }
  }
  return null
}
