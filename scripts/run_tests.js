#!/usr/bin/env node
// Runs every registered test (C++, JavaScript, and the Windows build under Wine) through CTest.
'use strict';

const { spawnSync } = require('child_process');
const os = require('os');
const path = require('path');

const root = path.resolve(__dirname, '..');
const jobs = String(Math.max(2, Math.min(os.cpus().length, 8)));
const result = spawnSync(
  'ctest',
  ['--test-dir', path.join('out', 'linux'), '--output-on-failure', '--parallel', jobs],
  { cwd: root, stdio: 'inherit' },
);
if (result.error) throw result.error;
process.exit(result.status === null ? 1 : result.status);
