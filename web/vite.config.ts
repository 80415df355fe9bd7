/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';
import { fileURLToPath } from 'node:url';
import type { Plugin } from 'vite';

// The bundler's own helper chunk has no sources and so no map; it gets an empty one, so that
// every script of the build names its map.
function mapForEveryScript(): Plugin {
  return {
    name: 'map-for-every-script',
    apply: 'build',
    generateBundle(_options, bundle) {
      for (const chunk of Object.values(bundle)) {
        if (chunk.type !== 'chunk' || chunk.code.includes('//# sourceMappingURL=')) continue;
        const map = `${chunk.fileName}.map`;
        this.emitFile({
          type: 'asset',
          fileName: map,
          source: JSON.stringify({ version: 3, file: chunk.fileName.split('/').pop(), sources: [], sourcesContent: [], names: [], mappings: '' }),
        });
        chunk.code += `\n//# sourceMappingURL=${map.split('/').pop()}\n`;
      }
    },
  };
}

// The front end's tests run in the users' zone, three hours behind UTC (CTest sets TZ for them
// too): a date read or shown in the wrong zone is right on a machine in UTC and wrong for them.
process.env.TZ ||= 'America/Sao_Paulo';

export default defineConfig({
  base: '/',
  plugins: [react(), tailwindcss(), mapForEveryScript()],
  resolve: {
    alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) },
  },
  build: {
    // The program's build puts it in its build folder; by hand it goes to dist/.
    outDir: process.env.ORVANE_WEB_OUT || 'dist',
    emptyOutDir: true,
    target: 'es2022',
    // Every script names its map, and every map carries the text of its sources.
    sourcemap: true,
    chunkSizeWarningLimit: 600,
    rolldownOptions: {
      output: {
        // The libraries the entry needs at once, each its own chunk: the page preloads them
        // beside the entry, and a change of our code leaves their cached copies valid.
        codeSplitting: {
          groups: [
            { name: 'react-vendor', test: /[\\/]node_modules[\\/](react|react-dom|react-router|react-router-dom|scheduler|cookie|set-cookie-parser)[\\/]/ },
            { name: 'query-vendor', test: /[\\/]node_modules[\\/]@tanstack[\\/](react-query|query-core)[\\/]/ },
            { name: 'shell', test: /[\\/]src[\\/]lib[\\/]shell\.ts$/ },
            { name: 'index', tags: ['$initial'] },
          ],
        },
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test/setup.ts'],
    restoreMocks: true,
    // A limit against a hung test, not a speed check: jsdom renders of long lists take seconds
    // on two cores shared with the C++ suites.
    testTimeout: 30_000,
  },
});
