// Reading which Node.js ABI a library was built for, from its exports, without loading it: ELF
// (the add-on as built here) and PE (32 and 64-bit Windows libraries made by mingw-w64).
'use strict';

const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { addonPath, fixtureDirectory, unavailable } = require('./helpers');
const { exportedNames, moduleVersion } = require('../../lib/module_version');

test('the add-on built here says the running ABI', () => {
  assert.equal(moduleVersion(addonPath), Number(process.versions.modules));
});

test('a file that is no library says nothing', () => {
  const directory = fixtureDirectory();
  for (const [name, bytes] of [
    ['a text file', Buffer.from('node_register_module_v115\n'.repeat(8))],
    ['an empty file', Buffer.alloc(0)],
  ]) {
    const file = path.join(directory, 'case.node');
    fs.writeFileSync(file, bytes);
    assert.equal(moduleVersion(file), null, name);
  }
});

// The dynamic loader maps such a file and dies of SIGBUS where the mapping passes its end.
test('a library cut short anywhere is damaged', () => {
  const elf = fs.readFileSync(addonPath);
  const step = Math.ceil(elf.length / 97);
  for (let length = 4; length < elf.length; length += step) {
    assert.throws(() => exportedNames(elf.subarray(0, length)), { code: 'ERR_QUON_DAMAGED_BINARY' }, `cut at ${length}`);
  }
  assert.throws(() => exportedNames(elf.subarray(0, elf.length - 1)), { code: 'ERR_QUON_DAMAGED_BINARY' });
});

// A Windows DLL with the initializer of ABI 127 and one more export, by one mingw-w64 compiler.
const WINDOWS_COMPILERS = [
  { format: 'PE32 (ia32)', compiler: 'i686-w64-mingw32-gcc' },
  { format: 'PE32+ (x64)', compiler: 'x86_64-w64-mingw32-gcc' },
];
const DLL_SOURCE = `
__declspec(dllexport) void node_register_module_v127(void* e, void* m, void* c) { (void)e; (void)m; (void)c; }
__declspec(dllexport) int _register_quon_drive_extension_ = 0;
`;

describe('Windows libraries', () => {
  for (const { format, compiler } of WINDOWS_COMPILERS) {
    const probe = spawnSync(compiler, ['--version']);
    const skip = unavailable(probe.error && `${compiler} is not installed (mingw-w64)`);
    test(format, { skip }, () => {
      const directory = fixtureDirectory();
      fs.writeFileSync(path.join(directory, 'probe.c'), DLL_SOURCE);
      const library = path.join(directory, 'probe.node');
      const built = spawnSync(compiler, ['-shared', '-o', library, path.join(directory, 'probe.c')],
        { encoding: 'utf8' });
      assert.equal(built.status, 0, built.stderr);
      assert.deepEqual(exportedNames(fs.readFileSync(library)).sort(),
        ['_register_quon_drive_extension_', 'node_register_module_v127']);
      assert.equal(moduleVersion(library), 127);
      const bytes = fs.readFileSync(library);
      assert.throws(() => exportedNames(bytes.subarray(0, 200)), { code: 'ERR_QUON_DAMAGED_BINARY' });
    });
  }
});
