// The adapter list holds no descriptor of the host's process between calls, seen from a real
// Node.js host: with a single descriptor left, the address call gives it back for the UUID call
// that follows; and a host that closed standard output before its first call gets fd 1 back for
// its own file, where the module's later lines then go.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const os = require('os');
const { md5Hex, namespaceUnavailableReason, runNode, worldPrefix } = require('./helpers');

const skip = namespaceUnavailableReason();
const ADDRESS = '00-11-22-33-44-55';
const MACHINE_ID = '00112233445566778899aabbccddeeff\n';
const MACHINE_UUID = '00112233-4455-6677-8899-AABBCCDDEEFF';
const SALT = 'salt';
const WORLD = {
  vethPairs: [[{ name: 'v0', index: 10, address: '00:11:22:33:44:55' },
    { name: 'v1', index: 20, address: '0a:1b:2c:3d:4e:5f' }]],
  machineId: MACHINE_ID,
};

test('with one descriptor left, both methods still read their sources', { skip }, () => {
  // Every descriptor but one is taken before the first call; the script reports on stderr.
  const script = `
    const fs = require('fs');
    const { QuonDriveExtension } = require(ADDON);
    const device = new QuonDriveExtension();
    const taken = [];
    try { for (;;) taken.push(fs.openSync('/dev/null', 'r')); } catch (error) {
      if (error.code !== 'EMFILE') throw error;
    }
    fs.closeSync(taken.pop());
    const results = [device.getMacDeviceIdentify(${JSON.stringify(SALT)}),
      device.getMacUUID(${JSON.stringify(SALT)}), device.getMacDeviceIdentify(${JSON.stringify(SALT)})];
    taken.forEach((fd) => fs.closeSync(fd));
    process.stderr.write('\\n' + JSON.stringify(results));
  `;
  const limit = ['sh', '-c', 'ulimit -n 256 && exec "$@"', 'limit'];
  const { status, stderr } = runNode(script, { prefix: [...worldPrefix(WORLD), ...limit] });
  assert.equal(status, 0, stderr);
  assert.deepEqual(JSON.parse(stderr.trim().split('\n').pop()),
    [md5Hex(ADDRESS + SALT), md5Hex(MACHINE_UUID + SALT), md5Hex(ADDRESS + SALT)]);
});

test('a host that closed standard output before its first call gets fd 1 back', { skip }, () => {
  const log = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'quon-fd1-')), 'log');
  const script = `
    const fs = require('fs');
    fs.closeSync(1);
    const { QuonDriveExtension } = require(ADDON);
    const device = new QuonDriveExtension();
    // Written while fd 1 is closed: these lines go nowhere.
    const before = [device.getMacDeviceIdentify('a'), device.getMacDeviceIdentify('b')];
    // The host's log takes the lowest free number, as it would have without the module.
    const logFd = fs.openSync(${JSON.stringify(log)}, 'w');
    const after = device.getMacDeviceIdentify('c');
    fs.writeSync(logFd, 'host line\\n');
    process.stderr.write('\\n' + JSON.stringify({ logFd, before, after }));
  `;
  try {
    const { status, stderr } = runNode(script, { prefix: worldPrefix(WORLD) });
    assert.equal(status, 0, stderr);
    const report = JSON.parse(stderr.trim().split('\n').pop());
    assert.deepEqual(report, { logFd: 1, before: [md5Hex(`${ADDRESS}a`), md5Hex(`${ADDRESS}b`)],
      after: md5Hex(`${ADDRESS}c`) });
    assert.equal(fs.readFileSync(log, 'utf8'), `c\n${ADDRESS}\nhost line\n`);
  } finally {
    fs.rmSync(path.dirname(log), { recursive: true, force: true });
  }
});
