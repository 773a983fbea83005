// Metadata of the listed games, fetched for what is on screen: the visible range widened in
// the direction of scrolling, queued, and sent as one get_files_meta call 80 ms after the
// last addition (rows scrolled past meanwhile leave the queue). Each path is asked once per
// listing; answers for an old listing are dropped.
import { decode } from '@msgpack/msgpack'
import { isGameRow, type Row } from './paths'

export const META_QUIET_MS = 80
export const META_AHEAD = 32
export const META_BEHIND = 8
export const META_FIRST_ROWS = 60

export interface Range {
  first: number
  last: number // inclusive
}

// The rows to ask for: the visible range widened by 8 behind and 32 ahead of the direction
// of scrolling, at least the rendered range, within the list.
export function metaWindow(visible: Range, rendered: Range, forward: boolean, count: number): Range {
  const before = forward ? META_BEHIND : META_AHEAD
  const after = forward ? META_AHEAD : META_BEHIND
  const first = Math.max(0, Math.min(visible.first - before, rendered.first))
  const last = Math.min(count - 1, Math.max(visible.last + after, rendered.last))
  return { first, last }
}

export type Meta = Record<string, unknown>
type Fetch = (paths: string[]) => Promise<unknown>

export function createMetaLoader(fetchMeta: Fetch, onChange: () => void, quietMs = META_QUIET_MS) {
  let cache = new Map<string, Meta>()
  let inFlight = new Set<string>()
  let queue: string[] = []
  let timer: ReturnType<typeof setTimeout> | null = null
  let generation = 0

  async function flush() {
    timer = null
    const paths = queue
    queue = []
    if (paths.length === 0) return
    const gen = generation
    for (const p of paths) inFlight.add(p)
    try {
      const raw = await fetchMeta(paths)
      if (gen !== generation) return
      const list = raw instanceof Uint8Array ? decode(raw) : raw
      if (Array.isArray(list))
        for (const m of list) if (m && typeof m === 'object' && typeof (m as Meta).path === 'string') cache.set((m as Meta).path as string, m as Meta)
      for (const p of paths) if (!cache.has(p)) cache.set(p, {})
      onChange()
    } catch (e) {
      console.error('获取棋谱元信息失败:', e)
    } finally {
      if (gen === generation) for (const p of paths) inFlight.delete(p)
    }
  }

  return {
    get: (path: string) => cache.get(path),
    has: (path: string) => cache.has(path),
    // A new listing: forget everything.
    reset() {
      generation++
      cache = new Map()
      inFlight = new Set()
      queue = []
      if (timer) clearTimeout(timer)
      timer = null
    },
    // Queues the game rows among rows[first..last] not cached and not asked yet. The queue
    // follows the window: rows scrolled past before the pause are not asked for.
    request(rows: Row[], range: Range) {
      const next: string[] = []
      for (let i = Math.max(0, range.first); i <= Math.min(rows.length - 1, range.last); i++) {
        const r = rows[i]
        if (isGameRow(r) && !cache.has(r.path) && !inFlight.has(r.path)) next.push(r.path)
      }
      const old = new Set(queue)
      const added = next.some((p) => !old.has(p))
      queue = next
      if (queue.length === 0) {
        if (timer) clearTimeout(timer)
        timer = null
        return
      }
      if (!added && timer) return
      if (timer) clearTimeout(timer)
      timer = setTimeout(flush, quietMs)
    },
    pending: () => [...queue],
  }
}
export type MetaLoader = ReturnType<typeof createMetaLoader>
