// What CTest learns from node_test_entry.js: a skip shows as skipped (77) outside CI and fails
// under CI=true, and a failure is never hidden by a skip beside it.
'use strict';

const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { test } = require('node:test');
const assert = require('node:assert/strict');

const entry = path.join(__dirname, 'node_test_entry.js');
const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'quon-entry-'));
process.on('exit', () => fs.rmSync(directory, { recursive: true, force: true }));

const FILES = {
  passes: "require('node:test').test('a', () => {});\n",
  skips: "const { test } = require('node:test');\ntest('a', () => {});\ntest('b', { skip: 'no tool' }, () => {});\n",
  fails: "require('node:test').test('a', () => { throw new Error('broken'); });\n",
  failsAndSkips: "const { test } = require('node:test');\ntest('a', () => { throw new Error('broken'); });\n" +
    "test('b', { skip: 'no tool' }, () => {});\n",
};
for (const [name, text] of Object.entries(FILES)) fs.writeFileSync(path.join(directory, `${name}.test.js`), text);

function status(name, ci) {
  const env = { ...process.env };
  delete env.CI;
  if (ci) env.CI = 'true';
  return spawnSync(process.execPath, [entry, path.join(directory, `${name}.test.js`)], { env, encoding: 'utf8' }).status;
}

test('the entry status CTest reads, outside CI and under CI=true', () => {
  const cases = [
    ['passes', false, 0], ['passes', true, 0],
    ['skips', false, 77], ['skips', true, 1],
    ['fails', false, 1], ['fails', true, 1],
    ['failsAndSkips', false, 1], ['failsAndSkips', true, 1],
  ];
  const seen = cases.map(([name, ci]) => [name, ci, status(name, ci)]);
  assert.deepEqual(seen, cases);
});
