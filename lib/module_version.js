// Which Node.js a built add-on is for, read from the file without loading it. Every build of
// this module exports the host's well-known initializer node_register_module_v<ABI>: its name
// in the dynamic symbol table (ELF) or the export table (PE) carries the NODE_MODULE_VERSION the
// file was compiled against. Loading a file built for another ABI is no way to find out: with
// immediate binding it fails on the first missing V8 symbol instead of naming the versions.
'use strict';

const fs = require('fs');

const INITIALIZER = /^_?node_register_module_v(\d+)$/;

// The names a shared library exports: from an ELF64 little-endian file its defined dynamic
// symbols, from a PE file (32 or 64-bit) its export table; null for any other format. A library
// whose tables or segments reach past the end of the file (one cut short) throws an error with
// code ERR_QUON_DAMAGED_BINARY: the dynamic loader would map it and die of SIGBUS.
function exportedNames(bytes) {
  try {
    if (bytes.length >= 4 && bytes.readUInt32BE(0) === 0x7f454c46) return elfNames(bytes);
    if (bytes.length >= 2 && bytes.readUInt16LE(0) === 0x5a4d) return peNames(bytes);
  } catch (error) {
    if (!(error instanceof RangeError)) throw error;
    const damaged = new Error(`a table of the library reaches past its end (${error.message})`);
    damaged.code = 'ERR_QUON_DAMAGED_BINARY';
    throw damaged;
  }
  return null;
}

function cString(bytes, offset) {
  const end = bytes.indexOf(0, offset);
  if (end < 0) throw new RangeError('unterminated name');
  return bytes.toString('latin1', offset, end);
}

const ELFCLASS64 = 2;
const ELFDATA2LSB = 1;
const SHT_DYNSYM = 11;
const SHN_UNDEF = 0;

function elfNames(bytes) {
  if (bytes.length < 64) throw new RangeError('no whole ELF header');
  if (bytes[4] !== ELFCLASS64 || bytes[5] !== ELFDATA2LSB) return null;
  const segmentTable = Number(bytes.readBigUInt64LE(0x20));
  const segmentSize = bytes.readUInt16LE(0x36);
  for (let index = 0; index < bytes.readUInt16LE(0x38); ++index) {
    const at = segmentTable + index * segmentSize;
    const end = Number(bytes.readBigUInt64LE(at + 8)) + Number(bytes.readBigUInt64LE(at + 32));
    if (end > bytes.length) throw new RangeError('a segment past the end of the file');
  }
  const sectionTable = Number(bytes.readBigUInt64LE(0x28));
  const sectionSize = bytes.readUInt16LE(0x3a);
  const sectionCount = bytes.readUInt16LE(0x3c);
  const section = (index) => {
    const at = sectionTable + index * sectionSize;
    return {
      type: bytes.readUInt32LE(at + 4),
      offset: Number(bytes.readBigUInt64LE(at + 24)),
      size: Number(bytes.readBigUInt64LE(at + 32)),
      link: bytes.readUInt32LE(at + 40),
      entrySize: Number(bytes.readBigUInt64LE(at + 56)),
    };
  };
  const names = [];
  for (let index = 0; index < sectionCount; ++index) {
    const symbols = section(index);
    if (symbols.type !== SHT_DYNSYM || symbols.entrySize < 24) continue;
    const strings = section(symbols.link);
    for (let at = symbols.offset; at + symbols.entrySize <= symbols.offset + symbols.size;
      at += symbols.entrySize) {
      if (bytes.readUInt16LE(at + 6) === SHN_UNDEF) continue;
      const name = bytes.readUInt32LE(at);
      if (name >= strings.size) throw new RangeError('name outside the string table');
      names.push(cString(bytes, strings.offset + name));
    }
  }
  return names;
}

const PE32 = 0x10b;
const PE32_PLUS = 0x20b;

function peNames(bytes) {
  if (bytes.length < 64) throw new RangeError('no whole DOS header');
  const pe = bytes.readUInt32LE(0x3c);
  if (bytes.readUInt32LE(pe) !== 0x00004550) return null; // "PE\0\0"
  const sectionCount = bytes.readUInt16LE(pe + 6);
  const optional = pe + 24;
  const optionalSize = bytes.readUInt16LE(pe + 20);
  const magic = bytes.readUInt16LE(optional);
  if (magic !== PE32 && magic !== PE32_PLUS) return null;
  // The data directories follow the fields whose width differs between the two formats.
  const directories = optional + (magic === PE32 ? 96 : 112);
  const directoryCount = bytes.readUInt32LE(directories - 4);
  if (directoryCount < 1) return [];
  const exportRva = bytes.readUInt32LE(directories);
  if (exportRva === 0) return [];

  const sections = optional + optionalSize;
  const fileOffset = (rva) => {
    for (let index = 0; index < sectionCount; ++index) {
      const at = sections + index * 40;
      const virtualSize = bytes.readUInt32LE(at + 8);
      const virtualAddress = bytes.readUInt32LE(at + 12);
      const rawSize = bytes.readUInt32LE(at + 16);
      if (rva >= virtualAddress && rva < virtualAddress + Math.max(virtualSize, rawSize)) {
        return rva - virtualAddress + bytes.readUInt32LE(at + 20);
      }
    }
    throw new RangeError('address outside every section');
  };
  const exports = fileOffset(exportRva);
  const nameCount = bytes.readUInt32LE(exports + 24);
  const nameTable = fileOffset(bytes.readUInt32LE(exports + 32));
  const names = [];
  for (let index = 0; index < nameCount; ++index) {
    names.push(cString(bytes, fileOffset(bytes.readUInt32LE(nameTable + index * 4))));
  }
  return names;
}

// The NODE_MODULE_VERSION the add-on at `file` was built for, or null when the file does not
// say (another format, or no initializer among its exports); throws for a damaged library.
function moduleVersion(file) {
  const names = exportedNames(fs.readFileSync(file)) || [];
  for (const name of names) {
    const match = INITIALIZER.exec(name);
    if (match) return Number(match[1]);
  }
  return null;
}

module.exports = { exportedNames, moduleVersion };
