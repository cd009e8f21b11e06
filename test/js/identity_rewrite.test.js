// getMacUUID while /etc/machine-id is rewritten in place in a loop (`printf id > file`: truncated,
// then written, so that the file reads empty most of the time): every call gives the machine's
// own identity, never the D-Bus file's, '' or the fallback. A real Node.js process in a mount
// namespace where the fixture file is bind-mounted over /etc/machine-id.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { md5Hex, namespaceUnavailableReason, runNode, worldPrefix } = require('./helpers');

const skip = namespaceUnavailableReason();
const MACHINE_ID = '00112233445566778899aabbccddeeff';
const MACHINE_UUID = '00112233-4455-6677-8899-AABBCCDDEEFF';
// QUON_REWRITE_CALLS=1000000 for a long run by hand.
const CALLS = Number(process.env.QUON_REWRITE_CALLS) || 20000;

test(`${CALLS} calls beside a rewrite loop all give the rewritten file's identity`,
  { skip, timeout: 600000 }, () => {
    const world = { machineId: `${MACHINE_ID}\n`, dbusMachineId: 'ffeeddccbbaa99887766554433221100\n' };
    // The loop runs beside the Node.js process and ends with it; the add-on's lines go nowhere.
    const beside = ['sh', '-c',
      `(while :; do printf '%s\\n' ${MACHINE_ID} > /etc/machine-id; done) & loop=$!
       "$@" > /dev/null; status=$?; kill $loop; exit $status`, 'beside'];
    const script = `
      const { QuonDriveExtension } = require(ADDON);
      const device = new QuonDriveExtension();
      const counts = {};
      for (let i = 0; i < ${CALLS}; i++) {
        const result = device.getMacUUID();
        counts[result] = (counts[result] || 0) + 1;
      }
      process.stderr.write(JSON.stringify(counts));
    `;
    const { status, stderr } = runNode(script, { prefix: [...worldPrefix(world), ...beside] });
    assert.equal(status, 0, stderr);
    assert.deepEqual(JSON.parse(stderr), { [md5Hex(MACHINE_UUID)]: CALLS });
  });
