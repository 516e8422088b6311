/// <reference types="vitest/config" />
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { defineConfig } from 'vite';

// The desktop program serves the built files from its own embedded table, so the build must not leave
// anything that needs a server: no inline scripts (the security policy allows only our own files) and
// every asset under /assets/ with a content hash in its name.
export default defineConfig(({ mode }) => ({
  plugins: [svelte()],
  // Component tests mount under jsdom and need Svelte's browser build, not the server one Node picks.
  resolve: mode === 'test' ? { conditions: ['browser'] } : undefined,
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rolldownOptions: {
      output: {
        // The font packages name their files after the axes they carry ("-wght-normal"); the served
        // names keep only the family and the character subset.
        assetFileNames: (asset) => {
          const name = asset.names[0] ?? '';
          if (name.endsWith('.woff2')) {
            const face = name.replace(/-(wght|standard|opsz)-normal\.woff2$/, '');
            return `assets/${face}-[hash][extname]`;
          }
          return 'assets/[name]-[hash][extname]';
        },
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts'],
    // Room for a busy machine: whole-app and axe tests that take a second alone took over 5 s beside
    // parallel builds. The hooks mount whole views too, and the waits inside the tests get the same
    // room (src/test-setup.ts).
    testTimeout: 30000,
    hookTimeout: 30000,
    setupFiles: ['./src/test-setup.ts'],
  },
}));
