// The mingw-w64 build of the host-free code (out/win32: scripts' CMake tree with
// cmake/mingw-i686.cmake), run for real under Wine: unit_tests.exe and quon-device-id.exe, each
// world a user, network and mount namespace of its own with chosen adapters, no SMBIOS files and
// a fixture machine id, checked byte for byte, and the Linux quon-device-id in the same world
// giving the same lines with LF. Then the module's Windows loader in the real 32-bit Windows
// Node.js (scripts/releases.js's ia32 pin, fetched from the npm registry once into the build
// tree): host_probe.node, built from the loader's files, loads through its record's context-aware
// register function on the main thread, also in a renamed copy of node.exe and under
// --force-context-aware, and through the exported initializer in a worker, each environment's
// cleanup hook running when it ends.
//
// Building the tree also compiles the binding for Windows with mingw's GCC (syntax only, its
// warnings as errors): GCC's warnings that clang-cl's /W4 lacks, such as -Wshadow, in code that
// only Windows compiles.
//
// Wine's server remembers the adapters it saw first and answers from the namespace it started in,
// so every world gets a fresh prefix (an overlay of one prepared prefix) and thus its own server.
// Skipped with the reason when Wine, mingw or the namespaces are missing; under CI=true that is
// a failure.
'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { WINDOWS_PREBUILT } = require('../../scripts/releases');
const { cliPath, inCi, md5Hex, namespaceUnavailableReason, worldPrefix } = require('../js/helpers');
const { commandExists, fetchWindowsNode } = require('./windows_helpers');

const root = path.resolve(__dirname, '..', '..');
const buildDir = process.env.QUON_WIN32_BUILD_DIR || path.join(root, 'out', 'win32');
const MACHINE_ID = '00112233445566778899aabbccddeeff\n';
const UUID = '00112233-4455-6677-8899-AABBCCDDEEFF';
const ADDRESS = '00-11-22-33-44-55';
const OTHER = '0A-1B-2C-3D-4E-5F';
// The host of the loader's checks: the one 32-bit Windows Node.js.
const HOST_PIN = WINDOWS_PREBUILT.find((pin) => pin.arch === 'ia32');
const hostPackage = path.join(buildDir, 'packages', `${HOST_PIN.host}-${HOST_PIN.version}`);
const windowsNode = path.join(hostPackage, 'bin', 'node.exe');
// Wine decodes the Unix arguments through the locale: UTF-8, so that non-ASCII salts survive.
const LOCALE = { LC_ALL: 'C.UTF-8' };

const veth = (first, second) => [{ name: 'q0', index: first[0], address: first[1] },
  { name: 'q1', index: second[0], address: second[1] }];
// Wine lists the adapters in ascending index; the loopback (index 1) has no hardware address.
const WORLDS = {
  'first-adapter': [veth([20, '0a:1b:2c:3d:4e:5f'], [10, '00:11:22:33:44:55'])],
  'other-first': [veth([5, '0a:1b:2c:3d:4e:5f'], [30, '00:11:22:33:44:55'])],
  'loopback-only': [],
  'node-host': [],
};

// Each case of quon-device-id: its arguments, the salt it hashes with and whether it prints it.
const CASES = [
  { name: 'without salt', args: [], salt: null },
  { name: 'with salt', args: ['pepper'], salt: 'pepper' },
  { name: 'with a salt beyond ASCII and the ANSI code page', args: ['sälz-€-塩'], salt: 'sälz-€-塩' },
  { name: 'with a salt holding spaces', args: ['two words'], salt: 'two words' },
  { name: 'with an empty salt', args: [''], salt: '' },
  { name: 'with two arguments (no salt)', args: ['one', 'two'], salt: null },
];
// Which cases run in which world, and the first adapter's address there ('' for none).
const WORLD_CASES = {
  'first-adapter': { address: ADDRESS, cases: CASES },
  'other-first': { address: OTHER, cases: CASES.slice(0, 2) },
  'loopback-only': { address: '', cases: CASES.slice(0, 2) },
};

// What quon-device-id must print, with `end` after each line: the salt line before each
// identifier when exactly one argument was given, the address line, the query's marker, count
// and UUID, then the JSON line (an empty identifier where there is no address).
function expectedLines(address, salt, end) {
  const saltLines = salt === null ? [] : [salt];
  const identifier = (value) => (value ? md5Hex(`${value}${salt ?? ''}`) : '');
  const lines = [...saltLines, ...(address ? [address] : []), ...saltLines, 's6', '1', UUID,
    JSON.stringify({ getMacDeviceIdentify: identifier(address), getMacUUID: identifier(UUID) })];
  return Buffer.from(lines.map((line) => `${line}${end}`).join(''));
}

// The host probe's expected lines in each order ("|" ends a line with CR LF: the probe's own lines
// go through its C runtime's text mode, the host's through its stream).
const HOST_ORDERS = {
  'main-first': [
    `host: modules ${HOST_PIN.abi}`,
    'probe: context-aware record, exports given, module given, context given|',
    'main: loaded {}',
    'probe: initializer, exports given, module given, context given|',
    'worker: loaded',
    'probe: cleanup of an initializer\'s environment|',
    'worker: exit 0',
    'probe: cleanup of the record\'s environment|',
  ],
  'worker-first': [
    `host: modules ${HOST_PIN.abi}`,
    'probe: context-aware record, exports given, module given, context given|',
    'worker: loaded',
    'probe: initializer, exports given, module given, context given|',
    'main: loaded {}',
    'probe: cleanup of the record\'s environment|',
    'worker: exit 0',
    'probe: cleanup of an initializer\'s environment|',
  ],
};
const hostBytes = (lines) => Buffer.from(lines.map((line) => (line.endsWith('|') ? `${line.slice(0, -1)}\r\n` : `${line}\n`)).join(''));
// The executable under its own name and a renamed copy in a folder without any node.exe: the
// loader's hook must bind the probe's host import to the copy, not look for a library. The record
// has both register functions and the host calls the context-aware one, so --force-context-aware
// changes nothing.
const HOST_RUNS = [
  { id: 'node.exe.main-first', folder: 'node', executable: 'node.exe', order: 'main-first', options: [] },
  { id: 'node.exe.worker-first', folder: 'node', executable: 'node.exe', order: 'worker-first', options: [] },
  { id: 'Quon-Host.exe.main-first', folder: 'renamed', executable: 'Quon-Host.exe', order: 'main-first', options: [] },
  { id: 'Quon-Host.exe.worker-first', folder: 'renamed', executable: 'Quon-Host.exe', order: 'worker-first', options: [] },
  { id: 'node.exe.main-first.forced', folder: 'node', executable: 'node.exe', order: 'main-first', options: ['--force-context-aware'] },
];

// The reason the tests cannot run here, or false.
function unavailableReason() {
  for (const command of ['wine', 'wineserver', 'i686-w64-mingw32-g++-posix', 'i686-w64-mingw32-dlltool',
    'cmake', 'unshare', 'ip']) {
    if (!commandExists(command)) return `${command} is not installed (Debian: wine wine32:i386 g++-mingw-w64-i686 cmake)`;
  }
  const namespaces = namespaceUnavailableReason();
  if (namespaces) return namespaces;
  if (!fs.existsSync('/var/lib/dbus')) return '/var/lib/dbus does not exist: Wine reads the machine id there';
  if (!fs.existsSync(cliPath)) return `the Linux quon-device-id is not built (${cliPath}): npm run compile`;
  return false;
}

function runChecked(command, args) {
  const result = spawnSync(command, args, { cwd: root, encoding: 'utf8', maxBuffer: 64 * 1024 * 1024 });
  if (result.error) throw result.error;
  if (result.status !== 0) throw new Error(`${command} ${args.join(' ')} failed:\n${result.stdout}${result.stderr}`);
}

// out/win32, configured once and brought up to date; the binding's Windows compile is part of it.
function buildTree() {
  if (!fs.existsSync(path.join(buildDir, 'CMakeCache.txt'))) {
    runChecked('cmake', ['-S', root, '-B', buildDir, `-DCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cmake', 'mingw-i686.cmake')}`]);
  }
  runChecked('cmake', ['--build', buildDir, '-j8']);
}

// One prepared prefix per Wine version; its first start takes several seconds.
function preparePrefix() {
  const base = path.join(buildDir, 'wineprefix');
  const version = spawnSync('wine', ['--version'], { encoding: 'utf8' }).stdout;
  if (fs.existsSync(`${base}.version`) && fs.readFileSync(`${base}.version`, 'utf8') === version) return base;
  fs.rmSync(base, { recursive: true, force: true });
  fs.rmSync(`${base}.new`, { recursive: true, force: true });
  const env = { ...process.env, WINEPREFIX: `${base}.new`, WINEDEBUG: '-all', WINEDLLOVERRIDES: 'mscoree=;mshtml=' };
  spawnSync('wineboot', ['-i'], { env, stdio: 'ignore' });
  spawnSync('wineserver', ['-w'], { env });
  if (!fs.existsSync(path.join(`${base}.new`, 'system.reg'))) throw new Error('wineboot made no prefix');
  fs.renameSync(`${base}.new`, base);
  fs.writeFileSync(`${base}.version`, version);
  return base;
}

// The real 32-bit Windows Node.js, fetched once per build tree; the reason it cannot be, or false.
function fetchHost() {
  return !fs.existsSync(windowsNode) && fetchWindowsNode(HOST_PIN, hostPackage);
}

// Every world's runs, each world in namespaces of its own; returns a reader of a run's result.
function collect(prefixBase, withHost) {
  const output = fs.mkdtempSync(path.join(buildDir, 'runs-'));
  process.on('exit', () => fs.rmSync(output, { recursive: true, force: true }));
  const exe = (name) => path.join(buildDir, name);
  const worlds = Object.keys(WORLDS).filter((world) => world !== 'node-host' || withHost);
  for (const world of worlds) {
    const directory = path.join(output, world);
    fs.mkdirSync(path.join(directory, 'scratch'), { recursive: true });
    const windows = [];
    const linux = [];
    if (world === 'first-adapter') {
      // What the Windows procedure must find in this world, for the tests of its real libraries.
      windows.push({ id: 'unit_tests', command: ['wine', exe(path.join('test', 'unit_tests.exe'))],
        env: { QUON_TEST_ADAPTER_ADDRESS: ADDRESS, QUON_TEST_PRODUCT_UUID: UUID } });
    }
    for (const [i, { args }] of (WORLD_CASES[world]?.cases || []).entries()) {
      windows.push({ id: `case${i}`, command: ['wine', exe('quon-device-id.exe'), ...args] });
      linux.push({ id: `case${i}.linux`, command: [cliPath, ...args] });
    }
    if (world === 'node-host') {
      for (const [folder, name] of [['node', 'node.exe'], ['renamed', 'Quon-Host.exe']]) {
        fs.mkdirSync(path.join(directory, folder));
        fs.copyFileSync(exe(path.join('test', 'host_probe.node')), path.join(directory, folder, 'host_probe.node'));
        fs.copyFileSync(path.join(__dirname, 'host_probe.cjs'), path.join(directory, folder, 'host_probe.cjs'));
        fs.copyFileSync(windowsNode, path.join(directory, folder, name));
      }
      for (const run of HOST_RUNS) {
        const folder = path.join(directory, run.folder);
        windows.push({ id: run.id, command: ['wine', path.join(folder, run.executable), ...run.options,
          path.join(folder, 'host_probe.cjs'), run.order] });
      }
    }
    const plan = {
      output: directory,
      scratch: path.join(directory, 'scratch'),
      groups: [
        { name: 'windows', prefixBase, env: LOCALE, runs: windows },
        { name: 'linux', env: LOCALE, runs: linux },
      ],
    };
    fs.writeFileSync(path.join(directory, 'plan.json'), JSON.stringify(plan));
    const [command, ...args] = [...worldPrefix({ vethPairs: WORLDS[world], machineId: MACHINE_ID, dbusMachineId: MACHINE_ID }),
      process.execPath, path.join(__dirname, 'wine_world.js'), path.join(directory, 'plan.json')];
    const ran = spawnSync(command, args, { encoding: 'utf8', timeout: 300_000, killSignal: 'SIGKILL' });
    if (ran.status !== 0) throw new Error(`the world ${world} could not be run (${ran.signal || ran.status}): ${ran.stderr}`);
  }
  return (world, id) => ({
    stdout: fs.readFileSync(path.join(output, world, `${id}.out`)),
    stderr: fs.readFileSync(path.join(output, world, `${id}.err`), 'utf8'),
    ...JSON.parse(fs.readFileSync(path.join(output, world, `${id}.status`), 'utf8')),
  });
}

// A run that must end with status 0 and exactly `expected`: its problems, [] when none.
function problems(run, expected) {
  const found = [];
  if (run.status !== 0 || run.signal) found.push(`exit ${run.status} ${run.signal || ''}`);
  if (!run.stdout.equals(expected)) {
    found.push(`expected ${JSON.stringify(expected.toString())}`, `got      ${JSON.stringify(run.stdout.toString())}`);
  }
  if (found.length > 0 && run.stderr) found.push(`stderr: ${run.stderr.slice(0, 2000)}`);
  return found;
}

let reason;
let failure;
let result;
let hostMissing = false;
try {
  reason = unavailableReason();
  if (!reason) {
    buildTree();
    const prefixBase = preparePrefix();
    hostMissing = fetchHost();
    result = collect(prefixBase, !hostMissing);
  }
} catch (error) {
  failure = error;
}

if (failure) {
  test('the mingw-w64 build under Wine', () => { throw failure; });
} else if (reason && inCi()) {
  test('the mingw-w64 build under Wine', () => assert.fail(`${reason} (CI=true: these tests must run)`));
} else if (reason) {
  test('the mingw-w64 build under Wine', { skip: reason }, () => {});
} else {
  for (const [world, { address, cases }] of Object.entries(WORLD_CASES)) {
    describe(world, () => {
      if (world === 'first-adapter') {
        test('unit_tests.exe passes against the real libraries (Wine\'s)', () => {
          const run = result('first-adapter', 'unit_tests');
          const passed = (run.stdout.toString().match(/^\[ {7}OK \]/gm) || []).length;
          assert.equal(run.status, 0, run.stdout.toString());
          assert.ok(passed > 0, run.stdout.toString());
          // The world gives every fact its tests need: none may skip here.
          assert.doesNotMatch(run.stdout.toString(), /^\[ {2}SKIPPED \]/m);
        });

        test('quon-device-id.exe prints the stored identifiers', () => {
          // Every byte fixed: servers store these identifiers.
          const stored = Buffer.from([ADDRESS, 's6', '1', UUID,
            '{"getMacDeviceIdentify":"88440ff9dd5d5c6819d6d4652279a1bc","getMacUUID":"320fc9484f9d0c0b45733192a5341e68"}']
            .map((line) => `${line}\r\n`).join(''));
          assert.deepEqual(problems(result('first-adapter', 'case0'), stored), []);
        });
      }

      cases.forEach(({ name, salt }, i) => {
        test(`quon-device-id.exe ${name}: byte for byte, CR LF`, () => {
          assert.deepEqual(problems(result(world, `case${i}`), expectedLines(address, salt, '\r\n')), []);
        });
        test(`the Linux quon-device-id ${name}: the same lines with LF`, () => {
          assert.deepEqual(problems(result(world, `case${i}.linux`), expectedLines(address, salt, '\n')), []);
        });
      });
    });
  }

  describe(`the loader in the real ${HOST_PIN.host} ${HOST_PIN.version}`, () => {
    if (hostMissing) {
      if (inCi()) test('fetched', () => assert.fail(`${hostMissing} (CI=true: its checks must run)`));
      else test('fetched', { skip: hostMissing }, () => {});
      return;
    }
    for (const run of HOST_RUNS) {
      const order = run.order === 'main-first' ? 'the record on the main thread, the initializer in a worker'
        : 'the record in a worker, the initializer on the main thread';
      test(`${run.executable}${run.options.map((option) => ` ${option}`).join('')}: ${order}`, () => {
        assert.deepEqual(problems(result('node-host', run.id), hostBytes(HOST_ORDERS[run.order])), []);
      });
    }
  });
}
