// The release recipe as a maintainer runs it in a fresh clone of this checkout's HEAD (no
// node_modules, no prebuilds/, no out/): `npm run prebuild` installs what it needs from the
// lockfile and builds a binary for every pinned release, and `npm pack` then makes a tarball that
// holds them and the bundled node-gyp-build. Before that, and whenever a binary is missing, stale
// or foreign or node-gyp-build is gone, `npm pack` refuses with the fix in its message, makes no
// tarball and leaves the manifest as it was. Only committed work is in the clone.
//
// The Node.js releases come from the folder the source tree fetches them into (QUON_NODES_DIR,
// else out/nodes), so that the clone does not fetch and unpack them a second time; the Windows
// build finds Microsoft's STL headers where the source tree's does (QUON_MSVC_STL, else beside the
// source tree), since the clone has no ../shared beside it.
'use strict';

const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { after, before, describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { escape, unavailable } = require('../js/helpers');
const { prebuildName } = require('./install_helpers');
const { moduleVersion } = require('../../lib/module_version');
const { nodeHost } = require('../../scripts/node_hosts');
const { PREBUILT, WINDOWS_PREBUILT } = require('../../scripts/releases');
const { WINDOWS_ARCHES, windowsBinaryName, windowsFolder } = require('../../scripts/release_check');
const { npmCommand } = require('../../scripts/support');

const root = path.resolve(__dirname, '..', '..');
const { version } = require('../../package.json');
const nodes = process.env.QUON_NODES_DIR ? path.resolve(process.env.QUON_NODES_DIR) : path.join(root, 'out', 'nodes');
const PREBUILDS = 'prebuilds/linux-x64';
const ARM_PREBUILDS = 'prebuilds/linux-arm64';
const FIX = /Run `npm run prebuild` first/;

const gitMissing = unavailable(spawnSync('git', ['--version']).status !== 0 && 'git is not available');
const head = gitMissing ? '' : spawnSync('git', ['rev-parse', 'HEAD'], { cwd: root, encoding: 'utf8' }).stdout.trim();

let workspace;
let clone;
let hosts;
let armHosts;
let recipeMade = false;

// The environment of a maintainer's shell: none of the npm variables of a script that may run
// this test, the releases of the source tree, and npm's cache before the network.
function cloneEnv() {
  const env = Object.fromEntries(Object.entries(process.env)
    .filter(([name]) => !/^(npm_|INIT_CWD$)/.test(name)));
  const stl = process.env.QUON_MSVC_STL || path.join(root, '..', 'shared', 'msvc-abi', 'stl', 'stl', 'inc');
  return { ...env, QUON_NODES_DIR: nodes, QUON_MSVC_STL: stl, npm_config_prefer_offline: 'true' };
}

function npm(args) {
  const started = process.hrtime.bigint();
  const [command, ...npmArgs] = npmCommand();
  const result = spawnSync(command, [...npmArgs, ...args], {
    cwd: clone, env: cloneEnv(), encoding: 'utf8', maxBuffer: 64 * 1024 * 1024,
  });
  if (result.error) throw result.error;
  return { ...result, seconds: Number(process.hrtime.bigint() - started) / 1e9 };
}

// `npm pack` into a folder that does not exist yet, as `--pack-destination out/release` in a
// fresh clone: its result and the tarball's path, or null when none was made.
let packs = 0;
function pack() {
  const destination = path.join(workspace, `pack ${++packs}`, 'release');
  const packed = npm(['pack', '--pack-destination', destination]);
  const tarball = path.join(destination, `quon_drive_extension-${version}.tgz`);
  return { ...packed, tarball: fs.existsSync(tarball) ? tarball : null };
}

// What git sees changed in the clone: the recipe must leave the manifest and every tracked file
// as they were.
function cloneChanges() {
  const status = spawnSync('git', ['status', '--porcelain'], { cwd: clone, encoding: 'utf8' });
  assert.equal(status.status, 0, status.stderr);
  return status.stdout;
}

function assertRefused(packed, expected) {
  assert.notEqual(packed.status, 0, 'npm pack succeeded');
  assert.equal(packed.tarball, null, 'npm pack made a tarball');
  for (const pattern of [...expected, FIX]) assert.match(packed.stderr, pattern);
  assert.equal(cloneChanges(), '');
}

// The ABI of the index-th pinned release, and its binary as the refusal names it.
const abiOf = (index) => hosts[index].abi;
const named = (index) => `${escape(prebuildName(abiOf(index)))} \\(Node\\.js ${escape(PREBUILT[index])}\\)`;

describe('the release recipe in a fresh clone', { skip: gitMissing }, () => {
  before(async () => {
    // The releases the recipe builds for, fetched into the shared folder when not there yet.
    hosts = await Promise.all(PREBUILT.map(nodeHost));
    armHosts = await Promise.all(PREBUILT.map((release) => nodeHost(release, { arch: 'arm64' })));
    workspace = fs.mkdtempSync(path.join(os.tmpdir(), 'quon-recipe-'));
    clone = path.join(workspace, 'clone');
    const cloned = spawnSync('git', ['clone', '--quiet', '--no-checkout', root, clone], { encoding: 'utf8' });
    assert.equal(cloned.status, 0, cloned.stderr);
    const checkedOut = spawnSync('git', ['checkout', '--quiet', head], { cwd: clone, encoding: 'utf8' });
    assert.equal(checkedOut.status, 0, checkedOut.stderr);
  });
  after(() => workspace && fs.rmSync(workspace, { recursive: true, force: true }));

  const releasesMissing = (t) => {
    const reasons = [...hosts, ...armHosts].filter((host) => host.reason).map((host) => host.reason);
    const reason = unavailable(reasons.length > 0 && reasons.join('; '));
    if (reason) t.skip(reason);
    return reason;
  };

  test('npm pack before the prebuild refuses, naming every missing part and the fix', (t) => {
    if (releasesMissing(t)) return;
    assert.equal(fs.existsSync(path.join(clone, 'node_modules')), false);
    const packed = pack();
    assertRefused(packed, [
      ...PREBUILT.map((_, index) => new RegExp(`${named(index)} is missing`)),
      ...WINDOWS_PREBUILT.map((pin) => new RegExp(
        `${escape(`${windowsFolder(pin.arch)}/${windowsBinaryName(pin)}`)} \\(Node\\.js ${escape(pin.version)}\\) is missing`)),
      /node_modules\/node-gyp-build, which the package bundles, is missing/,
    ]);
  });

  test('npm run prebuild then npm pack makes a tarball with every binary and node-gyp-build', (t) => {
    if (releasesMissing(t)) return;
    const prebuilt = npm(['run', 'prebuild']);
    assert.equal(prebuilt.status, 0, `${prebuilt.stdout}\n${prebuilt.stderr}`);
    const packed = pack();
    assert.equal(packed.status, 0, packed.stderr);
    assert.ok(packed.tarball, 'no tarball');
    const unpacked = path.join(workspace, 'unpacked');
    fs.mkdirSync(unpacked);
    const untarred = spawnSync('tar', ['-xzf', packed.tarball, '-C', unpacked], { encoding: 'utf8' });
    assert.equal(untarred.status, 0, untarred.stderr);
    const shipped = path.join(unpacked, 'package');
    for (const folder of [PREBUILDS, ARM_PREBUILDS]) {
      assert.deepEqual(fs.readdirSync(path.join(shipped, folder)).sort(),
        hosts.map((host) => prebuildName(host.abi)).sort());
      for (const host of hosts) {
        assert.equal(String(moduleVersion(path.join(shipped, folder, prebuildName(host.abi)))), host.abi);
      }
    }
    for (const arch of WINDOWS_ARCHES) {
      const pins = WINDOWS_PREBUILT.filter((pin) => pin.arch === arch);
      const folder = path.join(shipped, windowsFolder(arch));
      assert.deepEqual(fs.readdirSync(folder).sort(), pins.map(windowsBinaryName).sort());
      for (const pin of pins) assert.equal(moduleVersion(path.join(folder, windowsBinaryName(pin))), pin.abi);
    }
    assert.ok(fs.existsSync(path.join(shipped, 'node_modules', 'node-gyp-build', 'index.js')));
    assert.equal(cloneChanges(), '');
    recipeMade = true;
    t.diagnostic(`npm run prebuild ${prebuilt.seconds.toFixed(1)} s, npm pack ${packed.seconds.toFixed(1)} s; ` +
      `${path.basename(packed.tarball)}: ${fs.statSync(packed.tarball).size} bytes`);
  });

  // Each case spoils the prepared clone in one way, which npm pack must name; the clone's
  // prebuilds/ and node-gyp-build are put back after each.
  const binary = (index) => path.join(clone, PREBUILDS, prebuildName(abiOf(index)));
  const CASES = [
    {
      name: 'a binary missing',
      spoil: () => fs.rmSync(binary(2)),
      expected: () => new RegExp(`${named(2)} is missing`),
    },
    {
      name: 'a stale binary: another release\'s under its name',
      spoil: () => fs.copyFileSync(binary(0), binary(1)),
      expected: () => new RegExp(`${named(1)} was built for ABI ${abiOf(0)}, not ${abiOf(1)}`),
    },
    {
      name: 'a binary for another machine (an ELF header that says AArch64)',
      spoil: () => {
        const bytes = fs.readFileSync(binary(3));
        bytes.writeUInt16LE(183, 18);
        fs.writeFileSync(binary(3), bytes);
      },
      expected: () => new RegExp(`${named(3)} is built for ELF machine 183, not x86-64`),
    },
    {
      name: 'an x64 binary in the folder of arm64',
      spoil: () => fs.copyFileSync(binary(0), path.join(clone, ARM_PREBUILDS, prebuildName(abiOf(0)))),
      expected: () => new RegExp(`${escape(ARM_PREBUILDS)}/${named(0)} is built for ELF machine 62, not AArch64`),
    },
    {
      name: 'a file that is no library',
      spoil: () => fs.writeFileSync(binary(4), 'not a library\n'),
      expected: () => new RegExp(`${named(4)} is not an ELF library`),
    },
    {
      name: 'a binary for no pinned release',
      spoil: () => fs.copyFileSync(binary(0), path.join(clone, PREBUILDS, prebuildName(999))),
      expected: () => new RegExp(`${escape(PREBUILDS)}/${escape(prebuildName(999))} is for no pinned release`),
    },
    {
      name: 'a folder of another platform',
      spoil: () => {
        fs.mkdirSync(path.join(clone, 'prebuilds', 'darwin-arm64'));
        fs.copyFileSync(binary(0), path.join(clone, 'prebuilds', 'darwin-arm64', prebuildName(abiOf(0))));
      },
      expected: () => /prebuilds\/darwin-arm64 is for no pinned release/,
    },
    {
      name: 'node-gyp-build missing',
      spoil: () => fs.rmSync(path.join(clone, 'node_modules', 'node-gyp-build'), { recursive: true }),
      expected: () => /node_modules\/node-gyp-build, which the package bundles, is missing/,
    },
    {
      name: 'node-gyp-build at a version the lockfile does not name',
      spoil: () => {
        const manifest = path.join(clone, 'node_modules', 'node-gyp-build', 'package.json');
        const bundled = JSON.parse(fs.readFileSync(manifest, 'utf8'));
        fs.writeFileSync(manifest, JSON.stringify({ ...bundled, version: '4.0.0' }));
      },
      expected: () => /node_modules\/node-gyp-build is version 4\.0\.0, not the lockfile's \d/,
    },
  ];

  test('npm pack refuses a prepared clone spoilt in one way, naming the fault', async (t) => {
    if (releasesMissing(t)) return;
    if (!recipeMade) return t.skip('the recipe did not make its tarball');
    const kept = path.join(workspace, 'kept');
    const parts = ['prebuilds', path.join('node_modules', 'node-gyp-build')];
    for (const part of parts) fs.cpSync(path.join(clone, part), path.join(kept, part), { recursive: true });
    const putBack = () => {
      for (const part of parts) {
        fs.rmSync(path.join(clone, part), { recursive: true, force: true });
        fs.cpSync(path.join(kept, part), path.join(clone, part), { recursive: true });
      }
    };
    for (const { name, spoil, expected } of CASES) {
      await t.test(name, () => {
        try {
          spoil();
          assertRefused(pack(), [expected()]);
        } finally {
          putBack();
        }
      });
    }
    // Put back, the clone packs again: each refusal was the spoilt part's.
    const packed = pack();
    assert.equal(packed.status, 0, packed.stderr);
  });
});
