// Reads what the Windows build and its release checks need from a PE image (a DLL or an EXE, 32-
// or 64-bit): its machine, sections, export names, imports and delay-loaded imports by DLL, and on
// ia32 the SafeSEH table of its load configuration. Written here rather than taken from a tool's
// text output, so that the checks read the same fields on any machine that packs a release.
'use strict';

const fs = require('fs');

const MACHINES = { 0x14c: 'ia32', 0x8664: 'x64' };
const DIRECTORY = { export: 0, import: 1, baseRelocation: 5, loadConfig: 10, iat: 12, delayImport: 13 };
const SECTION_EXECUTE = 0x20000000;

class PeImage {
  // `bytes` is the whole file; throws an Error that says what is wrong when it is not a PE image.
  constructor(bytes) {
    this.bytes = bytes;
    if (bytes.length < 64 || bytes.readUInt16LE(0) !== 0x5a4d) throw new Error('not a PE file (no MZ header)');
    const pe = bytes.readUInt32LE(0x3c);
    if (pe + 24 > bytes.length || bytes.readUInt32LE(pe) !== 0x4550) throw new Error('not a PE file (no PE signature)');
    const machine = bytes.readUInt16LE(pe + 4);
    this.arch = MACHINES[machine] || `machine 0x${machine.toString(16)}`;
    const sectionCount = bytes.readUInt16LE(pe + 6);
    const optionalSize = bytes.readUInt16LE(pe + 20);
    this.characteristics = bytes.readUInt16LE(pe + 22);
    const optional = pe + 24;
    const magic = bytes.readUInt16LE(optional);
    if (magic !== 0x10b && magic !== 0x20b) throw new Error(`unknown optional header 0x${magic.toString(16)}`);
    this.is64 = magic === 0x20b;
    this.imageBase = this.is64 ? bytes.readBigUInt64LE(optional + 24) : BigInt(bytes.readUInt32LE(optional + 28));
    this.dllCharacteristics = bytes.readUInt16LE(optional + 70);
    const directories = optional + (this.is64 ? 112 : 96);
    const directoryCount = bytes.readUInt32LE(directories - 4);
    this.directories = [];
    for (let i = 0; i < directoryCount; i += 1) {
      this.directories.push({ rva: bytes.readUInt32LE(directories + 8 * i), size: bytes.readUInt32LE(directories + 8 * i + 4) });
    }
    this.sections = [];
    for (let i = 0, at = optional + optionalSize; i < sectionCount; i += 1, at += 40) {
      this.sections.push({
        name: bytes.toString('latin1', at, at + 8).replace(/\0+$/, ''),
        virtualSize: bytes.readUInt32LE(at + 8),
        rva: bytes.readUInt32LE(at + 12),
        rawSize: bytes.readUInt32LE(at + 16),
        rawOffset: bytes.readUInt32LE(at + 20),
        characteristics: bytes.readUInt32LE(at + 36),
      });
    }
  }

  static read(file) {
    return new PeImage(fs.readFileSync(file));
  }

  get isDll() {
    return (this.characteristics & 0x2000) !== 0;
  }

  directory(name) {
    const entry = this.directories[DIRECTORY[name]];
    return entry && entry.rva !== 0 ? entry : null;
  }

  // The file offset of `rva`, or -1 when no section's file data holds it.
  offset(rva) {
    for (const section of this.sections) {
      if (rva >= section.rva && rva < section.rva + Math.max(section.virtualSize, section.rawSize)) {
        const offset = rva - section.rva;
        return offset < section.rawSize ? section.rawOffset + offset : -1;
      }
    }
    return -1;
  }

  u32(rva) {
    const at = this.offset(rva);
    if (at < 0 || at + 4 > this.bytes.length) throw new Error(`RVA 0x${rva.toString(16)} is outside the file`);
    return this.bytes.readUInt32LE(at);
  }

  // A pointer-sized field at `rva`, as a BigInt.
  pointer(rva) {
    const at = this.offset(rva);
    if (at < 0) throw new Error(`RVA 0x${rva.toString(16)} is outside the file`);
    return this.is64 ? this.bytes.readBigUInt64LE(at) : BigInt(this.bytes.readUInt32LE(at));
  }

  string(rva) {
    const at = this.offset(rva);
    if (at < 0) throw new Error(`RVA 0x${rva.toString(16)} is outside the file`);
    const end = this.bytes.indexOf(0, at);
    return this.bytes.toString('latin1', at, end < 0 ? this.bytes.length : end);
  }

  exportNames() {
    const directory = this.directory('export');
    if (!directory) return [];
    const count = this.u32(directory.rva + 24);
    const names = this.u32(directory.rva + 32);
    const result = [];
    for (let i = 0; i < count; i += 1) result.push(this.string(this.u32(names + 4 * i)));
    return result;
  }

  // The names (or "#ordinal") of one import name table, with the RVA of each one's IAT slot.
  thunkNames(nameTable, addressTable) {
    const size = this.is64 ? 8 : 4;
    const ordinalFlag = this.is64 ? 1n << 63n : 1n << 31n;
    const result = [];
    for (let i = 0; ; i += 1) {
      const entry = this.pointer(nameTable + size * i);
      if (entry === 0n) break;
      const name = entry & ordinalFlag ? `#${Number(entry & 0xffffn)}` : this.string(Number(entry & 0x7fffffffn) + 2);
      result.push({ name, slot: addressTable + size * i });
    }
    return result;
  }

  // [{ dll, names: [{ name, slot }] }] of the import directory.
  imports() {
    const directory = this.directory('import');
    const result = [];
    if (!directory) return result;
    for (let at = directory.rva; ; at += 20) {
      const nameTable = this.u32(at);
      const dllName = this.u32(at + 12);
      const addressTable = this.u32(at + 16);
      if (dllName === 0) break;
      result.push({ dll: this.string(dllName), names: this.thunkNames(nameTable || addressTable, addressTable) });
    }
    return result;
  }

  // The same for the delay-load directory (version 2 descriptors: RVAs, not addresses).
  delayImports() {
    const directory = this.directory('delayImport');
    const result = [];
    if (!directory) return result;
    for (let at = directory.rva; ; at += 32) {
      const dllName = this.u32(at + 4);
      if (dllName === 0) break;
      result.push({ dll: this.string(dllName), attributes: this.u32(at), names: this.thunkNames(this.u32(at + 16), this.u32(at + 12)) });
    }
    return result;
  }

  // The ia32 load configuration's SafeSEH table as handler RVAs, or null when there is none.
  safeSehHandlers() {
    const directory = this.directory('loadConfig');
    if (!directory || this.is64) return null;
    const size = this.u32(directory.rva);
    if (size < 72) return null;
    const table = this.u32(directory.rva + 64);
    const count = this.u32(directory.rva + 68);
    if (table === 0) return null;
    const tableRva = Number(BigInt(table) - this.imageBase);
    const handlers = [];
    for (let i = 0; i < count; i += 1) handlers.push(this.u32(tableRva + 4 * i));
    return handlers;
  }

  // Each executable section's file bytes with its RVA.
  codeSections() {
    return this.sections.filter((section) => section.characteristics & SECTION_EXECUTE).map((section) => ({
      rva: section.rva,
      bytes: this.bytes.subarray(section.rawOffset, section.rawOffset + Math.min(section.rawSize, section.virtualSize || section.rawSize)),
    }));
  }
}

module.exports = { PeImage };
