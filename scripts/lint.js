#!/usr/bin/env node
// The tree's own style, checked (`npm run lint`, and first in `npm test`) or applied (`--fix`):
// C++ against .clang-format with clang-format-14, the version whose output the files follow (a
// newer one formats some constructs differently), and JavaScript with the pinned ESLint and
// eslint.config.js. Without clang-format-14 the C++ check is skipped with the reason, except
// under CI=true.
'use strict';

const { spawnSync } = require('child_process');
const path = require('path');
const { inCi, installFromLockfile } = require('./support');

const root = path.resolve(__dirname, '..');
const CLANG_FORMAT = 'clang-format-14';
const fix = process.argv.includes('--fix');
const failures = [];

function run(name, command, args) {
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit' });
  if (result.error) throw new Error(`${command}: ${result.error.message}`);
  if (result.status !== 0) failures.push(name);
}

// The tracked files and the new ones git does not ignore, so that a file not yet added counts.
function treeFiles(patterns) {
  const listed = spawnSync('git', ['ls-files', '--cached', '--others', '--exclude-standard', '-z', '--', ...patterns],
    { cwd: root, encoding: 'utf8' });
  if (listed.status !== 0) throw new Error(`git ls-files failed: ${listed.stderr}`);
  return listed.stdout.split('\0').filter(Boolean);
}

const cpp = treeFiles(['*.cc', '*.h', '*.c']);
if (spawnSync(CLANG_FORMAT, ['--version']).error) {
  const reason = `${CLANG_FORMAT} is not installed (Debian: clang-format-14)`;
  if (inCi()) failures.push(`${reason} (CI=true: every check must run)`);
  else console.error(`lint: C++ format skipped: ${reason}`);
} else {
  run('C++ format (clang-format-14)', CLANG_FORMAT,
    fix ? ['-i', ...cpp] : ['--dry-run', '-Werror', ...cpp]);
}

installFromLockfile(root, ['eslint']);
run('JavaScript (eslint)', process.execPath,
  [path.join(root, 'node_modules', 'eslint', 'bin', 'eslint.js'), '--max-warnings', '0', ...(fix ? ['--fix'] : []), '.']);

if (failures.length > 0) {
  console.error(`lint: FAILED: ${failures.join('; ')}${fix ? '' : ' (npm run lint -- --fix rewrites what it can)'}`);
  process.exitCode = 1;
}
