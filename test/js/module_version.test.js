// Reading which Node.js ABI a library was built for, from its exports, without loading it: ELF
// (the add-on as built here, and crafted 32/64-bit, little/big-endian images) and PE (32 and
// 64-bit Windows libraries made by mingw-w64, and crafted ones). A crafted file must cost work
// bounded by its own size: the bytes read are counted through fs.readSync, the only way the
// reader reads.
'use strict';

const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { AS_NOBODY, addonPath, fixtureDirectory, nobodyReason, unavailable } = require('./helpers');
const { moduleVersion } = require('../../lib/module_version');

const DAMAGED = { code: 'ERR_QUON_DAMAGED_BINARY' };

// moduleVersion(file) with the reads it made: { result | error, bytes, reads }. Nothing but
// positioned reads of a descriptor may be used.
function measured(file) {
  const { readSync, readFileSync } = fs;
  let bytes = 0;
  let reads = 0;
  fs.readSync = (...args) => {
    const read = readSync(...args);
    bytes += read;
    ++reads;
    return read;
  };
  fs.readFileSync = () => assert.fail('the reader read a whole file');
  try {
    return { result: moduleVersion(file), bytes, reads };
  } catch (error) {
    return { error, bytes, reads };
  } finally {
    fs.readSync = readSync;
    fs.readFileSync = readFileSync;
  }
}

const scratch = fixtureDirectory();
let fixtures = 0;
function writeFixture(name, bytes) {
  const file = path.join(scratch, `${++fixtures}-${name}`);
  fs.writeFileSync(file, bytes);
  return file;
}

test('the add-on built here says the running ABI, from a few kilobytes of it', (t) => {
  const { result, bytes, reads } = measured(addonPath);
  assert.equal(result, Number(process.versions.modules));
  assert.ok(bytes < 8192, `${bytes} bytes read`);
  t.diagnostic(`${bytes} of ${fs.statSync(addonPath).size} bytes read, in ${reads} reads`);
});

// ---- ELF images made here ----

// Writes `value` as an unsigned field of `size` bytes in the given byte order.
function put(bytes, at, value, size, little) {
  if (size === 8) {
    put(bytes, little ? at : at + 4, value >>> 0, 4, little);
    put(bytes, little ? at + 4 : at, Math.floor(value / 2 ** 32), 4, little);
  } else if (size === 4) {
    if (little) bytes.writeUInt32LE(value, at); else bytes.writeUInt32BE(value, at);
  } else if (little) {
    bytes.writeUInt16LE(value, at);
  } else {
    bytes.writeUInt16BE(value, at);
  }
}

const CLASSES = {
  64: { header: 64, segment: 56, section: 64, symbol: 24, word: 8,
    phoff: 0x20, shoff: 0x28, ehsize: 0x34, phentsize: 0x36, phnum: 0x38, shentsize: 0x3a, shnum: 0x3c, shstrndx: 0x3e,
    segmentOffset: 8, segmentFileSize: 32, sectionOffset: 24, sectionSize: 32, sectionLink: 40, sectionEntrySize: 56,
    symbolSection: 6 },
  32: { header: 52, segment: 32, section: 40, symbol: 16, word: 4,
    phoff: 0x1c, shoff: 0x20, ehsize: 0x28, phentsize: 0x2a, phnum: 0x2c, shentsize: 0x2e, shnum: 0x30, shstrndx: 0x32,
    segmentOffset: 4, segmentFileSize: 16, sectionOffset: 16, sectionSize: 20, sectionLink: 24, sectionEntrySize: 36,
    symbolSection: 14 },
};
const align = (value) => Math.ceil(value / 8) * 8;

// A shared library image: the ELF header, one loadable segment over the whole file, and the
// section table [null, .dynsym, .dynstr, then `dynsymCopies` more headers of the same .dynsym],
// whose symbols are [null, the imports (undefined), the exports (defined)]. Returns the bytes and
// where its parts are, for a case to break one.
function elfLibrary({ bits = 64, little = true, imports = ['malloc'], exports = ['node_register_module_v127'],
  dynsymCopies = 0 } = {}) {
  const c = CLASSES[bits];
  const names = [...imports, ...exports];
  const strings = Buffer.from(`\0${names.map((name) => `${name}\0`).join('')}`, 'latin1');
  const stringsAt = c.header + c.segment;
  const symbolsAt = align(stringsAt + strings.length);
  const symbolCount = 1 + names.length;
  const sectionsAt = align(symbolsAt + symbolCount * c.symbol);
  const sectionCount = 3 + dynsymCopies;
  const bytes = Buffer.alloc(sectionsAt + sectionCount * c.section);
  const w = (at, value, size) => put(bytes, at, value, size, little);

  bytes.write('\x7fELF', 0, 'latin1');
  bytes[4] = bits === 64 ? 2 : 1;
  bytes[5] = little ? 1 : 2;
  bytes[6] = 1;
  w(16, 3, 2); // ET_DYN
  w(c.phoff, c.header, c.word);
  w(c.shoff, sectionsAt, c.word);
  w(c.ehsize, c.header, 2);
  w(c.phentsize, c.segment, 2);
  w(c.phnum, 1, 2);
  w(c.shentsize, c.section, 2);
  w(c.shnum, sectionCount, 2);
  w(c.header, 1, 4); // PT_LOAD
  w(c.header + c.segmentOffset, 0, c.word);
  w(c.header + c.segmentFileSize, bytes.length, c.word);
  strings.copy(bytes, stringsAt);

  let nameAt = 1;
  names.forEach((name, index) => {
    const at = symbolsAt + (1 + index) * c.symbol;
    w(at, nameAt, 4);
    w(at + c.symbolSection, index < imports.length ? 0 : 1, 2);
    nameAt += name.length + 1;
  });
  const section = (index, type, offset, size, link, entrySize) => {
    const at = sectionsAt + index * c.section;
    w(at + 4, type, 4);
    w(at + c.sectionOffset, offset, c.word);
    w(at + c.sectionSize, size, c.word);
    w(at + c.sectionLink, link, 4);
    w(at + c.sectionEntrySize, entrySize, c.word);
  };
  section(1, 11, symbolsAt, symbolCount * c.symbol, 2, c.symbol);
  section(2, 3, stringsAt, strings.length, 0, 0);
  for (let copy = 0; copy < dynsymCopies; ++copy) section(3 + copy, 11, symbolsAt, symbolCount * c.symbol, 2, c.symbol);
  return { bytes, c, w, stringsAt, symbolsAt, sectionsAt, strings, section: (index) => sectionsAt + index * c.section };
}

describe('ELF images', () => {
  const FORMATS = [
    { name: 'ELF64 little-endian', bits: 64, little: true },
    { name: 'ELF64 big-endian', bits: 64, little: false },
    { name: 'ELF32 little-endian', bits: 32, little: true },
    { name: 'ELF32 big-endian', bits: 32, little: false },
  ];
  for (const { name, bits, little } of FORMATS) {
    test(`${name}: the initializer's ABI, past imports and other exports; no initializer says nothing`, () => {
      const exports = ['napi_thing', '_node_register_module_v', 'node_register_module_v12x', 'node_register_module_v147'];
      const file = writeFixture('lib.node', elfLibrary({ bits, little, imports: ['node_register_module_v108'], exports }).bytes);
      assert.equal(moduleVersion(file), 147);
      const none = writeFixture('none.node', elfLibrary({ bits, little, exports: ['napi_register_module_v1'] }).bytes);
      assert.equal(moduleVersion(none), null);
    });
  }

  // Each one breaks one count, size or offset of a valid image; the reader must refuse it having
  // read no more than the file (no table twice, none past its end).
  const BROKEN = [
    { name: 'section entries of size 0 and 65,535 sections', break: (l) => { l.w(l.c.shentsize, 0, 2); l.w(l.c.shnum, 0xffff, 2); } },
    { name: '65,535 sections of the right size', break: (l) => l.w(l.c.shnum, 0xffff, 2) },
    { name: 'an ELF header size its class does not have', break: (l) => l.w(l.c.ehsize, 80, 2) },
    { name: 'segment entries of another size', break: (l) => l.w(l.c.phentsize, 64, 2) },
    { name: 'a segment past the end of the file', break: (l) => l.w(l.c.header + l.c.segmentFileSize, l.bytes.length + 1, 8) },
    { name: 'a section table past the end', break: (l) => l.w(l.c.shoff, l.bytes.length - 64, 8) },
    { name: 'a section table offset beyond 2^53', break: (l) => l.w(l.c.shoff, 2 ** 60, 8) },
    { name: 'symbol entries of size 0', break: (l) => l.w(l.section(1) + l.c.sectionEntrySize, 0, 8) },
    { name: 'a symbol table past the end', break: (l) => l.w(l.section(1) + l.c.sectionSize, 24 * 1e6, 8) },
    { name: 'a symbol table linked to no section', break: (l) => l.w(l.section(1) + l.c.sectionLink, 7, 4) },
    { name: 'a symbol table linked to itself', break: (l) => l.w(l.section(1) + l.c.sectionLink, 1, 4) },
    { name: 'a string table past the end', break: (l) => l.w(l.section(2) + l.c.sectionSize, l.bytes.length, 8) },
    { name: 'a name outside the string table', break: (l) => l.w(l.symbolsAt + 2 * l.c.symbol, l.strings.length, 4) },
    {
      name: 'an initializer\'s name unterminated at the string table\'s end',
      break: (l) => l.w(l.section(2) + l.c.sectionSize, l.strings.length - 1, 8),
    },
  ];
  for (const { name, break: breakIt } of BROKEN) {
    test(`damaged: ${name}`, () => {
      const library = elfLibrary();
      breakIt(library);
      const file = writeFixture('broken.node', library.bytes);
      const { error, bytes } = measured(file);
      assert.equal(error && error.code, DAMAGED.code, error ? error.message : 'no error');
      assert.ok(bytes <= library.bytes.length, `${bytes} bytes read of ${library.bytes.length}`);
    });
  }

  // Before, every header that named the table walked it again: 65,279 walks of 2,000 names.
  test('a symbol table named by 65,276 more section headers is walked once', (t) => {
    const exports = [...Array.from({ length: 2000 }, (_, i) => `export_${i}`), 'node_register_module_v127'];
    const library = elfLibrary({ exports, dynsymCopies: 0xff00 - 4 });
    const file = writeFixture('copies.node', library.bytes);
    const { result, bytes, reads } = measured(file);
    assert.equal(result, 127);
    // The section table once, the symbols once, one name read per export.
    assert.ok(bytes < library.bytes.length + 2001 * 40, `${bytes} bytes read of ${library.bytes.length}`);
    assert.ok(reads < 2100, `${reads} reads`);
    t.diagnostic(`${bytes} bytes in ${reads} reads, file ${library.bytes.length} bytes`);
  });

  // A huge file holding nothing but a library's first bytes (its tables read as zeros): only
  // the header and the tables it names may be read. Before, the whole file was.
  test('a 3 GB sparse file with an ELF header says nothing, from a few hundred bytes', () => {
    const library = elfLibrary();
    const file = writeFixture('sparse.node', library.bytes.subarray(0, 64));
    fs.truncateSync(file, 3 * 2 ** 30);
    const { result, bytes } = measured(file);
    assert.equal(result, null);
    assert.ok(bytes <= 64 + 56 + 3 * 64, `${bytes} bytes read`);
  });

  // The dynamic loader maps such a file and dies of SIGBUS where the mapping passes its end.
  test('the add-on built here cut short anywhere is damaged', () => {
    const elf = fs.readFileSync(addonPath);
    const file = path.join(scratch, 'cut.node');
    const step = Math.ceil(elf.length / 97);
    for (const length of [...Array.from({ length: 97 }, (_, i) => 4 + i * step).filter((n) => n < elf.length), elf.length - 1]) {
      fs.writeFileSync(file, elf.subarray(0, length));
      assert.throws(() => moduleVersion(file), DAMAGED, `cut at ${length}`);
    }
  });
});

// ---- what is not a file, or cannot be read ----

describe('files that are no library', () => {
  const at = (name) => path.join(scratch, name);
  const CASES = [
    { name: 'a text file says nothing', make: (file) => fs.writeFileSync(file, 'node_register_module_v115\n'.repeat(8)), says: null },
    { name: 'an empty file', make: (file) => fs.writeFileSync(file, ''), reason: /^it is 0 bytes long, too short for a library$/ },
    { name: 'a file of 3 bytes', make: (file) => fs.writeFileSync(file, '\x7fEL', 'latin1'), reason: /^it is 3 bytes long/ },
    { name: 'an ELF magic alone', make: (file) => fs.writeFileSync(file, '\x7fELF', 'latin1'), reason: /reaches past its end/ },
    { name: 'a directory', make: (file) => fs.mkdirSync(file), reason: /^it is a directory$/ },
    { name: 'a link to itself', make: (file) => fs.symlinkSync(file, file), reason: /^it cannot be opened \(ELOOP\)$/ },
    {
      name: 'a named pipe with no writer (the read must not wait for one)',
      make: (file) => assert.equal(spawnSync('mkfifo', [file]).status, 0),
      reason: /^it is not a regular file$/,
    },
    { name: 'no file', make: () => {}, code: 'ERR_QUON_NO_BINARY' },
  ];
  CASES.forEach(({ name, make, says, reason, code }, index) => {
    test(name, () => {
      const file = at(`case${index}.node`);
      make(file);
      if (says !== undefined) {
        assert.equal(moduleVersion(file), says);
        return;
      }
      assert.throws(() => moduleVersion(file), (error) => {
        assert.equal(error.code, code || DAMAGED.code, error.message);
        if (reason) assert.match(error.message, reason);
        return true;
      });
    });
  });

  // Root reads any file: an unprivileged child meets the permission.
  const skip = unavailable(nobodyReason());
  test('a file that cannot be opened, for a user that may not read it', { skip }, () => {
    const open = fs.mkdtempSync(path.join(require('os').tmpdir(), 'quon-test-'));
    try {
      fs.chmodSync(open, 0o755);
      const file = path.join(open, 'unreadable.node');
      fs.copyFileSync(addonPath, file);
      fs.chmodSync(file, 0o000);
      const child = spawnSync(AS_NOBODY[0], [...AS_NOBODY.slice(1), process.execPath, '-e', `
        try { require(${JSON.stringify(path.resolve(__dirname, '../../lib/module_version'))}).moduleVersion(process.argv[1]); }
        catch (error) { process.stdout.write(JSON.stringify({ code: error.code, message: error.message })); }
      `, file], { encoding: 'utf8' });
      assert.equal(child.status, 0, child.stderr);
      assert.deepEqual(JSON.parse(child.stdout), { code: DAMAGED.code, message: 'it cannot be opened (EACCES)' });
    } finally {
      fs.rmSync(open, { recursive: true, force: true });
    }
  });
});

// ---- PE ----

// A PE32+ image: DOS header, PE header, the optional header with its export directory entry, one
// section (RVA 0x1000 at file offset 0x400) holding the export directory, the name pointer
// table and the names, in the order given (a linker sorts them).
function peLibrary(names) {
  const directoryRva = 0x1000;
  const tableRva = directoryRva + 40;
  const stringsRva = tableRva + names.length * 4;
  const strings = Buffer.from(names.map((name) => `${name}\0`).join(''), 'latin1');
  const raw = 40 + names.length * 4 + strings.length;
  const bytes = Buffer.alloc(0x400 + raw);
  bytes.write('MZ', 0, 'latin1');
  bytes.writeUInt32LE(0x40, 0x3c);
  bytes.write('PE\0\0', 0x40, 'latin1');
  bytes.writeUInt16LE(0x8664, 0x44);
  bytes.writeUInt16LE(1, 0x46); // sections
  bytes.writeUInt16LE(240, 0x54); // optional header size
  const optional = 0x58;
  bytes.writeUInt16LE(0x20b, optional);
  bytes.writeUInt32LE(16, optional + 108); // directories
  bytes.writeUInt32LE(directoryRva, optional + 112);
  bytes.writeUInt32LE(raw, optional + 116);
  const section = optional + 240;
  bytes.write('.edata', section, 'latin1');
  bytes.writeUInt32LE(raw, section + 8);
  bytes.writeUInt32LE(directoryRva, section + 12);
  bytes.writeUInt32LE(raw, section + 16);
  bytes.writeUInt32LE(0x400, section + 20);
  const directory = 0x400;
  bytes.writeUInt32LE(names.length, directory + 24);
  bytes.writeUInt32LE(tableRva, directory + 32);
  let nameRva = stringsRva;
  names.forEach((name, index) => {
    bytes.writeUInt32LE(nameRva, directory + 40 + index * 4);
    nameRva += name.length + 1;
  });
  strings.copy(bytes, directory + 40 + names.length * 4);
  return bytes;
}

describe('PE images', () => {
  test('the initializer among 50,000 sorted names, found by a few reads', (t) => {
    const names = [...Array.from({ length: 50000 }, (_, i) => `export_${String(i).padStart(5, '0')}`),
      'node_register_module_v127', 'zeta'].sort();
    const { result, reads, bytes } = measured(writeFixture('names.dll', peLibrary(names)));
    assert.equal(result, 127);
    assert.ok(reads < 100, `${reads} reads`);
    t.diagnostic(`${reads} reads, ${bytes} bytes`);
  });

  test('an underscore-decorated initializer, and none', () => {
    assert.equal(moduleVersion(writeFixture('decorated.dll', peLibrary(['_node_register_module_v108', 'other']))), 108);
    assert.equal(moduleVersion(writeFixture('none.dll', peLibrary(['napi_register_module_v1', 'other']))), null);
  });

  // Before, each of 50,000 names was looked up among 65,535 sections: 91 s.
  test('65,535 sections, more than Windows loads, are damaged before any is read', () => {
    const names = Array.from({ length: 50000 }, (_, i) => `export_${String(i).padStart(5, '0')}`);
    const bytes = peLibrary(names);
    bytes.writeUInt16LE(0xffff, 0x46);
    const { error, reads } = measured(writeFixture('sections.dll', bytes));
    assert.equal(error && error.code, DAMAGED.code);
    assert.match(error.message, /65535 sections, more than Windows loads \(96\)/);
    assert.ok(reads <= 3, `${reads} reads`);
  });

  const BROKEN = [
    { name: 'a PE header past the end', break: (bytes) => bytes.writeUInt32LE(bytes.length - 8, 0x3c) },
    { name: 'an export directory outside every section', break: (bytes) => bytes.writeUInt32LE(0x9000, 0x58 + 112) },
    { name: 'a name table past the end', break: (bytes) => bytes.writeUInt32LE(1e6, 0x400 + 24) },
    { name: 'a name outside every section', break: (bytes) => bytes.writeUInt32LE(0x9000, 0x400 + 40) },
  ];
  for (const { name, break: breakIt } of BROKEN) {
    test(`damaged: ${name}`, () => {
      const bytes = peLibrary(['node_register_module_v127']);
      breakIt(bytes);
      assert.throws(() => moduleVersion(writeFixture('broken.dll', bytes)), DAMAGED);
    });
  }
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
      assert.equal(moduleVersion(library), 127);
      const cut = path.join(directory, 'cut.node');
      fs.writeFileSync(cut, fs.readFileSync(library).subarray(0, 200));
      assert.throws(() => moduleVersion(cut), DAMAGED);
    });
  }
});

// ---- the crash guard ----

// The entry point's guard, run before every load: a library of this machine whose tables the loader
// maps passes it from a few hundred bytes; one the loader would die on, or that is for another
// machine, does not, whatever its size.
describe('the crash guard', () => {
  const { crashGuard } = require('../../index.js')[Symbol.for('quon_drive_extension.internals')];
  // crashGuard for `file` on `platform`-`arch`, with the bytes it read.
  function guarded(file, platform, arch) {
    const { readvSync } = fs;
    let bytes = 0;
    fs.readvSync = (...args) => {
      const read = readvSync(...args);
      bytes += read;
      return read;
    };
    try {
      return { fault: crashGuard(file, platform, arch), bytes };
    } finally {
      fs.readvSync = readvSync;
    }
  }
  const reason = (file, platform, arch) => {
    const { fault } = guarded(file, platform, arch);
    return fault && fault.reason;
  };
  // `bytes` with the part from `from` (a fraction of its length) on cut off or zeroed.
  const cut = (bytes, from) => bytes.subarray(0, Math.floor(bytes.length * from));
  const zeroed = (bytes, from) => Buffer.from(bytes).fill(0, Math.floor(bytes.length * from));

  test('the add-on built here passes, from a few hundred bytes; for another machine it does not', () => {
    const { fault, bytes } = guarded(addonPath, 'linux', process.arch);
    assert.equal(fault, null);
    assert.ok(bytes <= 8192, `${bytes} bytes read`);
    assert.equal(reason(addonPath, 'linux', process.arch === 'arm64' ? 'x64' : 'arm64'), 'an ELF file of another machine');
    assert.equal(reason(addonPath, 'win32', process.arch), 'no PE file');
  });

  test('the add-on cut short, its tail zeroed, or as the start of a 3 GB sparse file fails', () => {
    const addon = fs.readFileSync(addonPath);
    const CASES = [
      ['cut after its first segment table', cut(addon, 0.02), /past the end of the file$/],
      ['cut in half', cut(addon, 0.5), /^a segment past the end of the file$/],
      ['cut by one byte', cut(addon, 1 - 1 / addon.length), /past the end of the file$/],
      ['its last quarter zeroed', zeroed(addon, 0.75), /^no dynamic symbol table$|no segments or sections|sizes/],
      ['its last byte zeroed and more', zeroed(addon, 0.98), /./],
      ['a text file', Buffer.from('not a library\n'.repeat(8)), /^no ELF file$/],
    ];
    for (const [name, bytes, expected] of CASES) {
      assert.match(String(reason(writeFixture('guarded.node', bytes), 'linux', process.arch)), expected, name);
    }
    const huge = writeFixture('huge.node', addon.subarray(0, 4096));
    fs.truncateSync(huge, 3 * 2 ** 30);
    const { fault, bytes } = guarded(huge, 'linux', process.arch);
    assert.ok(fault, 'a sparse file passed');
    assert.ok(bytes <= 65536, `${bytes} bytes read`);
  });

  test('a directory, a named pipe, a missing file and an empty one fail', () => {
    const directory = fixtureDirectory();
    const fifo = path.join(directory, 'fifo.node');
    assert.equal(spawnSync('mkfifo', [fifo]).status, 0);
    assert.deepEqual(crashGuard(directory), { reason: 'it cannot be read', code: 'EISDIR' });
    assert.deepEqual(crashGuard(fifo), { reason: 'it cannot be read', code: 'ESPIPE' });
    assert.deepEqual(crashGuard(path.join(directory, 'missing.node')), { reason: 'it cannot be opened', code: 'ENOENT' });
    assert.deepEqual(crashGuard(writeFixture('empty.node', '')), { reason: 'too short' });
  });

  // Real Windows libraries by mingw-w64 (the add-on's own Windows builds meet the guard in the real
  // node.exe: test/install/install.test.js).
  for (const { format, compiler } of WINDOWS_COMPILERS) {
    const arch = compiler.startsWith('i686') ? 'ia32' : 'x64';
    const probe = spawnSync(compiler, ['--version']);
    const skip = unavailable(probe.error && `${compiler} is not installed (mingw-w64)`);
    test(`a Windows library, ${format}: passes for its machine only; cut or with its headers gone, fails`, { skip }, () => {
      const directory = fixtureDirectory();
      fs.writeFileSync(path.join(directory, 'probe.c'), DLL_SOURCE);
      const library = path.join(directory, 'probe.node');
      const built = spawnSync(compiler, ['-shared', '-o', library, path.join(directory, 'probe.c')], { encoding: 'utf8' });
      assert.equal(built.status, 0, built.stderr);
      const { fault, bytes } = guarded(library, 'win32', arch);
      assert.equal(fault, null);
      assert.ok(bytes <= 8192, `${bytes} bytes read`);
      assert.equal(reason(library, 'win32', arch === 'ia32' ? 'x64' : 'ia32'), 'a PE file of another machine');
      assert.equal(reason(library, 'linux', arch), 'no ELF file');
      const bytesOf = fs.readFileSync(library);
      for (const [name, broken, expected] of [
        ['cut in half', cut(bytesOf, 0.5), /^a section past the end of the file$/],
        ['cut after 200 bytes', bytesOf.subarray(0, 200), /past the end of the file$/],
        ['its headers zeroed past the DOS header', Buffer.concat([bytesOf.subarray(0, 64), Buffer.alloc(bytesOf.length - 64)]), /^no PE header$/],
      ]) {
        assert.match(String(reason(writeFixture('guarded.node', broken), 'win32', arch)), expected, name);
      }
    });
  }
});
