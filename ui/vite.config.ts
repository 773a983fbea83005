/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from 'vite'
import vue from '@vitejs/plugin-vue'
import Components from 'unplugin-vue-components/vite'
import { ElementPlusResolver } from 'unplugin-vue-components/resolvers'
import { fileURLToPath, URL } from 'node:url'

// The built page fetches its entry script at once but runs it only after its first frame
// (index.html's loader): the entry's tag becomes a module preload the loader names.
function entryAfterFirstFrame(): Plugin {
  return {
    name: 'zentho-entry-after-first-frame',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(html) {
        const entry = /<script type="module" crossorigin src="([^"]+)"><\/script>/
        if (!entry.test(html)) throw new Error('index.html: no entry script to load after the first frame')
        return html.replace(entry, '<link rel="modulepreload" crossorigin href="$1" id="zt-entry">')
      },
    },
  }
}

export default defineConfig({
  plugins: [
    vue(),
    entryAfterFirstFrame(),
    // Element Plus parts are imported, with their style sheets, by the components that use
    // them, so each page's chunk carries its own and the first page loads only what the board
    // draws; what is called from scripts (messages, boxes, the loading mask) imports its style
    // beside the call. Local components are still imported by hand.
    Components({ resolvers: [ElementPlusResolver({ importStyle: 'css' })], dirs: [], dts: false }),
  ],
  resolve: {
    alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) },
  },
  server: { port: 1420, strictPort: true },
  build: {
    // Every picture, sound and font stays a file of its own in the build output, so the
    // program's asset table holds each once and pages fetch only what they show.
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 4096,
    target: 'es2021',
  },
  test: {
    environment: 'happy-dom',
    // Element Plus's per-component style modules import CSS: they go through Vite, not Node.
    server: { deps: { inline: [/element-plus\/es\/components\/[^/]+\/style/] } },
    include: ['tests/**/*.test.ts'],
  },
})
