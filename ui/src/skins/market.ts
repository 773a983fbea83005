// The skin catalogue as the market dialog shows it, and the start-up warm-up of its covers.
import { convertFileSrc, invoke } from '@/platform'
import { errorText } from '@/shell/services'

export type MarketKind = 'board' | 'piece'

export interface MarketEntry {
  name: string
  author: string
  url: string
  cover: string
  installed: boolean
  cover_local: string | null
}

export const kindWord = (kind: MarketKind): string => (kind === 'piece' ? '棋子' : '棋盘')
export const marketTitle = (kind: MarketKind): string => kindWord(kind) + '皮肤市场'
export const emptyText = (kind: MarketKind): string => ` 清单里还没有${kindWord(kind)}皮肤。更新清单后请重新启动软件。 `
export const noCoverText = (kind: MarketKind): string => (kind === 'piece' ? '压缩包（下载后自动解压）' : '无预览图')
export const LOAD_ERROR = '启动时未能缓存皮肤清单，请检查网络后重新启动软件。'

export function installedMessage(kind: MarketKind, name: string, answer: unknown): string {
  return kind === 'piece' ? `「${name}」已下载并解压到 ${String(answer)}/` : `「${name}」已下载`
}
export const installFailedMessage = (e: unknown): string => '下载失败：' + errorText(e)

// The asset address of a cached cover, or '' when there is none or it cannot be formed.
export function coverSrc(entry: MarketEntry, failed: ReadonlySet<string>): string {
  if (!entry.cover_local || failed.has(entry.name)) return ''
  try {
    return convertFileSrc(entry.cover_local)
  } catch (e) {
    console.warn('本地封面图地址转换失败:', e)
    return ''
  }
}

// ---- start-up warm-up (main window, once per page load) ----

export async function fetchSkinManifestText(): Promise<string | null> {
  let link: unknown
  try {
    link = await invoke<unknown>('skin_market_url')
  } catch (e) {
    console.warn('读取皮肤清单地址失败:', e)
    return null
  }
  if (typeof link !== 'string' || !link) return null
  const abort = new AbortController()
  const timer = setTimeout(() => abort.abort(new Error('超时')), 15000)
  try {
    const r = await fetch(link, { credentials: 'include', signal: abort.signal })
    if (r.status < 200 || r.status > 299) throw new Error('HTTP ' + r.status)
    return await r.text()
  } catch (e) {
    console.warn('前端取皮肤清单失败（后端会再试一次）:', e)
    return null
  } finally {
    clearTimeout(timer)
  }
}

let warmUp: Promise<void> | null = null

export function startSkinWarmUp(): Promise<void> {
  warmUp ??= (async () => {
    const manifestJson = await fetchSkinManifestText()
    try {
      await invoke('skin_warm', { manifestJson })
    } catch (e) {
      console.warn('皮肤封面预热失败（本次启动不再重试）:', e)
    }
  })()
  return warmUp
}
