// Runs the add-on through one loading order in whatever Node.js runs this script (the Windows
// node.exe or a renamed copy under Wine, or the Linux node), and writes everything it sees:
//
//   node addon_probe.cjs ADDON ORDER SALTS_JSON
//   ORDER: main-then-worker  the main thread loads the library (its record), then a worker (the
//                            exported initializer);
//          worker-first      a worker loads it first, then the main thread while the worker lives.
//
// Every line this script writes starts with "@@" and ends in LF (the host's own stream); every
// other line is the add-on's (CR LF on Windows). Only the main thread writes, and a worker calls
// only while the main thread waits for its answer, so the add-on's lines from either thread fall
// between the same markers in every run. Run by msvc_addon.test.js in a chosen world.
'use strict';

const fs = require('fs');
const { isMainThread, parentPort, workerData } = require('worker_threads');
const { requestWorker } = require('./worker_requests.cjs');

// What one environment does with the library: the class's shape and refusals, then each method
// with each salt, on an instance that writes its lines and on one made quiet. `args` are the salts' argument lists as JavaScript source.
function environmentProbe(addon, args) {
  const exportsObject = require(addon);
  const { QuonDriveExtension } = exportsObject;
  const device = new QuonDriveExtension();
  const quietDevice = new QuonDriveExtension({ diagnostics: false });
  const outcome = (call) => {
    try {
      return { returned: call() };
    } catch (error) {
      return { threw: `${error.constructor.name}: ${error.message}` };
    }
  };
  const describe = (name) => {
    const d = Object.getOwnPropertyDescriptor(QuonDriveExtension.prototype, name);
    return [typeof d.value, d.writable, d.enumerable, d.configurable, d.value.length, d.value.name];
  };
  const calls = args.map((source) => Function('device', 'method', `return device[method](${source});`));
  return {
    shape() {
      class Derived extends QuonDriveExtension {}
      const { getMacDeviceIdentify, getMacUUID } = QuonDriveExtension.prototype;
      return {
        keys: Object.keys(exportsObject),
        name: QuonDriveExtension.name,
        length: QuonDriveExtension.length,
        prototypeKeys: Object.keys(QuonDriveExtension.prototype),
        methods: [describe('getMacDeviceIdentify'), describe('getMacUUID')],
        instance: [device instanceof QuonDriveExtension, new Derived() instanceof QuonDriveExtension,
          device.constructor === QuonDriveExtension],
        plainCalls: [outcome(() => QuonDriveExtension()), outcome(() => QuonDriveExtension.call({}))],
        foreignReceivers: [outcome(() => getMacDeviceIdentify.call({})),
          outcome(() => getMacUUID.call(Object.create(QuonDriveExtension.prototype)))],
      };
    },
    call(method, index) {
      return outcome(() => calls[index](device, method));
    },
    quiet(method, index) {
      return outcome(() => calls[index](quietDevice, method));
    },
  };
}

if (!isMainThread) {
  let probe;
  parentPort.on('message', ({ op, method, index }) => {
    try {
      if (op === 'load') probe = environmentProbe(workerData.addon, workerData.args);
      parentPort.postMessage({ result: op === 'load' ? 'loaded' : op === 'shape' ? probe.shape() : probe[op](method, index) });
    } catch (error) {
      parentPort.postMessage({ result: `${error.code || error.constructor.name}` });
    }
  });
  return;
}

const [addon, order, saltsFile] = process.argv.slice(2);
const args = JSON.parse(fs.readFileSync(saltsFile, 'utf8'));
const write = (line) => process.stdout.write(`@@${line}\n`);
const METHODS = ['getMacDeviceIdentify', 'getMacUUID'];

function inMain() {
  let probe;
  return {
    load() {
      try {
        probe = environmentProbe(addon, args);
        return 'loaded';
      } catch (error) {
        return `${error.code || error.constructor.name}`;
      }
    },
    shape: () => probe.shape(),
    call: (method, index) => probe.call(method, index),
    quiet: (method, index) => probe.quiet(method, index),
  };
}

function inWorker() {
  const { ask, end } = requestWorker(__filename, { addon, args }, write);
  return {
    load: () => ask({ op: 'load' }),
    shape: () => ask({ op: 'shape' }),
    call: (method, index) => ask({ op: 'call', method, index }),
    quiet: (method, index) => ask({ op: 'quiet', method, index }),
    end,
  };
}

async function runEnvironment(name, environment) {
  const loaded = await environment.load();
  write(`${name}: ${loaded}`);
  if (loaded !== 'loaded') return;
  write(`${name}: shape ${JSON.stringify(await environment.shape())}`);
  for (const method of METHODS) {
    for (let index = 0; index < args.length; index++) {
      write(`${name}: ${method} salt ${index}`);
      write(`${name}: = ${JSON.stringify(await environment.call(method, index))}`);
    }
  }
  // An instance made with { diagnostics: false }: the same results, and nothing between the lines.
  for (const method of METHODS) {
    for (let index = 0; index < args.length; index++) {
      write(`${name}: quiet ${method} salt ${index}`);
      write(`${name}: = ${JSON.stringify(await environment.quiet(method, index))}`);
    }
  }
}

async function main() {
  write(`host: ${process.arch} modules ${process.versions.modules}`);
  if (order === 'main-then-worker') {
    await runEnvironment('main', inMain());
    const worker = inWorker();
    await runEnvironment('worker', worker);
    await worker.end();
  } else if (order === 'worker-first') {
    const worker = inWorker();
    await runEnvironment('worker', worker);
    await runEnvironment('main', inMain());
    await worker.end();
  } else {
    write(`unknown order ${order}`);
  }
  write('end');
}

main();
