// Runs the promise form of a package (its promises.js beside its index.js, the binary found by
// lib/module_version.js) in whatever Node.js runs this script (the Windows node.exe or a renamed
// copy under Wine, or the Linux node), and writes everything it sees:
//
//   node promise_probe.cjs PACKAGE_DIR SALTS_JSON [exit|describe]
//
// In order: workers that end with calls pending while no other environment uses the promise form
// (their lines, between "@@ending" and "@@ended", depend on timing: the test checks them apart);
// each method with each salt, sync then promise, then both made quiet ({ diagnostics: false }), and
// describeSources(), on the main thread and then in a worker; calls under an already-aborted
// signal; a call after the ending workers; and last, calls that nothing awaits, after which the
// process must end by itself (the module's idle handle must not hold the loop, its pending calls
// must).
//
// With "describe": describeSources() and getMacUUID with the first salt, main thread then worker.
//
// With "exit": the main thread and a worker queue hundreds of getMacUUID calls each, and the main
// thread calls process.exit(7) while they wait; the call that runs then must still write all its
// lines, and none that was queued may start.
//
// As in addon_probe.cjs, every line this script writes starts with "@@" and ends in LF, only the
// main thread writes, and a worker calls only while the main thread waits for its answer.
'use strict';

const fs = require('fs');
const path = require('path');
const { Worker, isMainThread, parentPort, workerData } = require('worker_threads');
const { requestWorker } = require('./worker_requests.cjs');

const METHODS = ['getMacDeviceIdentify', 'getMacUUID'];

// One environment's calls: `args` are the salts' argument lists as JavaScript source.
function environmentProbe(packageDir, args) {
  const { QuonDriveExtension } = require(packageDir);
  const promises = require(path.join(packageDir, 'promises.js'));
  const device = new QuonDriveExtension();
  const quietDevice = new QuonDriveExtension({ diagnostics: false });
  const syncCalls = args.map((source) => Function('device', 'method', `return device[method](${source});`));
  const promiseCalls = args.map((source) => Function('promises', 'method', `return promises[method](${source});`));
  // Options follow a salt: a call without one has no quiet promise form.
  const quietPromiseCalls = args.map((source) => source &&
    Function('promises', 'method', `return promises[method](${source}, { diagnostics: false });`));
  return {
    sync: (method, index) => syncCalls[index](device, method),
    promise: (method, index) => promiseCalls[index](promises, method),
    quietSync: (method, index) => syncCalls[index](quietDevice, method),
    quietPromise: (method, index) => quietPromiseCalls[index](promises, method),
    // The description, with its serialised form as the test checks it for raw values.
    async describe() {
      const description = await promises.describeSources();
      return { description, serialised: JSON.stringify(description) };
    },
    async aborted() {
      const reason = new Error('mine');
      const controller = new AbortController();
      controller.abort(reason);
      let converted = false;
      const salt = { toString() { converted = true; return 's'; } };
      const outcomes = await Promise.allSettled([
        ...METHODS.map((method) => promises[method](salt, { signal: controller.signal })),
        promises.describeSources({ signal: controller.signal }),
        promises.getMacUUID(undefined, { signal: AbortSignal.abort() }),
      ]);
      return {
        statuses: outcomes.map((outcome) => outcome.status),
        ownReason: outcomes.slice(0, 3).every((outcome) => outcome.reason === reason),
        defaultReason: outcomes[3].reason && outcomes[3].reason.name,
        converted,
      };
    },
  };
}

// A worker that, once its first call is back, queues 100 more and ends by `how` at once.
const ENDING_WORKER = `
  const { parentPort, workerData } = require('worker_threads');
  const promises = require(workerData.promises);
  promises.getMacUUID('w-first').then(() => {
    for (let i = 0; i < 100; i++) promises.getMacUUID('w' + i);
    parentPort.postMessage('queued');
    if (workerData.how === 'exit') process.exit(0);
    // Kept alive until terminated: once its calls are done it would otherwise end by itself
    // first (code 0) whenever they finish before the terminate arrives.
    else setInterval(() => {}, 1000);
  });
`;

if (!isMainThread) {
  let probe;
  parentPort.on('message', async ({ op, method, index }) => {
    try {
      if (op === 'load') probe = environmentProbe(workerData.packageDir, workerData.args);
      const result = op === 'load' ? 'loaded' : await probe[op](method, index);
      parentPort.postMessage({ result });
    } catch (error) {
      parentPort.postMessage({ result: `threw ${error.code || error.constructor.name}` });
    }
  });
  return;
}

const [packageDir, saltsFile, mode] = process.argv.slice(2);
const args = JSON.parse(fs.readFileSync(saltsFile, 'utf8'));
const write = (line) => process.stdout.write(`@@${line}\n`);

function inWorker() {
  const { ask, end } = requestWorker(__filename, { packageDir, args }, write);
  return {
    load: () => ask({ op: 'load' }),
    sync: (method, index) => ask({ op: 'sync', method, index }),
    promise: (method, index) => ask({ op: 'promise', method, index }),
    quietSync: (method, index) => ask({ op: 'quietSync', method, index }),
    quietPromise: (method, index) => ask({ op: 'quietPromise', method, index }),
    describe: () => ask({ op: 'describe' }),
    aborted: () => ask({ op: 'aborted' }),
    end,
  };
}

async function endingWorkers() {
  write('ending');
  const ended = [];
  for (const how of ['exit', 'terminate']) {
    const worker = new Worker(ENDING_WORKER, {
      eval: true, workerData: { promises: path.join(packageDir, 'promises.js'), how },
    });
    // Listened for from the start: the exit can come together with the message.
    const exited = new Promise((resolve) => worker.once('exit', resolve));
    await new Promise((resolve) => worker.once('message', resolve));
    if (how === 'terminate') worker.terminate();
    ended.push(`${how} ${await exited}`);
  }
  write(`ended ${JSON.stringify(ended)}`);
}

async function runEnvironment(name, environment) {
  for (const method of METHODS) {
    for (let index = 0; index < args.length; index++) {
      for (const form of ['sync', 'promise', 'quietSync', 'quietPromise']) {
        if (form === 'quietPromise' && !args[index]) continue;
        write(`${name}: ${form} ${method} salt ${index}`);
        write(`${name}: = ${JSON.stringify(await environment[form](method, index))}`);
      }
    }
  }
  for (const op of ['describe', 'aborted']) {
    write(`${name}: ${op}`);
    write(`${name}: = ${JSON.stringify(await environment[op]())}`);
  }
}

async function main() {
  write(`host: ${process.arch} modules ${process.versions.modules}`);
  const main = environmentProbe(packageDir, args);
  await endingWorkers();
  await runEnvironment('main', main);
  const worker = inWorker();
  write(`worker: ${await worker.load()}`);
  await runEnvironment('worker', worker);
  await worker.end();
  write('main: after the workers');
  write(`main: = ${JSON.stringify(await main.promise('getMacUUID', 0))}`);
  // Nothing awaits these, and nothing else holds the loop: the process ends once they are done.
  const promises = require(path.join(packageDir, 'promises.js'));
  // Their results are written once all are in, so that no line of the host falls between theirs.
  const last = ['k0', 'k1', 'k2'].map((salt) => promises.getMacDeviceIdentify(salt));
  Promise.all(last).then((results) => {
    write(`main: last = ${JSON.stringify(results)}`);
    write('end');
  });
}

function exitWithCallsQueued() {
  const promisesPath = path.join(packageDir, 'promises.js');
  const promises = require(promisesPath);
  new Worker('const p = require(require("worker_threads").workerData); for (let i = 0; i < 300; i++) p.getMacUUID("w" + i);',
    { eval: true, workerData: promisesPath });
  promises.getMacUUID('m0').then(() => {
    for (let i = 1; i < 300; i++) promises.getMacUUID(`m${i}`);
    setImmediate(() => process.exit(7));
  });
}

// In a world whose UUID query cannot answer: the description and getMacUUID, on the main
// thread and then in a worker.
async function describeOnly() {
  const main = environmentProbe(packageDir, args);
  const worker = inWorker();
  write(`worker: ${await worker.load()}`);
  for (const [name, environment] of [['main', main], ['worker', worker]]) {
    for (const op of ['describe', 'sync']) {
      write(`${name}: ${op === 'sync' ? 'sync getMacUUID salt 0' : op}`);
      write(`${name}: = ${JSON.stringify(await environment[op]('getMacUUID', 0))}`);
    }
  }
  await worker.end();
  write('end');
}

if (mode === 'exit') exitWithCallsQueued();
else if (mode === 'describe') describeOnly();
else main();
