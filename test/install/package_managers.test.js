// The release tarball installed with the package managers other than npm, as a new user meets
// them (pinned releases from the npm registry, fetched into out/package-managers): pnpm 10, which
// runs no install script it was not allowed to; Yarn 4 with node_modules, whose scripts are off
// unless enabled and which brings no node-gyp; Yarn 4 Plug'n'Play, where the ES-module form needs
// pnpEnableEsmLoader; and Yarn 1 offline, which ignores bundled dependencies. Each application's
// output is compared byte for byte with the command-line program's in the same world.
'use strict';

const fs = require('fs');
const path = require('path');
const { after, before, describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { unavailable } = require('../js/helpers');
const { localNodeHost } = require('../../scripts/node_hosts');
const { PREBUILT } = require('../../scripts/releases');
const { fetchPackage, npmCommand } = require('../../scripts/support');
const {
  freshApp: freshAppIn, inWorld, prebuildName, prebuildsFolder, referenceOutput, requireError, root, run, runApp, tarball,
  tarballMissing, worldMissing,
} = require('./install_helpers');

const workspace = path.join(root, 'out', 'package-manager-test');
const managers = path.join(root, 'out', 'package-managers');
const PREBUILDS = prebuildsFolder('x64');
const freshApp = (name, node) => freshAppIn(workspace, name, node);
const system = localNodeHost(process.versions.node);
// A pinned Node.js of its own package, which ships no npm beside it (as a Node.js from a tarball
// or an image without npm).
const bare = PREBUILT.filter((version) => version !== process.versions.node).map((version) => localNodeHost(version))
  .find((host) => !host.reason);

// Each package manager: the registry's package and its command-line script inside it.
const MANAGERS = {
  pnpm: { wanted: 'pnpm@10.34.11', script: 'bin/pnpm.cjs' },
  yarn4: { wanted: '@yarnpkg/cli-dist@4.19.0', script: 'bin/yarn.js' },
  yarn1: { wanted: 'yarn@1.22.22', script: 'bin/yarn.js' },
};
const scripts = {};
let fetchFailure;

before(async () => {
  fs.mkdirSync(workspace, { recursive: true });
  for (const [name, { wanted, script }] of Object.entries(MANAGERS)) {
    const { directory, reason } = await fetchPackage(wanted, path.join(managers, wanted.replace('/', '+')));
    if (reason) fetchFailure = unavailable(reason);
    else scripts[name] = path.join(directory, script);
  }
});
after(() => fs.rmSync(workspace, { recursive: true, force: true }));

const missing = tarballMissing || unavailable(system.reason) || worldMissing;
// What a compiler needs besides: the machine's PATH, after the application's node.
const fullPath = (target) => `${target.bin}:${process.env.PATH}`;

// The package manager `name` in the application, with its environment and caches of the
// application's own (Yarn 1 run by root would use /usr/local/share/.cache); PATH as given.
// `env` adds to the application's (the HOME of another application shares its caches).
function manager(target, name, args, { path: searchPath = target.env.PATH, env = {} } = {}) {
  assert.ok(!fetchFailure, fetchFailure);
  const home = env.HOME || target.env.HOME;
  return run(path.join(target.bin, 'node'), [scripts[name], ...args], {
    cwd: target.app,
    env: { ...target.env, PATH: searchPath, YARN_CACHE_FOLDER: path.join(home, 'yarn-cache'), YARN_ENABLE_TELEMETRY: '0',
      ...env },
  });
}

// node-gyp-build, which Yarn fetches instead of taking the package's own copy, packed from the
// project's node_modules into `folder`: its tarball's path.
async function packNodeGypBuild(target, folder) {
  fs.mkdirSync(folder, { recursive: true });
  const [npm, ...npmArgs] = npmCommand();
  const packed = await run(npm, [...npmArgs, 'pack', path.join(root, 'node_modules', 'node-gyp-build'), '--silent'],
    { cwd: folder, env: { ...process.env, ...target.env, PATH: process.env.PATH } });
  assert.equal(packed.status, 0, packed.stderr);
  return path.join(folder, packed.stdout.trim());
}

const output = (result) => `${result.stdout}${result.stderr}`;

describe('pnpm 10', { skip: missing }, () => {
  test('the prebuilt binary loads with the install script left unrun; with none for this ABI the entry point names ' +
    '`pnpm approve-builds`, which builds it', async () => {
    const target = freshApp('pnpm', system.node);
    const added = await manager(target, 'pnpm', ['add', '--offline', tarball]);
    assert.equal(added.status, 0, output(added));
    assert.match(output(added), /Ignored build scripts:[\s\S]*pnpm approve-builds/);
    await runApp(target, 'app.cjs');
    await runApp(target, 'app-promises.mjs');

    const installed = fs.realpathSync(target.installed);
    fs.rmSync(path.join(installed, PREBUILDS, prebuildName(system.abi)));
    const refused = await requireError(target);
    assert.equal(refused.code, 'ERR_QUON_NO_BINARY');
    assert.ok(refused.message.includes('Run `pnpm approve-builds` in the application\'s folder and allow ' +
      'quon_drive_extension\'s install script (pnpm 10 runs none it was not told to), or where it is allowed, ' +
      '`pnpm rebuild quon_drive_extension`.'), refused.message);
    const approved = await manager(target, 'pnpm', ['approve-builds', '--all'], { path: fullPath(target) });
    assert.equal(approved.status, 0, output(approved));
    assert.ok(fs.existsSync(path.join(installed, 'build', 'Release', 'quon_drive_extension.node')));
    await runApp(target, 'app.cjs');
  });
});

describe('Yarn 4', { skip: missing || unavailable(!bare && 'no pinned Node.js of its own package is fetched (npm run prebuild)') }, () => {
  // A Yarn project of its own (an empty yarn.lock), with `settings` in .yarnrc.yml, which takes
  // node-gyp-build from a tarball rather than the registry.
  async function yarnApp(name, node, settings) {
    const target = freshApp(name, node);
    const nodeGypBuild = await packNodeGypBuild(target, path.join(target.app, 'packed'));
    const manifest = JSON.parse(fs.readFileSync(path.join(target.app, 'package.json'), 'utf8'));
    manifest.resolutions = { 'node-gyp-build': `file:${nodeGypBuild}` };
    fs.writeFileSync(path.join(target.app, 'package.json'), JSON.stringify(manifest));
    fs.writeFileSync(path.join(target.app, 'yarn.lock'), '');
    fs.writeFileSync(path.join(target.app, '.yarnrc.yml'), settings);
    return target;
  }
  const ADD = ['add', `quon_drive_extension@file:${tarball}`];

  test('node_modules: scripts are off, and the prebuilt binary loads without them', async () => {
    const target = await yarnApp('yarn4', system.node, 'nodeLinker: node-modules\n');
    const added = await manager(target, 'yarn4', ADD);
    assert.equal(added.status, 0, output(added));
    assert.match(output(added), /lists build scripts, but all build scripts have been disabled/);
    await runApp(target, 'app.cjs');
    await runApp(target, 'app.mjs');
  });

  // Yarn puts a node-gyp command of its own on PATH that runs only a node-gyp the application
  // depends on; with no npm anywhere, the install says what to add.
  test('a source build finds npm\'s node-gyp, or says to add one where there is no npm', async () => {
    const target = await yarnApp('yarn4 source', bare.node, 'nodeLinker: node-modules\nenableScripts: true\n');
    const added = await manager(target, 'yarn4', ADD);
    assert.equal(added.status, 0, output(added));
    fs.rmSync(path.join(target.installed, PREBUILDS, prebuildName(bare.abi)));
    const unbuilt = await manager(target, 'yarn4', ['rebuild', 'quon_drive_extension']);
    assert.notEqual(unbuilt.status, 0, output(unbuilt));
    const log = output(unbuilt).match(/logs can be found here: (\S+?)\)/);
    assert.ok(log, output(unbuilt));
    assert.equal(fs.readFileSync(log[1], 'utf8').trim().split('\n').pop(), 'quon_drive_extension: no binary fits this ' +
      'Node.js, and building one from source needs node-gyp, which Yarn does not bring: add it to the application ' +
      '(`yarn add --dev node-gyp`), then run `yarn rebuild quon_drive_extension`.');
    const rebuilt = await manager(target, 'yarn4', ['rebuild', 'quon_drive_extension'], { path: fullPath(target) });
    assert.equal(rebuilt.status, 0, output(rebuilt));
    assert.ok(fs.existsSync(path.join(target.installed, 'build', 'Release', 'quon_drive_extension.node')));
    await runApp(target, 'app.cjs');
  });

  // Run as Yarn runs an application there: through `yarn node`, which loads its resolver.
  test('Plug\'n\'Play: CommonJS loads; the ES-module forms need pnpEnableEsmLoader', async () => {
    const target = await yarnApp('yarn4 pnp', system.node, 'nodeLinker: pnp\n');
    const added = await manager(target, 'yarn4', ADD);
    assert.equal(added.status, 0, output(added));
    const expected = await referenceOutput();
    const yarnNode = async (script) => {
      const command = inWorld(['/usr/bin/env', `PATH=${target.env.PATH}`, `HOME=${target.env.HOME}`, 'node',
        scripts.yarn4, 'node', path.join(target.app, script)]);
      return run(command[0], command.slice(1), { cwd: target.app, encoding: 'latin1' });
    };
    const cjs = await yarnNode('app.cjs');
    assert.equal(cjs.stdout, expected, cjs.stderr);
    const esm = await yarnNode('app.mjs');
    assert.notEqual(esm.status, 0);
    assert.match(esm.stderr, /ERR_MODULE_NOT_FOUND.*Cannot find package 'quon_drive_extension'/);
    fs.appendFileSync(path.join(target.app, '.yarnrc.yml'), 'pnpEnableEsmLoader: true\n');
    const reinstalled = await manager(target, 'yarn4', ['install']);
    assert.equal(reinstalled.status, 0, output(reinstalled));
    for (const script of ['app.mjs', 'app-promises.mjs']) {
      const result = await yarnNode(script);
      assert.equal(result.stdout, expected, `${script}: ${result.stderr}`);
    }
  });
});

// Yarn 1 installs every dependency, the bundled one too, from its cache or the registry: offline
// with an empty cache it finds no node-gyp-build. Once an install online has filled its cache, an
// offline install works, and its install script takes the prebuilt binary. (The registry is
// reached with the machine's certificate authorities.)
describe('Yarn 1 offline', { skip: missing }, () => {
  test('fails with an empty cache; works once the cache holds node-gyp-build', async () => {
    const first = freshApp('yarn1', system.node);
    const ADD = ['add', `file:${tarball}`];
    const offline = await manager(first, 'yarn1', [...ADD, '--offline']);
    assert.notEqual(offline.status, 0, output(offline));
    assert.match(output(offline), /Couldn't find any versions for "node-gyp-build" that matches "\^4\.8\.4" in our cache/);
    const cache = { HOME: first.env.HOME, NODE_EXTRA_CA_CERTS: process.env.NODE_EXTRA_CA_CERTS || '' };
    const online = await manager(first, 'yarn1', ADD, { env: cache });
    assert.equal(online.status, 0, output(online));
    const second = freshApp('yarn1 again', system.node);
    const again = await manager(second, 'yarn1', [...ADD, '--offline'], { env: cache });
    assert.equal(again.status, 0, output(again));
    await runApp(second, 'app.cjs');
  });
});
