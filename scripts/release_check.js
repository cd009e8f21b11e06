// Whether the package is ready for a release, asked before npm packs it (scripts/pack_manifest.js)
// and by the builds that make the binaries (scripts/prebuild.js, scripts/build_all.js). npm packs
// whatever is there, and a tarball without a prebuilt binary for a pinned Node.js, or without the
// bundled node-gyp-build, installs only where a compiler is (or not at all). So every release that
// scripts/releases.js marks prebuilt must have its binary on each architecture, which must be
// built for that machine, carry that release's ABI (read from the file, as scripts/prebuild.js
// checks it) and be portable (portabilityFaults); a prebuilds/win32-<arch> folder must hold the
// Windows binary of each Windows pin of that architecture, each passing the Windows release check
// (scripts/check_windows_binary.js); prebuilds/ may hold nothing else; and node_modules must hold
// node-gyp-build at the lockfile's version.
'use strict';

const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { moduleVersion } = require('../lib/module_version');
const { localNodeHost } = require('./node_hosts');
const { hardeningFaults } = require('./elf_hardening');
const { LINUX_PACKAGES, PREBUILT, WINDOWS_PREBUILT } = require('./releases');
const { windowsBinaryFaults } = require('./check_windows_binary');

const root = path.resolve(__dirname, '..');
// The prebuilt binaries are made on Linux (scripts/prebuild.js), one folder per architecture of
// the node-linux-<arch> packages, each for its ELF machine.
const ELF_MACHINES = { x64: { number: 62, name: 'x86-64' }, arm64: { number: 183, name: 'AArch64' } };
const ARCHES = Object.keys(LINUX_PACKAGES);
const prebuildsFolder = (arch) => `prebuilds/linux-${arch}`;
// The Windows binaries (scripts/build_win32_msvc.js), by node-gyp-build's names without a libc tag,
// each checked against the node.exe of its release, where the build fetched it.
const WINDOWS_ARCHES = [...new Set(WINDOWS_PREBUILT.map((pin) => pin.arch))];
const windowsFolder = (arch) => `prebuilds/win32-${arch}`;
const windowsBinaryName = (pin) => `quon_drive_extension.abi${pin.abi}.node`;
const windowsHost = (pin) =>
  path.join(root, 'out', 'win32-msvc', 'packages', `${pin.host}-${pin.version}`, 'bin', 'node.exe');
const BUNDLED = 'node-gyp-build';

// A prebuilt binary must load wherever the official Node.js binaries do, from glibc 2.28 on
// (binding.gyp's quon_portable=1): it needs only these libraries, no version of glibc above
// 2.28, no libstdc++ (none of its GLIBCXX_ or CXXABI_ versions) and nothing of libgcc_s newer
// than GCC 7's (the oldest of those systems has GCC 8's).
const PORTABLE_NEEDED = /^(libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libgcc_s\.so\.1|ld-linux-(x86-64|aarch64)\.so\.[12])$/;
const PORTABLE_GLIBC = [2, 28];
const PORTABLE_GCC = [7, 0, 0];

// Whether version `numbers` (from "2.2.5") is above `limit`.
function above(numbers, limit) {
  for (let i = 0; i < Math.max(numbers.length, limit.length); i += 1) {
    const difference = (numbers[i] || 0) - (limit[i] || 0);
    if (difference !== 0) return difference > 0;
  }
  return false;
}

// Why the library at `file` would not load, or not load as safely, on every system the official
// Node.js binaries of ABI `abi` run on; empty when it would. Read with binutils' readelf: its
// dynamic section, program headers, version needs and dynamic symbols.
function portabilityFaults(file, abi) {
  const sections = ['--dynamic', '--program-headers', '--version-info', '--dyn-syms'];
  const result = spawnSync('readelf', ['-W', ...sections, file], { encoding: 'utf8', maxBuffer: 64 * 1024 * 1024 });
  if (result.error || result.status !== 0) {
    return [`cannot be read by readelf: ${result.error ? result.error.message : result.stderr.trim()}`];
  }
  const text = result.stdout;
  const faults = [];
  const needed = [...text.matchAll(/\(NEEDED\)\s+Shared library: \[(.+)\]/g)].map((match) => match[1]);
  const foreign = needed.filter((name) => !PORTABLE_NEEDED.test(name));
  if (foreign.length > 0) faults.push(`needs ${foreign.join(', ')}`);
  // The version needs section: "File: libc.so.6" lines, each followed by its "Name: GLIBC_2.2.5".
  const versions = [...text.matchAll(/^\s+0x[0-9a-f]+:\s+Name: (\S+)/gm)].map((match) => match[1]);
  const tooNew = versions.filter((version) => {
    const [, family, numbers] = version.match(/^([A-Z]+)_([\d.]+)$/) || [version, version, ''];
    if (family === 'GLIBC') return above(numbers.split('.').map(Number), PORTABLE_GLIBC);
    if (family === 'GCC') return above(numbers.split('.').map(Number), PORTABLE_GCC);
    return true;
  });
  if (tooNew.length > 0) {
    const sorted = [...new Set(tooNew)].sort((a, b) => a.localeCompare(b, 'en', { numeric: true }));
    faults.push(`needs symbol versions ${sorted.join(', ')}`);
  }
  // Dynamic symbols: "Num: Value Size Type Bind Vis Ndx Name", a large size in hexadecimal.
  const symbol = /^\s*\d+: [0-9a-f]+\s+(?:0x[0-9a-f]+|\d+)\s+\w+\s+(?:GLOBAL|WEAK|GNU_UNIQUE)\s+\w+\s+(\w+)\s+([^\s@]+)/gm;
  const exported = [...text.matchAll(symbol)]
    .filter(([, section]) => section !== 'UND').map(([, , name]) => name)
    .filter((name) => name !== `node_register_module_v${abi}`);
  if (exported.length > 0) {
    const more = exported.length > 5 ? ` and ${exported.length - 5} more` : '';
    faults.push(`exports ${exported.slice(0, 5).join(', ')}${more}`);
  }
  faults.push(...hardeningFaults(text));
  return faults;
}

// Why the binary at `file` cannot ship as the one of `abi` (a string) on `arch`, or null: it must
// be an ELF library of that architecture's machine that exports the initializer of that ABI, and
// be portable.
function binaryFault(file, abi, arch) {
  try {
    const header = Buffer.alloc(20);
    const descriptor = fs.openSync(file, 'r');
    try {
      fs.readSync(descriptor, header, 0, header.length, 0);
    } finally {
      fs.closeSync(descriptor);
    }
    if (header.readUInt32BE(0) !== 0x7f454c46) return 'is not an ELF library';
    const machine = header.readUInt16LE(18);
    const expected = ELF_MACHINES[arch];
    if (machine !== expected.number) return `is built for ELF machine ${machine}, not ${expected.name}`;
    const carried = moduleVersion(file);
    if (carried === null) return 'exports no module initializer';
    if (String(carried) !== abi) return `was built for ABI ${carried}, not ${abi}`;
    const faults = portabilityFaults(file, abi);
    return faults.length > 0 ? `is not portable: it ${faults.join('; ')}` : null;
  } catch (error) {
    return `cannot be read: ${error.message}`;
  }
}

// The faults of one architecture's folder: a binary per prebuilt release, each checked, and
// nothing else.
function architectureProblems(arch) {
  const problems = [];
  const folder = prebuildsFolder(arch);
  const directory = path.join(root, folder);
  const present = new Set(fs.existsSync(directory) ? fs.readdirSync(directory) : []);
  const expected = new Set();
  let allChecked = true;
  for (const version of PREBUILT) {
    const host = localNodeHost(version, { arch });
    if (host.reason) {
      problems.push(`the binary for Node.js ${version} (${arch}) cannot be checked: ${host.reason}`);
      allChecked = false;
      continue;
    }
    const name = `quon_drive_extension.abi${host.abi}.glibc.node`;
    expected.add(name);
    if (!present.has(name)) {
      problems.push(`${folder}/${name} (Node.js ${version}) is missing`);
      continue;
    }
    const fault = binaryFault(path.join(directory, name), host.abi, arch);
    if (fault) problems.push(`${folder}/${name} (Node.js ${version}) ${fault}`);
  }
  if (allChecked) {
    const strays = [...present].filter((name) => !expected.has(name)).sort();
    for (const stray of strays) problems.push(`${folder}/${stray} is for no pinned release`);
  }
  return problems;
}

// The faults of a Windows architecture's folder (prebuilds/win32-<arch>, or `directory`), which
// must be there: a binary per pin of that architecture, each passing the release check, and
// nothing else. A Windows user without one needs a compiler.
function windowsProblems(arch, directory = path.join(root, windowsFolder(arch))) {
  const folder = windowsFolder(arch);
  const problems = [];
  const present = new Set(fs.existsSync(directory) ? fs.readdirSync(directory) : []);
  const pins = WINDOWS_PREBUILT.filter((pin) => pin.arch === arch);
  for (const pin of pins) {
    const name = windowsBinaryName(pin);
    if (!present.has(name)) {
      problems.push(`${folder}/${name} (Node.js ${pin.version}) is missing`);
      continue;
    }
    const host = windowsHost(pin);
    if (!fs.existsSync(host)) {
      problems.push(`${folder}/${name} cannot be checked: ${path.relative(root, host)} is missing (npm run build:win32-msvc -- --abi=all fetches it)`);
      continue;
    }
    for (const fault of windowsBinaryFaults(path.join(directory, name), { arch, abi: pin.abi, host })) {
      problems.push(`${folder}/${name} (Node.js ${pin.version}) ${fault}`);
    }
  }
  const expected = new Set(pins.map(windowsBinaryName));
  for (const stray of [...present].filter((name) => !expected.has(name)).sort()) {
    problems.push(`${folder}/${stray} is for no pinned release`);
  }
  return problems;
}

// What keeps the package from being released as it stands: one sentence per fault, naming the
// file; empty when it is ready.
function releaseProblems() {
  const problems = [];
  for (const arch of ARCHES) problems.push(...architectureProblems(arch));
  for (const arch of WINDOWS_ARCHES) problems.push(...windowsProblems(arch));
  // prebuilds/ goes into the tarball whole: only the folders checked above may be in it.
  const folders = fs.existsSync(path.join(root, 'prebuilds')) ? fs.readdirSync(path.join(root, 'prebuilds')) : [];
  const strays = folders.map((name) => `prebuilds/${name}`)
    .filter((folder) => !ARCHES.some((arch) => prebuildsFolder(arch) === folder) &&
      !WINDOWS_ARCHES.some((arch) => windowsFolder(arch) === folder));
  for (const stray of strays.sort()) problems.push(`${stray} is for no pinned release`);
  const lock = JSON.parse(fs.readFileSync(path.join(root, 'package-lock.json'), 'utf8'));
  const locked = lock.packages[`node_modules/${BUNDLED}`].version;
  const bundledManifest = path.join(root, 'node_modules', BUNDLED, 'package.json');
  if (!fs.existsSync(bundledManifest)) {
    problems.push(`node_modules/${BUNDLED}, which the package bundles, is missing`);
  } else {
    const { version } = JSON.parse(fs.readFileSync(bundledManifest, 'utf8'));
    if (version !== locked) {
      problems.push(`node_modules/${BUNDLED} is version ${version}, not the lockfile's ${locked}`);
    }
  }
  return problems;
}

module.exports = {
  ARCHES, WINDOWS_ARCHES, binaryFault, portabilityFaults, prebuildsFolder, releaseProblems,
  windowsBinaryName, windowsFolder, windowsHost, windowsProblems,
};

