#!/usr/bin/env node
// npm runs this when the package is installed or rebuilt. A prebuilt binary for the running
// Node.js that loads here is all an install needs: no compiler, make or Python. Otherwise (no
// prebuilt binary for this platform, architecture or ABI, one that does not load here, or
// `--build-from-source`) the add-on is built from source with node-gyp, as scripts/build.js does.
//
// The entry point loads a from-source build in build/Release before any prebuilt binary, so the
// install checks that one first: a build that does not load here (for another Node.js, damaged,
// or needing a library this system lacks, as in a node_modules copied from another machine) is
// removed before the prebuilt binary is tried. An install that reports success leaves a package
// whose entry point loads; else it fails with the reason.
'use strict';

const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const root = path.resolve(__dirname, '..');
const built = path.join(root, 'build', 'Release', 'quon_drive_extension.node');

// `npm install --build-from-source` (or npm_config_build_from_source=true) reaches the script as
// this variable.
function fromSourceAsked() {
  return process.env.npm_config_build_from_source === 'true';
}

// The first line of why the child's require failed, or how it ended when it said nothing (a
// binary that kills its loader does so in the child, not here).
function failure(probe) {
  return probe.stderr.trim() || `the probe ended with ${probe.signal || probe.status}`;
}

// Requires the package's entry point once in a child Node.js (the same one), as an application
// would: { binary } it loaded, or { reason } it did not.
function entryPointLoads() {
  const probe = spawnSync(process.execPath, ['-e', `
    try {
      require(process.argv[1]);
    } catch (error) {
      process.stderr.write(error.message.split('\\n')[0]);
      process.exit(1);
    }
    process.stdout.write(Object.keys(require.cache).find((file) => file.endsWith('.node')) || '');
  `, root], { cwd: root, encoding: 'utf8' });
  return probe.status === 0 ? { binary: probe.stdout } : { reason: failure(probe) };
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
  const reason = !probe.stdout ? probe.stderr.trim()
    : `${path.basename(probe.stdout)} does not load here: ${failure(probe)}`;
  console.error(`quon_drive_extension: no usable prebuilt binary (${reason}); building from source`);
  return null;
}

// Removes the build in build/Release (whatever is there under its name) unless the entry point,
// which takes it first, loads.
function removeBuildThatDoesNotLoad() {
  let there;
  try {
    there = fs.lstatSync(built);
  } catch {
    return;
  }
  const loaded = entryPointLoads();
  if (loaded.binary) return;
  console.error(`quon_drive_extension: ${path.relative(root, built)} does not load here (${loaded.reason}); removing it`);
  fs.rmSync(built, { recursive: there.isDirectory(), force: true });
}

if (!fromSourceAsked()) {
  removeBuildThatDoesNotLoad();
  const prebuild = workingPrebuild();
  if (prebuild) {
    // A build in build/Release that loads here stays, and is what the entry point loads.
    const kept = fs.existsSync(built) ? built : prebuild;
    console.log(`quon_drive_extension: using ${kept === built ? 'the build' : 'the prebuilt binary'} ` +
      `${path.relative(root, kept)}`);
    process.exit(0);
  }
}
const build = spawnSync(process.execPath, [path.join(__dirname, 'build.js')],
  { cwd: root, stdio: 'inherit' });
if (build.error) throw build.error;
if (build.status !== 0) process.exit(build.status === null ? 1 : build.status);
const loaded = entryPointLoads();
if (!loaded.binary) {
  console.error(`quon_drive_extension: the add-on was built, but the entry point does not load it: ${loaded.reason}`);
  process.exit(1);
}
