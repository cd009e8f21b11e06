// getMacUUID when an identity source cannot be read for a reason that may pass: the query fails
// ("-3", "11111") and the method digests the fallback, never the next source's identity. Real
// kernel failures in a real Node.js process: descriptors exhausted (EMFILE), and a read that
// fails with EIO; a source that is absent or a directory still passes over to the next one.
'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { md5Hex, namespaceUnavailableReason, runNode, worldPrefix } = require('./helpers');

const skip = namespaceUnavailableReason();
const DMI_UUID = '4C4C4544-0042-3510-8052-B4C04F384D32';
const MACHINE_ID = '00112233445566778899aabbccddeeff\n';
const MACHINE_UUID = '00112233-4455-6677-8899-AABBCCDDEEFF';
const SALT = 'salt';
// Enough for Node.js itself; the script takes every descriptor left before it calls.
const DESCRIPTOR_LIMIT = 256;

// Runs `setup` (JavaScript, inside the world) and then one call of `method` with SALT after a
// "--call" line; gives the child's output from that line on.
function callAfter(world, setup, method, { descriptorLimit } = {}) {
  const script = `
    const fs = require('fs');
    const { QuonDriveExtension } = require(ADDON);
    const device = new QuonDriveExtension();
    ${setup}
    process.stdout.write('--call\\n');
    const result = device.${method}(${JSON.stringify(SALT)});
    if (typeof release === 'function') release();
    process.stdout.write('=' + JSON.stringify(result) + '\\n');
  `;
  const limit = descriptorLimit ? ['sh', '-c', `ulimit -n ${descriptorLimit} && exec "$@"`, 'limit'] : [];
  const { status, stdout, stderr } = runNode(script, { prefix: [...worldPrefix(world), ...limit] });
  assert.equal(status, 0, stderr);
  const text = stdout.toString('latin1');
  return text.slice(text.indexOf('--call\n') + '--call\n'.length);
}

const lines = (...texts) => texts.map((text) => `${text}\n`).join('');

// Opens descriptors until the process has none left, and says how to give them back.
const EXHAUST_DESCRIPTORS = `
  const taken = [];
  try { for (;;) taken.push(fs.openSync('/dev/null', 'r')); } catch (error) {
    if (error.code !== 'EMFILE') throw error;
  }
  const release = () => taken.forEach((fd) => fs.closeSync(fd));
`;

const FALLBACK_RESULT = md5Hex(`11111${SALT}`);

describe('getMacUUID when a source fails for a reason that may pass', { skip }, () => {
  test('no descriptor left: the query fails instead of reporting no UUID', () => {
    const output = callAfter({ machineId: MACHINE_ID }, EXHAUST_DESCRIPTORS, 'getMacUUID',
      { descriptorLimit: DESCRIPTOR_LIMIT });
    assert.equal(output, lines(SALT, '-3', '11111', `=${JSON.stringify(FALLBACK_RESULT)}`));
  });

  test('no descriptor left with a readable SMBIOS UUID: the fallback, not another identity', () => {
    const output = callAfter({ productUuid: `${DMI_UUID.toLowerCase()}\n`, machineId: MACHINE_ID },
      EXHAUST_DESCRIPTORS, 'getMacUUID', { descriptorLimit: DESCRIPTOR_LIMIT });
    assert.equal(output, lines(SALT, '-3', '11111', `=${JSON.stringify(FALLBACK_RESULT)}`));
  });

  test('the same process gives its identity again once descriptors are free', () => {
    const setup = `${EXHAUST_DESCRIPTORS}
      device.getMacUUID(${JSON.stringify(SALT)});
      release();
      taken.length = 0;`;
    const output = callAfter({ machineId: MACHINE_ID }, setup, 'getMacUUID',
      { descriptorLimit: DESCRIPTOR_LIMIT });
    assert.equal(output, lines(SALT, 's6', '1', MACHINE_UUID,
      `=${JSON.stringify(md5Hex(MACHINE_UUID + SALT))}`));
  });

  test('the SMBIOS file fails to read with EIO: the query fails, the machine id is not taken', () => {
    // A process's own memory at address 0 cannot be read: a real EIO from read(2).
    const setup = `
      fs.mkdirSync('/sys/class/dmi/id', { recursive: true });
      fs.symlinkSync('/proc/self/mem', '/sys/class/dmi/id/product_uuid');`;
    const output = callAfter({ machineId: MACHINE_ID }, setup, 'getMacUUID');
    assert.equal(output, lines(SALT, '-3', '11111', `=${JSON.stringify(FALLBACK_RESULT)}`));
  });

  test('a directory at the SMBIOS path lasts: the machine id counts, as for a missing file', () => {
    const setup = `fs.mkdirSync('/sys/class/dmi/id/product_uuid', { recursive: true });`;
    const output = callAfter({ machineId: MACHINE_ID }, setup, 'getMacUUID');
    assert.equal(output, lines(SALT, 's6', '1', MACHINE_UUID,
      `=${JSON.stringify(md5Hex(MACHINE_UUID + SALT))}`));
  });
});

describe('getMacDeviceIdentify with no descriptor left', { skip }, () => {
  test('the adapter list cannot be read: the empty result, as when there is no adapter', () => {
    const world = {
      vethPairs: [[{ name: 'v0', address: '00:11:22:33:44:55' }, { name: 'v1', address: '00:11:22:33:44:66' }]],
      machineId: MACHINE_ID,
    };
    const output = callAfter(world, EXHAUST_DESCRIPTORS, 'getMacDeviceIdentify',
      { descriptorLimit: DESCRIPTOR_LIMIT });
    assert.equal(output, lines(SALT, '=""'));
  });
});
