/// <reference types="vitest/config" />
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import Components from 'unplugin-vue-components/vite'
import { ElementPlusResolver } from 'unplugin-vue-components/resolvers'
import { fileURLToPath, URL } from 'node:url'

export default defineConfig({
  plugins: [
    vue(),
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
