// The add-on's binary, found by name and loaded: what both entry points run at every start.
//
// A successful start pays only for what keeps a bad file from killing the process: two stats to
// choose the file, a few hundred bytes read to see that the dynamic loader can map it, and the
// `require`. Mapping a file cut short dies of SIGBUS, one whose tables were zeroed (a same-size
// copy that lost its tail, a sparse file) of SIGSEGV, so the guard checks exactly what the loader
// would trip on first: a regular file of this machine's format and architecture whose headers,
// segments (or sections) and symbol table lie inside it. Anything else, and a load that fails,
// is explained by lib/module_version.js, which reads the file's whole export table and is
// loaded only then.
//
// This file is small and needs no module but fs, and reads into typed arrays rather than Buffer
// (each module and API costs at its first use).
'use strict';

const fs = require('fs');

// Paths are joined by hand: `path` would be one more module to load.
const SEP = process.platform === 'win32' ? '\\' : '/';
// An ES module bundle has no __dirname: then there is no package to look in.
const here = typeof __dirname === 'string' ? __dirname : undefined;
const packageRoot = here === undefined ? undefined : here.slice(0, here.lastIndexOf(SEP));

// The variables by which node-gyp-build looks elsewhere or for another platform: with any of
// them set, it chooses.
const NODE_GYP_BUILD_SETTINGS = ['PREBUILDS_ONLY', 'QUON_DRIVE_EXTENSION_PREBUILD', 'npm_config_arch',
  'npm_config_platform'];

// The machine field of each architecture a Node.js may run on: ELF's e_machine, PE's Machine.
const ELF_MACHINES = { ia32: 3, x64: 62, arm: 40, arm64: 183, ppc64: 21, s390x: 22, riscv64: 243, loong64: 258 };
const PE_MACHINES = { ia32: 0x14c, x64: 0x8664, arm64: 0xaa64 };

// ---- the crash guard ----

const SHT_DYNSYM = 11;
const SHN_LORESERVE = 0xff00;
const HEAD_BYTES = 4096; // the headers, and with them most often the program headers or the PE sections

// `length` bytes at `offset` of the open file `file` ({ fd, size, head }), or null where they
// are not all inside it. The first HEAD_BYTES are read once.
function bytesAt(file, offset, length) {
  if (!(offset >= 0 && length >= 0 && offset + length <= file.size)) return null;
  if (offset + length <= file.head.byteLength) return new DataView(file.head.buffer, offset, length);
  const bytes = new Uint8Array(length);
  for (let done = 0; done < length;) {
    const read = fs.readSync(file.fd, bytes, done, length - done, offset + done);
    if (read === 0) return null; // the file shrank meanwhile
    done += read;
  }
  return new DataView(bytes.buffer);
}

// Why the dynamic loader cannot safely map `file` as an ELF library for this machine, or null.
function elfFault(file, machine) {
  const head = file.view;
  const wide = head.getUint8(4) === 2;
  const data = head.getUint8(5);
  if ((!wide && head.getUint8(4) !== 1) || (data !== 1 && data !== 2)) return 'an ELF header of no known class';
  const little = data === 1;
  const header = wide ? 64 : 52;
  if (file.size < header) return 'a cut ELF header';
  if (head.getUint16(18, little) !== machine) return 'an ELF file of another machine';
  // An offset or size: past 2^53 inexact, but then far past any file's end.
  const word = wide
    ? (view, at) => view.getUint32(at + (little ? 4 : 0), little) * 2 ** 32 + view.getUint32(at + (little ? 0 : 4), little)
    : (view, at) => view.getUint32(at, little);
  const [phoff, shoff, sizes] = wide ? [0x20, 0x28, 0x34] : [0x1c, 0x20, 0x28];
  const [segmentSize, sectionSize] = wide ? [56, 64] : [32, 40];
  if (head.getUint16(sizes, little) !== header || head.getUint16(sizes + 2, little) !== segmentSize ||
    head.getUint16(sizes + 6, little) !== sectionSize) {
    return 'an ELF header whose sizes its class does not have';
  }
  const segments = head.getUint16(sizes + 4, little);
  const sections = head.getUint16(sizes + 8, little);
  if (segments === 0 || sections === 0 || sections >= SHN_LORESERVE) return 'no segments or sections';
  const segmentTable = bytesAt(file, word(head, phoff), segments * segmentSize);
  if (!segmentTable) return 'a segment table past the end of the file';
  const [fileOffset, fileBytes] = wide ? [8, 32] : [4, 16];
  for (let at = 0; at < segmentTable.byteLength; at += segmentSize) {
    if (word(segmentTable, at + fileOffset) + word(segmentTable, at + fileBytes) > file.size) {
      return 'a segment past the end of the file';
    }
  }
  const sectionTable = bytesAt(file, word(head, shoff), sections * sectionSize);
  if (!sectionTable) return 'a section table past the end of the file';
  const [sectionOffset, sectionBytes] = wide ? [24, 32] : [16, 20];
  for (let at = 0; at < sectionTable.byteLength; at += sectionSize) {
    if (sectionTable.getUint32(at + 4, little) !== SHT_DYNSYM) continue;
    const end = word(sectionTable, at + sectionOffset) + word(sectionTable, at + sectionBytes);
    return end <= file.size ? null : 'a symbol table past the end of the file';
  }
  return 'no dynamic symbol table';
}

const PE_SECTIONS_MAX = 96; // the most the Windows loader accepts

// Why the Windows loader cannot safely map `file` as a PE library for this machine, or null.
function peFault(file, machine) {
  const pe = file.size >= 64 ? file.view.getUint32(0x3c, true) : -1;
  const coff = bytesAt(file, pe, 24);
  if (!coff || coff.getUint32(0, true) !== 0x00004550) return 'no PE header'; // "PE\0\0"
  if (coff.getUint16(4, true) !== machine) return 'a PE file of another machine';
  const sectionCount = coff.getUint16(6, true);
  const optionalSize = coff.getUint16(20, true);
  if (sectionCount === 0 || sectionCount > PE_SECTIONS_MAX || optionalSize < 64) return 'no sections or optional header';
  const optional = bytesAt(file, pe + 24, optionalSize + sectionCount * 40);
  if (!optional) return 'a section table past the end of the file';
  if (optional.getUint32(60, true) > file.size) return 'headers past the end of the file'; // SizeOfHeaders
  for (let at = optionalSize; at < optional.byteLength; at += 40) {
    if (optional.getUint32(at + 20, true) + optional.getUint32(at + 16, true) > file.size) {
      return 'a section past the end of the file';
    }
  }
  return null;
}

// Whether the library at `path` ({ path, stats }) is safe to hand to the loader of `platform`
// and `arch`: null, or { reason } (with `code` when it could not be read at all).
function crashGuard({ path, stats }, platform = process.platform, arch = process.arch) {
  if (!stats || !stats.isFile()) return { reason: 'not a regular file' };
  let fd;
  try {
    // Not blocking: a pipe put there since the stat would otherwise wait for a writer.
    fd = fs.openSync(path, fs.constants.O_RDONLY | (fs.constants.O_NONBLOCK || 0));
  } catch (error) {
    return { reason: 'it cannot be opened', code: error.code };
  }
  try {
    if (stats.size < 64) return { reason: 'too short' };
    const file = { fd, size: stats.size, head: new Uint8Array(0) };
    const head = bytesAt(file, 0, Math.min(stats.size, HEAD_BYTES));
    if (!head) return { reason: 'too short' }; // it shrank since the stat
    file.head = new Uint8Array(head.buffer);
    file.view = head;
    const reason = platform === 'win32'
      ? (file.view.getUint16(0, true) === 0x5a4d ? peFault(file, PE_MACHINES[arch]) : 'no PE file') // "MZ"
      : (file.view.getUint32(0) === 0x7f454c46 ? elfFault(file, ELF_MACHINES[arch]) : 'no ELF file');
    return reason && { reason };
  } catch (error) {
    return { reason: 'it cannot be read', code: error.code };
  } finally {
    fs.closeSync(fd);
  }
}

// ---- finding and loading ----

// { path, stats } of what is at `path`, or undefined where nothing is. Anything but a file (a
// directory, a link that loops, a folder that cannot be searched) is found too, for the guard to
// refuse by name.
function lookUp(path) {
  try {
    const stats = fs.statSync(path, { throwIfNoEntry: false });
    return stats && { path, stats };
  } catch (error) {
    return error.code === 'ENOENT' || error.code === 'ENOTDIR' ? undefined : { path };
  }
}

// prebuildify's name for this ABI: on Linux with the C library (musl where Alpine's release file
// is, as node-gyp-build decides), on Windows without.
function prebuiltName() {
  const name = `quon_drive_extension.abi${process.versions.modules}`;
  if (process.platform !== 'linux') return `${name}.node`;
  const libc = process.env.LIBC || (fs.existsSync('/etc/alpine-release') ? 'musl' : 'glibc');
  return `${name}.${libc}.node`;
}

// The binaries to try, in node-gyp-build's order, each found by one stat: build/Release's build,
// then the prebuilt binary; where the package holds neither, a prebuilt binary in a prebuilds/
// folder beside this file (an application that bundled this code and copied the package's
// prebuilds/ beside its bundle). Empty when node-gyp-build must search (its settings are set, or
// none is there by name).
function candidates() {
  if (packageRoot === undefined || NODE_GYP_BUILD_SETTINGS.some((name) => process.env[name])) return [];
  const folder = `prebuilds${SEP}${process.platform}-${process.arch}${SEP}${prebuiltName()}`;
  const found = [lookUp(`${packageRoot}${SEP}build${SEP}Release${SEP}quon_drive_extension.node`),
    lookUp(`${packageRoot}${SEP}${folder}`)].filter(Boolean);
  if (found.length === 0) {
    const beside = lookUp(`${here}${SEP}${folder}`);
    if (beside) found.push(beside);
  }
  return found;
}

// Why a file that may not be read is passed over for the next one: a build left by another user
// (sudo) is no reason to refuse a prebuilt binary that loads.
const UNREADABLE = ['EACCES', 'EPERM'];

let loaded;

// The native module's exports, from the binary found here, loaded once (in each thread); throws
// ERR_QUON_NO_BINARY, ERR_QUON_DAMAGED_BINARY or ERR_QUON_ABI_MISMATCH with the file and the fix
// (lib/module_version.js says which), or the loader's own error for a sound library of this ABI
// that does not load.
function loadAddon() {
  if (loaded) return loaded;
  let found = candidates();
  if (found.length === 0) {
    try {
      found = [lookUp(require('node-gyp-build').path(packageRoot)) || { path: '' }];
    } catch (cause) {
      throw require('./module_version').noBinary(cause);
    }
  }
  for (let index = 0; ; ++index) {
    const binary = found[index];
    const fault = crashGuard(binary);
    if (!fault) {
      try {
        loaded = require(binary.path);
        return loaded;
      } catch (cause) {
        throw require('./module_version').diagnosis(binary, undefined, cause);
      }
    }
    if (!(UNREADABLE.includes(fault.code) && index + 1 < found.length)) {
      throw require('./module_version').diagnosis(binary, fault);
    }
  }
}

module.exports = { ELF_MACHINES, PE_MACHINES, crashGuard, loadAddon };
