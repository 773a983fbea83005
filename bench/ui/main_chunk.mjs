// What the first page's main script is made of: builds the pages with source maps into a
// temporary folder (or reads a build given as the argument), finds the script that index.html
// loads and sums its minified characters per package (Element Plus per component) and per source
// file, from the source map. Prints the script's and the style sheet's size, then the largest
// parts.
// Run: cd ui && node ../bench/ui/main_chunk.mjs [dist folder with .map files] [--top N]
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { createRequire } from 'node:module'

const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../ui')
const { SourceMapConsumer } = createRequire(path.join(ui, 'package.json'))('source-map-js')
const args = process.argv.slice(2)
const topAt = args.indexOf('--top')
const top = topAt >= 0 ? Number(args.splice(topAt, 2)[1]) : 40
let dist = args[0]
let tmp = null
if (!dist) {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'zentho-main-chunk-'))
  dist = path.join(tmp, 'dist')
  execFileSync('npx', ['vite', 'build', '--sourcemap', '--outDir', dist, '--emptyOutDir', '--logLevel', 'error'], { cwd: ui, stdio: 'inherit' })
}
try {
  const html = fs.readFileSync(path.join(dist, 'index.html'), 'utf8')
  const script = html.match(/<script type="module"[^>]*src="\/([^"]+)"/)?.[1]
  const sheet = html.match(/<link rel="stylesheet"[^>]*href="\/([^"]+)"/)?.[1]
  if (!script) throw new Error('index.html names no module script')
  const file = path.join(dist, script)
  if (!fs.existsSync(file + '.map')) throw new Error(`${script}.map is missing: build with --sourcemap`)
  const code = fs.readFileSync(file, 'utf8')
  const lines = code.split('\n')
  const map = new SourceMapConsumer(JSON.parse(fs.readFileSync(file + '.map', 'utf8')))
  const segments = []
  map.eachMapping((m) => segments.push(m))
  segments.sort((a, b) => a.generatedLine - b.generatedLine || a.generatedColumn - b.generatedColumn)
  // Each mapped segment reaches to the next one on its line, or to the line's end.
  const bySource = new Map()
  for (let i = 0; i < segments.length; i++) {
    const s = segments[i]
    const n = segments[i + 1]
    const end = n && n.generatedLine === s.generatedLine ? n.generatedColumn : lines[s.generatedLine - 1].length
    const key = s.source ?? '(no source)'
    bySource.set(key, (bySource.get(key) ?? 0) + end - s.generatedColumn)
  }
  const name = (s) => s.replace(/^(\.\.\/)*/, '').replace(/^.*?\/ui\/src\//, 'src/').replace(/^.*node_modules\//, '')
  const group = (s) => {
    const m = s.match(/node_modules\/((?:@[^/]+\/)?[^/]+)(?:\/es\/components\/([^/]+))?/)
    if (m) return m[2] ? `${m[1]}/${m[2]}` : m[1]
    return s.startsWith('(') ? s : path.dirname(name(s)) + '/'
  }
  const byGroup = new Map()
  for (const [s, n] of bySource) byGroup.set(group(s), (byGroup.get(group(s)) ?? 0) + n)
  const kb = (n) => (n / 1000).toFixed(1).padStart(7)
  const list = (title, m) => {
    console.log(`\n${title} (KB)`)
    for (const [k, n] of [...m].sort((a, b) => b[1] - a[1]).slice(0, top)) console.log(`${kb(n)}  ${name(k)}`)
  }
  console.log(`main script ${script}: ${kb(fs.statSync(file).size)} KB`)
  if (sheet) console.log(`style sheet ${sheet}: ${kb(fs.statSync(path.join(dist, sheet)).size)} KB`)
  list('by package and folder', byGroup)
  list('by source file', bySource)
} finally {
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true })
}
