#!/usr/bin/env node
// The development build (npm run compile, and npm test with --checks): the add-on into
// build/Release (scripts/build.js, the source build that ships) and, with CMake, the
// command-line program and the C++ tests into out/linux (node-gyp owns build/). It first installs
// the JavaScript dependencies from package-lock.json when they are missing (a fresh clone): the
// entry point needs node-gyp-build, the prebuilt binaries prebuildify, the bundler tests esbuild
// and webpack, the lint ESLint.
//
// With --checks (npm test) it also builds, where the toolchain has them (always under CI=true):
//   out/asan           the C++ tests and the program with AddressSanitizer and UBSan, and in
//   out/asan/package   a copy of the package whose add-on is built with the same sanitizers, for
//                      the JavaScript tests (scripts/run_tests.js runs them with the runtime
//                      preloaded into node); build/ keeps the ordinary add-on meanwhile;
//   out/fuzz           the libFuzzer targets of fuzz/ (clang++-14); QUON_FUZZ_RUNS sets the
//                      inputs of each smoke run;
//   prebuilds/         the prebuilt binaries (scripts/prebuild.js) for every pinned Node.js that
//                      can be fetched (all of them under CI=true), Linux and Windows, the latter
//                      built for the MSVC ABI into out/win32-msvc (scripts/build_win32_msvc.js),
//                      where the Windows tests load them under Wine; and from them
//   out/release        the release tarball (npm pack), which the install tests install;
//   out/typescript     TypeScript from npm, for the type check of the package's declarations.
'use strict';

const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { buildAddon, run } = require('./build');
const { releaseProblems } = require('./release_check');
const { inCi, installFromLockfile, npmCommand, skipOrFail } = require('./support');
const { warningsAreErrors } = require('./warnings');

const root = path.resolve(__dirname, '..');
const SANITIZERS = 'address,undefined';
const FUZZ_COMPILER = 'clang++-14';
const TYPESCRIPT_VERSION = '5.9.3';

const jobs = String(Math.max(1, Math.min(os.cpus().length, 16)));

function buildCmakeTree(source, binary, cacheArgs = []) {
  run('cmake', ['-S', source, '-B', binary, '-DCMAKE_BUILD_TYPE=RelWithDebInfo',
    `-DQUON_WERROR=${warningsAreErrors() ? 'ON' : 'OFF'}`, ...cacheArgs]);
  run('cmake', ['--build', binary, '--parallel', jobs]);
}

// Whether `compiler` builds and runs a program with `flags`: the compiler exists, has the
// sanitizer runtimes, and they work in this environment.
function toolchainWorks(compiler, flags, source) {
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'quon-probe-'));
  try {
    const program = path.join(directory, 'probe');
    fs.writeFileSync(path.join(directory, 'probe.cc'), source);
    const built = spawnSync(compiler, [...flags, path.join(directory, 'probe.cc'), '-o', program]);
    if (built.error || built.status !== 0) return false;
    const ran = spawnSync(program, ['-runs=1'], { cwd: directory });
    return !ran.error && ran.status === 0;
  } finally {
    fs.rmSync(directory, { recursive: true, force: true });
  }
}

function required(what, available) {
  if (!available) {
    skipOrFail({ skip: `build: ${what} is not available here: its tests are left out`,
      failure: `build: ${what} is required under CI=true and does not work here` });
  }
  return available;
}

// A copy of the package (its entry points and lib/, its JavaScript tests with the scripts' helper
// they use, and the add-on's sources through a link) whose build/Release holds the sanitizer
// build of the add-on, so that the JavaScript tests run on it unchanged.
function buildSanitizedPackage(directory) {
  fs.mkdirSync(directory, { recursive: true });
  const files = ['binding.gyp', 'sources.gypi', 'index.js', 'index.d.ts', 'package.json',
    'promises.js', 'promises.mjs', 'promises.d.ts', 'README.md'];
  for (const file of files) {
    fs.copyFileSync(path.join(root, file), path.join(directory, file));
  }
  fs.rmSync(path.join(directory, 'extend'), { recursive: true, force: true });
  fs.symlinkSync(path.join(root, 'extend'), path.join(directory, 'extend'));
  // A copy, not a link: the loader finds the binary beside its own real path.
  fs.rmSync(path.join(directory, 'lib'), { recursive: true, force: true });
  fs.cpSync(path.join(root, 'lib'), path.join(directory, 'lib'), { recursive: true });
  fs.rmSync(path.join(directory, 'test'), { recursive: true, force: true });
  fs.cpSync(path.join(root, 'test', 'js'), path.join(directory, 'test', 'js'), { recursive: true });
  fs.rmSync(path.join(directory, 'scripts'), { recursive: true, force: true });
  // What the tests run of scripts/: the install script, the helpers the test helpers share, and
  // the hardening check of the exports test.
  for (const script of ['install.js', 'support.js', 'elf_hardening.js']) {
    fs.cpSync(path.join(root, 'scripts', script), path.join(directory, 'scripts', script));
  }
  buildAddon(directory, { quon_sanitize: SANITIZERS });
}

function installDependencies() {
  try {
    installFromLockfile(root, ['node-gyp-build', 'prebuildify', 'esbuild', 'webpack', 'eslint']);
  } catch (error) {
    console.error(`build: ${error.message}`);
    process.exit(1);
  }
}

// The release tarball from the prebuilt binaries. Outside CI a pinned Node.js that cannot be
// fetched here is left out of them; npm pack refuses such a set (scripts/release_check.js), so
// the tarball is then left out too, with the reason, and the install tests skip.
function buildRelease() {
  run(process.execPath, [path.join(__dirname, 'prebuild.js'), ...(inCi() ? [] : ['--available'])]);
  const release = path.join(root, 'out', 'release');
  fs.rmSync(release, { recursive: true, force: true });
  const problems = releaseProblems();
  if (problems.length > 0) {
    skipOrFail({ skip: `build: the release tarball is left out:\n  ${problems.join('\n  ')}`,
      failure: `build: the release tarball cannot be made:\n  ${problems.join('\n  ')}` });
    return;
  }
  fs.mkdirSync(release, { recursive: true });
  const [npm, ...npmArgs] = npmCommand();
  run(npm, [...npmArgs, 'pack', '--pack-destination', release, '--silent']);
}

// The trees that only npm test needs, each where this machine's toolchain can build it.
function buildChecks() {
  const sanitizerFlags = [`-fsanitize=${SANITIZERS}`, '-fno-sanitize-recover=all'];
  const cxx = process.env.CXX || 'c++';
  if (required('AddressSanitizer + UBSan', toolchainWorks(cxx, sanitizerFlags, 'int main() {}\n'))) {
    buildCmakeTree('.', path.join('out', 'asan'), [`-DQUON_SANITIZE=${SANITIZERS}`]);
    buildSanitizedPackage(path.join(root, 'out', 'asan', 'package'));
  }
  // The type check of the package's declarations (test/js/types.test.js) uses TypeScript from
  // npm, installed into the build tree rather than the package's dependencies.
  const [npm, ...npmArgs] = npmCommand();
  const typescript = spawnSync(npm, [...npmArgs, 'install', '--prefix', path.join('out', 'typescript'),
    '--no-save', '--no-audit', '--no-fund', '--no-package-lock', `typescript@${TYPESCRIPT_VERSION}`],
  { cwd: root, stdio: ['ignore', 'ignore', 'inherit'] });
  required(`TypeScript ${TYPESCRIPT_VERSION} from npm`, !typescript.error && typescript.status === 0);
  const fuzzerSource =
    'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n';
  const fuzzerFlags = ['-fsanitize=fuzzer,address,undefined'];
  if (required(`libFuzzer (${FUZZ_COMPILER})`, toolchainWorks(FUZZ_COMPILER, fuzzerFlags, fuzzerSource))) {
    const runs = process.env.QUON_FUZZ_RUNS
      ? `-DQUON_FUZZ_RUNS=${process.env.QUON_FUZZ_RUNS}` : '-UQUON_FUZZ_RUNS';
    buildCmakeTree('fuzz', path.join('out', 'fuzz'), [`-DCMAKE_CXX_COMPILER=${FUZZ_COMPILER}`, runs]);
  }
  buildRelease();
}

function main() {
  installDependencies();
  buildAddon(root);
  // The CMake trees are Linux's; on Windows the development build is the add-on alone.
  if (process.platform === 'win32') return;
  buildCmakeTree('.', path.join('out', 'linux'));
  if (process.argv.includes('--checks')) buildChecks();
}

main();
