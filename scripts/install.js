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
// whose entry point loads; else it fails with one line that names the file, the reason and the
// fix, and status 1.
'use strict';

const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const root = path.resolve(__dirname, '..');
const built = path.join(root, 'build', 'Release', 'quon_drive_extension.node');

// Ends the install with one line: the package manager shows it as the reason, and a stack trace
// would bury it.
function fail(message) {
  console.error(`quon_drive_extension: ${message}`);
  process.exit(1);
}

// What a user can do about a file system error at `file`.
function fileFix(code) {
  if (code === 'EROFS') {
    return 'the package lies on a read-only file system: install or rebuild it where its folder can be written';
  }
  if (code === 'EACCES' || code === 'EPERM') {
    return 'this user may not change the package\'s folder (was it installed with sudo?): run the install as the ' +
      'user that owns the folder, or give this user the folder';
  }
  return 'see that the package\'s folder can be written, then run the install again';
}

const fileFailure = (what, file, error) => fail(`cannot ${what} ${file} (${error.code || error.message}): ` +
  `${fileFix(error.code)}.`);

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

// The probes below write straight to their descriptors: a Windows Node.js under Wine fails on
// process.stdout when it is a pipe.

// Requires the package's entry point once in a child Node.js (the same one), as an application
// would: { binary } it loaded, or { reason } it did not.
function entryPointLoads() {
  const probe = spawnSync(process.execPath, ['-e', `
    try {
      require(process.argv[1]);
    } catch (error) {
      require('fs').writeSync(2, error.message.split('\\n')[0]);
      process.exit(1);
    }
    require('fs').writeSync(1, Object.keys(require.cache).find((file) => file.endsWith('.node')) || '');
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
      require('fs').writeSync(2, 'none for ' + process.platform + '-' + process.arch + ', ABI ' + process.versions.modules);
      process.exit(1);
    }
    require('fs').writeSync(1, binary);
    try {
      require(root);
    } catch (error) {
      require('fs').writeSync(2, error.message.split('\\n')[0]);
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
  try {
    // unlink for a file: from Node.js 23 on, rmSync's errors carry no code (", Unknown error: ...").
    if (there.isDirectory()) fs.rmSync(built, { recursive: true, force: true });
    else fs.unlinkSync(built);
  } catch (error) {
    fileFailure('remove', built, error);
  }
}

// npm hands its `nodedir` setting to node-gyp, which then builds against those headers: for
// another Node.js the build comes out for its ABI, and a rebuild loops. The setting goes first.
function checkNodedir() {
  const nodedir = process.env.npm_config_nodedir;
  if (!nodedir || process.env.npm_config_target || process.env.npm_config_runtime) return;
  const abi = require('./support').headersAbi(nodedir);
  if (abi === undefined || abi === process.versions.modules) return;
  const own = path.resolve(path.dirname(process.execPath), '..');
  fail(`npm's nodedir setting (${nodedir}) holds the headers of another Node.js (ABI ${abi}), and node-gyp builds ` +
    `against them; this Node.js ${process.version} needs ABI ${process.versions.modules}. Remove the setting ` +
    `(\`npm config delete nodedir\`, or unset npm_config_nodedir) or point it at this Node.js (${own}), then run ` +
    '`npm rebuild quon_drive_extension`.');
}

// Whether node-gyp can write build/ here, before it starts (it would end in a stack trace).
function checkWritable() {
  const folder = fs.existsSync(path.join(root, 'build')) ? path.join(root, 'build') : root;
  try {
    fs.accessSync(folder, fs.constants.W_OK);
  } catch (error) {
    fileFailure('write', folder, error);
  }
}

// node-gyp for the source build, as npm and pnpm name it; else npm's own, beside the running
// Node.js or on PATH; else the application's. Yarn 4 names none and puts a node-gyp command on
// PATH that only runs a node-gyp the application depends on.
function findNodeGyp() {
  const { nodeGypScript } = require('./support');
  const script = nodeGypScript();
  if (script) return script;
  const onPath = (process.env.PATH || '').split(path.delimiter).filter(Boolean)
    .map((folder) => path.join(folder, process.platform === 'win32' ? 'npm.cmd' : 'npm'))
    .find((file) => fs.existsSync(file));
  const candidates = [];
  if (onPath) {
    const npm = process.platform === 'win32' ? path.dirname(onPath) : path.resolve(fs.realpathSync(onPath), '..', '..');
    candidates.push(path.join(npm, 'node_modules', 'node-gyp', 'bin', 'node-gyp.js'),
      path.join(npm, 'node_modules', 'npm', 'node_modules', 'node-gyp', 'bin', 'node-gyp.js'));
  }
  try {
    candidates.push(require.resolve('node-gyp/bin/node-gyp.js', { paths: [process.env.INIT_CWD || process.cwd()] }));
  } catch {
    // not in the application
  }
  const found = candidates.find((file) => fs.existsSync(file));
  if (found) return found;
  if (/^yarn\//.test(process.env.npm_config_user_agent || '')) {
    fail('no binary fits this Node.js, and building one from source needs node-gyp, which Yarn does not bring: add ' +
      'it to the application (`yarn add --dev node-gyp`), then run `yarn rebuild quon_drive_extension`.');
  }
  return null;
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
checkNodedir();
checkWritable();
const nodeGyp = findNodeGyp();
const build = spawnSync(process.execPath, [path.join(__dirname, 'build.js')], {
  cwd: root,
  stdio: 'inherit',
  env: nodeGyp ? { ...process.env, npm_config_node_gyp: nodeGyp } : process.env,
});
if (build.error) fail(`the source build could not start: ${build.error.message}`);
if (build.status !== 0) process.exit(build.status === null ? 1 : build.status);
const loaded = entryPointLoads();
if (!loaded.binary) fail(`the add-on was built, but the entry point does not load it: ${loaded.reason}`);
