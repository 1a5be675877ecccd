import { defineConfig } from 'vitest/config';
import { svelte } from '@sveltejs/vite-plugin-svelte';

export default defineConfig({
  plugins: [svelte()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The shell serves the page under `script-src 'self'`; the module-preload
    // polyfill would be injected as an inline script and be refused.
    modulePreload: { polyfill: false },
    // Never turn small assets into data: URLs; everything is a file the shell serves.
    assetsInlineLimit: 0,
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
