// The package entry point: the class when the add-on is built, a clear error when it is not.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { runNode } = require('./helpers');

const root = path.resolve(__dirname, '..', '..');

test('require of the package gives the add-on class', () => {
  const { status, stdout, stderr } = runNode(`
    const entry = require(${JSON.stringify(root)});
    process.stdout.write(JSON.stringify([Object.keys(entry), entry.QuonDriveExtension === require(ADDON).QuonDriveExtension]));
  `);
  assert.equal(status, 0, stderr);
  assert.equal(stdout.toString(), '[["QuonDriveExtension"],true]');
});

test('require of the package in a worker, after the main thread, gives the class too', () => {
  const { status, stdout, stderr } = runNode(`
    require(${JSON.stringify(root)});
    const { Worker } = require('worker_threads');
    const worker = new Worker(\`
      const { QuonDriveExtension } = require(\${JSON.stringify(${JSON.stringify(root)})});
      require('worker_threads').parentPort.postMessage(typeof new QuonDriveExtension().getMacUUID);
    \`, { eval: true });
    worker.on('message', (message) => process.stdout.write(message));
  `);
  assert.equal(status, 0, stderr);
  assert.equal(stdout.toString(), 'function');
});

test('without a built add-on the error names the build command', () => {
  const copy = fs.mkdtempSync(path.join(os.tmpdir(), 'quon-entry-'));
  try {
    fs.copyFileSync(path.join(root, 'index.js'), path.join(copy, 'index.js'));
    const { status, stderr } = runNode(`require(${JSON.stringify(copy)})`);
    assert.notEqual(status, 0);
    assert.match(stderr, /the native add-on .*quon_drive_extension\.node is not built; run "npm run build" first/);
  } finally {
    fs.rmSync(copy, { recursive: true, force: true });
  }
});
