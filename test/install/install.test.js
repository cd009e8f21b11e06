// The release tarball (out/release, made by `npm run prebuild && npm pack` in the build) as a
// user installs it: into a fresh application under out/install-test, offline with an empty npm
// cache, with a PATH that holds only `node` and `sh` (no compiler, make or Python), with and
// without install scripts, on every pinned Node.js; then loaded from CommonJS and from ESM in
// network and mount namespaces with a chosen adapter and machine id, where its standard output
// must equal the command-line program's byte for byte. Then the source build: forced, where no
// prebuilt binary fits, and the way back from a build for another Node.js.
'use strict';

const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { after, before, describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { unavailable } = require('../js/helpers');
const { localNodeHost } = require('../../scripts/node_hosts');
const { PREBUILT, WINDOWS_PREBUILT } = require('../../scripts/releases');
const { windowsHost } = require('../../scripts/release_check');
const {
  EXPECTED, SNIPPET, assertNoCompiler, escape, freshApp: freshAppIn, npm, prebuildName, prebuildsFolder, requireError, root,
  runApp, tarball, tarballEntries, tarballMissing, worldMissing,
} = require('./install_helpers');

const workspace = path.join(root, 'out', 'install-test');
const PREBUILDS = prebuildsFolder('x64');
const freshApp = (name, node) => freshAppIn(workspace, name, node);

test('the README gives the child-process snippet that these tests run', () => {
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  assert.ok(readme.includes(`\`\`\`js\n${fs.readFileSync(SNIPPET, 'utf8')}\`\`\``),
    `README.md does not hold ${SNIPPET} as it stands`);
});

// The entry point in a real Windows Node.js under Wine (each architecture's ABI-127 pin of
// WINDOWS_PREBUILT in scripts/releases.js, the one ABI both have), with the Windows add-on that
// npm test builds for the MSVC ABI: found by its name in build/Release
// and as the prebuilt binary prebuilds/win32-<arch>/quon_drive_extension.abi<ABI>.node (no C
// library in the name), without node-gyp-build, and loaded after the guard; the other
// architecture's build and a build cut short are refused unloaded, each for what it is; and the
// install script takes the prebuilt binary. The Windows processes write their report to a file
// (under Wine a pipe breaks process.stdout).
const WINDOWS_ARCHES = {
  ia32: { wineArch: 'win32', loader: 'wine', other: 'x64' },
  x64: { wineArch: 'win64', loader: '/usr/lib/wine/wine64', other: 'ia32' },
};
const WINDOWS_PROBE = `
let outcome;
try {
  const { QuonDriveExtension } = require(process.argv[2]);
  outcome = { loaded: typeof QuonDriveExtension };
} catch (error) {
  outcome = { code: error.code, message: error.message };
}
outcome.nodeGypBuild = Object.keys(require.cache).some((file) => file.includes('node-gyp-build'));
require('fs').writeFileSync(process.argv[3], JSON.stringify(outcome));
`;
const windowsPath = (file) => `Z:${file.replace(/\//g, '\\')}`;

describe('the entry point in a real Windows Node.js under Wine', () => {
  const msvc = path.join(root, 'out', 'win32-msvc');
  const addonOf = (arch) => path.join(msvc, arch, 'quon_drive_extension.node');
  for (const [arch, { wineArch, loader, other }] of Object.entries(WINDOWS_ARCHES)) {
    const pin = WINDOWS_PREBUILT.find((entry) => entry.arch === arch && entry.abi === 127);
    const node = windowsHost(pin);
    const missing = unavailable(spawnSync('sh', ['-c', `command -v ${loader}`]).status !== 0 &&
      `${loader} is not installed (Debian: wine wine32:i386 wine64)`) ||
      unavailable(![addonOf(arch), addonOf(other), node].every((file) => fs.existsSync(file)) &&
        `${addonOf(arch)}, ${addonOf(other)} or ${node} is missing (npm run build:win32-msvc)`);
    test(arch, { skip: missing }, () => {
      const directory = path.join(workspace, `windows ${arch}`);
      fs.rmSync(directory, { recursive: true, force: true });
      fs.mkdirSync(directory, { recursive: true });
      fs.writeFileSync(path.join(directory, 'probe.js'), WINDOWS_PROBE);
      const env = { ...process.env, WINEPREFIX: path.join(directory, 'prefix'), WINEARCH: wineArch,
        WINEDEBUG: '-all', WINEDLLOVERRIDES: 'mscoree=;mshtml=', NODE_SKIP_PLATFORM_CHECK: '1' };
      const BUILT = path.join('build', 'Release', 'quon_drive_extension.node');
      const PREBUILT_FILE = path.join('prebuilds', `win32-${arch}`, `quon_drive_extension.abi${pin.abi}.node`);
      const own = fs.readFileSync(addonOf(arch));
      const KINDS = {
        built: [BUILT, own],
        prebuilt: [PREBUILT_FILE, own],
        otherMachine: [BUILT, fs.readFileSync(addonOf(other))],
        cut: [BUILT, own.subarray(0, own.length >> 1)],
      };
      const outcomes = {};
      for (const [kind, [file, bytes]] of Object.entries(KINDS)) {
        const pkg = path.join(directory, kind);
        for (const name of ['index.js', 'package.json']) fs.cpSync(path.join(root, name), path.join(pkg, name));
        for (const tree of ['lib', path.join('node_modules', 'node-gyp-build')]) {
          fs.cpSync(path.join(root, tree), path.join(pkg, tree), { recursive: true });
        }
        fs.mkdirSync(path.dirname(path.join(pkg, file)), { recursive: true });
        fs.writeFileSync(path.join(pkg, file), bytes);
        const report = path.join(directory, `${kind}.json`);
        const ran = spawnSync(loader, [node, windowsPath(path.join(directory, 'probe.js')), windowsPath(pkg),
          windowsPath(report)], { env, encoding: 'utf8', stdio: ['ignore', 'ignore', 'pipe'], timeout: 120000 });
        assert.ok(fs.existsSync(report), `node.exe wrote no report (status ${ran.status}): ${ran.stderr}`);
        outcomes[kind] = JSON.parse(fs.readFileSync(report, 'utf8'));
      }
      spawnSync('wineserver', ['-k'], { env });
      const fix = 'The file was not loaded. Run `npm rebuild quon_drive_extension` in the application\'s folder.';
      const built = (kind) => windowsPath(path.join(directory, kind, BUILT));
      assert.deepEqual(outcomes, {
        built: { loaded: 'function', nodeGypBuild: false },
        prebuilt: { loaded: 'function', nodeGypBuild: false },
        otherMachine: {
          code: 'ERR_QUON_ABI_MISMATCH',
          message: `quon_drive_extension: ${built('otherMachine')} was built for another machine (win32-${other}); this ` +
            `Node.js runs on win32-${arch}. ${fix}`,
          nodeGypBuild: false,
        },
        cut: {
          code: 'ERR_QUON_DAMAGED_BINARY',
          message: outcomes.cut.message,
          nodeGypBuild: false,
        },
      });
      assert.match(outcomes.cut.message, new RegExp(`^quon_drive_extension: ${escape(built('cut'))} is damaged: .+\\. ${escape(fix)}$`));

      // The install script, run by node.exe in a package that holds the prebuilt binary, and in
      // one whose build/Release holds the other architecture's build: it takes the prebuilt binary
      // and builds nothing, removing the build that does not load. Its output goes to files.
      const installs = {};
      for (const [kind, stale] of [['install', false], ['install over a stale build', true]]) {
        const pkg = path.join(directory, kind);
        for (const name of ['index.js', 'package.json', 'scripts/install.js', 'scripts/support.js']) {
          fs.cpSync(path.join(root, name), path.join(pkg, name));
        }
        for (const tree of ['lib', path.join('node_modules', 'node-gyp-build')]) {
          fs.cpSync(path.join(root, tree), path.join(pkg, tree), { recursive: true });
        }
        fs.mkdirSync(path.dirname(path.join(pkg, PREBUILT_FILE)), { recursive: true });
        fs.writeFileSync(path.join(pkg, PREBUILT_FILE), own);
        if (stale) {
          fs.mkdirSync(path.dirname(path.join(pkg, BUILT)), { recursive: true });
          fs.writeFileSync(path.join(pkg, BUILT), fs.readFileSync(addonOf(other)));
        }
        const [stdout, stderr] = ['stdout', 'stderr'].map((name) => path.join(directory, `${kind}.${name}`));
        const files = [stdout, stderr].map((file) => fs.openSync(file, 'w'));
        const ran = spawnSync(loader, [node, windowsPath(path.join(pkg, 'scripts', 'install.js'))],
          { cwd: pkg, env, stdio: ['ignore', ...files], timeout: 180000 });
        files.forEach((fd) => fs.closeSync(fd));
        installs[kind] = { status: ran.status, stdout: fs.readFileSync(stdout, 'utf8'), stderr: fs.readFileSync(stderr, 'utf8'),
          stale: fs.existsSync(path.join(pkg, BUILT)) };
      }
      spawnSync('wineserver', ['-k'], { env });
      const using = `quon_drive_extension: using the prebuilt binary ${PREBUILT_FILE.replace(/\//g, '\\')}\n`;
      assert.deepEqual(installs.install, { status: 0, stdout: using, stderr: '', stale: false });
      const over = installs['install over a stale build'];
      assert.deepEqual([over.status, over.stdout, over.stale], [0, using, false], over.stderr);
      assert.match(over.stderr, new RegExp(`^quon_drive_extension: build\\\\Release\\\\quon_drive_extension\\.node does not load here ` +
        `\\(quon_drive_extension: .+ was built for another machine \\(win32-${other}\\); .+\\); removing it\\r?\\n$`));
    });
  }
});

before(() => fs.mkdirSync(workspace, { recursive: true }));
after(() => fs.rmSync(workspace, { recursive: true, force: true }));

describe('the release tarball', { skip: tarballMissing }, () => {
  test('holds what an install needs, a prebuilt binary per pinned Node.js and nothing of the tests', (t) => {
    const entries = tarballEntries();
    for (const needed of ['package.json', 'index.js', 'index.d.ts', 'lib/module_version.js', 'binding.gyp',
      'scripts/install.js', 'scripts/build.js', 'extend/quon_drive_extension.cc', 'extend/linux/exports.map',
      'node_modules/node-gyp-build/package.json', 'LICENSE', 'README.md']) {
      assert.ok(entries.includes(needed), `${needed} is not in the tarball`);
    }
    const foreign = entries.filter((entry) =>
      /^(test|fuzz|bench|tools|examples|cmake|out|build|\.ci)\//.test(entry) ||
      (entry.startsWith('node_modules/') && !entry.startsWith('node_modules/node-gyp-build/')));
    assert.deepEqual(foreign, []);
    const prebuilt = entries.filter((entry) => entry.startsWith(`${PREBUILDS}/`)).sort();
    const hosts = PREBUILT.map(localNodeHost).filter((host) => !host.reason);
    for (const host of hosts) assert.ok(prebuilt.includes(`${PREBUILDS}/${prebuildName(host.abi)}`), host.version);
    t.diagnostic(`${path.basename(tarball)}: ${fs.statSync(tarball).size} bytes; ${prebuilt.join(', ')}`);
  });
});

for (const pinned of PREBUILT) {
  const host = localNodeHost(pinned);
  const hostMissing = tarballMissing || unavailable(host.reason) ||
    unavailable(!tarballEntries().includes(`${PREBUILDS}/${prebuildName(host.abi)}`) &&
      `the tarball has no prebuilt binary for ABI ${host.abi}`);

  describe(`Node.js ${pinned}: an install with no compiler on PATH, offline`, { skip: hostMissing }, () => {
    test('with --ignore-scripts, then loaded from CommonJS, from ESM, in the promise form and in a child process', {
      skip: worldMissing,
    }, async (t) => {
      const target = freshApp(`${pinned}/ignore scripts`, host.node);
      assertNoCompiler(target);
      const installed = await npm(target, ['install', '--offline', '--ignore-scripts', tarball]);
      assert.equal(installed.status, 0, installed.stderr);
      t.diagnostic(`install with --ignore-scripts: ${installed.seconds.toFixed(2)} s`);
      await runApp(target, 'app.cjs');
      await runApp(target, 'app.mjs');
      await runApp(target, 'app-promises.mjs');
      await runApp(target, 'app-private.cjs', `${EXPECTED}\n`);
    });

    test('with its install script, which takes the prebuilt binary', { skip: worldMissing }, async (t) => {
      const target = freshApp(`${pinned}/scripts`, host.node);
      const installed = await npm(target, ['install', '--offline', '--foreground-scripts', tarball]);
      assert.equal(installed.status, 0, installed.stderr);
      t.diagnostic(`install with its script: ${installed.seconds.toFixed(2)} s`);
      assert.match(installed.stdout,
        new RegExp(`quon_drive_extension: using the prebuilt binary ${PREBUILDS}/${prebuildName(host.abi).replace(/\./g, '\\.')}`));
      assert.equal(fs.existsSync(path.join(target.installed, 'build')), false);
      // Each script the installed manifest names works there.
      const { scripts } = JSON.parse(fs.readFileSync(path.join(target.installed, 'package.json'), 'utf8'));
      for (const name of Object.keys(scripts)) {
        const ran = await npm({ ...target, app: target.installed }, ['run', name]);
        assert.equal(ran.status, 0, `npm run ${name} in the installed package: ${ran.stderr}`);
      }
      await runApp(target, 'app.cjs');
    });
  });
}

describe('an install from source (the running Node.js)', { skip: tarballMissing }, () => {
  const host = localNodeHost(process.versions.node);
  const missing = unavailable(host.reason) || worldMissing;
  // What a compiler needs besides: the machine's PATH, after the application's node.
  const fullPath = (target) => `${target.bin}:${process.env.PATH}`;

  test('--build-from-source builds the add-on even where a prebuilt binary fits', { skip: missing }, async (t) => {
    const target = freshApp('from source/forced', host.node);
    const installed = await npm(target, ['install', '--offline', '--build-from-source', tarball], { path: fullPath(target) });
    assert.equal(installed.status, 0, installed.stderr);
    t.diagnostic(`install from source: ${installed.seconds.toFixed(2)} s`);
    assert.ok(fs.existsSync(path.join(target.installed, 'build', 'Release', 'quon_drive_extension.node')));
    await runApp(target, 'app.cjs');
  });

  test('with no prebuilt binary for this ABI, the error names npm rebuild, which builds it', { skip: missing }, async () => {
    const target = freshApp('from source/no prebuilt binary', host.node);
    assert.equal((await npm(target, ['install', '--offline', '--ignore-scripts', tarball])).status, 0);
    fs.rmSync(path.join(target.installed, PREBUILDS, prebuildName(host.abi)));
    const refused = await requireError(target);
    assert.equal(refused.code, 'ERR_QUON_NO_BINARY');
    assert.match(refused.message, /Run `npm rebuild quon_drive_extension` in the application's folder/);
    const rebuilt = await npm(target, ['rebuild', 'quon_drive_extension', '--foreground-scripts'], { path: fullPath(target) });
    assert.equal(rebuilt.status, 0, rebuilt.stderr);
    assert.ok(rebuilt.stderr.includes(`quon_drive_extension: no usable prebuilt binary (none for linux-x64, ABI ${host.abi}); ` +
      'building from source'), rebuilt.stderr);
    assert.ok(fs.existsSync(path.join(target.installed, 'build', 'Release', 'quon_drive_extension.node')));
    await runApp(target, 'app.cjs');
  });

  // As where the system's C library is older than the prebuilt binary needs.
  test('a prebuilt binary that does not load here is passed over for a source build', { skip: missing }, async () => {
    const target = freshApp('from source/prebuilt binary that does not load', host.node);
    assert.equal((await npm(target, ['install', '--offline', '--ignore-scripts', tarball])).status, 0);
    const prebuilt = path.join(target.installed, PREBUILDS, prebuildName(host.abi));
    fs.truncateSync(prebuilt, 4096);
    const rebuilt = await npm(target, ['rebuild', 'quon_drive_extension', '--foreground-scripts'], { path: fullPath(target) });
    assert.equal(rebuilt.status, 0, rebuilt.stderr);
    assert.match(rebuilt.stderr, new RegExp(`quon_drive_extension: no usable prebuilt binary \\(${
      prebuildName(host.abi).replace(/\./g, '\\.')} does not load here: .+\\); building from source`));
    assert.ok(fs.existsSync(path.join(target.installed, 'build', 'Release', 'quon_drive_extension.node')));
    await runApp(target, 'app.cjs');
  });

  // What an earlier from-source install can leave in build/Release: a build for the Node.js of
  // then, or a file cut short. Each is refused, and npm rebuild, with no compiler, goes back to
  // the prebuilt binary.
  const STALE = [
    {
      name: 'a build for another Node.js',
      make: (installed) => {
        const other = fs.readdirSync(path.join(installed, PREBUILDS)).find((file) => file !== prebuildName(host.abi));
        assert.ok(other, 'the tarball has no prebuilt binary for another ABI');
        return { bytes: fs.readFileSync(path.join(installed, PREBUILDS, other)), abi: other.match(/abi(\d+)/)[1] };
      },
      refusal: (stale, { abi }) => ({ code: 'ERR_QUON_ABI_MISMATCH', says: `${stale} was built for another ` +
        `Node.js (ABI ${abi}); this Node.js v${host.version} needs ABI ${host.abi}.` }),
    },
    {
      name: 'a damaged build',
      make: (installed) => ({ bytes: fs.readFileSync(path.join(installed, PREBUILDS, prebuildName(host.abi))).subarray(0, 4096) }),
      refusal: (stale) => ({ code: 'ERR_QUON_DAMAGED_BINARY', says: `${stale} is damaged:` }),
    },
    // A build of this Node.js that the dynamic loader refuses, as in a node_modules copied from a
    // system with newer libraries: the prebuilt binary with a needed library renamed to one no
    // system has. The install's probe of the prebuilt binary alone used to call that a success.
    {
      name: 'a build of this ABI that does not load here',
      make: (installed) => {
        const bytes = fs.readFileSync(path.join(installed, PREBUILDS, prebuildName(host.abi)));
        const at = bytes.indexOf('libgcc_s.so.1\0');
        assert.ok(at >= 0, 'the prebuilt binary does not need libgcc_s.so.1');
        bytes.write('libquon_nx.so\0', at, 'latin1');
        return { bytes };
      },
      refusal: () => ({ code: 'ERR_DLOPEN_FAILED', says: 'libquon_nx.so' }),
    },
  ];
  for (const { name, make, refusal } of STALE) {
    test(`${name} in build/Release is refused, and npm rebuild with no compiler mends it`, { skip: missing }, async () => {
      const target = freshApp(`from source/${name}`, host.node);
      assert.equal((await npm(target, ['install', '--offline', '--ignore-scripts', tarball])).status, 0);
      const made = make(target.installed);
      const stale = path.join(target.installed, 'build', 'Release', 'quon_drive_extension.node');
      fs.mkdirSync(path.dirname(stale), { recursive: true });
      fs.writeFileSync(stale, made.bytes);
      const refused = await requireError(target);
      const { code, says } = refusal(stale, made);
      assert.equal(refused.code, code, refused.message);
      assert.ok(refused.message.includes(says), refused.message);
      assertNoCompiler(target);
      const rebuilt = await npm(target, ['rebuild', 'quon_drive_extension']);
      assert.equal(rebuilt.status, 0, rebuilt.stderr);
      assert.equal(fs.existsSync(stale), false);
      await runApp(target, 'app.cjs');
    });
  }
});
