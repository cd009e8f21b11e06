#!/usr/bin/env node
// npm run prebuild: the prebuilt binaries that the package ships, one per Node.js ABI of the
// releases scripts/releases.js marks prebuilt, for Linux on each architecture of its
// node-linux-<arch> packages (x64 with the machine's compiler, arm64 with Debian's cross
// compiler), into prebuilds/linux-<arch>/quon_drive_extension.abi<ABI>.<libc>.node (prebuildify's
// names, which node-gyp-build matches). Each is a node-gyp build against the headers of that
// release and architecture, portable (binding.gyp's quon_portable=1: it brings its own C++
// runtime and loads on every glibc from 2.28 on, as the official Node.js binaries do), stripped,
// and checked to be built for that machine, to carry the ABI of its name and to be portable
// (scripts/release_check.js, which npm pack runs too). For Windows, one binary per pin of
// scripts/releases.js's WINDOWS_PREBUILT (x64 for each of those ABIs, ia32 for 127), built for
// the MSVC ABI by scripts/build_win32_msvc.js (the build the Windows tests load under Wine, so
// that each shipped file is one they loaded: they compare it byte for byte) into
// prebuilds/win32-<arch>/quon_drive_extension.abi<ABI>.node (no libc tag there). In a fresh clone
// it first installs the dependencies from package-lock.json, so that `npm run prebuild && npm
// pack` is the whole release recipe.
//
// The builds run in a copy of the package under out/prebuild, so that build/ keeps the
// developer's own add-on. Warnings are errors, as in every build of the project (QUON_WERROR=0
// turns them off).
//
//   node scripts/prebuild.js [--available] [--os=linux|win32 ...] [--arch=NAME ...] [version ...]
//     version ...   only those of the pinned Linux versions (the Windows pins are left out)
//     --os=NAME     only that system's binaries
//     --arch=NAME   only that Linux architecture (x64, arm64)
//     --available   leave out a version that cannot be fetched here, or an architecture whose
//                   compiler is not installed, with the reason (also the Windows binaries when
//                   the MSVC-ABI build is unavailable here)
'use strict';

const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { nodeHost } = require('./node_hosts');
const { moduleVersion } = require('../lib/module_version');
const { ARCHES, WINDOWS_ARCHES, binaryFault, prebuildsFolder, windowsBinaryName, windowsFolder } = require('./release_check');
const { PREBUILT, WINDOWS_PREBUILT } = require('./releases');
const { installFromLockfile, nodeGypScript } = require('./support');
const { warningsAreErrors } = require('./warnings');

const root = path.resolve(__dirname, '..');
const stage = path.join(root, 'out', 'prebuild', 'package');
const werror = warningsAreErrors();

// How each architecture is built on this machine (Linux x64): with its own compiler, or with
// Debian's cross compiler, whose strip also reads the other machine's files. The same gyp
// variables and flags either way.
const TOOLCHAINS = {
  x64: { env: {}, strip: 'strip', check: 'c++', package: 'g++' },
  arm64: {
    env: { CC: 'aarch64-linux-gnu-gcc', CXX: 'aarch64-linux-gnu-g++', LINK: 'aarch64-linux-gnu-g++',
      AR: 'aarch64-linux-gnu-ar' },
    strip: 'aarch64-linux-gnu-strip',
    check: 'aarch64-linux-gnu-g++',
    package: 'g++-aarch64-linux-gnu',
  },
};

// Why `arch` cannot be built here, or null.
function toolchainMissing(arch) {
  const { check, strip, package: debian } = TOOLCHAINS[arch];
  const missing = [check, strip].filter((tool) => spawnSync(tool, ['--version'], { stdio: 'ignore' }).status !== 0);
  return missing.length > 0 ? `${missing.join(' and ')} not installed (Debian: ${debian})` : null;
}

// Runs `action` with `variables` set in this process's environment, which prebuildify hands to
// node-gyp, and puts the environment back after.
async function withEnvironment(variables, action) {
  const before = Object.fromEntries(Object.keys(variables).map((name) => [name, process.env[name]]));
  Object.assign(process.env, variables);
  try {
    return await action();
  } finally {
    for (const [name, value] of Object.entries(before)) {
      if (value === undefined) delete process.env[name];
      else process.env[name] = value;
    }
  }
}

// The package's own files through links, beside a build/ of the stage's own.
function stagePackage() {
  fs.rmSync(stage, { recursive: true, force: true });
  fs.mkdirSync(stage, { recursive: true });
  const own = ['.git', 'build', 'node_modules', 'out', 'prebuilds'];
  for (const entry of fs.readdirSync(root).filter((name) => !own.includes(name))) {
    fs.symlinkSync(path.join(root, entry), path.join(stage, entry));
  }
}

function build(prebuildify, host, arch) {
  // node-gyp takes the headers from npm_config_nodedir (the user's npm config may name another
  // Node.js's), and gyp its variables from GYP_DEFINES.
  process.env.npm_config_nodedir = host.nodedir;
  process.env.GYP_DEFINES = `quon_werror=${werror ? 1 : 0} quon_portable=1`;
  process.env.npm_config_jobs = 'max';
  return withEnvironment(TOOLCHAINS[arch].env, () => new Promise((resolve, reject) => {
    prebuildify({
      cwd: stage,
      out: root,
      arch,
      stripBin: TOOLCHAINS[arch].strip,
      targets: [`node@${host.version}`],
      napi: false,
      strip: true,
      tagLibc: true,
      nodeGyp: nodeGypScript() || 'node-gyp',
    }, (error) => (error ? reject(error) : resolve()));
  }));
}

// Builds and checks the binaries of `versions` for `arch`.
async function buildArchitecture(prebuildify, arch, versions, available) {
  const missing = toolchainMissing(arch);
  if (missing && available) {
    console.error(`prebuild: ${arch} is left out: ${missing} (npm pack refuses a package without its binaries)`);
    return;
  }
  if (missing) throw new Error(`${arch}: ${missing}`);
  const output = path.join(root, prebuildsFolder(arch));
  // A full run leaves exactly the pinned ABIs.
  if (versions === PREBUILT) fs.rmSync(output, { recursive: true, force: true });
  fs.mkdirSync(output, { recursive: true });
  for (const version of versions) {
    const host = await nodeHost(version, { arch });
    if (host.reason && available) {
      console.error(`prebuild: Node.js ${version} (${arch}) is left out: ${host.reason} ` +
        '(npm pack refuses a package without its binary)');
      continue;
    }
    if (host.reason) throw new Error(`Node.js ${version} (${arch}): ${host.reason}`);
    console.log(`\n==== prebuild for Node.js ${version} (ABI ${host.abi}) on linux-${arch}`);
    await build(prebuildify, host, arch);
    const binary = path.join(output, `quon_drive_extension.abi${host.abi}.glibc.node`);
    const fault = binaryFault(binary, host.abi, arch);
    if (fault) throw new Error(`${binary} ${fault}`);
  }
}

// Where scripts/build_win32_msvc.js writes the binary of a Windows pin; the ABI-127 build is also
// at the architecture's own folder, where a build of that ABI alone leaves it.
function windowsBuildOutput({ arch, abi }) {
  const own = path.join(root, 'out', 'win32-msvc', arch, `abi${abi}`, 'quon_drive_extension.node');
  const shared = path.join(root, 'out', 'win32-msvc', arch, 'quon_drive_extension.node');
  return abi === 127 && !fs.existsSync(own) ? shared : own;
}

// Builds every Windows pin and copies each binary into its prebuilds folder, once it carries its
// pin's ABI; npm pack checks the rest (machine, imports, exports).
function buildWindows(available) {
  const arches = WINDOWS_ARCHES;
  console.log(`\n==== prebuild for Windows (${WINDOWS_PREBUILT.map(({ arch, abi }) => `${arch} ABI ${abi}`).join(', ')})`);
  const built = spawnSync(process.execPath, [path.join(__dirname, 'build_win32_msvc.js'),
    ...arches.map((arch) => `--arch=${arch}`), '--abi=all'], { cwd: root, stdio: 'inherit' });
  // 77: the build cannot be made here (a tool or the STL headers missing); it said why.
  if (built.status === 77 && available) {
    console.error('prebuild: the Windows binaries are left out (npm pack refuses a package without them)');
    return;
  }
  if (built.status !== 0) throw new Error(`the Windows build failed (exit ${built.status})`);
  for (const arch of arches) fs.rmSync(path.join(root, windowsFolder(arch)), { recursive: true, force: true });
  for (const pin of WINDOWS_PREBUILT) {
    const source = windowsBuildOutput(pin);
    if (!fs.existsSync(source)) {
      if (available) {
        console.error(`prebuild: Windows ${pin.arch} ABI ${pin.abi} is left out: ${source} was not built`);
        continue;
      }
      throw new Error(`Windows ${pin.arch} ABI ${pin.abi}: ${source} was not built`);
    }
    const target = path.join(root, windowsFolder(pin.arch), windowsBinaryName(pin));
    const carried = moduleVersion(source);
    if (carried !== pin.abi) throw new Error(`${source} carries ABI ${carried}, not ${pin.abi}`);
    fs.mkdirSync(path.dirname(target), { recursive: true });
    fs.copyFileSync(source, target);
  }
}

async function main() {
  const options = process.argv.slice(2);
  const available = options.includes('--available');
  const chosen = options.filter((option) => option.startsWith('--arch=')).map((option) => option.slice('--arch='.length));
  const systems = options.filter((option) => option.startsWith('--os=')).map((option) => option.slice('--os='.length));
  const strangeSystems = systems.filter((system) => !['linux', 'win32'].includes(system));
  if (strangeSystems.length > 0) throw new Error(`not a system of the prebuilt binaries: ${strangeSystems.join(', ')}`);
  const wanted = (system) => systems.length === 0 || systems.includes(system);
  const named = options.filter((option) => !option.startsWith('--'));
  const versions = named.length > 0 ? named : PREBUILT;
  const unknown = versions.filter((version) => !PREBUILT.includes(version));
  if (unknown.length > 0) throw new Error(`not a pinned Node.js version: ${unknown.join(', ')}`);
  const strange = chosen.filter((arch) => !ARCHES.includes(arch));
  if (strange.length > 0) throw new Error(`not an architecture of the prebuilt binaries: ${strange.join(', ')}`);
  if (process.platform !== 'linux' || process.arch !== 'x64') {
    throw new Error('the prebuilt binaries are made on Linux x64');
  }
  // A fresh clone has no node_modules yet: prebuildify, and node-gyp-build, which npm pack
  // bundles beside the binaries, come from the lockfile.
  installFromLockfile(root, ['prebuildify', 'node-gyp-build']);
  if (wanted('linux')) {
    const prebuildify = require('prebuildify');
    stagePackage();
    for (const arch of chosen.length > 0 ? chosen : ARCHES) {
      await buildArchitecture(prebuildify, arch, versions, available);
    }
    fs.rmSync(path.join(root, 'out', 'prebuild'), { recursive: true, force: true });
  }
  if (wanted('win32') && named.length === 0) buildWindows(available);
}

if (require.main === module) {
  main().catch((error) => {
    console.error(`prebuild: ${error.message}`);
    process.exit(1);
  });
}

module.exports = { windowsBuildOutput };
