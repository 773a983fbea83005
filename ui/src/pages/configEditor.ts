// The settings-file editor's path language and its one-value edits.
import { parseJson } from './jsonErrors'

// Splits at every "." not preceded by a backslash, then drops every backslash.
export function splitPath(path: string): string[] {
  const segments: string[] = []
  let cur = ''
  for (let i = 0; i < path.length; i++) {
    const c = path[i]
    if (c === '.' && path[i - 1] !== '\\') {
      segments.push(cur)
      cur = ''
    } else {
      cur += c
    }
  }
  segments.push(cur)
  return segments.map((s) => s.replace(/\\/g, ''))
}

export const NOTHING = Symbol('nothing')
export type Pointer = unknown | typeof NOTHING

const isContainer = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null

const isIndex = (seg: string) => /^(0|[1-9]\d*)$/.test(seg)

// Keys as JSON sees them: the members of an object, the indexes of a list.
function hasKey(v: Record<string, unknown>, seg: string): boolean {
  if (Array.isArray(v)) return isIndex(seg) && Number(seg) < v.length
  return Object.prototype.hasOwnProperty.call(v, seg)
}

// A list has no member of a name that is not an index: one added would be lost in the file.
const notAnIndex = (seg: string) => `路径 [${seg}] 不是数组下标，无法在数组中创建子项`

// The value the path addresses in config, or NOTHING.
export function resolvePointer(config: unknown, path: string): Pointer {
  if (path === '') return NOTHING
  let cur: unknown = config
  for (const seg of splitPath(path)) {
    if (!isContainer(cur) || !hasKey(cur, seg)) return NOTHING
    cur = (cur as Record<string, unknown>)[seg]
  }
  return cur
}

export function describePointer(v: unknown): string {
  if (v === null) return 'null'
  if (Array.isArray(v)) return `Array(${v.length})`
  if (typeof v === 'object') return 'Object { ... }'
  return String(v)
}

export type ArrayMode = 'set' | 'push'

export const EMPTY_SEGMENT = '路径中有空的段（开头、结尾或两个相邻的点），请检查路径'

export type ApplyResult = { ok: true; config: Record<string, unknown> } | { ok: false; error: string }

// Steps of one edit before anything is sent: parse, copy, walk, set or append, and the
// guard against emptying the whole file.
export function applyChange(
  config: unknown,
  path: string,
  valueText: string,
  mode: ArrayMode,
): ApplyResult {
  if (path.trim() === '') return { ok: false, error: '请输入路径' }
  // "a..b", ".a" or "a." would write a key "" that no setting has.
  if (splitPath(path).some((seg) => seg === '')) return { ok: false, error: EMPTY_SEGMENT }
  const parsed = parseJson(valueText)
  if (!parsed.ok) return { ok: false, error: parsed.error }
  const value = parsed.value
  // A file that holds no JSON object is edited from an empty object; saving replaces it.
  const base: Record<string, unknown> = isContainer(config) && !Array.isArray(config) ? config : {}
  const pointer = resolvePointer(base, path)
  // The content is plain JSON; a JSON round trip also copies reactive proxies.
  const copy = JSON.parse(JSON.stringify(base)) as Record<string, unknown>
  const segments = splitPath(path)
  const target = segments.pop() as string
  let cur: Record<string, unknown> = copy
  for (const seg of segments) {
    if (Array.isArray(cur) && !isIndex(seg)) return { ok: false, error: notAnIndex(seg) }
    if (!hasKey(cur, seg)) {
      cur[seg] = {}
    } else if (!isContainer(cur[seg])) {
      return { ok: false, error: `路径冲突：[${seg}] 已存在且不是对象，无法在其下创建子项` }
    }
    cur = cur[seg] as Record<string, unknown>
  }
  if (Array.isArray(cur) && !isIndex(target)) return { ok: false, error: notAnIndex(target) }
  if (Array.isArray(pointer) && mode === 'push') {
    const list = cur[target]
    if (!Array.isArray(list)) return { ok: false, error: `路径 [${target}] 不是数组，无法追加内容` }
    list.push(value)
  } else {
    cur[target] = value
  }
  if (Object.keys(copy).length === 0 && Object.keys(base).length > 0) {
    return { ok: false, error: '检测到非法全量清空操作，已拦截' }
  }
  return { ok: true, config: copy }
}
