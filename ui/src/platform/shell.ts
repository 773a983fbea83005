// Links in the system's handler.
import { invoke } from './ipc'

const LINK_RULE = /^((mailto:\w+)|(tel:\w+)|(https?:\/\/\w+)).+/

export function openUrl(url: string): Promise<void> {
  if (!LINK_RULE.test(url)) return Promise.reject(`不支持打开此链接: ${url}`)
  return invoke('plugin:shell|open', { path: url })
}

// Sends clicks on links with target "_blank" and an http, https, mailto or tel address to
// the system's handler. The desktop layer's bridge does this itself; the handler is for
// pages without it.
export function installLinkHandler(doc: Document = document): void {
  if (typeof window !== 'undefined' && window.__ZENTHO__) return
  doc.addEventListener('click', (e) => {
    const a = (e.target as Element | null)?.closest?.('a')
    if (!a || a.target !== '_blank') return
    const href = a.href
    if (!/^(https?:\/\/|mailto:|tel:)/.test(href)) return
    e.preventDefault()
    openUrl(href).catch((err) => console.error('打开链接失败:', err))
  })
}
