// The module where only context-aware modules may load (`node --force-context-aware`, as every
// Electron renderer runs): on the main thread, in a worker after it and in a worker that loads
// the library first, each environment's class and every identifier and line byte for byte as in
// a plain host; the promise form too. And each other entry point of the record through the real
// loader, with a preloaded fixture (host_fixture.c) making the host behave as another kind would:
// the context-aware register function for further environments (a host that finds no exported
// initializer), and the plain register function (a host that knows only that field).
'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('child_process');
const path = require('path');
const {
  KNOWN, fixtureDirectory, md5Hex, namespaceUnavailableReason, runNode, sanitizerReason, unavailable, worldPrefix,
} = require('./helpers');
const { SALTS } = require('./salts');

const skip = namespaceUnavailableReason();
const { WORLD, METHODS } = KNOWN;
const ORDERS = ['main-then-worker', 'worker-first'];

// The probes' marker lines go between the add-on's lines through runNode's writeMarker.
const WRITE_LINE = "const write = (line) => writeMarker('@@' + line + '\\n');";

// Loads the add-on in the environments `order` names and, in each, writes the exports' keys, the
// class's shape and each method's result for each salt, after a marker line. Only the main thread
// writes markers, and a worker calls only while the main thread waits for its answer, so the
// add-on's own lines fall between the same markers in every run.
const probeScript = (order) => `
  const { Worker } = require('worker_threads');
  const SALT_ARGS = ${JSON.stringify(SALTS.map(({ args }) => args))};
  const PROBE = ${JSON.stringify(`
    const addon = require(ADDON);
    const { QuonDriveExtension } = addon;
    const device = new QuonDriveExtension();
    const calls = SALT_ARGS.map((args) => Function('device', 'method', 'return device[method](' + args + ');'));
    let plainCall;
    try { QuonDriveExtension(); } catch (error) { plainCall = error.constructor.name + ': ' + error.message; }
    const describe = () => JSON.stringify({ keys: Object.keys(addon), name: QuonDriveExtension.name,
      prototype: Object.getOwnPropertyNames(QuonDriveExtension.prototype), plainCall });
    const call = (method, index) => calls[index](device, method);
  `)};
${WRITE_LINE}
  const METHODS = ['getMacDeviceIdentify', 'getMacUUID'];

  const inMain = () => new Function('ADDON', 'SALT_ARGS', PROBE + 'return { describe, call };')(ADDON, SALT_ARGS);
  function inWorker() {
    const worker = new Worker('const { ADDON, SALT_ARGS } = require("worker_threads").workerData;' + PROBE + \`
      const { parentPort } = require('worker_threads');
      parentPort.on('message', ({ method, index }) =>
        parentPort.postMessage(method ? call(method, index) : describe()));
      parentPort.postMessage('loaded');
    \`, { eval: true, workerData: { ADDON, SALT_ARGS } });
    worker.on('error', (error) => { write('worker error ' + (error.code || error.message)); process.exit(3); });
    const answers = [];
    worker.on('message', (message) => answers.shift()(message));
    const ask = (request) => new Promise((resolve) => { answers.push(resolve); worker.postMessage(request); });
    const loaded = new Promise((resolve) => answers.push(resolve));
    return { loaded, describe: () => ask({}), call: (method, index) => ask({ method, index }),
      end: () => new Promise((resolve) => { worker.once('exit', resolve); worker.terminate(); }) };
  }
  async function probe(name, environment) {
    write(name + ' ' + await environment.describe());
    for (const method of METHODS) {
      for (let index = 0; index < SALT_ARGS.length; index++) {
        write(name + ' ' + method + ' ' + index);
        write(name + ' = ' + JSON.stringify(await environment.call(method, index)));
      }
    }
  }
  (async () => {
    if (${JSON.stringify(order)} === 'main-then-worker') {
      await probe('main', inMain());
      const worker = inWorker();
      await worker.loaded;
      await probe('worker', worker);
      await worker.end();
    } else {
      const worker = inWorker();
      await worker.loaded;
      await probe('worker', worker);
      await probe('main', inMain());
      await worker.end();
    }
    write('end');
  })();
`;

// What every run must write, from the salts' own bytes and MD5: the order's environments, each
// with the class as a plain host gives it and each call's salt line, hardware lines and result.
function expectedOutput(order) {
  const environments = order === 'main-then-worker' ? ['main', 'worker'] : ['worker', 'main'];
  const shape = JSON.stringify({ keys: ['QuonDriveExtension'], name: 'QuonDriveExtension',
    prototype: ['getMacDeviceIdentify', 'getMacUUID', 'constructor'],
    plainCall: 'TypeError: Should use the new operator to create an instance.' });
  const parts = [];
  const line = (text) => parts.push(Buffer.isBuffer(text) ? text : Buffer.from(text), Buffer.from('\n'));
  for (const name of environments) {
    line(`@@${name} ${shape}`);
    for (const [method, { value, lines }] of Object.entries(METHODS)) {
      SALTS.forEach(({ salt }, index) => {
        const saltBytes = Buffer.isBuffer(salt) ? salt : Buffer.from(salt ?? '');
        line(`@@${name} ${method} ${index}`);
        if (salt !== null) line(saltBytes);
        lines.forEach(line);
        line(`@@${name} = ${JSON.stringify(md5Hex(Buffer.concat([Buffer.from(value), saltBytes])))}`);
      });
    }
  }
  line('@@end');
  return Buffer.concat(parts);
}

// Runs the probe in the known world; `environment` is put before the node command.
function runProbe(order, { nodeArgs = [], environment = [] } = {}) {
  const prefix = [...worldPrefix(WORLD), ...(environment.length > 0 ? ['env', ...environment] : [])];
  return runNode(probeScript(order), { nodeArgs, prefix });
}

// The first place two outputs differ, as text, for a failure's message.
function firstDifference(actual, expected) {
  const a = actual.toString('latin1').split('\n');
  const e = expected.toString('latin1').split('\n');
  const at = e.findIndex((line, i) => a[i] !== line);
  return `line ${at + 1}: expected ${JSON.stringify(e[at])}, got ${JSON.stringify(a[at])}`;
}

function assertProbeOutput(run, order) {
  assert.equal(run.status, 0, run.stderr);
  const expected = expectedOutput(order);
  assert.ok(run.stdout.equals(expected), firstDifference(run.stdout, expected));
}

describe('under --force-context-aware, byte for byte as in a plain host', { skip }, () => {
  for (const order of ORDERS) {
    test(order, () => {
      assertProbeOutput(runProbe(order), order);
      assertProbeOutput(runProbe(order, { nodeArgs: ['--force-context-aware'] }), order);
    });
  }

  test('the promise form, on the main thread and in a worker', () => {
    // Each call's lines and result, sync then promise, by its marker: the two must be the same.
    const { status, stdout, stderr } = runNode(`
      const { Worker, isMainThread, parentPort } = require('worker_threads');
      const { QuonDriveExtension } = require('quon_drive_extension');
      const promises = require('quon_drive_extension/promises');
      const device = new QuonDriveExtension();
      ${WRITE_LINE}
      async function calls(name) {
        for (const method of ['getMacDeviceIdentify', 'getMacUUID']) {
          for (const salt of [undefined, 'pepper']) {
            const args = salt === undefined ? [] : [salt];
            write(name + ' sync ' + method + ' ' + salt);
            write(name + ' = ' + device[method](...args));
            write(name + ' promise ' + method + ' ' + salt);
            write(name + ' = ' + await promises[method](...args));
          }
        }
      }
      const source = ${JSON.stringify(`
        const { parentPort } = require('worker_threads');
        const { QuonDriveExtension } = require('quon_drive_extension');
        const promises = require('quon_drive_extension/promises');
        const device = new QuonDriveExtension();
        parentPort.on('message', async ({ method, args, form }) => parentPort.postMessage(
          form === 'sync' ? device[method](...args) : await promises[method](...args)));
      `)};
      (async () => {
        await calls('main');
        const worker = new Worker(source, { eval: true });
        const ask = (request) => new Promise((resolve) => { worker.once('message', resolve); worker.postMessage(request); });
        for (const method of ['getMacDeviceIdentify', 'getMacUUID']) {
          for (const salt of [undefined, 'pepper']) {
            const args = salt === undefined ? [] : [salt];
            for (const form of ['sync', 'promise']) {
              write('worker ' + form + ' ' + method + ' ' + salt);
              write('worker = ' + await ask({ method, args, form }));
            }
          }
        }
        await worker.terminate();
        write('end');
      })();
    `, { nodeArgs: ['--force-context-aware'], prefix: worldPrefix(WORLD) });
    assert.equal(status, 0, stderr);
    const parts = [];
    for (const who of ['main', 'worker']) {
      for (const [method, { value, lines }] of Object.entries(METHODS)) {
        for (const salt of [undefined, 'pepper']) {
          for (const form of ['sync', 'promise']) {
            parts.push(`@@${who} ${form} ${method} ${salt}`, ...(salt === undefined ? [] : [salt]), ...lines,
              `@@${who} = ${md5Hex(value + (salt ?? ''))}`);
          }
        }
      }
    }
    parts.push('@@end');
    assert.equal(stdout.toString(), parts.map((line) => `${line}\n`).join(''));
  });
});

// The fixture, built once with the C compiler: the reason it cannot be, or its path.
let fixture;
function hostFixture() {
  if (fixture === undefined) {
    const library = path.join(fixtureDirectory(), 'host_fixture.so');
    const built = spawnSync('cc', ['-shared', '-fPIC', '-o', library, path.join(__dirname, 'host_fixture.c'), '-ldl'],
      { encoding: 'utf8' });
    fixture = built.error ? { reason: `cc is not installed (${built.error.message})` }
      : built.status !== 0 ? { reason: `the host fixture does not build: ${built.stderr}` } : { library };
  }
  return fixture;
}

const FIXTURE_HOSTS = [
  { name: 'a host that finds no initializer calls the context-aware register function in every environment',
    mode: 'no-initializer', nodeArgs: ['--force-context-aware'],
    // Every further environment looks for the initializer and falls back to the saved record.
    acted: /^host fixture: no node_register_module_v\d+$/m },
  { name: 'a host that knows only the plain register function gets the same class from it',
    mode: 'plain-record', nodeArgs: [],
    acted: /^host fixture: the record's context-aware register function cleared$/m },
];

// AddressSanitizer's runtime, preloaded for the sanitizer run of these tests, and a preloaded dlsym
// of the fixture's crash every process at its start (in either order), so that run leaves these
// out; every other run has them.
const sanitizerPreloaded = sanitizerReason('it cannot run beside the fixture\'s dlsym');

describe('the record through each of its register functions', { skip: skip || sanitizerPreloaded }, () => {
  const { library, reason } = sanitizerPreloaded ? {} : hostFixture();
  for (const { name, mode, nodeArgs, acted } of FIXTURE_HOSTS) {
    describe(name, { skip: unavailable(reason) }, () => {
      for (const order of ORDERS) {
        test(order, () => {
          const run = runProbe(order, { nodeArgs, environment: [`LD_PRELOAD=${library}`, `QUON_TEST_HOST=${mode}`] });
          assert.match(run.stderr, acted);
          assertProbeOutput(run, order);
        });
      }
    });
  }

  test('the fixture really leaves the record without a context-aware function: the host refuses it', () => {
    // Without this, the plain-record runs above might have gone through the context-aware one.
    const run = runNode(`
      try { require(ADDON); process.stdout.write('loaded'); } catch (error) { process.stdout.write(error.code); }
    `, { nodeArgs: ['--force-context-aware'],
      prefix: ['env', `LD_PRELOAD=${library}`, 'QUON_TEST_HOST=plain-record'] });
    assert.equal(run.status, 0, run.stderr);
    assert.equal(run.stdout.toString(), 'ERR_NON_CONTEXT_AWARE_DISABLED');
  });
});
