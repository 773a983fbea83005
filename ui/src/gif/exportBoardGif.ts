// The board page's GIF export in the browser: canvases, images, the commands that deliver.
import { ElMessage } from 'element-plus'
import { convertFileSrc, invoke } from '@/platform'
import { save } from '@/platform/dialog'
import { PIECE_IMAGES } from '@/assets/manifest'
import type { Piece } from '@/chess/fen'
import { pieceCandidates, renderBoardGif, successText, type Canvas2D, type ExportOptions, type RenderEnv } from './boardGif'

function loadImage(url: string): Promise<{ img: HTMLImageElement; width: number; height: number }> {
  return new Promise((resolve, reject) => {
    const img = new Image()
    img.crossOrigin = 'anonymous'
    img.onload = () => resolve({ img, width: img.naturalWidth, height: img.naturalHeight })
    img.onerror = () => reject(new Error(`加载图片失败: ${url}`))
    img.src = url
  })
}

export function browserRenderEnv(o: ExportOptions): RenderEnv {
  return {
    canvas: (w, h, frequentReads) => {
      const c = document.createElement('canvas')
      c.width = w
      c.height = h
      return c.getContext('2d', { willReadFrequently: frequentReads }) as unknown as Canvas2D
    },
    loadImage,
    pieceUrls: (key) => pieceCandidates(key, o, convertFileSrc, (k) => PIECE_IMAGES[k]),
    log: (...a) => console.log(...a),
    warn: (...a) => console.warn(...a),
  }
}

const message = (e: unknown) => (e instanceof Error ? e.message : typeof e === 'string' ? e : String(e))

export async function exportBoardGif(positions: Piece[][], o: ExportOptions): Promise<void> {
  let gif
  try {
    gif = await renderBoardGif(positions, o, browserRenderEnv(o))
  } catch (e) {
    console.error('生成 GIF 失败:', e)
    return
  }
  const copy = o.copyToClipboard ?? true
  const action = copy ? '复制 GIF' : '保存 GIF'
  try {
    if (copy) {
      await invoke('copy_gif_to_clipboard', { bytes: Array.from(gif.bytes) })
    } else {
      const path = await save({ title: '导出棋谱 GIF', filters: [{ name: 'Image', extensions: ['gif'] }], defaultPath: `Zentho_${Date.now()}.gif` })
      if (!path) return
      await invoke('save_file_to_disk', { path, bytes: Array.from(gif.bytes) })
    }
  } catch (e) {
    console.error(`${action}失败:`, e)
    ElMessage.error(`${action}失败：${message(e)}`)
    return
  }
  ElMessage.success(successText(copy ? 'GIF 已复制到剪贴板' : 'GIF 已保存', gif.steps, gif.frames, gif.bytes.length))
}

// The position shown, as a one-frame GIF on the clipboard (the board menu's picture copy).
export async function copyBoardPicture(position: Piece[], o: ExportOptions): Promise<void> {
  try {
    const gif = await renderBoardGif([position], o, browserRenderEnv(o))
    await invoke('copy_gif_to_clipboard', { bytes: Array.from(gif.bytes) })
    ElMessage.success('已复制棋盘图片')
  } catch (e) {
    console.error('复制棋盘图片失败:', e)
    ElMessage.error(`复制棋盘图片失败：${message(e)}`)
  }
}
