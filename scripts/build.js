#!/usr/bin/env node
// Builds the add-on with node-gyp and, unless --addon-only is given, the command-line program and
// the C++ tests with CMake (into out/linux, since node-gyp owns build/).
//
// node-gyp downloads the Node.js headers unless told where they are; when the running Node ships
// its headers (<prefix>/include/node), they are used, so the build also works offline.
'use strict';

const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const root = path.resolve(__dirname, '..');

function run(command, args) {
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit' });
  if (result.error) throw new Error(`${command}: ${result.error.message}`);
  if (result.status !== 0) process.exit(result.status === null ? 1 : result.status);
}

// node-gyp as npm provides it: on PATH inside npm scripts, else the copy bundled with npm.
function nodeGypCommand() {
  if (process.env.npm_config_node_gyp) return [process.execPath, process.env.npm_config_node_gyp];
  const prefix = path.resolve(path.dirname(process.execPath), '..');
  const candidates = [
    path.join(prefix, 'lib', 'node_modules', 'npm', 'node_modules', 'node-gyp', 'bin', 'node-gyp.js'),
    path.join(path.dirname(process.execPath), 'node_modules', 'npm', 'node_modules', 'node-gyp', 'bin', 'node-gyp.js'),
  ];
  const bundled = candidates.find((candidate) => fs.existsSync(candidate));
  return bundled ? [process.execPath, bundled] : ['node-gyp'];
}

function localHeadersArgs() {
  if (process.env.npm_config_nodedir || process.env.npm_config_target) return [];
  const prefix = path.resolve(path.dirname(process.execPath), '..');
  const headers = path.join(prefix, 'include', 'node', 'common.gypi');
  return fs.existsSync(headers) ? [`--nodedir=${prefix}`] : [];
}

function buildAddon() {
  const [command, ...prefixArgs] = nodeGypCommand();
  run(command, [...prefixArgs, 'rebuild', ...localHeadersArgs()]);
}

function buildNative() {
  const jobs = String(Math.max(1, Math.min(os.cpus().length, 16)));
  run('cmake', ['-S', '.', '-B', path.join('out', 'linux'), '-DCMAKE_BUILD_TYPE=RelWithDebInfo']);
  run('cmake', ['--build', path.join('out', 'linux'), '--parallel', jobs]);
}

buildAddon();
if (!process.argv.includes('--addon-only') && process.platform !== 'win32') buildNative();
