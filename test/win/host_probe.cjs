// Loads host_probe.node (beside this script) in a real Windows Node.js, in the order the first
// argument names, and writes what happened as lines; the probe adds its own line each time the
// host calls it. Run by windows_build.test.js, which checks the output byte for byte.
'use strict';

const path = require('path');
const { Worker } = require('worker_threads');

const probe = path.join(__dirname, 'host_probe.node');
const write = (line) => process.stdout.write(`${line}\n`);

function startWorker() {
  const worker = new Worker(`
    const { parentPort } = require('worker_threads');
    require(${JSON.stringify(probe)});
    parentPort.postMessage('loaded');
    parentPort.once('message', () => parentPort.close());
  `, { eval: true });
  worker.on('error', (error) => write(`worker: ${error.code || error.message}`));
  worker.on('exit', (code) => write(`worker: exit ${code}`));
  return worker;
}

function loadInMain() {
  try {
    write(`main: loaded ${JSON.stringify(require(probe))}`);
  } catch (error) {
    write(`main: ${error.code || error.message}`);
  }
}

write(`host: modules ${process.versions.modules}`);
switch (process.argv[2]) {
  case 'main-first': {  // the record in main, then the initializer in a worker
    loadInMain();
    const worker = startWorker();
    worker.once('message', (message) => { write(`worker: ${message}`); worker.postMessage('end'); });
    break;
  }
  case 'worker-first': {  // the record in a worker, then the initializer in main while it lives
    const worker = startWorker();
    worker.once('message', (message) => {
      write(`worker: ${message}`);
      loadInMain();
      worker.postMessage('end');
    });
    break;
  }
  default:
    write(`unknown order ${process.argv[2]}`);
}
