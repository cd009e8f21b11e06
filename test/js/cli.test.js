// The Linux command-line program: the module's lines and a closing JSON line, byte for byte, and
// its exit status when standard output cannot take them.
'use strict';

const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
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

// Standard output the program cannot write to in full: a pipe whose reader has gone, and one
// whose reader never reads while the program has more to write than the pipe holds. The pipe is
// a FIFO in a scratch directory, opened at both ends here and passed as the program's fd 1.
const OUTPUT_CASES = [
  { name: 'a pipe whose reader has gone', args: [], keepReader: false },
  { name: 'a pipe whose reader never reads', args: ['s'.repeat(70000)], keepReader: true },
];

for (const { name, args, keepReader } of OUTPUT_CASES) {
  test(`quon-device-id: ${name} ends it with status 2, by no signal, within a bound`, { skip }, () => {
    const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'quon-cli-'));
    const fifo = path.join(directory, 'stdout');
    let reader;
    let writer;
    try {
      assert.equal(spawnSync('mkfifo', [fifo]).status, 0, 'mkfifo failed');
      reader = fs.openSync(fifo, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
      writer = fs.openSync(fifo, fs.constants.O_WRONLY);
      if (!keepReader) {
        fs.closeSync(reader);
        reader = undefined;
      }
      const [command, ...prefix] = worldPrefix(WORLD);
      const started = Date.now();
      const result = spawnSync(command, [...prefix, cliPath, ...args],
        { stdio: ['ignore', writer, 'pipe'], timeout: 30000 });
      const elapsed = Date.now() - started;
      assert.equal(result.signal, null, `ended by ${result.signal}`);
      assert.equal(result.status, 2, result.stderr.toString());
      // About the one wait (2 s) at most: a bound on blocking, not a speed.
      assert.ok(elapsed < 10000, `took ${elapsed} ms`);
    } finally {
      if (reader !== undefined) fs.closeSync(reader);
      if (writer !== undefined) fs.closeSync(writer);
      fs.rmSync(directory, { recursive: true, force: true });
    }
  });
}
