// Instances that JavaScript drops are collected with their native part: memory stays flat.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { runNode } = require('./helpers');

// The same in the main thread and in a worker, whose instances live in the worker's own isolate.
const PLACES = [
  { name: 'in the main thread', wrap: (body) => body },
  { name: 'in a worker after the main thread',
    wrap: (body) => `
      require(ADDON);
      const { Worker } = require('worker_threads');
      new Worker(${JSON.stringify(`const ADDON = require('worker_threads').workerData;\n${body}`)},
                 { eval: true, workerData: ADDON })
        .on('message', (message) => process.stdout.write(message));
    ` },
];

for (const { name, wrap } of PLACES) test(`a million constructions leave memory flat ${name}`, () => {
  // A native part that outlived its object would keep a weak handle and its storage: about
  // 50 MB over a million instances. Growth is measured after a warm-up that fills V8's pools.
  const { status, stdout, stderr } = runNode(wrap(`
    const { QuonDriveExtension } = require(ADDON);
    const build = (count) => { for (let i = 0; i < count; i++) new QuonDriveExtension(); };
    const settle = () => { for (let i = 0; i < 4; i++) globalThis.gc(); };
    build(200000); settle();
    const before = process.memoryUsage().rss;
    build(1000000); settle();
    const after = process.memoryUsage().rss;
    const report = JSON.stringify({ growth: after - before });
    require('worker_threads').isMainThread ? process.stdout.write(report)
      : require('worker_threads').parentPort.postMessage(report);
  `), { nodeArgs: ['--expose-gc'] });
  assert.equal(status, 0, stderr);
  const { growth } = JSON.parse(stdout.toString());
  assert.ok(growth < 16 * 1024 * 1024, `resident memory grew by ${growth} bytes`);
});
