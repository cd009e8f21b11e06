// getMacDeviceIdentify while the adapter list changes under it: a namespace with many veth pairs,
// and background loops that keep adding and deleting one more pair and renaming two of the
// world's links, none of which is ever the chosen adapter. Every call must return the chosen
// adapter's identifier: a list that grows between the sizing and the filling enumeration call
// must not turn into an empty result, and neither may a run of dumps that the kernel marks as
// interrupted by the changes (beside 2000 links more than half are, at times ten in a row).
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { md5Hex, namespaceUnavailableReason, runNode, worldPrefix } = require('./helpers');

const skip = namespaceUnavailableReason();

const CHOSEN = '0A-1B-2C-3D-4E-5F';
const CALL_SECONDS = 15; // calling stops here whatever the loops managed
const LOOP_SECONDS = 30; // and the loops stop by themselves here at the latest
const LOOP_CYCLES = 20000;

const WORLDS = [
  { name: '60 pairs, one pair added and deleted', pairs: 60, rename: false, minCalls: 3000, minChanges: 20 },
  { name: '1000 pairs, one pair added and deleted and two links renamed', pairs: 1000, rename: true,
    minCalls: 1000, minChanges: 20 },
];

// Pair 0 holds the lowest indexes and so the chosen adapter; the other pairs and the churning
// pair c0/c1 sit above it.
function batchLines(pairs) {
  const lines = ['link add p0a index 2 address 0a:1b:2c:3d:4e:5f type veth peer name p0b index 3'];
  for (let i = 1; i < pairs; i += 1) {
    lines.push(`link add p${i}a index ${10 + 2 * i} type veth peer name p${i}b index ${11 + 2 * i}`);
  }
  return `${lines.join('\n')}\n`;
}

// Runs `body` until LOOP_CYCLES cycles or LOOP_SECONDS have passed, one mark per cycle in "$1".
const loop = (body) => `
  end=$(( $(date +%s) + ${LOOP_SECONDS} )); i=0
  while [ $i -lt ${LOOP_CYCLES} ] && [ $(date +%s) -lt $end ]; do
    ${body}
    printf x >> "$1"; i=$((i + 1))
  done`;
const ADD_AND_DELETE = loop('ip link add c0 index 9000 type veth peer name c1 index 9001 || exit 1\n    ip link del c0 || exit 1');
const renameLoop = (name) => loop(`ip link set ${name} name r${name} || exit 1\n    ip link set r${name} name ${name} || exit 1`);

function script({ pairs, rename, minCalls, minChanges }) {
  return `
  const { spawn, spawnSync } = require('child_process');
  const fs = require('fs');
  const os = require('os');
  const path = require('path');
  const made = spawnSync('ip', ['-batch', '-'], { input: ${JSON.stringify(batchLines(pairs))} });
  if (made.status !== 0) throw new Error('ip -batch: ' + made.stderr);

  const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'quon-churn-'));
  const marks = path.join(directory, 'marks');
  fs.writeFileSync(marks, '');
  const changes = () => fs.statSync(marks).size;
  const loops = [${JSON.stringify(ADD_AND_DELETE)}${rename ? `, ${JSON.stringify(renameLoop('p1a'))}, ${JSON.stringify(renameLoop('p2a'))}` : ''}]
    .map((body) => spawn('sh', ['-c', body, 'churn', marks], { stdio: 'ignore' }));
  try {
    const { QuonDriveExtension } = require(ADDON);
    const device = new QuonDriveExtension();
    const results = new Map();
    const start = changes();
    const deadline = Date.now() + ${CALL_SECONDS * 1000};
    let calls = 0;
    while ((calls < ${minCalls} || changes() - start < ${minChanges}) && Date.now() < deadline) {
      for (let k = 0; k < 100; k += 1) {
        const result = device.getMacDeviceIdentify();
        results.set(result, (results.get(result) || 0) + 1);
      }
      calls += 100;
    }
    process.stderr.write('\\n' + JSON.stringify({ calls, changes: changes() - start, results: [...results] }));
  } finally {
    loops.forEach((child) => child.kill());
    fs.rmSync(directory, { recursive: true, force: true });
  }
`;
}

for (const world of WORLDS) {
  test(`every call names the chosen adapter while links change: ${world.name}`, { skip }, () => {
    const { status, stdout, stderr } = runNode(script(world), { prefix: worldPrefix() });
    assert.equal(status, 0, stderr);
    const { calls, changes, results } = JSON.parse(stderr.trim().split('\n').pop());
    assert.ok(changes >= 1, `the loops changed no link during ${calls} calls`);
    assert.deepEqual(results, [[md5Hex(CHOSEN), calls]], `after ${changes} changes`);
    const lines = stdout.toString().split('\n');
    assert.equal(lines.pop(), '');
    assert.equal(lines.length, calls);
    assert.ok(lines.every((line) => line === CHOSEN), 'an address line of another adapter');
  });
}
