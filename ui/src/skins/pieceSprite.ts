// A piece as shown, drawn once per picture and size into a bitmap at the screen's resolution:
// its shadow (the look of the CSS drop-shadow filter: the same offset, blur and colour, in CSS
// pixels of the piece as shown) and the picture scaled to its size over it. Software painting
// otherwise runs the filter and scales the picture again on every repaint of a piece.
export const PIECE_SHADOW = { dx: 1, dy: 2, blur: 2, color: 'rgba(0, 0, 0, 0.35)' }
// Room around the piece for the blurred shadow (offset plus three standard deviations).
export const SHADOW_PAD = 5

export interface PieceSprite {
  canvas: HTMLCanvasElement
  // The sprite's size on screen in CSS pixels, the piece centred in it.
  width: number
  height: number
}

const pictures = new Map<string, Promise<HTMLImageElement | null>>()

function picture(url: string): Promise<HTMLImageElement | null> {
  let p = pictures.get(url)
  if (!p) {
    const img = new Image()
    img.src = url
    p = img.decode().then(
      () => (img.naturalWidth > 0 ? img : null),
      () => null,
    )
    pictures.set(url, p)
  }
  return p
}

// The sprite of a piece shown `width` CSS pixels wide. The shadow is drawn first on its own (the
// picture outside the bitmap, only its shadow falling inside), then the picture over it, as
// the filter composes them.
export function drawSprite(img: HTMLImageElement, width: number, dpr: number): PieceSprite | null {
  const height = (width * img.naturalHeight) / img.naturalWidth
  const canvas = document.createElement('canvas')
  canvas.width = Math.max(1, Math.round((width + 2 * SHADOW_PAD) * dpr))
  canvas.height = Math.max(1, Math.round((height + 2 * SHADOW_PAD) * dpr))
  const ctx = canvas.getContext('2d')
  if (!ctx) return null
  const away = canvas.width + 16
  ctx.imageSmoothingEnabled = true
  ctx.imageSmoothingQuality = 'high'
  ctx.shadowColor = PIECE_SHADOW.color
  ctx.shadowBlur = PIECE_SHADOW.blur * dpr
  ctx.shadowOffsetX = PIECE_SHADOW.dx * dpr + away
  ctx.shadowOffsetY = PIECE_SHADOW.dy * dpr
  ctx.drawImage(img, SHADOW_PAD * dpr - away, SHADOW_PAD * dpr, width * dpr, height * dpr)
  ctx.shadowColor = 'transparent'
  ctx.shadowOffsetX = 0
  ctx.shadowOffsetY = 0
  ctx.shadowBlur = 0
  ctx.drawImage(img, SHADOW_PAD * dpr, SHADOW_PAD * dpr, width * dpr, height * dpr)
  return { canvas, width: canvas.width / dpr, height: canvas.height / dpr }
}

// Sprites of the given pictures at one size; a picture that cannot be read is left out (its
// piece is shown as before: the picture itself with the filter).
export async function pieceSprites(urls: string[], width: number, dpr: number): Promise<Map<string, PieceSprite>> {
  const out = new Map<string, PieceSprite>()
  await Promise.all(
    urls.map(async (url) => {
      const img = await picture(url)
      const s = img && drawSprite(img, width, dpr)
      if (s) out.set(url, s)
    }),
  )
  return out
}

// Copies a sprite into a shown canvas, once per sprite.
const shown = new WeakMap<HTMLCanvasElement, PieceSprite>()
export function showSprite(el: HTMLCanvasElement | null, s: PieceSprite | undefined) {
  if (!el || !s || shown.get(el) === s) return
  shown.set(el, s)
  el.width = s.canvas.width
  el.height = s.canvas.height
  el.getContext('2d')?.drawImage(s.canvas, 0, 0)
}
