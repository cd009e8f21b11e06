// Entry point: the add-on's class, from the binary for the running Node.js, found by name and
// loaded here. promises.js takes the binary's own exports from this file too.
//
// A successful start pays only for what keeps a bad file from killing the process: two lookups
// to choose the file, its first few kilobytes and its section table read to see that the dynamic
// loader can map it, and the load, as `require` does it. Mapping a file cut short dies of SIGBUS,
// one whose tables were zeroed (a same-size copy that lost its tail, a sparse file) of SIGSEGV,
// so the guard checks exactly what the loader would trip on first: a regular file of this
// machine's format and architecture whose headers, segments (or sections) and symbol table lie
// inside it. Anything else, and a load that fails, is explained by lib/module_version.js, which
// reads the headers and tables that lead to the file's node_register_module_v<ABI> export, up to
// that name, and is loaded only then.
//
// The loader is in this file, not one of its own, and it needs no module but fs and reads into
// typed arrays rather than Buffer: on a cold start each module file and API costs at its first
// use, and a second module file costs about as much as the whole guard. It reads with readvSync,
// whose first call costs half of readSync's (its checks are fewer). The functions every start
// runs are compiled with the file (the parentheses around each tell V8 so), not at their first
// call: a function compiled lazily is parsed twice. Those of the failure paths are not: compiled,
// code costs about twice what it costs only parsed.
'use strict';

// process.getBuiltinModule (Node.js 20.16 and 22.3 on) hands over fs for a fifth of what
// `require` costs at its first use of a built-in module.
const fs = process.getBuiltinModule ? process.getBuiltinModule('fs') : require('fs');

// Paths are joined by hand: `path` would be one more module to load.
const SEP = process.platform === 'win32' ? '\\' : '/';
// The package's folder; when this file was bundled, the bundle's, where an application can put
// the package's prebuilds/ folder. An ES module bundle has no __dirname: then there is none.
const packageRoot = typeof __dirname === 'string' ? __dirname : undefined;

// The variables by which node-gyp-build looks elsewhere or for another platform: with any of
// them set, it chooses.
const NODE_GYP_BUILD_SETTINGS = ['PREBUILDS_ONLY', 'QUON_DRIVE_EXTENSION_PREBUILD', 'npm_config_arch',
  'npm_config_platform'];

// The machine field of each architecture a Node.js may run on: ELF's e_machine, PE's Machine.
const MACHINES = {
  elf: { ia32: 3, x64: 62, arm: 40, arm64: 183, ppc64: 21, s390x: 22, riscv64: 243, loong64: 258 },
  pe: { ia32: 0x14c, x64: 0x8664, arm64: 0xaa64 },
};

// ---- the crash guard ----

const SHT_DYNSYM = 11;
const SHN_LORESERVE = 0xff00;
const HEAD_BYTES = 4096; // the headers, and with them most often the program headers or the PE sections

// The file is never stat'ed: a Stats object costs more on a cold start than all the reads. Its
// size is learnt by reading: a table that ends past it reads short, and one read whole shows
// that the file reaches its end (`file.reached`), so that a check below it reads nothing.

// `length` bytes at `offset` of the open file `file` ({ fd, head, headLength, reached }) as a
// DataView, or null where they are not all inside it.
const bytesAt = (function bytesAt(file, offset, length) {
  if (!(offset >= 0 && length >= 0 && offset + length <= 2 ** 53)) return null;
  if (offset + length <= file.headLength) return new DataView(file.head.buffer, offset, length);
  const bytes = new Uint8Array(length);
  for (let done = 0; done < length;) {
    const read = fs.readvSync(file.fd, [done === 0 ? bytes : bytes.subarray(done)], offset + done);
    if (read === 0) return null;
    done += read;
  }
  file.reached = Math.max(file.reached, offset + length);
  return new DataView(bytes.buffer);
});

// Whether `file` is at least `end` bytes long.
const reaches = (file, end) => end <= file.reached || (end <= 2 ** 53 && bytesAt(file, end - 1, 1) !== null);

// An unsigned field of `view` at `at`, 8 bytes wide in a 64-bit file: past 2^53 inexact, but then
// far past any file's end.
const field = (function field(view, at, wide, little) {
  if (!wide) return view.getUint32(at, little);
  return little ? view.getUint32(at + 4, true) * 2 ** 32 + view.getUint32(at, true)
    : view.getUint32(at, false) * 2 ** 32 + view.getUint32(at + 4, false);
});

// Why the dynamic loader cannot safely map `file` as an ELF library for this machine, or null.
// Written plainly (no destructuring, no closures): this runs once per process, in the interpreter.
const elfFault = (function elfFault(file, machine) {
  const head = file.view;
  const wide = head.getUint8(4) === 2;
  const little = head.getUint8(5) === 1;
  if ((!wide && head.getUint8(4) !== 1) || (!little && head.getUint8(5) !== 2)) return 'an ELF header of no known class';
  if (head.getUint16(18, little) !== machine) return 'an ELF file of another machine';
  // ELF64 and ELF32 differ in the header's field offsets and the entries' sizes.
  const sizes = wide ? 0x34 : 0x28;
  const segmentSize = wide ? 56 : 32;
  const sectionSize = wide ? 64 : 40;
  if (head.getUint16(sizes, little) !== (wide ? 64 : 52) || head.getUint16(sizes + 2, little) !== segmentSize ||
    head.getUint16(sizes + 6, little) !== sectionSize) {
    return 'an ELF header whose sizes its class does not have';
  }
  const segments = head.getUint16(sizes + 4, little);
  const sections = head.getUint16(sizes + 8, little);
  if (segments === 0 || sections === 0 || sections >= SHN_LORESERVE) return 'no segments or sections';
  const segmentTable = bytesAt(file, field(head, wide ? 0x20 : 0x1c, wide, little), segments * segmentSize);
  if (!segmentTable) return 'a segment table past the end of the file';
  // Read before the segments are judged, though judged after them: a linker puts it last, so
  // that read whole it shows every segment inside the file without a read of its own.
  const sectionTable = bytesAt(file, field(head, wide ? 0x28 : 0x20, wide, little), sections * sectionSize);
  let end = 0;
  for (let at = 0; at < segmentTable.byteLength; at += segmentSize) {
    // p_offset + p_filesz
    end = Math.max(end, field(segmentTable, at + (wide ? 8 : 4), wide, little) +
      field(segmentTable, at + (wide ? 32 : 16), wide, little));
  }
  if (!reaches(file, end)) return 'a segment past the end of the file';
  if (!sectionTable) return 'a section table past the end of the file';
  for (let at = 0; at < sectionTable.byteLength; at += sectionSize) {
    if (sectionTable.getUint32(at + 4, little) !== SHT_DYNSYM) continue;
    // sh_offset + sh_size
    end = field(sectionTable, at + (wide ? 24 : 16), wide, little) + field(sectionTable, at + (wide ? 32 : 20), wide, little);
    return reaches(file, end) ? null : 'a symbol table past the end of the file';
  }
  return 'no dynamic symbol table';
});

const PE_SECTIONS_MAX = 96; // the most the Windows loader accepts

// Why the Windows loader cannot safely map `file` as a PE library for this machine, or null.
function peFault(file, machine) {
  const pe = file.view.getUint32(0x3c, true);
  const coff = bytesAt(file, pe, 24);
  if (!coff || coff.getUint32(0, true) !== 0x00004550) return 'no PE header'; // "PE\0\0"
  if (coff.getUint16(4, true) !== machine) return 'a PE file of another machine';
  const sectionCount = coff.getUint16(6, true);
  const optionalSize = coff.getUint16(20, true);
  if (sectionCount === 0 || sectionCount > PE_SECTIONS_MAX || optionalSize < 64) return 'no sections or optional header';
  const optional = bytesAt(file, pe + 24, optionalSize + sectionCount * 40);
  if (!optional) return 'a section table past the end of the file';
  if (!reaches(file, optional.getUint32(60, true))) return 'headers past the end of the file'; // SizeOfHeaders
  let end = 0;
  for (let at = optionalSize; at < optional.byteLength; at += 40) {
    end = Math.max(end, optional.getUint32(at + 20, true) + optional.getUint32(at + 16, true));
  }
  return reaches(file, end) ? null : 'a section past the end of the file';
}

// Whether the library at `path` is safe to hand to the loader of `platform` and `arch`: null,
// or { reason } (with `code` when it could not be opened or read at all).
const crashGuard = (function crashGuard(path, platform = process.platform, arch = process.arch) {
  let fd;
  try {
    // Not blocking: a named pipe would otherwise wait for a writer; read, it then fails.
    fd = fs.openSync(path, fs.constants.O_RDONLY | (fs.constants.O_NONBLOCK || 0));
  } catch (error) {
    return { reason: 'it cannot be opened', code: error.code };
  }
  try {
    const file = { fd, head: new Uint8Array(HEAD_BYTES), headLength: 0, reached: 0 };
    file.headLength = fs.readvSync(fd, [file.head], 0); // a directory: EISDIR
    file.reached = file.headLength;
    if (file.headLength < 64) return { reason: 'too short' };
    file.view = new DataView(file.head.buffer);
    const reason = platform === 'win32'
      ? (file.view.getUint16(0, true) === 0x5a4d ? peFault(file, MACHINES.pe[arch]) : 'no PE file') // "MZ"
      : (file.view.getUint32(0) === 0x7f454c46 ? elfFault(file, MACHINES.elf[arch]) : 'no ELF file');
    return reason && { reason };
  } catch (error) {
    return { reason: 'it cannot be read', code: error.code };
  } finally {
    fs.closeSync(fd);
  }
});

// ---- finding and loading ----

// prebuildify's name for this ABI: on Linux with the C library (musl where Alpine's release file
// is, as node-gyp-build decides), on Windows without.
const prebuiltName = (function prebuiltName() {
  const name = `quon_drive_extension.abi${process.versions.modules}`;
  if (process.platform !== 'linux') return `${name}.node`;
  const libc = process.env.LIBC || (fs.existsSync('/etc/alpine-release') ? 'musl' : 'glibc');
  return `${name}.${libc}.node`;
});

// The binaries to try, in node-gyp-build's order, each found by name: build/Release's build,
// then the prebuilt binary. Empty when node-gyp-build must search (its settings are set, or
// neither is there). A link that loops or a folder that cannot be searched is not found here;
// node-gyp-build finds it by its name, and the guard refuses it.
const candidates = (function candidates() {
  if (packageRoot === undefined) return [];
  for (const name of NODE_GYP_BUILD_SETTINGS) if (process.env[name]) return [];
  return [`${packageRoot}${SEP}build${SEP}Release${SEP}quon_drive_extension.node`,
    `${packageRoot}${SEP}prebuilds${SEP}${process.platform}-${process.arch}${SEP}${prebuiltName()}`]
    .filter(fs.existsSync);
});

// Node.js's own require for the binary: webpack replaces `require` in a bundle by its own, which
// knows no file outside the bundle, and leaves __non_webpack_require__ as Node.js's.
// eslint-disable-next-line no-undef -- a name webpack defines in its bundles only
const requireBinary = typeof __webpack_require__ === 'function' ? __non_webpack_require__ : require;

// The binary loaded as `require` loads it, less require's lookup of a path known already (most
// of what `require` costs beyond the dlopen itself): Node.js's loader for `.node` files (with
// whatever checks a policy or a packager hooked into it) runs on a module that then goes in
// require's cache under the file's real path, the key `require` itself would use, so that a later
// `require` of the binary gets the same exports, and an earlier one's are taken from there. Left
// to `require`: a bundle's own require, Windows (whose real paths Node.js spells its own way), a
// path through a symbolic link (whose key depends on --preserve-symlinks), and a process that
// `node --watch` runs, where `require` tells the watcher of each file, so that a rebuilt binary
// restarts it.
const NodeModule = module.constructor;
const loadBinary = (function loadBinary(binary) {
  if (requireBinary !== require || SEP === '\\' || !NodeModule._extensions || !require.cache ||
    process.env.WATCH_REPORT_DEPENDENCIES) {
    return requireBinary(binary);
  }
  if (fs.realpathSync.native(binary) !== binary) return requireBinary(binary);
  const cached = require.cache[binary];
  if (cached) return cached.exports;
  const loaded = new NodeModule(binary, module); // a child of this file, as require makes it
  loaded.filename = binary;
  NodeModule._extensions['.node'](loaded, binary);
  loaded.loaded = true;
  require.cache[binary] = loaded;
  return loaded.exports;
});

// Why a file that may not be read is passed over for the next one: a build left by another user
// (sudo) is no reason to refuse a prebuilt binary that loads.
const UNREADABLE = ['EACCES', 'EPERM'];

// The native module's exports, from the binary found here (once per thread, as this file runs);
// throws ERR_QUON_NO_BINARY, ERR_QUON_DAMAGED_BINARY or ERR_QUON_ABI_MISMATCH with the file and
// the fix (lib/module_version.js says which), or the loader's own error for a sound library of
// this ABI that does not load.
const loadAddon = (function loadAddon() {
  const found = candidates();
  if (found.length === 0) found.push(searched());
  for (let index = 0; ; ++index) {
    const binary = found[index];
    const fault = crashGuard(binary);
    if (!fault) {
      try {
        return loadBinary(binary);
      } catch (cause) {
        throw diagnosis(binary, { loadError: cause });
      }
    }
    if (!(UNREADABLE.includes(fault.code) && index + 1 < found.length)) throw diagnosis(binary, { fault });
  }
});

// The failure paths, outside the functions every start runs, so that they are compiled only when
// taken. node-gyp-build's own search, where the binary is not found by name:
function searched() {
  try {
    return require('node-gyp-build').path(packageRoot);
  } catch (cause) {
    throw require('./lib/module_version').noBinary(cause);
  }
}

// ERR_QUON_DAMAGED_BINARY or ERR_QUON_ABI_MISMATCH for `binary`, or the loader's own error.
function diagnosis(binary, details) {
  return require('./lib/module_version').diagnosis(binary, { ...details, machines: MACHINES });
}

const addon = loadAddon();

module.exports = { QuonDriveExtension: addon.QuonDriveExtension };
// What promises.js (the binary's own exports, which hold its queue) and the tests (the guard) take
// from this file: not enumerable, under a key of its own, so no part of the API.
Object.defineProperty(module.exports, Symbol.for('quon_drive_extension.internals'), {
  value: { addon, crashGuard },
});
