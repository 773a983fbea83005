// The installed skins as picker options, their filter and their thumbnail addresses.
import { convertFileSrc, invoke } from '@/platform'
import { BUILTIN_BOARD_IMAGE, PIECE_IMAGES } from '@/assets/manifest'

export type SkinKindName = 'board' | 'piece' | 'bg'
export interface SkinOption { value: string; label: string }

const baseName = (f: string) => f.split(/[\\/]/).pop() ?? f
const upToDot = (f: string) => baseName(f).split('.')[0]

export const boardOptions = (files: string[]): SkinOption[] =>
  [{ value: '', label: '清新（原生自带）' }, ...files.map((f) => ({ value: f, label: upToDot(f) }))]
export const pieceOptions = (sets: string[]): SkinOption[] =>
  [{ value: 'init', label: '原生自带棋子' }, ...sets.map((s) => ({ value: s, label: s.split('|||')[0] }))]
export const backgroundOptions = (files: string[]): SkinOption[] =>
  [...files.map((f) => ({ value: f, label: upToDot(f) })), { value: 'none', label: '无背景' }]

// The current selection first, then the built-in entry, then the others; each value once.
export function selectionFirst(options: SkinOption[], selected: string | undefined, builtin: string): SkinOption[] {
  const out: SkinOption[] = []
  const seen = new Set<string>()
  const add = (o: SkinOption | undefined) => {
    if (o && !seen.has(o.value)) {
      seen.add(o.value)
      out.push(o)
    }
  }
  add(options.find((o) => o.value === selected))
  add(options.find((o) => o.value === builtin))
  options.forEach(add)
  return out
}

export function filterOptions(options: SkinOption[], filter: string): SkinOption[] {
  const f = filter.trim().toLowerCase()
  return f ? options.filter((o) => o.label.toLowerCase().includes(f)) : options
}

export const PAGE = 24
export const FILTERED_PAGE = 120

export function normaliseRoot(root: unknown): string {
  return typeof root === 'string' ? root.replace(/\\/g, '/').replace(/\/+$/, '') : ''
}

// The picture of an option: an address, 'none' for the "no background" item, or '' when it
// is not known.
export function thumbnailUrl(kind: SkinKindName, value: string, root: string): string {
  if (kind === 'board' && value === '') return BUILTIN_BOARD_IMAGE
  if (kind === 'piece' && value === 'init') return PIECE_IMAGES.br ?? ''
  if (kind === 'bg' && value === 'none') return 'none'
  if (!root) return ''
  if (kind === 'board') return convertFileSrc(`${root}/棋盘/${value}`)
  if (kind === 'bg') return convertFileSrc(`${root}/背景/${value}`)
  const at = value.indexOf('|||')
  if (at < 0) return ''
  return convertFileSrc(`${root}/棋子/${value.slice(0, at)}/br.${value.slice(at + 3)}`)
}

// The resource root, asked once per page.
let rootRequest: Promise<string> | null = null
export function resourceRoot(): Promise<string> {
  rootRequest ??= invoke<string>('get_resource_root').then(normaliseRoot, (e) => {
    console.error('取资源根目录失败（皮肤预览将不可用）:', e)
    rootRequest = null
    return ''
  })
  return rootRequest
}
