// The Windows add-on itself (built for the MSVC ABI by scripts/build_win32_msvc.js) in the real
// Windows Node.js, 32-bit and 64-bit, under Wine: in node.exe and in a renamed copy in a folder
// without node.exe; on the main thread, in a worker after it and in a worker that loads the
// library first; checked byte for byte against the Linux add-on in the same world (adapters and
// machine id chosen, SMBIOS files hidden), where the add-on's lines must end in CR LF instead of
// LF; the same under --force-context-aware (the rule of Electron's renderers), which admits only
// context-aware modules. Also: a build whose delay-load hook is null, which still works in
// node.exe, fails in the renamed host.
//
// The promise form too, from a package laid out around the Windows binary as an install lays it
// out (index.js, promises.js and lib/ finding build/Release): in both hosts, on the main thread
// and in a worker, the same results and lines as the sync methods (also under
// --force-context-aware); getMacUUID's answer from WMI
// on the module's own thread; an aborted signal; workers that end with calls pending; a process
// that ends by itself once its calls are done; and process.exit with calls queued.
//
// Skipped with the reason when Wine, the namespaces, the kit or a build is missing; under
// CI=true that is a failure.
'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { WINDOWS } = require('../../scripts/releases');
const { addonPath, inCi, md5Hex, namespaceUnavailableReason, worldPrefix } = require('../js/helpers');
const { SALTS } = require('../js/salts');

const root = path.resolve(__dirname, '..', '..');
const outRoot = path.join(root, 'out', 'win32-msvc');
const ADDRESS = '00-11-22-33-44-55';
const UUID = '00112233-4455-6677-8899-AABBCCDDEEFF';
// The first adapter by index (Wine's order) is the first by the Linux layer's order too.
const WORLD = {
  vethPairs: [[{ name: 'q0', index: 20, address: '0a:1b:2c:3d:4e:5f' },
    { name: 'q1', index: 10, address: '00:11:22:33:44:55' }]],
  // Wine's WMI reads only D-Bus's copy; the Linux layer reads /etc/machine-id first.
  machineId: '00112233445566778899aabbccddeeff\n',
  dbusMachineId: '00112233445566778899aabbccddeeff\n',
};
const ARCHES = {
  ia32: { wineArch: 'win32', loader: 'wine' },
  x64: { wineArch: 'win64', loader: '/usr/lib/wine/wine64' },
};
// The real Windows Node.js of each architecture, where scripts/build_win32_msvc.js fetches it.
const windowsNode = (arch) =>
  path.join(outRoot, 'packages', `${WINDOWS.hosts[arch]}-${WINDOWS.version}`, 'bin', 'node.exe');
// The probes' first line in that host.
const hostLine = (arch) => `@@host: ${arch} modules ${WINDOWS.abi}`;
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

function commandExists(command) {
  return spawnSync('sh', ['-c', `command -v ${command}`]).status === 0;
}

// The reason the runs cannot be made here, or false.
function unavailableReason() {
  for (const command of ['wine', 'wineserver', '/usr/lib/wine/wine64', 'unshare', 'ip']) {
    if (!commandExists(command)) return `${command} is not installed (Debian: wine wine32:i386 wine64 iproute2)`;
  }
  const namespaces = namespaceUnavailableReason();
  if (namespaces) return namespaces;
  if (!fs.existsSync('/var/lib/dbus')) return '/var/lib/dbus does not exist: Wine reads the machine id there';
  // The test's own fixture, the same build with the delay-load hook left null; the script also
  // says what is missing for the build at all (the kit, a tool, a package).
  const variant = spawnSync(process.execPath,
    [path.join(root, 'scripts', 'build_win32_msvc.js'), '--without-delay-load-hook'], { encoding: 'utf8' });
  if (variant.status === 77) return variant.stderr.trim().replace(/^build_win32_msvc: SKIP: /, '');
  if (variant.status !== 0) throw new Error(`the build without the delay-load hook failed:\n${variant.stderr}`);
  if (!fs.existsSync(addonPath)) return `the Linux add-on is not built (${addonPath}): npm run build`;
  for (const arch of Object.keys(ARCHES)) {
    const addon = path.join(outRoot, arch, 'quon_drive_extension.node');
    if (!fs.existsSync(addon)) return `${addon} is not built: npm run build:win32-msvc`;
    const host = windowsNode(arch);
    if (!fs.existsSync(host)) return `${host} is missing: npm run build:win32-msvc fetches it`;
  }
  return false;
}

// A prefix per architecture, prepared once per Wine version; the first start takes seconds.
function preparePrefixes() {
  const version = spawnSync('wine', ['--version'], { encoding: 'utf8' }).stdout.trim();
  const pending = [];
  for (const [arch, { wineArch }] of Object.entries(ARCHES)) {
    const base = path.join(outRoot, `wineprefix-${arch}`);
    const stamp = `${version} ${wineArch}`;
    if (fs.existsSync(`${base}.version`) && fs.readFileSync(`${base}.version`, 'utf8') === stamp) continue;
    fs.rmSync(base, { recursive: true, force: true });
    fs.rmSync(`${base}.new`, { recursive: true, force: true });
    const env = { ...process.env, WINEPREFIX: `${base}.new`, WINEARCH: wineArch, WINEDEBUG: '-all',
      WINEDLLOVERRIDES: 'mscoree=;mshtml=' };
    pending.push({ base, stamp, env });
  }
  // Both at once: each prefix has its own server.
  const script = pending.map(({ env }, i) =>
    `(WINEPREFIX='${env.WINEPREFIX}' WINEARCH=${env.WINEARCH} wineboot -i >/dev/null 2>&1; ` +
    `WINEPREFIX='${env.WINEPREFIX}' wineserver -w) & p${i}=$!`).join('; ');
  if (pending.length > 0) {
    spawnSync('sh', ['-c', `${script}; wait`], {
      env: { ...process.env, WINEDEBUG: '-all', WINEDLLOVERRIDES: 'mscoree=;mshtml=' },
    });
  }
  for (const { base, stamp } of pending) {
    if (!fs.existsSync(path.join(`${base}.new`, 'system.reg'))) throw new Error(`wineboot made no prefix ${base}`);
    fs.renameSync(`${base}.new`, base);
    fs.writeFileSync(`${base}.version`, stamp);
  }
}

// node.exe under its own name, and a renamed copy alone in its folder.
function hostExecutables(arch) {
  const source = windowsNode(arch);
  return Object.fromEntries(HOSTS.map((name) => {
    const target = path.join(outRoot, arch, 'hosts', name === 'node.exe' ? 'node' : 'renamed', name);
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
const runId = (arch, host, order, variant = '') => [arch, host, order, variant].filter(Boolean).join('.');

// Every run, grouped by the server it needs: Linux first, each architecture on its own prefix.
function makePlan(output, saltsFile, promiseSaltsFile) {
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
  for (const [arch, { loader }] of Object.entries(ARCHES)) {
    const hosts = hostExecutables(arch);
    const addon = path.join(outRoot, arch, 'quon_drive_extension.node');
    const withoutHook = path.join(outRoot, arch, 'without-hook', 'quon_drive_extension.node');
    const runs = [];
    for (const host of HOSTS) {
      for (const order of ORDERS) {
        runs.push({ id: runId(arch, host, order), command: [loader, hosts[host], ...probeArgs(addon, order)] });
        runs.push({ id: runId(arch, host, order, 'forced'),
          command: [loader, hosts[host], ...FORCED, ...probeArgs(addon, order)] });
      }
      runs.push({ id: runId(arch, host, 'main-then-worker', 'without-hook'),
        command: [loader, hosts[host], ...probeArgs(withoutHook, 'main-then-worker')] });
    }
    const packageDir = packageAround(output, arch);
    for (const host of HOSTS) runs.push(promiseRun(runId(arch, host, 'promises'), [loader, hosts[host]], packageDir));
    runs.push(promiseRun(runId(arch, 'node.exe', 'promises', 'exit'), [loader, hosts['node.exe']], packageDir, 'exit'));
    runs.push(promiseRun(runId(arch, 'node.exe', 'promises', 'forced'), [loader, hosts['node.exe'], ...FORCED], packageDir));
    groups.push({ name: arch, prefixBase: path.join(outRoot, `wineprefix-${arch}`), runs });
  }
  return { output, scratch: path.join(output, 'scratch'), groups };
}

// A package as an install leaves it, around the Windows binary of `arch`.
function packageAround(output, arch) {
  const directory = path.join(output, `package-${arch}`);
  for (const file of ['index.js', 'promises.js', 'package.json']) fs.cpSync(path.join(root, file), path.join(directory, file));
  for (const tree of ['lib', path.join('node_modules', 'node-gyp-build')]) {
    fs.cpSync(path.join(root, tree), path.join(directory, tree), { recursive: true });
  }
  fs.cpSync(path.join(outRoot, arch, 'quon_drive_extension.node'),
    path.join(directory, 'build', 'Release', 'quon_drive_extension.node'));
  return directory;
}

function collect() {
  preparePrefixes();
  // A folder of this process's own: another run of these tests may be going on meanwhile.
  const output = fs.mkdtempSync(path.join(outRoot, 'runs-'));
  process.on('exit', () => fs.rmSync(output, { recursive: true, force: true }));
  fs.mkdirSync(path.join(output, 'scratch'));
  const saltsFile = path.join(output, 'salts.json');
  fs.writeFileSync(saltsFile, JSON.stringify(SALTS.map(({ args }) => args)));
  const promiseSaltsFile = path.join(output, 'promise-salts.json');
  fs.writeFileSync(promiseSaltsFile, JSON.stringify(PROMISE_SALTS.map(({ args }) => args)));
  const planFile = path.join(output, 'plan.json');
  fs.writeFileSync(planFile, JSON.stringify(makePlan(output, saltsFile, promiseSaltsFile)));
  const [command, ...args] = [...worldPrefix(WORLD), process.execPath, path.join(__dirname, 'msvc_addon_world.js'), planFile];
  // A host that hangs under Wine ends the runs instead of the test run; they take seconds.
  const world = spawnSync(command, args, { encoding: 'utf8', timeout: 300_000, killSignal: 'SIGKILL' });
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
function withWindowsLineEnds(stdout, arch) {
  return Buffer.concat(splitLines(stdout).map((line) => {
    const host = line.toString('latin1').startsWith('@@');
    const text = host ? line.toString('latin1').replace(/^@@host: .*/, hostLine(arch)) : null;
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
function differences(windows, linux, arch) {
  const problems = [];
  if (windows.status !== 0 || windows.signal) problems.push(`exit ${windows.status} ${windows.signal || ''}`);
  const expected = withWindowsLineEnds(linux.stdout, arch);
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
// "@@ending" and "@@ended …"), and the run without them, which is the same in every run.
function promiseRunParts(run) {
  const start = run.stdout.indexOf('@@ending\n');
  const end = run.stdout.indexOf('\n@@ended ');
  if (start < 0 || end < start) return { fixed: run, ending: null };
  const cut = [start + '@@ending\n'.length, end + 1];
  return {
    fixed: { ...run, stdout: Buffer.concat([run.stdout.subarray(0, cut[0]), run.stdout.subarray(cut[1])]) },
    ending: run.stdout.subarray(...cut).toString('latin1'),
  };
}

// Each call of a promise run by its marker ("main promise getMacUUID 3", "worker aborted"): the
// add-on's bytes it wrote, and its result.
function promiseRunCalls(stdout) {
  const lines = splitLines(stdout).map((line) => line.toString('latin1'));
  const calls = new Map();
  lines.forEach((line, i) => {
    const marker = /^@@(\w+): (?:(sync|promise|quietSync|quietPromise) (\w+) salt (\d+)|aborted)$/.exec(line);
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

let reason;
let failure;
try {
  reason = unavailableReason();
} catch (error) {
  failure = error;
}
if (failure) {
  test('the Windows add-on under Wine', () => { throw failure; });
} else if (reason && inCi()) {
  test('the Windows add-on under Wine', () => assert.fail(`${reason} (CI=true: these tests must run)`));
} else if (reason) {
  test('the Windows add-on under Wine', { skip: reason }, () => {});
} else {
  const started = Date.now();
  const result = collect();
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

  for (const arch of Object.keys(ARCHES)) {
    describe(`${arch} Windows Node.js ${WINDOWS.version} under Wine`, () => {
      test('the host is the real one of that architecture', () => {
        const { stdout } = result(runId(arch, 'node.exe', 'main-then-worker'));
        assert.equal(splitLines(stdout)[0]?.toString(), hostLine(arch));
      });

      test('the library: two exports, node.exe only delay-loaded, CFG, ASLR, NX and SafeSEH marked', () => {
        const library = path.join(outRoot, arch, 'quon_drive_extension.node');
        const read = (option) => spawnSync('llvm-readobj-14', [option, library], { encoding: 'utf8' }).stdout;
        // The registration cell keeps ordinal 1; the initializer for further environments is 2.
        assert.deepEqual([...read('--coff-exports').matchAll(/Name: (\S+)/g)].map((match) => match[1]),
          ['_register_quon_drive_extension_', `node_register_module_v${WINDOWS.abi}`]);
        const imports = read('--coff-imports');
        assert.deepEqual([...imports.matchAll(/^DelayImport \{\n\s+Name: (\S+)/gm)].map((match) => match[1]), ['node.exe']);
        assert.doesNotMatch(imports, /^Import \{\n\s+Name: node\.exe/m);
        const headers = read('--file-headers');
        for (const flag of ['DYNAMIC_BASE', 'GUARD_CF', 'NX_COMPAT']) {
          assert.match(headers, new RegExp(`IMAGE_DLL_CHARACTERISTICS_${flag} `));
        }
        const loadConfig = read('--coff-load-config');
        assert.match(loadConfig, /GuardCFFunctionCount: [1-9]/);
        if (arch === 'ia32') assert.match(loadConfig, /SEHandlerCount: [1-9]/);
      });

      for (const host of HOSTS) {
        for (const order of ORDERS) {
          test(`${host}, ${order}: the class and both methods, byte for byte as on Linux with CR LF`, () => {
            assert.deepEqual(differences(result(runId(arch, host, order)), result(runId('linux', 'node', order)), arch), []);
          });

          test(`${host}, ${order}, --force-context-aware: byte for byte as without it, and as on Linux`, () => {
            const forced = result(runId(arch, host, order, 'forced'));
            assert.deepEqual(differences(forced, result(runId('linux', 'node', order)), arch), []);
            assert.deepEqual(differences(forced, result(runId('linux', 'node', order, 'forced')), arch), []);
          });

          test(`${host}, ${order}: a quiet instance writes nothing and gives the same identifiers`, () => {
            const lines = splitLines(result(runId(arch, host, order)).stdout).map((line) => line.toString('latin1'));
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
        const id = runId(arch, host, 'promises');
        test(`${host}, the promise form: byte for byte as on Linux with CR LF; the process ends by itself`, () => {
          const windows = result(id);
          assert.equal(windows.signal, null, `still running ${PROMISE_RUN_TIMEOUT_SECONDS} s after its start: killed`);
          const linux = promiseRunParts(result(runId('linux', 'node', 'promises'))).fixed;
          assert.deepEqual(differences(promiseRunParts(windows).fixed, linux, arch), []);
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
              result: { statuses: ['rejected', 'rejected', 'rejected'], ownReason: true, defaultReason: 'AbortError', converted: false },
            }, who);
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

      test('process.exit with calls queued: the exit code kept, every call that began written whole', () => {
        const { status, signal, stdout } = result(runId(arch, 'node.exe', 'promises', 'exit'));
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
        const windows = result(runId(arch, 'node.exe', 'promises', 'forced'));
        assert.equal(windows.signal, null, `still running ${PROMISE_RUN_TIMEOUT_SECONDS} s after its start: killed`);
        const linux = promiseRunParts(result(runId('linux', 'node', 'promises'))).fixed;
        assert.deepEqual(differences(promiseRunParts(windows).fixed, linux, arch), []);
        assert.deepEqual(endingProblems(promiseRunParts(windows).ending, '\r\n'), []);
      });

      test('a build without the delay-load hook works in node.exe and fails in the renamed host', () => {
        const linux = result(runId('linux', 'node', 'main-then-worker'));
        assert.deepEqual(differences(result(runId(arch, 'node.exe', 'main-then-worker', 'without-hook')), linux, arch), []);
        assert.notDeepEqual(
          differences(result(runId(arch, 'Quon-Host.exe', 'main-then-worker', 'without-hook')), linux, arch), []);
      });
    });
  }
}
