// getMacDeviceIdentify on an older kernel's answers, in a real Node.js on this machine's own
// links: a preloaded library (older_kernel.c) strips from the kernel's link messages the
// attributes that kernels before 5.6 and 5.14 do not send (the permanent address, the parent
// device and its bus), and can answer or refuse the ethtool ioctl in the kernel's place. The
// machine gives the same identifier as on the kernel that sends them, through the real ioctl and
// sysfs; a card whose permanent address the ioctl gives is digested by it; and where neither the
// ioctl nor sysfs answers (sysfs hidden in a mount namespace), the current address of the first
// hardware link by index, as the messages alone give it.
'use strict';

const { spawnSync } = require('child_process');
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { asLine, md5Hex, olderKernelLibrary, runNode, sanitizerReason, unavailable } = require('./helpers');

const SALT = 'salt';
const SCRIPT = `
  const { QuonDriveExtension } = require(ADDON);
  writeMarker(new QuonDriveExtension().getMacDeviceIdentify(${JSON.stringify(SALT)}) + '\\n');
`;

// This namespace's Ethernet links without a kind (hardware), by index, from iproute2.
function hardwareLinks() {
  const listed = spawnSync('ip', ['-j', '-d', 'link', 'show'], { encoding: 'utf8' });
  if (listed.status !== 0) return [];
  return JSON.parse(listed.stdout)
    .filter((link) => link.link_type === 'ether' && !(link.linkinfo && link.linkinfo.info_kind))
    .sort((a, b) => a.ifindex - b.ifindex);
}

const sanitizerPreloaded = sanitizerReason('it must come first in the process');
const { library, reason } = sanitizerPreloaded ? {} : olderKernelLibrary();
const links = hardwareLinks();
const skip = sanitizerPreloaded ||
  unavailable(reason || (links.length === 0 && 'this network namespace has no hardware Ethernet link'));

function run({ preload = true, ethtool, hideSysfs = false } = {}) {
  const environment = ['env', ...(preload ? [`LD_PRELOAD=${library}`] : []),
    ...(ethtool ? [`QUON_TEST_ETHTOOL=${ethtool}`] : [])];
  const prefix = hideSysfs
    ? ['unshare', '-rm', 'sh', '-c', 'mount -t tmpfs none /sys/class && exec "$@"', 'world', ...environment]
    : environment;
  const result = runNode(SCRIPT, { prefix });
  assert.equal(result.status, 0, result.stderr);
  return { stdout: result.stdout.toString(), stderr: result.stderr };
}

const expected = (line) => `${SALT}\n${line}\n${md5Hex(line + SALT)}\n`;
const counts = (stderr) => {
  const match = /older kernel: (\d+) attributes stripped, (\d+) ioctls answered/.exec(stderr);
  return match && { stripped: Number(match[1]), answered: Number(match[2]) };
};

describe('getMacDeviceIdentify on an older kernel\'s answers', { skip }, () => {
  test('through the real ioctl and sysfs: the identifier of the kernel that sends the attributes', () => {
    const current = run({ preload: false });
    const older = run();
    assert.ok(counts(older.stderr).stripped > 0, older.stderr);
    assert.equal(older.stdout, current.stdout);
  });

  test('a card whose permanent address differs from its current one: the ioctl\'s address', () => {
    const older = run({ ethtool: '*=001122334455' });
    assert.deepEqual(counts(older.stderr).answered, 1, older.stderr);
    assert.equal(older.stdout, expected('00-11-22-33-44-55'));
  });

  test('with neither the ioctl nor sysfs: the first hardware link by index, its current address', () => {
    const older = run({ ethtool: 'refuse', hideSysfs: true });
    assert.equal(older.stdout, expected(asLine(links[0].address)));
  });
});
