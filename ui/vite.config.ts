/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from 'vite'
import vue from '@vitejs/plugin-vue'
import { randomUUID } from 'node:crypto'
import { fileURLToPath, URL } from 'node:url'

// The code editor (its libraries and a hundred language grammars, about a megabyte) loads when a
// file is first opened in it: never prefetched at start-up.
const EDITOR_LIBRARY = /node_modules\/(@codemirror|@lezer|@replit|codemirror|crelt|style-mod|w3c-keyname|@marijn)\//
const isEditorChunk = (chunk: { moduleIds?: readonly string[] }) =>
  !!chunk.moduleIds?.some((id) => EDITOR_LIBRARY.test(id))

// The entry page as the shell serves it: an import map naming the main script, the scripts the
// main script imports as module scripts fetched beside it, the runtime configuration and the build
// record as inline blocks (their hashes go into the page policy), prefetch hints for the scripts
// loaded later, and two more page copies ("/404.html", "/200.html").
function entryPage(): Plugin {
  const buildId = randomUUID()
  const runtimeConfig = (assetsDir: string) =>
    `window.__QUILLORA_RUNTIME__=${JSON.stringify({ baseURL: '/', buildId, buildAssetsDir: `/${assetsDir}/`, cdnURL: '', public: {} })}`
  const buildRecord = (at: number) =>
    `<script type="application/json" id="quillora-build">${JSON.stringify({ prerenderedAt: at, serverRendered: false })}</script>`
  let assetsDir = 'assets'
  let builtAt = Date.now()
  return {
    name: 'quillora-entry-page',
    apply: 'build',
    configResolved(config) {
      assetsDir = config.build.assetsDir
    },
    transformIndexHtml: {
      order: 'post',
      handler(html, ctx) {
        const bundle = ctx.bundle ?? {}
        const chunks = Object.values(bundle).filter((c) => c.type === 'chunk')
        const entry = chunks.find((c) => c.type === 'chunk' && c.isEntry && c.name === 'index')
        if (!entry) return html
        const preloaded = new Set([entry.fileName, ...(entry.type === 'chunk' ? entry.imports : [])])
        const later = chunks.filter((c) => !preloaded.has(c.fileName) && !isEditorChunk(c)).map((c) => c.fileName)
        const importMap = JSON.stringify({ imports: { '#entry': `/${entry.fileName}` } })
        builtAt = Date.now()
        return {
          html,
          tags: [
            { tag: 'script', attrs: { type: 'importmap' }, children: importMap, injectTo: 'head-prepend' },
            ...later.map((file) => ({
              tag: 'link',
              attrs: { rel: 'prefetch', href: `/${file}` },
              injectTo: 'head' as const,
            })),
            { tag: 'script', children: runtimeConfig(assetsDir), injectTo: 'body' },
          ],
        }
      },
    },
    generateBundle: {
      order: 'post',
      handler(_options, bundle) {
        const index = bundle['index.html']
        if (!index || index.type !== 'asset') return
        // The engine fetches a module preload of our own scheme and then fetches the module again
        // when the main script imports it; a module script of its own is fetched once, beside the
        // main script, and the import finds it loaded.
        const page = String(index.source)
          .replace(
            /<link rel="modulepreload" crossorigin href="([^"]+)">/g,
            '<script type="module" crossorigin src="$1"></script>',
          )
          .replace('</body>', `${buildRecord(builtAt)}</body>`)
        index.source = page
        this.emitFile({ type: 'asset', fileName: '404.html', source: page })
        // A page of its own: same markup, its own build time.
        this.emitFile({
          type: 'asset',
          fileName: '200.html',
          source: page.replace(buildRecord(builtAt), buildRecord(builtAt + 1)),
        })
      },
    },
  }
}

export default defineConfig({
  plugins: [vue(), entryPage()],
  base: '/',
  resolve: { alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) } },
  build: {
    outDir: process.env.QUILLORA_UI_OUT_DIR || 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    sourcemap: false,
    modulePreload: { polyfill: false },
    rollupOptions: {
      // The bridge is an entry of its own so that its whole interface stays exported under its
      // own names (the end-to-end tests import it in the real window).
      preserveEntrySignatures: 'exports-only',
      input: {
        index: fileURLToPath(new URL('./index.html', import.meta.url)),
        bridge: fileURLToPath(new URL('./src/bridge/index.ts', import.meta.url)),
      },
      output: {
        // The bridge's own entry re-exports its interface under a name the tests can find.
        entryFileNames: (chunk) =>
          chunk.name === 'bridge' ? 'assets/bridge-api-[hash].js' : 'assets/[name]-[hash].js',
        // The component runtime is a script of its own, preloaded beside the main one and the bridge.
        manualChunks(id: string) {
          if (/node_modules\/@vue\/(runtime-core|runtime-dom|reactivity|shared)\//.test(id)) return 'vue-runtime'
          return undefined
        },
      },
    },
  },
  // a bound, not a pace: the tests wait for what they check, and a busy machine mounts the whole
  // window slower than vitest's default of 5 s
  test: { environment: 'happy-dom', include: ['src/**/*.test.ts'], testTimeout: 30000 },
})
