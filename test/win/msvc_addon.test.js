// The Windows add-on itself (built for the MSVC ABI by scripts/build_win32_msvc.js), each binary
// that the package ships for Windows (scripts/releases.js's WINDOWS_PREBUILT: x64 for every
// prebuilt ABI, ia32 for 127), in the real Windows Node.js of its ABI from the npm registry under
// Wine, with the Visual C++ redistributable's DLLs disabled, as a user without it has them: in
// node.exe and in a renamed copy in a folder without node.exe; on the main thread, in a worker
// after it and in a worker that loads the library first; checked byte for byte against the Linux
// add-on in the same world (adapters, SMBIOS UUID and machine id chosen), where the add-on's
// lines must end in CR LF instead of LF; the same under --force-context-aware (the rule of
// Electron's renderers), which admits only context-aware modules. Debian 12's Wine 8 runs the
// hosts up to Node.js 22; the 64-bit Node.js 24 and 26 run under Wine 10 in the Debian 13 root of
// scripts/wine_root.js, inside the same world. Also: a build whose delay-load hook is null, which
// still works in node.exe, fails in the renamed host.
//
// The promise form too, from a package laid out around the Windows binary as an install lays it
// out (index.js, promises.js and lib/ finding build/Release): in both hosts, on the main thread
// and in a worker, the same results and lines as the sync methods (also under
// --force-context-aware); getMacUUID's answer from WMI on the module's own thread; an aborted
// signal; workers that end with calls pending; a process that ends by itself once its calls are
// done; process.exit with calls queued; describeSources() naming the world's adapter and WMI,
// and the fallback in a prefix whose WMI provider is disabled, with nothing raw in either.
//
// Skipped with the reason when Wine, the namespaces, the Wine 10 root, a host or a build is
// missing; under CI=true that is a failure.
'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { windowsBinaryName, windowsFolder, windowsHost } = require('../../scripts/release_check');
const { windowsBuildOutput } = require('../../scripts/prebuild');
const { WINDOWS_PREBUILT } = require('../../scripts/releases');
const wineRoot = require('../../scripts/wine_root');
const { addonPath, checkNothingRaw, inCi, md5Hex, namespaceUnavailableReason, shellQuote, worldPrefix } = require('../js/helpers');
const { SALTS } = require('../js/salts');
const { REDISTRIBUTABLE_DISABLED, buildWindows, commandExists, fetchWindowsNode } = require('./windows_helpers');

const root = path.resolve(__dirname, '..', '..');
const outRoot = path.join(root, 'out', 'win32-msvc');
const ADDRESS = '00-11-22-33-44-55';
const UUID = '00112233-4455-6677-8899-AABBCCDDEEFF';
// The first adapter by index (Wine's order) is the first by the Linux layer's order too. The UUID
// is in the SMBIOS file (where Wine 10 and the Linux layer read it) and in D-Bus's machine id
// (where Wine 8's WMI reads it): every reader finds the same one.
const WORLD = {
  vethPairs: [[{ name: 'q0', index: 20, address: '0a:1b:2c:3d:4e:5f' },
    { name: 'q1', index: 10, address: '00:11:22:33:44:55' }]],
  productUuid: '00112233-4455-6677-8899-aabbccddeeff\n',
  machineId: '00112233445566778899aabbccddeeff\n',
  dbusMachineId: '00112233445566778899aabbccddeeff\n',
};
// What describeSources() gives in the world: the adapter whose address is digested, by the name
// Wine gives it, and WMI; the list tells neither the address kind beyond the one in use nor the
// parent device or whether it is hardware.
const WORLD_DESCRIPTION = {
  adapter: { interface: WORLD.vethPairs[0].find((link) => link.address === '00:11:22:33:44:55').name,
    address: 'current', bus: null, parent: null, hardware: null },
  uuid: { source: 'wmi', passedOver: [] },
};
// The world's values that no description may hold.
const WORLD_SECRETS = { links: WORLD.vethPairs.flat(),
  files: { smbios: WORLD.productUuid, etc: WORLD.machineId, dbus: WORLD.dbusMachineId } };
// A Windows without the Visual C++ redistributable whose WMI cannot be reached: without Wine's
// WMI provider, COM cannot make its locator.
const WMI_DISABLED = `${REDISTRIBUTABLE_DISABLED};wbemprox=d`;
const REDISTRIBUTABLE_DLL = /^(vcruntime|msvcp|concrt)\d*(_\d+)?\.dll$|^ucrtbase\.dll$/i;
// Each Wine: its loader per architecture, and the root it runs in (null: this machine's own).
const WINES = {
  'Wine 8': { root: null, loaders: { ia32: 'wine', x64: '/usr/lib/wine/wine64' } },
  'Wine 10': { root: wineRoot.DEFAULT_ROOT, loaders: { x64: wineRoot.WINE64 } },
};
const WINE_ARCHES = { ia32: 'win32', x64: 'win64' };
// Wine 8 cannot start the 64-bit Node.js 24 and later (V8's SegmentedTable::InitializeTable runs
// out of memory there).
const wineOf = ({ arch, version }) => (arch === 'x64' && Number(version.split('.')[0]) >= 24 ? 'Wine 10' : 'Wine 8');
// The ABI whose build has a variant without the delay-load hook.
const HOOK_VARIANT_ABI = 127;
const PINS = WINDOWS_PREBUILT.map((pin) => ({ ...pin, id: `${pin.arch}-abi${pin.abi}`, wine: wineOf(pin) }));
const windowsBinary = windowsBuildOutput;
// The file the package ships for a pin (npm run prebuild copies it from the build).
const shippedBinary = (pin) => path.join(root, windowsFolder(pin.arch), windowsBinaryName(pin));
const withoutHookBinary = (pin) => path.join(outRoot, pin.arch, 'without-hook', 'quon_drive_extension.node');
// The probes' first line in that host.
const hostLine = (pin) => `@@host: ${pin.arch} modules ${pin.abi}`;
const HOSTS = ['node.exe', 'Quon-Host.exe'];
const ORDERS = ['main-then-worker', 'worker-first'];
// Host options each run is made with too: plain, and admitting only context-aware modules.
const FORCED = ['--force-context-aware'];
// The salts of the promise runs: a few of every kind (a second argument is the promise form's
// options, so 'two arguments' has no promise counterpart).
const PROMISE_SALTS = ['no argument', 'the empty string', 'undefined passed explicitly',
  'an object whose toString throws', 'text beyond ASCII', 'a lone surrogate ending 256 bytes']
  .map((name) => SALTS.find((salt) => salt.name === name));
// A host that has not ended this long after its start is held by something: it is killed.
const PROMISE_RUN_TIMEOUT_SECONDS = 60;

// The reason no run can be made here, or false.
function unavailableReason() {
  for (const command of ['wine', 'wineserver', '/usr/lib/wine/wine64', 'unshare', 'ip', 'chroot']) {
    if (!commandExists(command)) return `${command} is not installed (Debian: wine wine32:i386 wine64 iproute2)`;
  }
  const namespaces = namespaceUnavailableReason();
  if (namespaces) return namespaces;
  if (!fs.existsSync('/var/lib/dbus')) return '/var/lib/dbus does not exist: Wine reads the machine id there';
  if (!fs.existsSync(addonPath)) return `the Linux add-on is not built (${addonPath}): npm run build`;
  // The test's own fixture, the same build with the delay-load hook left null; the script also
  // says what is missing for the build at all (the kit, a tool, a package).
  return buildWindows(['--without-delay-load-hook'], 'the build without the delay-load hook failed');
}

// The Wine 10 root, made here when this runs as root (.ci/run makes it first); the reason it is
// missing, or false.
function wineRootMissing() {
  if (wineRoot.rootReady()) return false;
  if (process.getuid() !== 0) return `the Wine 10 root is not made: sudo node scripts/wine_root.js make`;
  try {
    wineRoot.makeRoot();
    return false;
  } catch (error) {
    return `the Wine 10 root could not be made: ${error.message}`;
  }
}

// The real node.exe of each pin, fetched from the npm registry once (the build fetches those it
// builds against); the reason a pin cannot run here, or false.
function pinUnavailableReason(pin, missingRoot) {
  if (pin.wine === 'Wine 10' && missingRoot) return missingRoot;
  const binary = windowsBinary(pin);
  if (!fs.existsSync(binary)) return `${binary} is not built: npm run build:win32-msvc -- --abi=all`;
  if (pin.abi === HOOK_VARIANT_ABI && !fs.existsSync(withoutHookBinary(pin))) {
    return `${withoutHookBinary(pin)} is not built: npm run build:win32-msvc -- --without-delay-load-hook`;
  }
  const host = windowsHost(pin);
  return !fs.existsSync(host) && fetchWindowsNode(pin, path.dirname(path.dirname(host)));
}

// The argument vector that runs `command` in `wine`'s root, in `cwd` there; as it is for Wine 8.
function underWine(wine, command, cwd) {
  const { root: at } = WINES[wine];
  return at ? wineRoot.chrooted(at, command, cwd) : command;
}

// A prefix per architecture and Wine, prepared once per Wine version; the first start takes
// seconds. A Wine 10 prefix is made inside the root, in a mount namespace of its own.
function preparePrefixes(pins) {
  const pending = [];
  const kinds = new Map(pins.map((pin) => [`${pin.arch} ${pin.wine}`, pin]));
  for (const { arch, wine } of kinds.values()) {
    const { root: at, loaders } = WINES[wine];
    const base = prefixBase(arch, wine);
    const versionCommand = [loaders[arch], '--version'];
    const version = at
      ? wineRoot.runInRoot(at, versionCommand, { binds: [], cwd: '/', spawn: { encoding: 'utf8', stdio: 'pipe' } })
      : spawnSync(versionCommand[0], versionCommand.slice(1), { encoding: 'utf8' });
    const stamp = `${version.stdout.trim()} ${WINE_ARCHES[arch]}`;
    if (fs.existsSync(`${base}.version`) && fs.readFileSync(`${base}.version`, 'utf8') === stamp) continue;
    fs.rmSync(base, { recursive: true, force: true });
    fs.rmSync(`${base}.new`, { recursive: true, force: true });
    const boot = `WINEPREFIX=${shellQuote(`${base}.new`)} WINEARCH=${WINE_ARCHES[arch]} ` +
      `${shellQuote(loaders[arch])} wineboot -i >/dev/null 2>&1; WINEPREFIX=${shellQuote(`${base}.new`)} wineserver -w`;
    const command = at
      ? ['unshare', process.getuid() === 0 ? '-m' : '-rm', 'sh', '-c',
        `set -e; ${wineRoot.enterSteps(at).join('; ')}; exec "$@"`, 'prefix', ...underWine(wine, ['sh', '-c', boot], '/')]
      : ['sh', '-c', boot];
    pending.push({ base, stamp, command });
  }
  // All at once: each prefix has its own server.
  if (pending.length > 0) {
    const script = pending.map(({ command }) => `(${command.map(shellQuote).join(' ')}) &`).join(' ');
    spawnSync('sh', ['-c', `${script} wait`], {
      env: { ...process.env, WINEDEBUG: '-all', WINEDLLOVERRIDES: 'mscoree=;mshtml=' },
    });
  }
  for (const { base, stamp } of pending) {
    if (!fs.existsSync(path.join(`${base}.new`, 'system.reg'))) throw new Error(`wineboot made no prefix ${base}`);
    fs.renameSync(`${base}.new`, base);
    fs.writeFileSync(`${base}.version`, stamp);
  }
}

const prefixBase = (arch, wine) =>
  path.join(outRoot, wine === 'Wine 8' ? `wineprefix-${arch}` : `wineprefix-${arch}-${wine.replace(' ', '').toLowerCase()}`);

// node.exe under its own name, and a renamed copy alone in its folder.
function hostExecutables(pin) {
  const source = windowsHost(pin);
  return Object.fromEntries(HOSTS.map((name) => {
    const target = path.join(outRoot, pin.arch, 'hosts', pin.version, name === 'node.exe' ? 'node' : 'renamed', name);
    const stat = fs.statSync(target, { throwIfNoEntry: false });
    if (!stat || stat.size !== fs.statSync(source).size) {
      fs.mkdirSync(path.dirname(target), { recursive: true });
      fs.copyFileSync(source, target);
    }
    return [name, target];
  }));
}

const probe = path.join(__dirname, 'addon_probe.cjs');
const promiseProbe = path.join(__dirname, 'promise_probe.cjs');
const runId = (where, host, order, variant = '') => [where, host, order, variant].filter(Boolean).join('.');

// Every run, grouped by the server it needs: Linux first, each pin on its own prefix.
function makePlan(pins, output, saltsFile, promiseSaltsFile) {
  const probeArgs = (addon, order) => [probe, addon, order, saltsFile];
  const promiseRun = (id, command, packageDir, ...modes) => ({
    id, command: [...command, promiseProbe, packageDir, promiseSaltsFile, ...modes], timeoutSeconds: PROMISE_RUN_TIMEOUT_SECONDS,
  });
  const groups = [{
    name: 'linux',
    runs: [
      ...ORDERS.map((order) => ({ id: runId('linux', 'node', order), command: [process.execPath, ...probeArgs(addonPath, order)] })),
      ...ORDERS.map((order) => ({ id: runId('linux', 'node', order, 'forced'),
        command: [process.execPath, ...FORCED, ...probeArgs(addonPath, order)] })),
      promiseRun(runId('linux', 'node', 'promises'), [process.execPath], root),
    ],
  }];
  for (const pin of pins) {
    const hosts = hostExecutables(pin);
    const loader = WINES[pin.wine].loaders[pin.arch];
    const addon = windowsBinary(pin);
    const runs = [];
    for (const host of HOSTS) {
      for (const order of ORDERS) {
        runs.push({ id: runId(pin.id, host, order), command: [loader, hosts[host], ...probeArgs(addon, order)] });
        runs.push({ id: runId(pin.id, host, order, 'forced'),
          command: [loader, hosts[host], ...FORCED, ...probeArgs(addon, order)] });
      }
      if (pin.abi === HOOK_VARIANT_ABI) {
        runs.push({ id: runId(pin.id, host, 'main-then-worker', 'without-hook'),
          command: [loader, hosts[host], ...probeArgs(withoutHookBinary(pin), 'main-then-worker')] });
      }
    }
    const packageDir = packageAround(output, pin);
    for (const host of HOSTS) runs.push(promiseRun(runId(pin.id, host, 'promises'), [loader, hosts[host]], packageDir));
    runs.push(promiseRun(runId(pin.id, 'node.exe', 'promises', 'exit'), [loader, hosts['node.exe']], packageDir, 'exit'));
    runs.push(promiseRun(runId(pin.id, 'node.exe', 'promises', 'forced'), [loader, hosts['node.exe'], ...FORCED], packageDir));
    runs.push({ ...promiseRun(runId(pin.id, 'node.exe', 'promises', 'no-wmi'), [loader, hosts['node.exe']], packageDir, 'describe'),
      env: { WINEDLLOVERRIDES: WMI_DISABLED } });
    groups.push({
      name: pin.id,
      prefixBase: prefixBase(pin.arch, pin.wine),
      wineRoot: WINES[pin.wine].root,
      env: { WINEDLLOVERRIDES: REDISTRIBUTABLE_DISABLED },
      runs,
    });
  }
  return { output, scratch: path.join(output, 'scratch'), binds: [root], groups };
}

// A package as an install leaves it, around the Windows binary of `pin`.
function packageAround(output, pin) {
  const directory = path.join(output, `package-${pin.id}`);
  for (const file of ['index.js', 'promises.js', 'package.json']) fs.cpSync(path.join(root, file), path.join(directory, file));
  for (const tree of ['lib', path.join('node_modules', 'node-gyp-build')]) {
    fs.cpSync(path.join(root, tree), path.join(directory, tree), { recursive: true });
  }
  fs.cpSync(windowsBinary(pin), path.join(directory, 'build', 'Release', 'quon_drive_extension.node'));
  return directory;
}

function collect(pins) {
  preparePrefixes(pins);
  // A folder of this process's own: another run of these tests may be going on meanwhile.
  const output = fs.mkdtempSync(path.join(outRoot, 'runs-'));
  process.on('exit', () => fs.rmSync(output, { recursive: true, force: true }));
  fs.mkdirSync(path.join(output, 'scratch'));
  const saltsFile = path.join(output, 'salts.json');
  fs.writeFileSync(saltsFile, JSON.stringify(SALTS.map(({ args }) => args)));
  const promiseSaltsFile = path.join(output, 'promise-salts.json');
  fs.writeFileSync(promiseSaltsFile, JSON.stringify(PROMISE_SALTS.map(({ args }) => args)));
  const planFile = path.join(output, 'plan.json');
  fs.writeFileSync(planFile, JSON.stringify(makePlan(pins, output, saltsFile, promiseSaltsFile)));
  const [command, ...args] = [...worldPrefix(WORLD), process.execPath, path.join(__dirname, 'wine_world.js'), planFile];
  // A host that hangs under Wine ends the runs instead of the test run; they take seconds.
  const world = spawnSync(command, args, { encoding: 'utf8', timeout: 900_000, killSignal: 'SIGKILL' });
  if (world.status !== 0) throw new Error(`the world could not be run (${world.signal || world.status}): ${world.stderr}`);
  return (id) => ({
    stdout: fs.readFileSync(path.join(output, `${id}.out`)),
    stderr: fs.readFileSync(path.join(output, `${id}.err`), 'utf8'),
    ...JSON.parse(fs.readFileSync(path.join(output, `${id}.status`), 'utf8')),
  });
}

// The Windows run's expected bytes: the Linux run's, with each of the add-on's lines ending in
// CR LF (the C runtime's text mode), the host's own lines as they are, but for the line that
// names the host (the Linux one is another Node.js).
function withWindowsLineEnds(stdout, pin) {
  return Buffer.concat(splitLines(stdout).map((line) => {
    const host = line.toString('latin1').startsWith('@@');
    const text = host ? line.toString('latin1').replace(/^@@host: .*/, hostLine(pin)) : null;
    return Buffer.concat([host ? Buffer.from(text, 'latin1') : line, Buffer.from(host ? '\n' : '\r\n')]);
  }));
}

function splitLines(buffer) {
  const lines = [];
  let start = 0;
  for (let i = buffer.indexOf(10); i >= 0; start = i + 1, i = buffer.indexOf(10, start)) {
    lines.push(buffer.subarray(start, i));
  }
  if (start < buffer.length) lines.push(buffer.subarray(start));  // an unterminated last line
  return lines;
}

// What is wrong with a Windows run against its Linux counterpart: [] when nothing is.
function differences(windows, linux, pin) {
  const problems = [];
  if (windows.status !== 0 || windows.signal) problems.push(`exit ${windows.status} ${windows.signal || ''}`);
  const expected = withWindowsLineEnds(linux.stdout, pin);
  if (!windows.stdout.equals(expected)) {
    const got = splitLines(windows.stdout);
    const want = splitLines(expected);
    const line = want.findIndex((wanted, i) => !got[i] || !got[i].equals(wanted));
    problems.push(`stdout differs at line ${line + 1}: expected ${JSON.stringify(want[line]?.toString('latin1'))}, ` +
      `got ${JSON.stringify(got[line]?.toString('latin1'))}`);
  }
  if (problems.length > 0 && windows.stderr) problems.push(`stderr: ${windows.stderr.slice(0, 2000)}`);
  return problems;
}

// A promise run cut in two: the ending workers' lines, whose number depends on timing (between
// "@@ending" and "@@ended …"), and the run without them, which is the same in every run but for
// the descriptions' results (each platform describes its own procedure): those read "@@who: = the
// description" there, so that the bytes around them are still compared.
function promiseRunParts(run) {
  const start = run.stdout.indexOf('@@ending\n');
  const end = run.stdout.indexOf('\n@@ended ');
  if (start < 0 || end < start) return { fixed: run, ending: null };
  const cut = [start + '@@ending\n'.length, end + 1];
  const fixed = Buffer.concat([run.stdout.subarray(0, cut[0]), run.stdout.subarray(cut[1])]).toString('latin1')
    .replace(/^(@@\w+: describe\n@@\w+: = ).*$/gm, '$1the description');
  return { fixed: { ...run, stdout: Buffer.from(fixed, 'latin1') }, ending: run.stdout.subarray(...cut).toString('latin1') };
}

// Each call of a promise run by its marker ("main promise getMacUUID 3", "worker aborted"): the
// add-on's bytes it wrote, and its result.
function promiseRunCalls(stdout) {
  const lines = splitLines(stdout).map((line) => line.toString('latin1'));
  const calls = new Map();
  lines.forEach((line, i) => {
    const marker = /^@@(\w+): (?:(sync|promise|quietSync|quietPromise) (\w+) salt (\d+)|describe|aborted)$/.exec(line);
    if (!marker) return;
    let next = i + 1;
    while (next < lines.length && !lines[next].startsWith('@@')) next++;
    const result = /^@@\w+: = (.*)$/.exec(lines[next] || '');
    calls.set(line.slice(2).replace(/: | salt /g, ' '), {
      written: lines.slice(i + 1, next).map((text) => `${text}\n`).join(''),
      result: result ? JSON.parse(result[1]) : 'no result line',
    });
  });
  return calls;
}

// The ending workers' lines: for each of the two, its first call and then, in order, some of the
// 100 it left queued, each call whole.
function endingProblems(ending, lineEnd) {
  const lines = ending.split(lineEnd);
  if (lines.pop() !== '') return [`not ended by ${JSON.stringify(lineEnd)}: ${JSON.stringify(ending.slice(-80))}`];
  const problems = [];
  const salts = [];
  for (let i = 0; i < lines.length; i += 4) {
    const call = lines.slice(i, i + 4);
    if (call.length !== 4 || call.slice(1).join('|') !== `s6|1|${UUID}`) problems.push(`a broken call: ${JSON.stringify(call)}`);
    salts.push(call[0]);
  }
  const firsts = salts.flatMap((salt, i) => (salt === 'w-first' ? [i] : []));
  if (firsts.length !== 2 || firsts[0] !== 0) problems.push(`not two workers' first calls: ${JSON.stringify(salts)}`);
  const queued = [salts.slice(1, firsts[1]), salts.slice(firsts[1] + 1)];
  for (const calls of queued) {
    if (calls.some((salt, i) => salt !== `w${i}`)) problems.push(`queued calls out of order: ${JSON.stringify(calls)}`);
  }
  return problems;
}

// A part that cannot run here: a failure under CI=true, a skip that shows elsewhere.
function unavailableTest(name, reason) {
  if (inCi()) test(name, () => assert.fail(`${reason} (CI=true: these tests must run)`));
  else test(name, { skip: reason }, () => {});
}

let reason;
let failure;
const pinReasons = new Map();
try {
  reason = unavailableReason();
  if (!reason) {
    const missingRoot = PINS.some((pin) => pin.wine === 'Wine 10') && wineRootMissing();
    for (const pin of PINS) pinReasons.set(pin.id, pinUnavailableReason(pin, missingRoot));
  }
} catch (error) {
  failure = error;
}
const runnable = PINS.filter((pin) => !reason && !pinReasons.get(pin.id));
const pinName = (pin) => `${pin.arch} Windows Node.js ${pin.version} (ABI ${pin.abi}) under ${pin.wine}`;
if (failure) {
  test('the Windows add-on under Wine', () => { throw failure; });
} else if (reason) {
  unavailableTest('the Windows add-on under Wine', reason);
} else {
  for (const pin of PINS.filter((pin) => pinReasons.get(pin.id))) unavailableTest(pinName(pin), pinReasons.get(pin.id));
}
if (runnable.length > 0) {
  const started = Date.now();
  const result = collect(runnable);
  const seconds = ((Date.now() - started) / 1000).toFixed(1);

  test(`the Linux add-on in the same world gives the stored identifiers (all runs: ${seconds} s)`, () => {
    const { status, stdout, stderr } = result(runId('linux', 'node', 'main-then-worker'));
    assert.equal(status, 0, stderr);
    const text = stdout.toString('latin1');
    // The first salt case, no argument, in each environment: the worked values.
    for (const environment of ['main', 'worker']) {
      assert.ok(text.includes(`@@${environment}: getMacDeviceIdentify salt 0\n${ADDRESS}\n` +
        `@@${environment}: = {"returned":"88440ff9dd5d5c6819d6d4652279a1bc"}\n`), environment);
      assert.ok(text.includes(`@@${environment}: getMacUUID salt 0\ns6\n1\n${UUID}\n` +
        `@@${environment}: = {"returned":"320fc9484f9d0c0b45733192a5341e68"}\n`), environment);
      assert.ok(text.includes(`@@${environment}: = {"returned":"${md5Hex(`${UUID}abc`)}"}\n`), environment);
    }
    assert.ok(text.endsWith('@@end\n'));
  });

  for (const pin of runnable) {
    describe(pinName(pin), () => {
      test('the host is the real one of that architecture and ABI', () => {
        const { stdout } = result(runId(pin.id, 'node.exe', 'main-then-worker'));
        assert.equal(splitLines(stdout)[0]?.toString(), hostLine(pin));
      });

      test('the library: two exports, no DLL of the redistributable, node.exe only delay-loaded, CFG, ASLR, NX and SafeSEH marked', () => {
        const library = windowsBinary(pin);
        const read = (option) => spawnSync('llvm-readobj-14', [option, library], { encoding: 'utf8' }).stdout;
        // The registration cell keeps ordinal 1; the initializer for further environments is 2.
        assert.deepEqual([...read('--coff-exports').matchAll(/Name: (\S+)/g)].map((match) => match[1]),
          ['_register_quon_drive_extension_', `node_register_module_v${pin.abi}`]);
        const imports = read('--coff-imports');
        assert.deepEqual([...imports.matchAll(/^DelayImport \{\n\s+Name: (\S+)/gm)].map((match) => match[1]), ['node.exe']);
        assert.doesNotMatch(imports, /^Import \{\n\s+Name: node\.exe/m);
        const needed = [...imports.matchAll(/^Import \{\n\s+Name: (\S+)/gm)].map((match) => match[1]);
        assert.deepEqual(needed.filter((name) => REDISTRIBUTABLE_DLL.test(name)), [], `imports: ${needed.join(', ')}`);
        const headers = read('--file-headers');
        for (const flag of ['DYNAMIC_BASE', 'GUARD_CF', 'NX_COMPAT']) {
          assert.match(headers, new RegExp(`IMAGE_DLL_CHARACTERISTICS_${flag} `));
        }
        const loadConfig = read('--coff-load-config');
        assert.match(loadConfig, /GuardCFFunctionCount: [1-9]/);
        if (pin.arch === 'ia32') assert.match(loadConfig, /SEHandlerCount: [1-9]/);
      });

      test('the shipped binary is the one loaded here, byte for byte', (t) => {
        const shipped = shippedBinary(pin);
        if (!fs.existsSync(shipped)) {
          const missing = `${shipped} is not built (npm run prebuild)`;
          if (inCi()) assert.fail(`${missing} (CI=true: it must be tested)`);
          return t.skip(missing);
        }
        assert.ok(fs.readFileSync(shipped).equals(fs.readFileSync(windowsBinary(pin))), `${shipped} differs from ${windowsBinary(pin)}`);
      });

      for (const host of HOSTS) {
        for (const order of ORDERS) {
          test(`${host}, ${order}: the class and both methods, byte for byte as on Linux with CR LF`, () => {
            assert.deepEqual(differences(result(runId(pin.id, host, order)), result(runId('linux', 'node', order)), pin), []);
          });

          test(`${host}, ${order}, --force-context-aware: byte for byte as without it, and as on Linux`, () => {
            const forced = result(runId(pin.id, host, order, 'forced'));
            assert.deepEqual(differences(forced, result(runId('linux', 'node', order)), pin), []);
            assert.deepEqual(differences(forced, result(runId('linux', 'node', order, 'forced')), pin), []);
          });

          test(`${host}, ${order}: a quiet instance writes nothing and gives the same identifiers`, () => {
            const lines = splitLines(result(runId(pin.id, host, order)).stdout).map((line) => line.toString('latin1'));
            let quietCalls = 0;
            lines.forEach((line, i) => {
              const marker = /^@@(\w+): quiet (\w+ salt \d+)$/.exec(line);
              if (!marker) return;
              quietCalls++;
              const loud = lines.indexOf(`@@${marker[1]}: ${marker[2]}`);
              const resultOf = (at) => lines.slice(at + 1).find((next) => next.startsWith('@@'));
              assert.ok(lines[i + 1].startsWith(`@@${marker[1]}: = {"returned":`), `${line}: ${lines[i + 1]}`);
              assert.equal(resultOf(i), resultOf(loud), line);
            });
            assert.equal(quietCalls, 2 * 2 * SALTS.length);
          });
        }
      }

      for (const host of HOSTS) {
        const id = runId(pin.id, host, 'promises');
        test(`${host}, the promise form: byte for byte as on Linux with CR LF; the process ends by itself`, () => {
          const windows = result(id);
          assert.equal(windows.signal, null, `still running ${PROMISE_RUN_TIMEOUT_SECONDS} s after its start: killed`);
          const linux = promiseRunParts(result(runId('linux', 'node', 'promises'))).fixed;
          assert.deepEqual(differences(promiseRunParts(windows).fixed, linux, pin), []);
          assert.ok(windows.stdout.toString('latin1').endsWith('@@end\n'));
        });

        test(`${host}, the promise form: the sync call's result and bytes in both environments, the UUID from WMI`, () => {
          const calls = promiseRunCalls(result(id).stdout);
          for (const who of ['main', 'worker']) {
            for (const method of ['getMacDeviceIdentify', 'getMacUUID']) {
              PROMISE_SALTS.forEach(({ name, salt }, index) => {
                const sync = calls.get(`${who} sync ${method} ${index}`);
                assert.deepEqual(calls.get(`${who} promise ${method} ${index}`), sync, `${who} ${method} ${name}`);
                const value = method === 'getMacUUID' ? UUID : ADDRESS;
                // The world's own value: for getMacUUID WMI answered on the module's thread, where
                // a COM failure would give the digest of 11111.
                assert.equal(sync.result, md5Hex(Buffer.concat([Buffer.from(value), Buffer.from(salt ?? '')])), `${who} ${method} ${name}`);
                const lines = method === 'getMacUUID' ? ['s6', '1', UUID] : [ADDRESS];
                assert.equal(sync.written, [...(salt === null ? [] : [Buffer.from(salt).toString('latin1')]), ...lines]
                  .map((line) => `${line}\r\n`).join(''), `${who} ${method} ${name}`);
              });
            }
          }
        });

        test(`${host}, { diagnostics: false }: the same results, sync and promise, and not a byte written`, () => {
          const calls = promiseRunCalls(result(id).stdout);
          for (const who of ['main', 'worker']) {
            for (const method of ['getMacDeviceIdentify', 'getMacUUID']) {
              PROMISE_SALTS.forEach(({ name, salt }, index) => {
                const { result: loud } = calls.get(`${who} sync ${method} ${index}`);
                assert.deepEqual(calls.get(`${who} quietSync ${method} ${index}`), { written: '', result: loud },
                  `${who} ${method} ${name}`);
                if (salt === null) return;  // no salt: no options either
                assert.deepEqual(calls.get(`${who} quietPromise ${method} ${index}`), { written: '', result: loud },
                  `${who} ${method} ${name}`);
              });
            }
          }
        });

        test(`${host}, the promise form: an aborted signal rejects with its reason and writes nothing`, () => {
          const calls = promiseRunCalls(result(id).stdout);
          for (const who of ['main', 'worker']) {
            assert.deepEqual(calls.get(`${who} aborted`), {
              written: '',
              result: { statuses: ['rejected', 'rejected', 'rejected', 'rejected'], ownReason: true, defaultReason: 'AbortError',
                converted: false },
            }, who);
          }
        });

        test(`${host}, describeSources() in both environments: the world's adapter and WMI, nothing written, nothing raw`, () => {
          const calls = promiseRunCalls(result(id).stdout);
          for (const who of ['main', 'worker']) {
            const { written, result: { description, serialised } } = calls.get(`${who} describe`);
            assert.deepEqual({ written, description }, { written: '', description: WORLD_DESCRIPTION }, who);
            // The identifiers it explains are the world's, as the sync calls gave them.
            checkNothingRaw({ serialised, address: calls.get(`${who} sync getMacDeviceIdentify 0`).result,
              uuid: calls.get(`${who} sync getMacUUID 0`).result, ...WORLD_SECRETS });
          }
        });

        test(`${host}, the promise form: workers that end with calls pending leave the process healthy`, () => {
          const windows = result(id);
          assert.deepEqual(endingProblems(promiseRunParts(windows).ending, '\r\n'), []);
          const text = windows.stdout.toString('latin1');
          assert.ok(text.includes('\n@@ended ["exit 0","terminate 1"]\n'), text.slice(0, 200));
          assert.ok(text.includes(`@@main: after the workers\ns6\r\n1\r\n${UUID}\r\n@@main: = "${md5Hex(UUID)}"\n`));
        });
      }

      test('without WMI: describeSources() names the fallback that getMacUUID digests, in both environments', () => {
        const run = result(runId(pin.id, 'node.exe', 'promises', 'no-wmi'));
        assert.equal(run.status, 0, run.stderr);
        const calls = promiseRunCalls(run.stdout);
        for (const who of ['main', 'worker']) {
          const { written, result: { description, serialised } } = calls.get(`${who} describe`);
          assert.deepEqual({ written, description }, { written: '', description: { ...WORLD_DESCRIPTION,
            uuid: { source: 'fallback', passedOver: [{ source: 'wmi', reason: 'unreadable' }] } } }, who);
          const uuid = calls.get(`${who} sync getMacUUID 0`);
          assert.equal(uuid.result, md5Hex('11111'), who);
          // The locator cannot be made (the marker of that step), so the query was not set up.
          assert.equal(uuid.written, 's3\r\n-2\r\n11111\r\n', who);
          checkNothingRaw({ serialised, uuid: uuid.result, ...WORLD_SECRETS });
        }
      });

      test('process.exit with calls queued: the exit code kept, every call that began written whole', () => {
        const { status, signal, stdout } = result(runId(pin.id, 'node.exe', 'promises', 'exit'));
        assert.deepEqual([status, signal], [7, null]);
        const text = stdout.toString('latin1');
        const calls = text.split(/(?<=\r\n)(?=[mw]\d+\r\n)/);
        assert.equal(calls[0].slice(0, 4), 'm0\r\n', text.slice(0, 200));
        const mains = [];
        for (const call of calls) {
          const salt = call.slice(0, call.indexOf('\r\n'));
          assert.equal(call, `${salt}\r\ns6\r\n1\r\n${UUID}\r\n`, `the call of ${salt} was cut`);
          if (salt.startsWith('m')) mains.push(Number(salt.slice(1)));
        }
        assert.deepEqual(mains, mains.map((_, i) => i));
      });

      test('node.exe --force-context-aware, the promise form: byte for byte as on Linux without it', () => {
        const windows = result(runId(pin.id, 'node.exe', 'promises', 'forced'));
        assert.equal(windows.signal, null, `still running ${PROMISE_RUN_TIMEOUT_SECONDS} s after its start: killed`);
        const linux = promiseRunParts(result(runId('linux', 'node', 'promises'))).fixed;
        assert.deepEqual(differences(promiseRunParts(windows).fixed, linux, pin), []);
        assert.deepEqual(endingProblems(promiseRunParts(windows).ending, '\r\n'), []);
      });

      if (pin.abi !== HOOK_VARIANT_ABI) return;  // the variant is built for that ABI only
      test('a build without the delay-load hook works in node.exe and fails in the renamed host', () => {
        const linux = result(runId('linux', 'node', 'main-then-worker'));
        assert.deepEqual(differences(result(runId(pin.id, 'node.exe', 'main-then-worker', 'without-hook')), linux, pin), []);
        assert.notDeepEqual(
          differences(result(runId(pin.id, 'Quon-Host.exe', 'main-then-worker', 'without-hook')), linux, pin), []);
      });
    });
  }
}
