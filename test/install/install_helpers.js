// What the install tests share: the release tarball (out/release, made by `npm run prebuild &&
// npm pack` in the build), a fresh application as a user has it (its own npm configuration, an
// empty npm cache, a PATH of `node` and `sh` only), the application's scripts, and the network
// and mount namespace world in which their standard output is compared byte for byte. The
// processes run asynchronously, so that a test file can run the slow ones side by side.
//
// A target's `host` says how its programs start: natively, or through a prefix (the Arm tests'
// emulation) outside the world and inside it, with variables of its own.
'use strict';

const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const assert = require('node:assert/strict');
const { cliPath, escape, md5Hex, namespaceUnavailableReason, unavailable, worldPrefix } = require('../js/helpers');
const { npmCommand } = require('../../scripts/support');

const root = path.resolve(__dirname, '..', '..');
const { version } = require('../../package.json');
const tarball = path.join(root, 'out', 'release', `quon_drive_extension-${version}.tgz`);
const prebuildsFolder = (arch) => `prebuilds/linux-${arch}`;
const prebuildName = (abi) => `quon_drive_extension.abi${abi}.glibc.node`;
const COMPILERS = ['cc', 'c++', 'gcc', 'g++', 'clang', 'make', 'python3', 'python'];

const tarballMissing = unavailable(!fs.existsSync(tarball) &&
  `${tarball} is not built (npm test builds it, or: npm run prebuild && npm pack --pack-destination out/release)`);

let entries;
// The tarball's files, without its package/ folder.
function tarballEntries() {
  if (!entries) {
    const listed = spawnSync('tar', ['tzf', tarball], { encoding: 'utf8' });
    assert.equal(listed.status, 0, listed.stderr);
    entries = listed.stdout.split('\n').filter(Boolean).map((entry) => entry.replace(/^package\//, ''));
  }
  return entries;
}

// Runs a command to its end; resolves to { status, signal, stdout, stderr, seconds }.
function run(command, args, options = {}) {
  const started = process.hrtime.bigint();
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { ...options, stdio: ['ignore', 'pipe', 'pipe'] });
    const stdout = [];
    const stderr = [];
    child.stdout.on('data', (chunk) => stdout.push(chunk));
    child.stderr.on('data', (chunk) => stderr.push(chunk));
    child.on('error', reject);
    child.on('close', (status, signal) => resolve({
      status,
      signal,
      stdout: Buffer.concat(stdout).toString(options.encoding || 'utf8'),
      stderr: Buffer.concat(stderr).toString(),
      seconds: Number(process.hrtime.bigint() - started) / 1e9,
    }));
  });
}

const APP_BODY = `
const device = new QuonDriveExtension();
const identifiers = { getMacDeviceIdentify: device.getMacDeviceIdentify('salt'), getMacUUID: device.getMacUUID('salt') };
process.stdout.write(JSON.stringify(identifiers) + '\\n');
`;
const APP_CJS = `const { QuonDriveExtension } = require('quon_drive_extension');
if (require('quon_drive_extension/package.json').name !== 'quon_drive_extension') process.exit(3);
${APP_BODY}`;
const APP_MJS = `import { QuonDriveExtension } from 'quon_drive_extension';
${APP_BODY}`;
// The promise form, one call after the other: the same lines and the same values.
const APP_PROMISES = `import { getMacDeviceIdentify, getMacUUID } from 'quon_drive_extension/promises';
const identifiers = { getMacDeviceIdentify: await getMacDeviceIdentify('salt'), getMacUUID: await getMacUUID('salt') };
process.stdout.write(JSON.stringify(identifiers) + '\\n');
`;
// The README's way to keep the diagnostic lines out of the application's output.
const SNIPPET = path.join(root, 'examples', 'private_identifiers.js');
const APP_PRIVATE = `const { deviceIdentifiers } = require('./private_identifiers.js');
deviceIdentifiers('salt').then((identifiers) => process.stdout.write(JSON.stringify(identifiers) + '\\n'));
`;
// The add-on in worker threads and on the main thread: a first load in a worker, then the main
// thread's, then a worker's while the main thread holds the library. Each worker runs alone, so
// that the lines reach standard output in a fixed order; the values follow them.
const APP_WORKER = `const { parentPort } = require('node:worker_threads');
const { QuonDriveExtension } = require('quon_drive_extension');
const device = new QuonDriveExtension();
parentPort.postMessage({ getMacDeviceIdentify: device.getMacDeviceIdentify('salt'), getMacUUID: device.getMacUUID('salt') });
`;
const APP_WORKERS = `const { once } = require('node:events');
const { Worker } = require('node:worker_threads');
async function inWorker() {
  const worker = new Worker(require('node:path').join(__dirname, 'app-worker.cjs'));
  // Both listened for at once: the exit can come in the same turn as the message.
  const exited = once(worker, 'exit');
  const [identifiers] = await once(worker, 'message');
  await exited;
  return identifiers;
}
(async () => {
  const results = [await inWorker()];
  const { QuonDriveExtension } = require('quon_drive_extension');
  const device = new QuonDriveExtension();
  results.push({ getMacDeviceIdentify: device.getMacDeviceIdentify('salt'), getMacUUID: device.getMacUUID('salt') });
  results.push(await inWorker());
  process.stdout.write(JSON.stringify(results) + '\\n');
})();
`;
const APP_FILES = {
  'app.cjs': APP_CJS,
  'app.mjs': APP_MJS,
  'app-private.cjs': APP_PRIVATE,
  'app-promises.mjs': APP_PROMISES,
  'app-worker.cjs': APP_WORKER,
  'app-workers.cjs': APP_WORKERS,
};

// Programs of the machine's own architecture.
const NATIVE = { env: {}, outside: (command) => command, inside: (command) => command };

// A fresh application directory under `workspace` with its own npm configuration (none of the
// machine's, such as a nodedir of another Node.js), an empty npm cache, and a bin directory of
// `node` (the given one) and `sh` only.
function freshApp(workspace, name, node, host = NATIVE) {
  const directory = path.join(workspace, name);
  fs.rmSync(directory, { recursive: true, force: true });
  const bin = path.join(directory, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  fs.symlinkSync(node, path.join(bin, 'node'));
  fs.symlinkSync('/bin/sh', path.join(bin, 'sh'));
  const app = path.join(directory, 'app');
  fs.mkdirSync(app);
  fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: 'app', version: '1.0.0', private: true }));
  fs.writeFileSync(path.join(directory, 'npmrc'), '');
  for (const [file, source] of Object.entries(APP_FILES)) fs.writeFileSync(path.join(app, file), source);
  fs.copyFileSync(SNIPPET, path.join(app, 'private_identifiers.js'));
  const env = {
    HOME: directory,
    PATH: bin,
    npm_config_userconfig: path.join(directory, 'npmrc'),
    npm_config_cache: path.join(directory, 'npm-cache'),
    npm_config_update_notifier: 'false',
    npm_config_audit: 'false',
    npm_config_fund: 'false',
    ...host.env,
  };
  return { app, bin, env, host, installed: path.join(app, 'node_modules', 'quon_drive_extension') };
}

const split = (command) => [command[0], command.slice(1)];

// npm (run by this Node.js) in the application, with its environment; PATH as given. Its
// scripts run the application's node.
function npm(target, args, { path: searchPath = target.env.PATH } = {}) {
  return run(...split(target.host.outside([...npmCommand(), ...args])), {
    cwd: target.app,
    env: { ...target.env, PATH: searchPath },
  });
}

const WORLD = {
  vethPairs: [[{ name: 'v0', index: 10, address: '00:11:22:33:44:55' }, { name: 'v1', index: 20, address: '0a:1b:2c:3d:4e:5f' }]],
  machineId: '00112233445566778899aabbccddeeff\n',
};
const EXPECTED = JSON.stringify({
  getMacDeviceIdentify: md5Hex('00-11-22-33-44-55salt'),
  getMacUUID: md5Hex('00112233-4455-6677-8899-AABBCCDDEEFFsalt'),
});

const worldMissing = namespaceUnavailableReason() ||
  unavailable(!fs.existsSync(cliPath) && `${cliPath} is not built`);
const worlds = new Map();
// The command prefix of a world (WORLD unless told), made once (its fixture files stay for the
// whole run).
function inWorld(command, world = WORLD) {
  if (!worlds.has(world)) worlds.set(world, worldPrefix(world));
  return [...worlds.get(world), ...command];
}

let reference;
// What the command-line program writes in WORLD, with the salt "salt".
function referenceOutput() {
  reference = reference || run(...split(inWorld([cliPath, 'salt'])), { encoding: 'latin1' }).then((result) => {
    assert.equal(result.status, 0, result.stderr);
    assert.ok(result.stdout.endsWith(`${EXPECTED}\n`), result.stdout);
    return result.stdout;
  });
  return reference;
}

// Runs a script of the application in a world, with the application's PATH; resolves to its
// standard output, after checking that it ended well.
async function appOutput(target, script, world = WORLD) {
  const command = inWorld(target.host.inside(['/usr/bin/env', `PATH=${target.env.PATH}`, 'node',
    path.join(target.app, script)]), world);
  const result = await run(...split(command), {
    cwd: target.app, env: { ...process.env, ...target.host.env }, encoding: 'latin1',
  });
  assert.equal(result.status, 0, `${script}: ${result.stderr}`);
  return result.stdout;
}

// The same, whose output must be the command-line program's (or only the identifiers' JSON line).
async function runApp(target, script, expected) {
  assert.equal(await appOutput(target, script), expected === undefined ? await referenceOutput() : expected);
}

function assertNoCompiler(target) {
  const found = spawnSync('/bin/sh', ['-c', `command -v ${COMPILERS.join(' ')}`],
    { env: { PATH: target.env.PATH }, encoding: 'utf8' });
  assert.equal(found.stdout, '', `a build tool is on the application's PATH: ${found.stdout}`);
}

// What `require` of each of `packages` (folders, the application's package unless told) gives in
// one process of the application's node: 'loaded', or the error's { code, message }.
async function requireOutcomes(target, packages = ['quon_drive_extension']) {
  const probe = `const outcomes = process.argv.slice(1).map((name) => {
      try { require(name); return 'loaded'; }
      catch (error) { return { code: error.code, message: error.message }; }
    });
    process.stdout.write(JSON.stringify(outcomes));`;
  const result = await run(...split(target.host.outside([path.join(target.bin, 'node'), '-e', probe, ...packages])),
    { cwd: target.app, env: { ...target.host.env, PATH: target.env.PATH } });
  assert.equal(result.status, 0, result.stderr);
  return JSON.parse(result.stdout);
}

async function requireError(target) {
  const [outcome] = await requireOutcomes(target);
  return outcome;
}

module.exports = {
  EXPECTED,
  NATIVE,
  SNIPPET,
  WORLD,
  appOutput,
  assertNoCompiler,
  escape,
  freshApp,
  inWorld,
  npm,
  prebuildName,
  prebuildsFolder,
  referenceOutput,
  requireError,
  requireOutcomes,
  root,
  run,
  runApp,
  tarball,
  tarballEntries,
  tarballMissing,
  worldMissing,
};
