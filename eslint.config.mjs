// ESLint's recommended rules over the page, the desktop tests' small page,
// the test suites and helpers and the benchmarks. The ctest test
// scripts_eslint runs it; the version is pinned by package-lock.json.
import js from '@eslint/js';
import globals from 'globals';

export default [
  { ignores: ['build*/', 'node_modules/', 'test-artifacts/'] },
  js.configs.recommended,
  {
    rules: {
      // `const { DISPLAY, ...env } = process.env` is how the suites drop
      // names from an environment; the names are not meant to be used.
      'no-unused-vars': ['error', { ignoreRestSiblings: true }],
    },
  },
  {
    // The page and the desktop tests' own small page: ES modules in a browser.
    files: ['webui/**/*.js', 'tests/desktop/fixture_webui/**/*.js'],
    languageOptions: { sourceType: 'module', globals: globals.browser },
  },
  {
    // Suites, helpers and benchmarks run in node.
    files: ['**/*.mjs'],
    languageOptions: { globals: globals.node },
  },
  {
    // These also hand functions to the browser (page.evaluate and the like),
    // which run inside the page.
    files: ['tests/webui/page_*.test.mjs', 'tests/webui/browser.mjs', 'tests/webui/server_bridge.mjs', 'bench/webui_render.mjs', 'tests/server/served_page.mjs',
      'tests/desktop/server_e2e.test.mjs'],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
];
