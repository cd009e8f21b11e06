// Both identifiers from a real Node.js process, in network and mount namespaces with chosen
// adapters and identity files, checked byte for byte on standard output and against Node's MD5.
'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('child_process');
const fs = require('fs');
const {
  DBUS_DIRECTORY, addonPath, md5Hex, namespaceUnavailableReason, runNode, splitCases, unavailable, worldPrefix,
} = require('./helpers');
const { SALTS } = require('./salts');

const skip = namespaceUnavailableReason();
const ADDRESS = '00-11-22-33-44-55';
const UUID = '00112233-4455-6677-8899-AABBCCDDEEFF';

const pair = (a, b) => [{ name: 'v0', index: a.index, address: a.address },
  { name: 'v1', index: b.index, address: b.address }];
const STANDARD_WORLD = {
  vethPairs: [pair({ index: 10, address: '00:11:22:33:44:55' }, { index: 20, address: '0a:1b:2c:3d:4e:5f' })],
  productUuid: '00112233-4455-6677-8899-aabbccddeeff\n',
};

// Calls `method` once per argument list, each call after a "--case N" line, and ends each case
// with "=" and the JSON of what the call returned (or "!" and what it threw).
function callScript(method, argumentLists) {
  return `
    const { QuonDriveExtension } = require(ADDON);
    const device = new QuonDriveExtension();
    const calls = [${argumentLists.map((args) => `() => device.${method}(${args})`).join(',\n')}];
    calls.forEach((call, i) => {
      writeMarker('--case ' + i + '\\n');
      try { writeMarker('=' + JSON.stringify(call()) + '\\n'); }
      catch (error) { writeMarker('!' + error + '\\n'); }
    });
  `;
}

function runCalls(world, method, argumentLists) {
  const { status, stdout, stderr } = runNode(callScript(method, argumentLists), { prefix: worldPrefix(world) });
  assert.equal(status, 0, stderr);
  return splitCases(stdout);
}

const expectedOutput = (lines, result) =>
  Buffer.concat([...lines.map((line) => Buffer.concat([Buffer.from(line), Buffer.from('\n')])),
    Buffer.from(`=${JSON.stringify(result)}\n`)]);

describe('salts, byte for byte', { skip }, () => {
  const methods = [
    { method: 'getMacDeviceIdentify', value: ADDRESS, lines: [ADDRESS] },
    { method: 'getMacUUID', value: UUID, lines: ['s6', '1', UUID] },
  ];
  for (const { method, value, lines } of methods) {
    test(method, () => {
      const outputs = runCalls(STANDARD_WORLD, method, SALTS.map(({ args }) => args));
      SALTS.forEach(({ name, salt }, i) => {
        const saltBytes = Buffer.isBuffer(salt) ? salt : Buffer.from(salt ?? '');
        const expected = expectedOutput(
          [...(salt === null ? [] : [saltBytes]), ...lines],
          md5Hex(Buffer.concat([Buffer.from(value), saltBytes])),
        );
        assert.deepEqual(outputs.get(i), expected, `${method} with ${name}`);
      });
    });
  }

  test('the worked values without a salt', () => {
    assert.deepEqual(runCalls(STANDARD_WORLD, 'getMacDeviceIdentify', ['']).get(0),
      expectedOutput([ADDRESS], '88440ff9dd5d5c6819d6d4652279a1bc'));
    assert.deepEqual(runCalls(STANDARD_WORLD, 'getMacUUID', ['']).get(0),
      expectedOutput(['s6', '1', UUID], '320fc9484f9d0c0b45733192a5341e68'));
  });
});

describe('getMacDeviceIdentify on the real kernel', { skip }, () => {
  const CASES = [
    { name: '00:11:22:33:44:55 first', world: STANDARD_WORLD,
      lines: ['00-11-22-33-44-55'], result: '88440ff9dd5d5c6819d6d4652279a1bc' },
    { name: '0a:1b:2c:3d:4e:5f first, written in upper case',
      world: { vethPairs: [pair({ index: 20, address: '00:11:22:33:44:55' }, { index: 10, address: '0a:1b:2c:3d:4e:5f' })] },
      lines: ['0A-1B-2C-3D-4E-5F'], result: '260e500dcdf99e6ddd6509c116039283' },
    { name: 'the lowest index wins, not the order of creation',
      world: { vethPairs: [pair({ index: 40, address: '02:00:00:00:00:40' }, { index: 41, address: '02:00:00:00:00:41' }),
        [{ name: 'w0', index: 7, address: '02:00:00:00:00:07' }, { name: 'w1', index: 8, address: '02:00:00:00:00:08' }]] },
      lines: ['02-00-00-00-00-07'], result: md5Hex('02-00-00-00-00-07') },
    { name: 'only the loopback', world: {}, lines: [], result: '' },
  ];
  for (const { name, world, lines, result } of CASES) {
    test(name, () => {
      assert.deepEqual(runCalls(world, 'getMacDeviceIdentify', ['']).get(0), expectedOutput(lines, result));
    });
  }

  test('only the loopback with a salt: the salt line, then the empty result', () => {
    assert.deepEqual(runCalls({}, 'getMacDeviceIdentify', ['"abc"']).get(0), expectedOutput(['abc'], ''));
  });

  test('every call reads the adapters afresh', () => {
    const { status, stdout, stderr } = runNode(`
      const { execFileSync } = require('child_process');
      const { QuonDriveExtension } = require(ADDON);
      const device = new QuonDriveExtension();
      const results = [device.getMacDeviceIdentify()];
      execFileSync('ip', ['link', 'add', 'n0', 'index', '5', 'address', '02:aa:bb:cc:dd:ee',
                          'type', 'veth', 'peer', 'name', 'n1', 'index', '6']);
      results.push(device.getMacDeviceIdentify());
      execFileSync('ip', ['link', 'delete', 'n0']);
      results.push(device.getMacDeviceIdentify());
      process.stdout.write(JSON.stringify(results) + '\\n');
    `, { prefix: worldPrefix(STANDARD_WORLD) });
    assert.equal(status, 0, stderr);
    assert.equal(stdout.toString(), [
      '00-11-22-33-44-55', '02-AA-BB-CC-DD-EE', '00-11-22-33-44-55',
      JSON.stringify(['88440ff9dd5d5c6819d6d4652279a1bc', md5Hex('02-AA-BB-CC-DD-EE'),
        '88440ff9dd5d5c6819d6d4652279a1bc']), ''].join('\n'));
  });
});

describe('getMacUUID from the platform files', { skip }, () => {
  const MACHINE_ID = '00112233445566778899aabbccddeeff\n';
  const CASES = [
    { name: 'the product UUID, in upper case', world: { productUuid: '00112233-4455-6677-8899-aabbccddeeff\n' },
      uuid: UUID },
    { name: 'the product UUID wins over the machine id',
      world: { productUuid: '11111111-2222-3333-4444-555555555555\n', machineId: MACHINE_ID },
      uuid: '11111111-2222-3333-4444-555555555555' },
    { name: 'no product UUID: the machine id as a UUID', world: { machineId: MACHINE_ID }, uuid: UUID },
    { name: 'an all-zero product UUID is a placeholder',
      world: { productUuid: '00000000-0000-0000-0000-000000000000\n', machineId: MACHINE_ID }, uuid: UUID },
    { name: 'an all-F product UUID is a placeholder',
      world: { productUuid: 'FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF\n', machineId: MACHINE_ID }, uuid: UUID },
    { name: 'no /etc/machine-id: the D-Bus machine id',
      world: { dbusMachineId: 'ffeeddccbbaa99887766554433221100\n' }, uuid: 'FFEEDDCC-BBAA-9988-7766-554433221100' },
  ];
  for (const { name, world, uuid } of CASES) {
    const noDbus = unavailable(world.dbusMachineId && !fs.existsSync(DBUS_DIRECTORY) && `${DBUS_DIRECTORY} does not exist here`);
    test(name, { skip: noDbus }, () => {
      assert.deepEqual(runCalls(world, 'getMacUUID', ['']).get(0), expectedOutput(['s6', '1', uuid], md5Hex(uuid)));
    });
  }

  test('no source at all: no object, an empty UUID line and the empty result', () => {
    assert.deepEqual(runCalls({}, 'getMacUUID', ['', '"salt"']), new Map([
      [0, expectedOutput(['s6', '0', ''], '')],
      [1, expectedOutput(['salt', 's6', '0', ''], '')],
    ]));
  });
});

describe('standard output that cannot be written', { skip }, () => {
  test('changes no result and throws nothing', () => {
    // Every diagnostic line fails here; the results go out on standard error instead.
    const [command, ...prefix] = worldPrefix(STANDARD_WORLD);
    const script = `
      const { QuonDriveExtension } = require(${JSON.stringify(addonPath)});
      const device = new QuonDriveExtension();
      const results = [device.getMacDeviceIdentify(), device.getMacUUID('abc'), device.getMacDeviceIdentify('abc')];
      process.stderr.write(JSON.stringify(results));
    `;
    const output = fs.openSync('/dev/full', 'w');
    try {
      const result = spawnSync(command, [...prefix, process.execPath, '-e', script],
        { stdio: ['ignore', output, 'pipe'], encoding: 'utf8' });
      assert.equal(result.status, 0, result.stderr);
      assert.deepEqual(JSON.parse(result.stderr), ['88440ff9dd5d5c6819d6d4652279a1bc',
        md5Hex(`${UUID}abc`), md5Hex(`${ADDRESS}abc`)]);
    } finally {
      fs.closeSync(output);
    }
  });
});
