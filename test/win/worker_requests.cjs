// The worker of a Windows host probe, asked one request at a time: the main thread waits for each
// answer, so the add-on's lines of either thread fall between the same markers in every run.
'use strict';

const { Worker } = require('worker_threads');

// Starts `file` as a worker with `workerData`. `ask(request)` resolves with the `result` of its
// answer; `end()` once it has exited. A worker error is reported through `write`.
function requestWorker(file, workerData, write) {
  const worker = new Worker(file, { workerData });
  const waiting = [];
  worker.on('message', ({ result }) => waiting.shift()(result));
  worker.on('error', (error) => write(`worker error: ${error.code || error.message}`));
  return {
    ask: (request) => new Promise((resolve) => { waiting.push(resolve); worker.postMessage(request); }),
    end: () => new Promise((resolve) => { worker.once('exit', resolve); worker.terminate(); }),
  };
}

module.exports = { requestWorker };
