// A static server for the built pages with a scripted fake of the command channel: the page
// POSTs /__zentho_ipc/<command> (its fallback without the desktop bridge) and gets the
// replies that the test set up. Every call is recorded.
import http from 'node:http'
import fs from 'node:fs'
import path from 'node:path'
import { encode } from '@msgpack/msgpack'

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.svg': 'image/svg+xml', '.wav': 'audio/wav', '.jpg': 'image/jpeg', '.jfif': 'image/jpeg', '.ttf': 'font/ttf', '.woff2': 'font/woff2' }

export class Reply {
  constructor(value, { bytes = false, error = null } = {}) {
    this.value = value
    this.bytes = bytes
    this.error = error
  }
}
export const fail = (text) => new Reply(null, { error: text })
export const msgpack = (value) => new Reply(Buffer.from(encode(value)), { bytes: true })

export async function startServer(root) {
  const calls = []
  const handlers = new Map()
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://x')
    if (url.pathname.startsWith('/__zentho_ipc/')) {
      const name = decodeURIComponent(url.pathname.slice('/__zentho_ipc/'.length))
      const chunks = []
      for await (const c of req) chunks.push(c)
      const body = Buffer.concat(chunks)
      let args = null
      try {
        args = req.headers['content-type']?.includes('json') ? JSON.parse(body.toString() || '{}') : body
      } catch {
        args = body
      }
      calls.push({ name, args })
      const h = handlers.get(name)
      let r
      try {
        r = h ? await h(args) : fail(`Command ${name} not found`)
      } catch (e) {
        r = fail(String(e))
      }
      if (!(r instanceof Reply)) r = new Reply(r)
      if (r.error !== null) {
        res.writeHead(400, { 'Content-Type': 'text/plain; charset=utf-8' })
        return res.end(r.error)
      }
      if (r.bytes) {
        res.writeHead(200, { 'Content-Type': 'application/octet-stream' })
        return res.end(r.value)
      }
      res.writeHead(200, { 'Content-Type': 'application/json' })
      return res.end(r.value === undefined ? '' : JSON.stringify(r.value))
    }
    let file = path.join(root, decodeURIComponent(url.pathname))
    if (!file.startsWith(root) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) file = path.join(root, 'index.html')
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream' })
    fs.createReadStream(file).pipe(res)
  })
  await new Promise((r) => server.listen(0, '127.0.0.1', r))
  const { port } = server.address()
  return {
    url: `http://127.0.0.1:${port}`,
    calls,
    handlers,
    // Default replies of a main window with an empty settings file.
    reset() {
      calls.length = 0
      handlers.clear()
      const ok = () => null
      for (const c of ['plugin:store|load', 'plugin:store|set', 'plugin:store|save', 'plugin:event|listen', 'plugin:event|emit', 'plugin:event|emit_to', 'plugin:window|intercept_close', 'plugin:window|show', 'plugin:window|set_focus', 'plugin:window|center', 'plugin:webview|create_webview_window', 'plugin:clipboard-manager|write_text'])
        handlers.set(c, ok)
      handlers.set('plugin:store|entries', () => [])
      handlers.set('plugin:window|get_all_windows', () => ['main'])
      handlers.set('get_pending_files', () => [])
      handlers.set('check_update', () => false)
      handlers.set('mate_check', () => ({ checkmate: false }))
      handlers.set('get_point_and_eats', (a) => targets(a.pieces, a.selected))
    },
    close: () => new Promise((r) => server.close(r)),
  }
}

// Pseudo-legal targets of the selected piece (enough for the moves the tests play).
export function targets(pieces, sel) {
  const at = new Map(pieces.map((p) => [`${p.x},${p.y}`, p]))
  const side = sel.square
  const points = []
  const eats = []
  const add = (x, y) => {
    if (x < 0 || x > 8 || y < 0 || y > 9) return false
    const p = at.get(`${x},${y}`)
    if (!p) points.push(`${x},${y}`)
    else if (p.square !== side) eats.push(`${x},${y}`)
    return !p
  }
  const { x, y } = sel
  const t = sel.piece_type
  const red = side === 'w'
  if (t === 'r' || t === 'c') {
    for (const [dx, dy] of [[1, 0], [-1, 0], [0, 1], [0, -1]]) {
      let cx = x + dx
      let cy = y + dy
      let jumped = false
      while (cx >= 0 && cx <= 8 && cy >= 0 && cy <= 9) {
        const p = at.get(`${cx},${cy}`)
        if (t === 'r') {
          if (!add(cx, cy)) break
        } else if (!jumped) {
          if (p) jumped = true
          else points.push(`${cx},${cy}`)
        } else if (p) {
          if (p.square !== side) eats.push(`${cx},${cy}`)
          break
        }
        cx += dx
        cy += dy
      }
    }
  } else if (t === 'n') {
    for (const [dx, dy] of [[1, 2], [-1, 2], [1, -2], [-1, -2], [2, 1], [2, -1], [-2, 1], [-2, -1]]) {
      const lx = Math.abs(dx) === 2 ? x + dx / 2 : x
      const ly = Math.abs(dy) === 2 ? y + dy / 2 : y
      if (!at.has(`${lx},${ly}`)) add(x + dx, y + dy)
    }
  } else if (t === 'p') {
    add(x, y + (red ? -1 : 1))
    if (red ? y <= 4 : y >= 5) {
      add(x - 1, y)
      add(x + 1, y)
    }
  } else if (t === 'b') {
    for (const [dx, dy] of [[2, 2], [2, -2], [-2, 2], [-2, -2]]) if (!at.has(`${x + dx / 2},${y + dy / 2}`) && (red ? y + dy >= 5 : y + dy <= 4)) add(x + dx, y + dy)
  } else {
    const steps = t === 'a' ? [[1, 1], [1, -1], [-1, 1], [-1, -1]] : [[1, 0], [-1, 0], [0, 1], [0, -1]]
    for (const [dx, dy] of steps) {
      const nx = x + dx
      const ny = y + dy
      if (nx >= 3 && nx <= 5 && (red ? ny >= 7 : ny <= 2)) add(nx, ny)
    }
  }
  return { points, eats }
}
