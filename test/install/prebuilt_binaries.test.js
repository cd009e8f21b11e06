// The prebuilt binaries that the package ships (prebuilds/linux-x64, made by `npm run prebuild`)
// must load wherever the official Node.js binaries do, from glibc 2.28 on, with whatever
// libstdc++ the system has or none. Each passes the check that npm pack makes of it
// (scripts/release_check.js), which finds the faults of a library built the ordinary way
// (build/Release); objdump names each function whose version would not bind. Then each is loaded,
// on the official Node.js of its ABI, under a real older glibc: the loader and libraries of
// Debian 11 (glibc 2.31, which lacks the versions that this machine's glibc gives by default),
// made with debootstrap into out/bullseye once. There the source build fails to load, and the
// prebuilt binary's standard output equals the source build's on this machine byte for byte,
// from the synchronous methods and from the module's own thread. A library linked the same way
// loads there into a host that has no libpthread of its own, as it does not without naming
// libpthread itself.
'use strict';

const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { before, describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { KNOWN, addonPath, namespaceUnavailableReason, unavailable, worldPrefix } = require('../js/helpers');
const { moduleVersion } = require('../../lib/module_version');
const { fetchRelease } = require('../../scripts/node_hosts');
const { headersAbi } = require('../../scripts/support');
const { portabilityFaults } = require('../../scripts/release_check');
const { PREBUILT } = require('../../scripts/releases');

const root = path.resolve(__dirname, '..', '..');
const prebuilds = path.join(root, 'prebuilds', 'linux-x64');
const bullseye = path.join(root, 'out', 'bullseye');
const MIRROR = 'http://deb.debian.org/debian';

const shipped = fs.existsSync(prebuilds)
  ? fs.readdirSync(prebuilds).sort().map((name) => ({ name, file: path.join(prebuilds, name) }))
  : [];
const prebuildsMissing = unavailable(shipped.length === 0 &&
  `${prebuilds} holds no binary (npm test builds them, or: npm run prebuild)`);
const sourceBuildMissing = unavailable(!fs.existsSync(addonPath) &&
  `${addonPath} is not built (node scripts/build.js)`);
const objdumpMissing = unavailable(spawnSync('objdump', ['--version']).status !== 0 &&
  'binutils (objdump, readelf) is not installed');

// "name@version" of each symbol that `file` imports at a glibc version above 2.28 or from the
// C++ runtime, as objdump -T lists them ("... *UND* ... (GLIBC_2.34) pthread_setname_np").
function tooNewImports(file) {
  const listed = spawnSync('objdump', ['-T', file], { encoding: 'utf8', maxBuffer: 64 * 1024 * 1024 });
  assert.equal(listed.status, 0, listed.stderr);
  return [...listed.stdout.matchAll(/\*UND\*\s+\S+\s+\(?([A-Z]+)_([\d.]+)\)?\s+(\S+)$/gm)]
    .filter(([, family, numbers]) => {
      if (family !== 'GLIBC') return /^(GLIBCXX|CXXABI)$/.test(family);
      const [major, minor = 0] = numbers.split('.').map(Number);
      return major > 2 || (major === 2 && minor > 28);
    })
    .map(([, family, numbers, name]) => `${name}@${family}_${numbers}`)
    .sort();
}

describe('what each shipped binary needs from the system', { skip: prebuildsMissing || objdumpMissing }, () => {
  for (const { name, file } of shipped) {
    test(name, () => {
      const abi = String(moduleVersion(file));
      assert.deepEqual({ faults: portabilityFaults(file, abi), tooNew: tooNewImports(file) },
        { faults: [], tooNew: [] });
    });
  }

  test('a library built the ordinary way is refused, with the functions that would not bind',
    { skip: sourceBuildMissing }, () => {
      const faults = portabilityFaults(addonPath, String(moduleVersion(addonPath)));
      assert.ok(faults.some((fault) => fault === 'needs libstdc++.so.6'), faults.join('\n'));
      assert.ok(faults.some((fault) => /symbol versions .*GLIBCXX_3\.4/.test(fault)), faults.join('\n'));
      assert.ok(tooNewImports(addonPath).some((symbol) => /@GLIBCXX_/.test(symbol)));
    });
});

// Debian 11's libraries, unpacked by debootstrap (the first stage only: nothing of it is run); or
// the reason why they cannot be had here.
function makeBullseye() {
  const loader = path.join(bullseye, 'lib', 'x86_64-linux-gnu', 'ld-linux-x86-64.so.2');
  if (fs.existsSync(loader)) return { loader };
  if (spawnSync('debootstrap', ['--version']).error) return { reason: 'debootstrap is not installed' };
  // It makes device files in the root, which a user namespace may not.
  if (process.getuid() !== 0) return { reason: 'debootstrap needs to run as root' };
  const partial = `${bullseye}.partial`;
  fs.rmSync(partial, { recursive: true, force: true });
  const made = spawnSync('debootstrap', ['--foreign', '--variant=minbase', 'bullseye', partial, MIRROR],
    { encoding: 'utf8' });
  if (made.status !== 0) {
    fs.rmSync(partial, { recursive: true, force: true });
    return { reason: `debootstrap bullseye failed: ${(made.stderr || made.stdout).trim().split('\n').pop()}` };
  }
  fs.rmSync(path.join(partial, 'var', 'cache', 'apt', 'archives'), { recursive: true, force: true });
  fs.renameSync(partial, bullseye);
  return { loader };
}

// The official Node.js release of each ABI that a binary is shipped for.
async function releasesByAbi() {
  const byAbi = new Map();
  for (const version of PREBUILT) {
    const { directory, reason } = await fetchRelease(version);
    if (reason) throw new Error(reason);
    const abi = headersAbi(directory);
    if (abi === undefined) throw new Error(`Node.js ${version}'s headers in ${directory} give no NODE_MODULE_VERSION`);
    byAbi.set(abi, path.join(directory, 'bin', 'node'));
  }
  return byAbi;
}

// Both identifiers of a few salts from the class, then from the module's own thread; the glibc
// that the process runs on first.
const SCRIPT = `
const binary = require(process.argv[1]);
const salts = ['', 'salt', 'Sälz ✓ 漢字'];
process.stdout.write(process.report.getReport().header.glibcVersionRuntime + '\\n');
const device = new binary.QuonDriveExtension();
for (const salt of salts) {
  process.stdout.write(JSON.stringify([device.getMacDeviceIdentify(salt), device.getMacUUID(salt)]) + '\\n');
}
// The module's own thread, through the queue promises.js opens: calls by id, results to settle.
const waiting = new Map();
const queue = binary.openPromiseQueue((id, identifier) => {
  waiting.get(id)(identifier);
  waiting.delete(id);
  if (waiting.size === 0) queue.release();
});
let lastId = 0;
const run = (method, salt) => new Promise((resolve) => {
  waiting.set(++lastId, resolve);
  queue[method](lastId, true, salt);
});
(async () => {
  for (const salt of salts) {
    const both = [await run('getMacDeviceIdentify', salt), await run('getMacUUID', salt)];
    process.stdout.write(JSON.stringify(both) + '\\n');
  }
  queue.stopBeforeExit();
})();
`;

// A list of sources.gypi, read as cmake/gypi_lists.cmake reads them.
function gypiList(name) {
  const text = fs.readFileSync(path.join(root, 'sources.gypi'), 'utf8');
  return [...text.match(new RegExp(`"${name}": *\\[([^\\]]*)\\]`))[1].matchAll(/"([^"]*)"/g)]
    .map((match) => match[1]);
}

// A library with the prebuilt binaries' runtime and link (its thread started by the static C++
// runtime), and a host for glibc before 2.34 that loads it and has no libpthread: it takes dlopen
// from libdl and starts without the C runtime's start files, which would need a newer glibc.
const PROBE_LIBRARY = `
#include <thread>
extern "C" __attribute__((visibility("default"))) int probe() {
  int value = 0;
  std::thread worker([&value] { value = 42; });
  worker.join();
  return value;
}
`;
const PROBE_HOST = `
__asm__(".symver dlopen, dlopen@GLIBC_2.2.5");
__asm__(".symver dlsym, dlsym@GLIBC_2.2.5");
__asm__(".symver dlerror, dlerror@GLIBC_2.2.5");
void* dlopen(const char*, int);
void* dlsym(void*, const char*);
char* dlerror(void);
char* getenv(const char*);
int printf(const char*, ...);
void exit(int);
__attribute__((force_align_arg_pointer)) void _start(void) {
  void* library = dlopen(getenv("PROBE"), 2);
  if (!library) {
    printf("%s\\n", dlerror());
    exit(1);
  }
  printf("probe: %d\\n", ((int (*)(void))dlsym(library, "probe"))());
  exit(0);
}
`;

// Builds the host and the library, once with sources.gypi's portable libraries and once without
// them, in `directory`; or throws with the compiler's output.
function buildProbes(directory) {
  fs.mkdirSync(directory, { recursive: true });
  fs.writeFileSync(path.join(directory, 'probe.cc'), PROBE_LIBRARY);
  fs.writeFileSync(path.join(directory, 'host.c'), PROBE_HOST);
  const compile = (compiler, args) => {
    const built = spawnSync(compiler, args, { cwd: directory, encoding: 'utf8' });
    assert.equal(built.status, 0, `${compiler} ${args.join(' ')}: ${built.stderr}`);
  };
  compile('cc', ['-O2', '-nostartfiles', '-fno-stack-protector', 'host.c', '-o', 'host',
    '-Wl,--no-as-needed', '-l:libdl.so.2', '-lc']);
  const library = ['-shared', '-fPIC', '-O2', '-fvisibility=hidden', 'probe.cc',
    ...gypiList('quon_linux_portable_sources').map((source) => path.join(root, source)),
    ...gypiList('quon_portable_ldflags'), ...gypiList('quon_hardening_ldflags')];
  compile('c++', [...library, ...gypiList('quon_portable_libraries'), '-o', 'probe.so']);
  compile('c++', [...library, '-o', 'without-libpthread.so']);
}

const skipWorld = namespaceUnavailableReason();
const compilerMissing = unavailable(['cc', 'c++'].some((compiler) => spawnSync(compiler, ['--version']).error) &&
  'no C and C++ compiler (cc, c++) is installed');

describe('loaded under glibc 2.31 (Debian 11)', { skip: prebuildsMissing || sourceBuildMissing || skipWorld }, () => {
  let loader;
  let whyNot = 'the Debian 11 root is not made yet';
  let libraries;
  let nodes;
  let reference;

  // `node` run by Debian 11's loader on its libraries only, in the known world.
  function runThere(node, binary) {
    const [command, ...prefix] = worldPrefix(KNOWN.WORLD);
    return spawnSync(command, [...prefix, loader, '--library-path', libraries, node, '-e', SCRIPT, binary],
      { encoding: 'utf8' });
  }

  before(async () => {
    const made = makeBullseye();
    if (made.reason) {
      whyNot = unavailable(made.reason);
      return;
    }
    loader = made.loader;
    libraries = ['lib', 'usr/lib'].map((directory) => path.join(bullseye, directory, 'x86_64-linux-gnu')).join(':');
    nodes = await releasesByAbi();
    // The source build on this machine's own glibc and Node.js.
    const [command, ...prefix] = worldPrefix(KNOWN.WORLD);
    const here = spawnSync(command, [...prefix, process.execPath, '-e', SCRIPT, addonPath], { encoding: 'utf8' });
    assert.equal(here.status, 0, here.stderr);
    reference = here.stdout.slice(here.stdout.indexOf('\n') + 1);
  });

  test('the source build needs a newer glibc or libstdc++ there', (t) => {
    if (!loader) return t.skip(whyNot);
    const node = nodes.get(String(moduleVersion(addonPath)));
    if (!node) return t.skip(`no prebuilt release has the source build's ABI ${moduleVersion(addonPath)}`);
    const ran = runThere(node, addonPath);
    assert.notEqual(ran.status, 0);
    assert.match(ran.stderr, /version `(GLIBC_2\.3\d|GLIBCXX_[\d.]+|CXXABI_[\d.]+)' not found/);
  });

  for (const { name, file } of shipped) {
    test(`${name}: the same bytes as the source build here`, (t) => {
      if (!loader) return t.skip(whyNot);
      const node = nodes.get(String(moduleVersion(file)));
      assert.ok(node, `no pinned release has ABI ${moduleVersion(file)}`);
      const ran = runThere(node, file);
      assert.equal(ran.status, 0, ran.stderr);
      assert.equal(ran.stdout, `2.31\n${reference}`);
    });
  }

  test('a library linked so loads into a host that has no libpthread, and would not without naming it',
    { skip: compilerMissing }, (t) => {
      if (!loader) return t.skip(whyNot);
      const directory = path.join(root, 'out', 'prebuilt-probe');
      buildProbes(directory);
      const load = (library) => spawnSync(loader, ['--library-path', libraries, path.join(directory, 'host')],
        { env: { ...process.env, PROBE: path.join(directory, library) }, encoding: 'utf8' });
      const loaded = load('probe.so');
      assert.deepEqual([loaded.status, loaded.stdout], [0, 'probe: 42\n'], loaded.stderr);
      const refused = load('without-libpthread.so');
      assert.equal(refused.status, 1);
      assert.match(refused.stdout, /undefined symbol: pthread_\w+, version GLIBC_2\.2\.5/);
    });
});
