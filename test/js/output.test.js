// The diagnostic lines of a real Node.js process whose standard output Node has made non-blocking
// (it does so for a pipe or socket once the script touches process.stdout), read by a reader that
// stops for 1.5 s while the add-on has far more to write than the stream holds: every line
// arrives, byte for byte, in order. And a pipe left blocking whose reader sleeps: one bounded
// wait, not a hang.
'use strict';

const { spawn } = require('child_process');
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { addonPath, md5Hex, namespaceUnavailableReason, runNode, worldPrefix } = require('./helpers');

const skip = namespaceUnavailableReason();
const WORLD = {
  vethPairs: [[{ name: 'v0', index: 10, address: '00:11:22:33:44:55' }, { name: 'v1', index: 20 }]],
  productUuid: '00112233-4455-6677-8899-aabbccddeeff\n',
};
const ADDRESS = '00-11-22-33-44-55';
const UUID = '00112233-4455-6677-8899-AABBCCDDEEFF';
const CALLS = 120;
const PAUSE_MS = 1500;
const PAUSE_AFTER = 100000; // bytes read before the reader stops

// Salts around the pipe's atomic limit (4096 bytes) and beyond its capacity (65536), and short
// ones; about 2.3 MB of lines in all.
const SALT_SIZES = [17, 1000, 4095, 5000, 70000, 0];
const saltOf = (i) => `${i}:`.padEnd(SALT_SIZES[i % SALT_SIZES.length], 'abcdefghij');

const SCRIPT = `
  const { QuonDriveExtension } = require(ADDON);
  const device = new QuonDriveExtension();
  const saltOf = ${saltOf.toString()};
  const SALT_SIZES = ${JSON.stringify(SALT_SIZES)};
  process.stdout.write('start\\n');
  const started = Date.now();
  for (let i = 0; i < ${CALLS}; i++) {
    if (i % 2 === 0) device.getMacDeviceIdentify(saltOf(i));
    else device.getMacUUID(saltOf(i));
  }
  process.stderr.write(JSON.stringify({ elapsed: Date.now() - started }));
`;

function expectedOutput() {
  const lines = ['start'];
  for (let i = 0; i < CALLS; i++) {
    lines.push(saltOf(i));
    if (i % 2 === 0) lines.push(ADDRESS);
    else lines.push('s6', '1', UUID);
  }
  return Buffer.from(`${lines.join('\n')}\n`);
}

// Runs `command` and reads its standard output; when `pause` is set, stops reading for PAUSE_MS
// once PAUSE_AFTER bytes came.
function runReading(command, pause) {
  return new Promise((resolve, reject) => {
    const child = spawn(command[0], command.slice(1), { stdio: ['ignore', 'pipe', 'pipe'] });
    const stdout = [];
    const stderr = [];
    let received = 0;
    let paused = false;
    child.stdout.on('data', (chunk) => {
      stdout.push(chunk);
      received += chunk.length;
      if (pause && !paused && received >= PAUSE_AFTER) {
        paused = true;
        child.stdout.pause();
        setTimeout(() => child.stdout.resume(), PAUSE_MS);
      }
    });
    child.stderr.on('data', (chunk) => stderr.push(chunk));
    child.on('error', reject);
    child.on('close', (status, signal) => resolve({
      status, signal, stdout: Buffer.concat(stdout), stderr: Buffer.concat(stderr).toString(),
    }));
  });
}

const nodeCommand = () => [process.execPath, '-e', `const ADDON = ${JSON.stringify(addonPath)};\n${SCRIPT}`];

const CASES = [
  // Node's child_process pipes are socket pairs: this parent is the reader.
  { name: 'a socket pair whose reader, this process, pauses', command: nodeCommand, pause: true },
  // A pipe between two processes, whose reader stops after PAUSE_AFTER bytes.
  {
    name: 'a pipe whose reader pauses',
    command: () => ['sh', '-c',
      `"$0" "$1" "$2" | { head -c ${PAUSE_AFTER}; sleep ${PAUSE_MS / 1000}; exec cat; }`,
      ...nodeCommand()],
    pause: false,
  },
];

for (const { name, command, pause } of CASES) {
  test(`every diagnostic line arrives through ${name}`, { skip, timeout: 60000 }, async () => {
    const result = await runReading([...worldPrefix(WORLD), ...command()], pause);
    assert.equal(result.status, 0, result.stderr);
    const expected = expectedOutput();
    assert.equal(result.stdout.length, expected.length, 'bytes were lost or added');
    assert.ok(result.stdout.equals(expected), 'the bytes differ from the lines written');
    // The reader's pause did hold the writer back, so the stall was waited out, not avoided.
    assert.ok(JSON.parse(result.stderr).elapsed >= PAUSE_MS / 2, result.stderr);
  });
}

// An application that never touches process.stdout leaves a pipe on fd 1 blocking; its reader
// sleeps (`node app.js | sleep 8`): the calls go on after one bounded wait instead of hanging in
// write until the reader ends, and give their results.
test('a blocking pipe whose reader sleeps holds the calls for one bounded wait', { skip, timeout: 60000 }, () => {
  const script = `
    const fs = require('fs');
    const { QuonDriveExtension } = require(ADDON);
    const device = new QuonDriveExtension();
    const salt = 'x'.repeat(2000);
    const started = Date.now();
    const results = new Set();
    for (let i = 0; i < 100; i++) results.add(device.getMacUUID(salt)); // about 200 KB of lines
    fs.writeSync(2, JSON.stringify({ elapsed: Date.now() - started, results: [...results] }));
  `;
  // The reader is the other end of a real pipe and outlives the test; only its end matters here.
  const sleeper = ['bash', '-c', 'exec "$@" > >(exec sleep 8 > /dev/null 2>&1)', 'pipe'];
  const { status, stderr } = runNode(script, { prefix: [...worldPrefix(WORLD), ...sleeper] });
  assert.equal(status, 0, stderr);
  const { elapsed, results } = JSON.parse(stderr);
  assert.deepEqual(results, [md5Hex(UUID + 'x'.repeat(2000))]);
  // About the one wait (2 s), far below the reader's 8 s: a bound on blocking, not a speed.
  assert.ok(elapsed < 5000, `the calls took ${elapsed} ms`);
});
