// The Linux command-line program: the module's lines and a closing JSON line, byte for byte.
'use strict';

const { spawnSync } = require('child_process');
const fs = require('fs');
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { cliPath, md5Hex, namespaceUnavailableReason, unavailable, worldPrefix } = require('./helpers');

const skip = namespaceUnavailableReason() || unavailable(!fs.existsSync(cliPath) && `${cliPath} is not built`);
const WORLD = {
  vethPairs: [[{ name: 'v0', index: 10, address: '00:11:22:33:44:55' }, { name: 'v1', index: 20 }]],
  productUuid: '00112233-4455-6677-8899-aabbccddeeff\n',
};
const UUID = '00112233-4455-6677-8899-AABBCCDDEEFF';

function runCli(args) {
  const [command, ...prefix] = worldPrefix(WORLD);
  const result = spawnSync(command, [...prefix, cliPath, ...args], { encoding: 'buffer' });
  assert.equal(result.status, 0, result.stderr.toString());
  return result.stdout;
}

const json = (adapter, uuid) => JSON.stringify({ getMacDeviceIdentify: adapter, getMacUUID: uuid });

const CASES = [
  { name: 'no salt', args: [],
    output: ['00-11-22-33-44-55', 's6', '1', UUID,
      json('88440ff9dd5d5c6819d6d4652279a1bc', '320fc9484f9d0c0b45733192a5341e68')] },
  { name: 'a salt beyond ASCII, echoed for each identifier', args: ['sälz'],
    output: ['sälz', '00-11-22-33-44-55', 'sälz', 's6', '1', UUID,
      json(md5Hex('00-11-22-33-44-55sälz'), md5Hex(`${UUID}sälz`))] },
  { name: 'two arguments: no salt', args: ['a', 'b'],
    output: ['00-11-22-33-44-55', 's6', '1', UUID,
      json('88440ff9dd5d5c6819d6d4652279a1bc', '320fc9484f9d0c0b45733192a5341e68')] },
];

for (const { name, args, output } of CASES) {
  test(`quon-device-id: ${name}`, { skip }, () => {
    assert.equal(runCli(args).toString(), `${output.join('\n')}\n`);
  });
}
