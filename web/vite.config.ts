import { defineConfig } from 'vitest/config';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The anonymous check-in server: a build setting, matching the back end's content policy.
const buildEnv = (globalThis as { process?: { env: Record<string, string | undefined> } }).process?.env ?? {};
const checkinOrigin = buildEnv.ORRERIUM_CHECKIN_ORIGIN || 'https://checkin.marlowfen.com';
// Where a user whose catalog check failed is asked to write: a build setting too.
const supportEmail = buildEnv.ORRERIUM_SUPPORT_EMAIL || 'support@orrerium.app';

export default defineConfig({
  plugins: [svelte()],
  define: {
    __ORRERIUM_CHECKIN_ORIGIN__: JSON.stringify(checkinOrigin),
    __ORRERIUM_SUPPORT_EMAIL__: JSON.stringify(supportEmail),
  },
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
    // Tests load fresh copies of modules; under a fully loaded CI machine that alone can
    // take seconds.
    testTimeout: 20_000,
  },
});
