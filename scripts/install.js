#!/usr/bin/env node
// npm runs this when the package is installed or rebuilt. A prebuilt binary for the running
// Node.js that loads here is all an install needs: no compiler, make or Python. Otherwise (no
// prebuilt binary for this platform, architecture or ABI, one that does not load here, or
// `--build-from-source`) the add-on is built from source with node-gyp, as scripts/build.js does.
'use strict';

const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const root = path.resolve(__dirname, '..');

// `npm install --build-from-source` (or npm_config_build_from_source=true) reaches the script as
// this variable.
function fromSourceAsked() {
  return process.env.npm_config_build_from_source === 'true';
}

// The prebuilt binary the entry point would load with no build/Release, loaded once in a child
// Node.js (the same one) to see that it works here; its path, or null with the reason printed.
function workingPrebuild() {
  const probe = spawnSync(process.execPath, ['-e', `
    const root = process.argv[1];
    let binary;
    try {
      binary = require('node-gyp-build').path(root);
    } catch (error) {
      process.stderr.write('none for ' + process.platform + '-' + process.arch + ', ABI ' + process.versions.modules);
      process.exit(1);
    }
    process.stdout.write(binary);
    try {
      require(root);
    } catch (error) {
      process.stderr.write(error.message.split('\\n')[0]);
      process.exit(1);
    }
  `, root], {
    cwd: root,
    env: { ...process.env, PREBUILDS_ONLY: '1' },
    encoding: 'utf8',
  });
  if (probe.status === 0) return probe.stdout;
  // A binary that kills its loader (a signal, no message) does so in the child, not here.
  const reason = !probe.stdout ? probe.stderr.trim()
    : `${path.basename(probe.stdout)} does not load here: ${probe.stderr.trim() || `the probe ended with ${probe.signal || probe.status}`}`;
  console.error(`quon_drive_extension: no usable prebuilt binary (${reason}); building from source`);
  return null;
}

// A from-source build left from an earlier install for another Node.js (or a damaged one) would
// be found before the prebuilt binary; it cannot load in this one, so it goes.
function removeStaleBuild() {
  const { moduleVersion } = require('../lib/module_version');
  const built = path.join(root, 'build', 'Release', 'quon_drive_extension.node');
  if (!fs.existsSync(built)) return;
  let builtFor;
  try {
    builtFor = String(moduleVersion(built));
  } catch (error) {
    if (error.code !== 'ERR_QUON_DAMAGED_BINARY') throw error;
  }
  if (builtFor !== process.versions.modules) fs.rmSync(built);
}

const prebuild = fromSourceAsked() ? null : workingPrebuild();
if (prebuild) {
  removeStaleBuild();
  console.log(`quon_drive_extension: using the prebuilt binary ${path.relative(root, prebuild)}`);
} else {
  const build = spawnSync(process.execPath, [path.join(__dirname, 'build.js'), '--addon-only'],
    { cwd: root, stdio: 'inherit' });
  if (build.error) throw build.error;
  process.exit(build.status === null ? 1 : build.status);
}
