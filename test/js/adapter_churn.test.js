// getMacDeviceIdentify while the adapter list changes under it: a namespace with 60 veth pairs,
// and a background loop that keeps adding and deleting one more pair that is never the chosen
// adapter. Every call must return the chosen adapter's identifier; a list that grows between the
// sizing and the filling enumeration call must not turn into an empty result.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { md5Hex, namespaceUnavailableReason, runNode, worldPrefix } = require('./helpers');

const skip = namespaceUnavailableReason();

const CHOSEN = '0A-1B-2C-3D-4E-5F';
const PAIRS = 60;
const MIN_CALLS = 3000;
const MIN_CHANGES = 20; // add-and-delete cycles of the loop seen while calling
const CALL_SECONDS = 15; // calling stops here whatever the loop managed
const LOOP_SECONDS = 30; // and the loop stops by itself here at the latest
const LOOP_CYCLES = 20000;

// Pair 0 holds the lowest indexes and so the chosen adapter; the other pairs and the churning
// pair c0/c1 sit above it.
function batchLines() {
  const lines = ['link add p0a index 2 address 0a:1b:2c:3d:4e:5f type veth peer name p0b index 3'];
  for (let i = 1; i < PAIRS; i += 1) {
    lines.push(`link add p${i}a index ${10 + 2 * i} type veth peer name p${i}b index ${11 + 2 * i}`);
  }
  return `${lines.join('\n')}\n`;
}

// Adds and deletes c0/c1, one mark per cycle in the file "$1", until it has done LOOP_CYCLES
// cycles or LOOP_SECONDS have passed.
const LOOP = `
  end=$(( $(date +%s) + ${LOOP_SECONDS} )); i=0
  while [ $i -lt ${LOOP_CYCLES} ] && [ $(date +%s) -lt $end ]; do
    ip link add c0 index 900 type veth peer name c1 index 901 || exit 1
    ip link del c0 || exit 1
    printf x >> "$1"; i=$((i + 1))
  done`;

const SCRIPT = `
  const { spawn, spawnSync } = require('child_process');
  const fs = require('fs');
  const os = require('os');
  const path = require('path');
  const made = spawnSync('ip', ['-batch', '-'], { input: ${JSON.stringify(batchLines())} });
  if (made.status !== 0) throw new Error('ip -batch: ' + made.stderr);

  const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'quon-churn-'));
  const marks = path.join(directory, 'marks');
  fs.writeFileSync(marks, '');
  const changes = () => fs.statSync(marks).size;
  const loop = spawn('sh', ['-c', ${JSON.stringify(LOOP)}, 'churn', marks], { stdio: 'ignore' });
  try {
    const { QuonDriveExtension } = require(ADDON);
    const device = new QuonDriveExtension();
    const results = new Map();
    const start = changes();
    const deadline = Date.now() + ${CALL_SECONDS * 1000};
    let calls = 0;
    while ((calls < ${MIN_CALLS} || changes() - start < ${MIN_CHANGES}) && Date.now() < deadline) {
      for (let k = 0; k < 100; k += 1) {
        const result = device.getMacDeviceIdentify();
        results.set(result, (results.get(result) || 0) + 1);
      }
      calls += 100;
    }
    process.stderr.write('\\n' + JSON.stringify({ calls, changes: changes() - start, results: [...results] }));
  } finally {
    loop.kill();
    fs.rmSync(directory, { recursive: true, force: true });
  }
`;

test('every call names the chosen adapter while another pair comes and goes', { skip }, () => {
  const { status, stdout, stderr } = runNode(SCRIPT, { prefix: worldPrefix() });
  assert.equal(status, 0, stderr);
  const { calls, changes, results } = JSON.parse(stderr.trim().split('\n').pop());
  assert.ok(changes >= 1, `the loop changed no link during ${calls} calls`);
  assert.deepEqual(results, [[md5Hex(CHOSEN), calls]], `after ${changes} changes`);
  const lines = stdout.toString().split('\n');
  assert.equal(lines.pop(), '');
  assert.equal(lines.length, calls);
  assert.ok(lines.every((line) => line === CHOSEN), 'an address line of another adapter');
});
