#!/usr/bin/env node
// The add-on built from source with node-gyp into build/Release: what a user's install runs
// (scripts/install.js) where no prebuilt binary loads, and what the development build
// (scripts/build_all.js) builds the add-on with. It ships with the package, so it needs nothing
// but Node.js, node-gyp and the helpers it shares.
//
// node-gyp downloads the Node.js headers unless told where they are; when the running Node ships
// its headers (<prefix>/include/node), they are used, so the build also works offline.
//
// Warnings are errors in every build the project runs (QUON_WERROR=0 turns them off), but never
// in the build of a user's `npm install`, where a newer compiler's new warning must not fail the
// install (scripts/warnings.js).
'use strict';

const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { nodeGypCommand } = require('./support');
const { warningsAreErrors } = require('./warnings');

const root = path.resolve(__dirname, '..');

// Runs `command`; a failure ends this process with its status.
function run(command, args, options = {}) {
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit', ...options });
  if (result.error) throw new Error(`${command}: ${result.error.message}`);
  if (result.status !== 0) process.exit(result.status === null ? 1 : result.status);
}

function localHeadersArgs() {
  if (process.env.npm_config_nodedir || process.env.npm_config_target) return [];
  const prefix = path.resolve(path.dirname(process.execPath), '..');
  const headers = path.join(prefix, 'include', 'node', 'common.gypi');
  return fs.existsSync(headers) ? [`--nodedir=${prefix}`] : [];
}

// Whether the C++ compiler node-gyp and CMake use is GCC, whose sanitizer runtimes link apart.
function compilerIsGcc() {
  const result = spawnSync(process.env.CXX || 'c++', ['--version'], { encoding: 'utf8' });
  return !result.error && /Free Software Foundation/.test(result.stdout);
}

// Builds the add-on of the package in `directory` (its build/Release) with gyp `variables`.
function buildAddon(directory, variables = {}) {
  const [command, ...prefixArgs] = nodeGypCommand();
  const defines = Object.entries({
    quon_werror: warningsAreErrors() ? 1 : 0, quon_gcc: compilerIsGcc() ? 1 : 0, ...variables,
  })
    .map(([name, value]) => `-D${name}=${value}`);
  run(command, [...prefixArgs, 'rebuild', '--jobs=max', ...localHeadersArgs(), '--', ...defines],
    { cwd: directory });
}

module.exports = { buildAddon, run };

if (require.main === module) buildAddon(root);
