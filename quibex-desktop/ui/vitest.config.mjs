import { defineConfig } from 'vitest/config';

export default defineConfig({
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.{ts,tsx}'],
    setupFiles: ['tests/contract_setup.ts'],
    // The bound only catches a hung test; a loaded two-core machine can take seconds per render.
    testTimeout: 30000,
    // The page's stylesheet is read as text by the tests of its animations.
    css: { include: [/styles\.css/] },
  },
});
