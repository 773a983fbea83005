// The selection and move-to marks of the board: their image addresses and figures.
import { convertFileSrc } from '@/platform'
import { validMarkImage, type MarkRecord } from '@/settings/keys'
import { normaliseRoot } from './options'

export const is_mark_image_name = validMarkImage

// {root}/mark/{name} for a valid name, else null.
export function mark_image_path(root: unknown, name: unknown): string | null {
  const r = normaliseRoot(root)
  return r && is_mark_image_name(name) ? `${r}/mark/${name}` : null
}

export function markImageAddress(root: unknown, name: unknown, revision: unknown): string {
  const p = mark_image_path(root, name)
  return p ? `${convertFileSrc(p)}?v=${typeof revision === 'number' && Number.isFinite(revision) ? revision : 0}` : ''
}

// What is drawn: a custom mark without a usable image falls back to the corners.
export function effectiveMarkStyle(style: string, address: string, imageFailed: boolean): string {
  return style === 'custom' && (!address || imageFailed) ? 'corners' : style
}
export const effectiveAnimation = (m: MarkRecord) => (m.style === 'halo' ? 'none' : m.animation)

// The figures of the figure styles in a 100 × 100 box.
export const MARK_FIGURES: Record<string, string> = {
  frame: 'M21 5H79A16 16 0 0 1 95 21V79A16 16 0 0 1 79 95H21A16 16 0 0 1 5 79V21A16 16 0 0 1 21 5Z',
  corners: 'M5 28V5H28M72 5H95V28M95 72V95H72M28 95H5V72',
  rings: 'M50 5A45 45 0 1 1 49.99 5Z',
  diamond: 'M50 5L95 50L50 95L5 50Z M50 0V10 M100 50H90 M50 100V90 M0 50H10',
  orbit: 'M56 5.4A45 45 0 0 1 94.6 44M94.6 56A45 45 0 0 1 56 94.6M44 94.6A45 45 0 0 1 5.4 56M5.4 44A45 45 0 0 1 44 5.4M50 0V8M100 50H92M50 100V92M0 50H8',
  halo: 'M50 5A45 45 0 1 1 49.99 5Z',
  petals: 'M50 50C30 30 30 8 50 8C70 8 70 30 50 50C70 30 92 30 92 50C92 70 70 70 50 50C70 70 70 92 50 92C30 92 30 70 50 50C30 70 8 70 8 50C8 30 30 30 50 50Z',
}

export const MARK_STYLE_LABELS: [id: string, label: string][] = [
  ['float', '悬浮柔光'], ['frame', '柔光方框'], ['corners', '四角取景'], ['rings', '双环涟漪'], ['diamond', '菱形徽记'],
  ['orbit', '星轨瞄准'], ['halo', '旋转光圈'], ['petals', '花瓣印记'], ['ring', '简约圆环'], ['double', '双环辉光'],
  ['spotlight', '柔光聚焦'], ['custom', '自定义图片'], ['none', '无标记'],
]
export const MARK_DESCRIPTIONS: Record<string, string> = {
  frame: '经典圆角框，清楚醒目', corners: '只留四角，轻巧利落', rings: '双层圆环，水波般柔和', diamond: '菱形轮廓，四端点缀',
  orbit: '断开的圆弧与四向刻度', halo: '暖白柔光环，双星芒与月牙绕子旋转', petals: '四瓣柔弧，像一枚小花章',
}
export const MARK_ANIMATION_LABELS: [id: string, label: string][] = [['none', '静态'], ['breathe', '呼吸'], ['spin', '缓慢旋转'], ['fade', '淡隐'], ['bob', '轻浮']]
export const MARK_COLOR_PRESETS = ['#2b8cff', '#f5ba45', '#f36b65', '#28c896', '#a78bfa', '#ffffff', '#202a38']
