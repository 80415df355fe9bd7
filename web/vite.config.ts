/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';
import { fileURLToPath } from 'node:url';

export default defineConfig({
  base: '/',
  plugins: [react(), tailwindcss()],
  resolve: {
    alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) },
  },
  build: {
    outDir: 'dist',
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
            { name: 'react-vendor', test: /^rolldown:runtime$|[\\/]node_modules[\\/](react|react-dom|react-router|react-router-dom|scheduler|cookie|set-cookie-parser)[\\/]/ },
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
