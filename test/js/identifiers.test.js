// Both identifiers from a real Node.js process, in network and mount namespaces with chosen
// adapters and identity files, checked byte for byte on standard output and against Node's MD5.
'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('child_process');
const fs = require('fs');
const { DBUS_DIRECTORY, addonPath, md5Hex, namespaceUnavailableReason, runNode, splitCases, worldPrefix } = require('./helpers');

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
      process.stdout.write('--case ' + i + '\\n');
      try { process.stdout.write('=' + JSON.stringify(call()) + '\\n'); }
      catch (error) { process.stdout.write('!' + error + '\\n'); }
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

// The bytes of texts (as UTF-8) and byte arrays, one after the other.
const bytes = (...parts) => Buffer.concat(parts.map((part) => Buffer.from(part)));

// The argument lists of one call each; `salt` is what the call must use (null: no salt line).
const SALTS = [
  { name: 'no argument', args: '', salt: null },
  { name: 'the empty string', args: '""', salt: '' },
  { name: 'one string', args: '"abc"', salt: 'abc' },
  { name: 'two arguments', args: '"abc", "def"', salt: null },
  { name: 'undefined passed explicitly', args: 'undefined', salt: 'undefined' },
  { name: 'a number', args: '42.5', salt: '42.5' },
  { name: 'an object with its own toString', args: '{ toString() { return "own" } }', salt: 'own' },
  { name: 'an object whose toString throws', args: '{ toString() { throw new Error("no") } }', salt: '' },
  { name: 'a symbol', args: 'Symbol("s")', salt: '' },
  { name: 'a U+0000 inside', args: '"ab\\u0000cd"', salt: 'ab' },
  { name: 'text beyond ASCII', args: '"zäöü€😀"', salt: 'zäöü€😀' },
  // A lone surrogate keeps its three-byte form (not U+FFFD) on every Node.js, in a short salt
  // and in a long one (256 UTF-8 bytes or more), from a string or from any other value.
  { name: 'a lone surrogate', args: '"a\\ud800"', salt: bytes('a', [0xed, 0xa0, 0x80]) },
  { name: 'a lone surrogate ending 255 bytes', args: '"a".repeat(252) + "\\ud800"',
    salt: bytes('a'.repeat(252), [0xed, 0xa0, 0x80]) },
  { name: 'a lone surrogate ending 256 bytes', args: '"a".repeat(253) + "\\ud800"',
    salt: bytes('a'.repeat(253), [0xed, 0xa0, 0x80]) },
  { name: 'a lone low surrogate before 300 bytes', args: '"\\udc00" + "b".repeat(300)',
    salt: bytes([0xed, 0xb0, 0x80], 'b'.repeat(300)) },
  { name: '84 units of three bytes each', args: '"\\u20ac".repeat(83) + "\\udbff"',
    salt: bytes(Buffer.from([0xe2, 0x82, 0xac]).toString().repeat(83), [0xed, 0xaf, 0xbf]) },
  { name: '85 units of three bytes each', args: '"\\u20ac".repeat(85)',
    salt: bytes(Buffer.from([0xe2, 0x82, 0xac]).toString().repeat(85)) },
  { name: 'a three-byte character across byte 256', args: '"a".repeat(255) + "\\u20ac"',
    salt: bytes('a'.repeat(255), [0xe2, 0x82, 0xac]) },
  { name: 'a four-byte character across byte 256', args: '"a".repeat(254) + "\\ud83d\\ude00"',
    salt: bytes('a'.repeat(254), [0xf0, 0x9f, 0x98, 0x80]) },
  { name: 'a pair whose halves were joined at run time, past byte 256',
    args: '"a".repeat(300) + ((high) => high)("\\ud83d") + "\\ude00"',
    salt: bytes('a'.repeat(300), [0xf0, 0x9f, 0x98, 0x80]) },
  { name: 'a U+0000 past byte 256', args: '"a".repeat(300) + "\\u0000b"', salt: bytes('a'.repeat(300)) },
  { name: 'an object whose toString returns a lone surrogate',
    args: '{ toString() { return "\\udfff" } }', salt: bytes([0xed, 0xbf, 0xbf]) },
  { name: 'an object whose toString returns 256 bytes and a lone surrogate',
    args: '{ toString() { return "c".repeat(256) + "\\ud83d" } }', salt: bytes('c'.repeat(256), [0xed, 0xa0, 0xbd]) },
  { name: 'an array holding a lone surrogate', args: '["\\ud800", 1]', salt: bytes([0xed, 0xa0, 0x80], ',1') },
];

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
    const noDbus = world.dbusMachineId && !fs.existsSync(DBUS_DIRECTORY) && `${DBUS_DIRECTORY} does not exist here`;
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
