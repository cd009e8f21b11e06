// ESLint's rules for the tree's JavaScript (`npm run lint`): its recommended checks and the few
// conventions the code keeps (strict CommonJS, const where nothing reassigns, === comparisons).
// Formatting is left to review: the files follow one style, and no formatter rewrites them.
'use strict';

const js = require('@eslint/js');

// Node.js's globals, the ones the tree uses; a name missing here shows as no-undef.
const NODE_GLOBALS = Object.fromEntries([
  'AbortController', 'AbortSignal', 'Buffer', 'SharedArrayBuffer', 'TextDecoder', 'TextEncoder', 'URL',
  'clearImmediate', 'clearInterval', 'clearTimeout', 'console', 'globalThis', 'performance', 'process',
  'queueMicrotask', 'setImmediate', 'setInterval', 'setTimeout', 'structuredClone',
].map((name) => [name, 'readonly']));
const COMMONJS_GLOBALS = { __dirname: 'readonly', __filename: 'readonly', exports: 'writable', module: 'writable',
  require: 'readonly' };

module.exports = [
  { ignores: ['node_modules/', 'out/', 'build/', 'prebuilds/'] },
  js.configs.recommended,
  {
    files: ['**/*.js', '**/*.cjs'],
    languageOptions: { ecmaVersion: 2022, sourceType: 'commonjs', globals: { ...NODE_GLOBALS, ...COMMONJS_GLOBALS } },
  },
  {
    files: ['**/*.mjs'],
    languageOptions: { ecmaVersion: 2022, sourceType: 'module', globals: NODE_GLOBALS },
  },
  {
    rules: {
      strict: ['error', 'global'],
      'no-var': 'error',
      'prefer-const': 'error',
      eqeqeq: ['error', 'always'],
      'no-unused-vars': ['error', { args: 'after-used', caughtErrors: 'none', ignoreRestSiblings: true }],
    },
  },
  // The examples are README snippets as a user copies them into a file of their own.
  { files: ['examples/**'], rules: { strict: 'off' } },
];
