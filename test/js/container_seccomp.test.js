// getMacUUID under a container engine's seccomp profile from before 2021, which answered the
// faccessat2 system call with EPERM although open and read work: the readable SMBIOS UUID still
// counts, as it does without the filter, and the machine id does not take its place. A real
// Node.js process under a real seccomp filter (deny_faccessat2.c), in a mount namespace whose
// /sys/class/dmi/id/product_uuid is a fixture file.
'use strict';

const { spawnSync } = require('child_process');
const path = require('path');
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const {
  fixtureDirectory, md5Hex, namespaceUnavailableReason, runNode, unavailable, worldPrefix,
} = require('./helpers');

const DMI_UUID = '4C4C4544-0042-3510-8052-B4C04F384D32';
const WORLD = {
  productUuid: `${DMI_UUID.toLowerCase()}\n`,
  machineId: '00112233445566778899aabbccddeeff\n',
};
const SALT = 'salt';

// The filter program, built once with the C compiler: its path, or why it cannot be had.
function denyProgram() {
  const program = path.join(fixtureDirectory(), 'deny_faccessat2');
  const built = spawnSync('cc', ['-o', program, path.join(__dirname, 'deny_faccessat2.c')],
    { encoding: 'utf8' });
  if (built.error) return { reason: `cc is not installed (${built.error.message})` };
  if (built.status !== 0) return { reason: `deny_faccessat2.c does not build: ${built.stderr}` };
  const works = spawnSync(program, ['true'], { encoding: 'utf8' });
  return works.status === 0 ? { program } : { reason: `no seccomp filter here: ${works.stderr.trim()}` };
}

const skip = namespaceUnavailableReason();
const { program, reason } = skip ? {} : denyProgram();

describe('getMacUUID where faccessat2 is refused with EPERM', { skip: skip || unavailable(reason) }, () => {
  const script = `
    const { QuonDriveExtension } = require(ADDON);
    writeMarker(new QuonDriveExtension().getMacUUID(${JSON.stringify(SALT)}) + '\\n');
  `;
  const expected = `${SALT}\ns6\n1\n${DMI_UUID}\n${md5Hex(DMI_UUID + SALT)}\n`;

  for (const [name, filter] of [['without the filter', []], ['under the filter', [program]]]) {
    test(`${name}: the SMBIOS UUID, byte for byte`, () => {
      const { status, stdout, stderr } = runNode(script, { prefix: [...worldPrefix(WORLD), ...filter] });
      assert.equal(status, 0, stderr);
      assert.equal(stdout.toString(), expected);
    });
  }
});
