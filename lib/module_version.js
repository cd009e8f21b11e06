// The add-on's binary: which file, built for which Node.js, and loaded.
//
// Every build of this module exports the host's well-known initializer
// node_register_module_v<ABI>: its name in the dynamic symbol table (ELF) or the export table (PE)
// carries the NODE_MODULE_VERSION the file was compiled against, so moduleVersion() reads it from
// the file without loading it. Loading a file built for another ABI is no way to find out: with
// immediate binding it fails on the first missing V8 symbol instead of naming the versions, and
// a file cut short kills the process with SIGBUS.
//
// The file may be anything (a directory, a pipe, gigabytes, a crafted table), so it is read
// through one descriptor with positioned reads of the headers and tables that lead to that name,
// never as a whole: every count, size and offset is checked against the file's size and the
// format's own limits before it is used, each table is read once, and the walk stops at the first
// initializer.
//
// loadAddon() is what both entry points run at every start of an application, so this is one
// file (each module file costs its own load), it needs no module but fs, reads with typed arrays
// rather than Buffer (each API costs at its first use), and looks for the two files the package
// can hold by name, asking node-gyp-build to search only when neither is there.
'use strict';

const fs = require('fs');

function failure(code, reason) {
  const error = new Error(reason);
  error.code = code;
  return error;
}

const damaged = (reason) => failure('ERR_QUON_DAMAGED_BINARY', reason);
const pastEnd = (what) => damaged(`a table of the library reaches past its end (${what})`);

// `length` bytes at `offset` of `file` ({ fd, size }) as a DataView; outside the file is damage.
function readAt(file, offset, length, what) {
  if (length === 0) return new DataView(new ArrayBuffer(0)); // an empty table, wherever it is said to be
  if (!(offset >= 0 && length > 0 && offset + length <= file.size)) throw pastEnd(what);
  const bytes = new Uint8Array(length);
  for (let done = 0; done < length;) {
    const read = fs.readSync(file.fd, bytes, done, length - done, offset + done);
    if (read === 0) throw pastEnd(what); // the file shrank meanwhile
    done += read;
  }
  return new DataView(bytes.buffer);
}

// "node_register_module_v". A name of an initializer, its optional underscore, ten digits and
// the terminator fit in NAME_BYTES; a longer name is some other export.
const INITIALIZER = [110, 111, 100, 101, 95, 114, 101, 103, 105, 115, 116, 101, 114, 95, 109, 111, 100, 117,
  108, 101, 95, 118];
const NAME_BYTES = 40;

// The ABI of the initializer whose name `name` holds from its start (read up to NAME_BYTES, or to
// the end of its table when `whole`), or undefined for another export.
function initializerAbi(name, whole) {
  let at = name.byteLength > 0 && name.getUint8(0) === 95 ? 1 : 0; // "_": a decorated C name
  for (let letter = 0; letter < INITIALIZER.length && at < name.byteLength; ++letter, ++at) {
    if (name.getUint8(at) !== INITIALIZER[letter]) return undefined;
  }
  let abi = 0;
  for (let digits = 0; at < name.byteLength; ++at, ++digits) {
    const byte = name.getUint8(at);
    if (byte === 0) return digits > 0 ? abi : undefined;
    if (byte < 48 || byte > 57) return undefined;
    abi = abi * 10 + byte - 48;
  }
  if (whole) throw pastEnd('unterminated name');
  return undefined;
}

// ---- ELF ----

const SHT_STRTAB = 3;
const SHT_DYNSYM = 11;
const SHT_GNU_HASH = 0x6ffffff6;
const SHN_LORESERVE = 0xff00; // section counts from here on are extended numbering
const PN_XNUM = 0xffff;
const SYMBOLS_PER_READ = 256;

// Field offsets and the fixed sizes of the header and of each table's entries, by class
// (e_ident[EI_CLASS]: 1 for 32-bit, 2 for 64-bit).
const ELF_LAYOUTS = [undefined, {
  header: 52, phoff: 0x1c, shoff: 0x20, ehsize: 0x28, phentsize: 0x2a, phnum: 0x2c, shentsize: 0x2e, shnum: 0x30,
  segment: 32, segmentOffset: 4, segmentBytes: 16,
  section: 40, sectionOffset: 16, sectionBytes: 20, sectionLink: 24, sectionEntry: 36,
  symbol: 16, symbolSection: 14, wide: false,
}, {
  header: 64, phoff: 0x20, shoff: 0x28, ehsize: 0x34, phentsize: 0x36, phnum: 0x38, shentsize: 0x3a, shnum: 0x3c,
  segment: 56, segmentOffset: 8, segmentBytes: 32,
  section: 64, sectionOffset: 24, sectionBytes: 32, sectionLink: 40, sectionEntry: 56,
  symbol: 24, symbolSection: 6, wide: true,
}];

// `head`: the file's first bytes, up to 64; `about.machine` gets the header's e_machine.
function elfAbi(file, head, about) {
  const layout = head.byteLength >= 6 ? ELF_LAYOUTS[head.getUint8(4)] : undefined;
  const data = head.byteLength >= 6 ? head.getUint8(5) : 0; // 1 little-endian, 2 big-endian
  if (!layout || (data !== 1 && data !== 2)) {
    if (head.byteLength < 6) throw pastEnd('ELF header');
    return null;
  }
  const little = data === 1;
  if (about && head.byteLength >= 20) about.machine = head.getUint16(18, little);
  // An address or size: past 2^53 inexact, but then far past any file's end.
  const word = !layout.wide ? (view, at) => view.getUint32(at, little) : (view, at) =>
    view.getUint32(at + (little ? 4 : 0), little) * 2 ** 32 + view.getUint32(at + (little ? 0 : 4), little);
  if (head.byteLength < layout.header) throw pastEnd('ELF header');
  const segments = head.getUint16(layout.phnum, little);
  const sections = head.getUint16(layout.shnum, little);
  if (head.getUint16(layout.ehsize, little) !== layout.header ||
    (segments > 0 && head.getUint16(layout.phentsize, little) !== layout.segment) ||
    (sections > 0 && head.getUint16(layout.shentsize, little) !== layout.section)) {
    throw damaged('its ELF header gives a header or table entry size its class does not have');
  }
  if (segments === PN_XNUM || sections >= SHN_LORESERVE) {
    throw damaged('its ELF header gives more segments or sections than the format numbers');
  }

  // The dynamic loader maps every segment and dies of SIGBUS where one passes the file's end.
  const segmentTable = readAt(file, word(head, layout.phoff), segments * layout.segment, 'segment table');
  for (let at = 0; at < segmentTable.byteLength; at += layout.segment) {
    if (word(segmentTable, at + layout.segmentOffset) + word(segmentTable, at + layout.segmentBytes) > file.size) {
      throw pastEnd('a segment past the end of the file');
    }
  }

  // A library has one dynamic symbol table (the first one found), its string table, and the
  // dynamic loader's GNU hash table of it, if any, which holds only the exports: those from its
  // `symoffset` on.
  const sectionTable = readAt(file, word(head, layout.shoff), sections * layout.section, 'section table');
  const section = (index) => {
    const at = index * layout.section;
    return index >= sections ? undefined : {
      type: sectionTable.getUint32(at + 4, little),
      offset: word(sectionTable, at + layout.sectionOffset),
      size: word(sectionTable, at + layout.sectionBytes),
      link: sectionTable.getUint32(at + layout.sectionLink, little),
      entry: word(sectionTable, at + layout.sectionEntry),
    };
  };
  let symbolsIndex = -1;
  let hashIndex = -1;
  for (let index = 0; index < sections; ++index) {
    const type = sectionTable.getUint32(index * layout.section + 4, little);
    if (type === SHT_DYNSYM && symbolsIndex < 0) symbolsIndex = index;
    if (type === SHT_GNU_HASH && hashIndex < 0) hashIndex = index;
  }
  if (symbolsIndex < 0) return null;
  const symbols = section(symbolsIndex);
  if (symbols.entry !== layout.symbol || symbols.size % layout.symbol !== 0) {
    throw damaged('its dynamic symbol table has entries of a size its class does not have');
  }
  if (symbols.offset + symbols.size > file.size) throw pastEnd('symbol table');
  const strings = section(symbols.link);
  if (!strings || strings.type !== SHT_STRTAB) throw damaged('its dynamic symbol table names no string table');
  if (strings.offset + strings.size > file.size) throw pastEnd('string table');
  const count = symbols.size / layout.symbol;
  const hash = hashIndex < 0 ? undefined : section(hashIndex);
  let index = hash && hash.link === symbolsIndex && hash.size >= 8
    ? Math.min(readAt(file, hash.offset, 8, 'hash table').getUint32(4, little), count) : 0;

  // The exports are the symbols defined in a section (index not 0); each name is read alone, as
  // far as an initializer's would go.
  while (index < count) {
    const entries = Math.min(count - index, SYMBOLS_PER_READ);
    const chunk = readAt(file, symbols.offset + index * layout.symbol, entries * layout.symbol, 'symbol table');
    index += entries;
    for (let at = 0; at < chunk.byteLength; at += layout.symbol) {
      if (chunk.getUint16(at + layout.symbolSection, little) === 0) continue;
      const name = chunk.getUint32(at, little);
      if (name >= strings.size) throw pastEnd('name outside the string table');
      const length = Math.min(NAME_BYTES, strings.size - name);
      const abi = initializerAbi(readAt(file, strings.offset + name, length, 'string table'), length < NAME_BYTES);
      if (abi !== undefined) return abi;
    }
  }
  return null;
}

// ---- PE ----

const PE32 = 0x10b;
const PE32_PLUS = 0x20b;
const PE_SECTIONS_MAX = 96; // the most the Windows loader accepts

function peAbi(file) {
  const pe = readAt(file, 0x3c, 4, 'DOS header').getUint32(0, true);
  const coff = readAt(file, pe, 24, 'PE header');
  if (coff.getUint32(0, true) !== 0x00004550) return null; // "PE\0\0": else a DOS program
  const sectionCount = coff.getUint16(6, true);
  const optionalSize = coff.getUint16(20, true);
  if (sectionCount > PE_SECTIONS_MAX) {
    throw damaged(`its PE header gives ${sectionCount} sections, more than Windows loads (${PE_SECTIONS_MAX})`);
  }
  // The optional header and the section table that follows it, in one read.
  const optional = readAt(file, pe + 24, optionalSize + sectionCount * 40, 'PE optional header');
  const magic = optionalSize >= 2 ? optional.getUint16(0, true) : 0;
  if (magic !== PE32 && magic !== PE32_PLUS) return null;
  // The data directories follow the fields whose width differs between the two formats; the
  // export directory is their first.
  const directories = magic === PE32 ? 96 : 112;
  if (directories + 8 > optionalSize || optional.getUint32(directories - 4, true) < 1) return null;
  const exportRva = optional.getUint32(directories, true);
  if (exportRva === 0) return null;

  const fileOffset = (rva) => {
    for (let at = optionalSize; at < optional.byteLength; at += 40) {
      const start = optional.getUint32(at + 12, true);
      const size = Math.max(optional.getUint32(at + 8, true), optional.getUint32(at + 16, true));
      if (rva >= start && rva < start + size) return rva - start + optional.getUint32(at + 20, true);
    }
    throw pastEnd('address outside every section');
  };
  const directory = readAt(file, fileOffset(exportRva), 40, 'export directory');
  const nameCount = directory.getUint32(24, true);
  const nameTable = fileOffset(directory.getUint32(32, true));
  if (nameTable + nameCount * 4 > file.size) throw pastEnd('export name table');
  const nameAt = (index) => {
    const offset = fileOffset(readAt(file, nameTable + index * 4, 4, 'export name table').getUint32(0, true));
    const length = Math.min(NAME_BYTES, file.size - offset);
    return { name: readAt(file, offset, Math.max(length, 1), 'export name'), whole: length < NAME_BYTES };
  };
  // Whether `name` sorts before `prefix` (by byte value, the terminator first).
  const before = (name, prefix) => {
    for (let at = 0; at < prefix.length; ++at) {
      if (at >= name.byteLength) return true;
      const byte = name.getUint8(at);
      if (byte !== prefix[at]) return byte < prefix[at];
    }
    return false;
  };
  // The names are in lexical order, for the loader's own binary search: the initializer, with or
  // without its underscore, is the first name at or after its prefix.
  for (const prefix of [INITIALIZER, [95, ...INITIALIZER]]) {
    let low = 0;
    let high = nameCount;
    while (low < high) {
      const middle = (low + high) >>> 1;
      if (before(nameAt(middle).name, prefix)) low = middle + 1;
      else high = middle;
    }
    if (low < nameCount) {
      const { name, whole } = nameAt(low);
      const abi = initializerAbi(name, whole);
      if (abi !== undefined) return abi;
    }
  }
  return null;
}

// ---- the file ----

const notAFile = (stats) => damaged(stats.isDirectory() ? 'it is a directory' : 'it is not a regular file');

// The NODE_MODULE_VERSION the add-on at `path` was built for, or null when the file does not say
// (another format, or no initializer among its exports). Throws an error with code
// ERR_QUON_NO_BINARY when there is no file, and ERR_QUON_DAMAGED_BINARY (its message the reason)
// for anything else that is no whole library: a directory or device, a file that cannot be read,
// one too short to hold any header, or tables that break the format or pass the file's end.
// `stats`, when given, is the file's fs.Stats, taken just before; `about`, when given, gets the
// ELF machine the file was built for (`about.machine`, e_machine).
function moduleVersion(path, stats, about) {
  if (stats && !stats.isFile()) throw notAFile(stats);
  let fd;
  try {
    // Not blocking: opening a pipe with no writer would otherwise wait for one.
    fd = fs.openSync(path, fs.constants.O_RDONLY | (fs.constants.O_NONBLOCK || 0));
  } catch (error) {
    if (error.code === 'ENOENT' || error.code === 'ENOTDIR') throw failure('ERR_QUON_NO_BINARY', 'there is no such file');
    throw damaged(`it cannot be opened (${error.code || error.message})`);
  }
  try {
    if (!stats) {
      stats = fs.fstatSync(fd);
      if (!stats.isFile()) throw notAFile(stats);
    }
    const file = { fd, size: stats.size };
    if (file.size < 4) throw damaged(`it is ${file.size} bytes long, too short for a library`);
    // The first bytes in one read: the ELF header is at most 64 bytes long.
    const head = readAt(file, 0, Math.min(file.size, 64), 'header');
    if (head.getUint32(0) === 0x7f454c46) return elfAbi(file, head, about);
    if (head.getUint16(0, true) === 0x5a4d) return peAbi(file); // "MZ"
    return null;
  } catch (error) {
    if (error.code === 'ERR_QUON_DAMAGED_BINARY') throw error;
    throw damaged(`it cannot be read (${error.code || error.message})`);
  } finally {
    fs.closeSync(fd);
  }
}

// ---- the add-on's binary ----

// Paths are joined by hand: `path` would be one more module to load.
const SEP = process.platform === 'win32' ? '\\' : '/';
// An ES module bundle has no __dirname: then there is no package to look in.
const packageRoot = typeof __dirname === 'string' ? __dirname.slice(0, __dirname.lastIndexOf(SEP)) : undefined;
const PACKAGE_NAME = 'quon_drive_extension';

function fixAdvice() {
  const electron = process.versions.electron
    ? ' In an Electron application, rebuild it for Electron instead: ' +
      '`npx @electron/rebuild --which-module quon_drive_extension`.'
    : '';
  return `Run \`npm rebuild quon_drive_extension\` in the application's folder.${electron}`;
}

// Whether this file runs where the package put it, in the lib folder beside the package's own
// package.json. A bundler copies the code into the application's bundle and leaves the binary
// behind, so there it never finds one, and a rebuild would not help. Asked only on the way to
// ERR_QUON_NO_BINARY: the successful load pays nothing for it.
function insidePackage() {
  if (packageRoot === undefined || !__dirname.endsWith(`${SEP}lib`)) return false;
  try {
    return JSON.parse(fs.readFileSync(`${packageRoot}${SEP}package.json`, 'utf8')).name === PACKAGE_NAME;
  } catch {
    return false;
  }
}

function bundledMessage() {
  const where = packageRoot === undefined ? 'an ES module bundle' : `a bundle (in ${__dirname})`;
  return `quon_drive_extension: no binary of the add-on can be found: this code runs from ${where}, not from ` +
    'the package, which holds the binary. Leave the package out of the bundle and ship it beside it: mark ' +
    'both entry points external (esbuild: `--external:quon_drive_extension`, which covers ' +
    '`quon_drive_extension/promises` too; webpack: `externals: { quon_drive_extension: ' +
    "'commonjs quon_drive_extension', 'quon_drive_extension/promises': 'commonjs quon_drive_extension/promises' }`), " +
    'and install the package in a node_modules folder beside the bundle (see the README, Bundlers).';
}

function noBinary(cause) {
  if (!insidePackage()) {
    const error = new Error(bundledMessage(), { cause });
    error.code = 'ERR_QUON_NO_BINARY';
    return error;
  }
  const error = new Error(
    `quon_drive_extension: no binary of the add-on for this Node.js (${process.version}, ` +
      `ABI ${process.versions.modules}, ${process.platform}-${process.arch}) is in ` +
      `${packageRoot}${SEP}build${SEP}Release or among the prebuilt ones. ${fixAdvice()} ` +
      'Where no prebuilt binary fits, that builds it from source (see the README, Install).',
    { cause },
  );
  error.code = 'ERR_QUON_NO_BINARY';
  return error;
}

function refused(code, message, cause) {
  const error = new Error(`quon_drive_extension: ${message} The file was not loaded. ${fixAdvice()}`, { cause });
  error.code = code;
  return error;
}

// The variables by which node-gyp-build looks elsewhere or for another platform: with any of
// them set, it chooses.
const NODE_GYP_BUILD_SETTINGS = ['PREBUILDS_ONLY', 'QUON_DRIVE_EXTENSION_PREBUILD', 'npm_config_arch',
  'npm_config_platform'];

// { path, stats } of what is at `path`, or undefined where nothing is. Anything but a file (a
// directory, a link that loops, a folder that cannot be searched) is found too, so that the
// check refuses it by name.
function lookUp(path) {
  try {
    const stats = fs.statSync(path, { throwIfNoEntry: false });
    return stats && { path, stats };
  } catch (error) {
    return error.code === 'ENOENT' || error.code === 'ENOTDIR' ? undefined : { path };
  }
}

// The binary node-gyp-build would choose, where the package holds what it ships: build/Release's
// build, else prebuildify's name for this ABI and C library (musl where Alpine's release file
// is, as node-gyp-build decides), each by one stat; else node-gyp-build's own search.
function findBinary() {
  if (packageRoot === undefined) throw noBinary();
  if (!NODE_GYP_BUILD_SETTINGS.some((name) => process.env[name])) {
    const built = lookUp(`${packageRoot}${SEP}build${SEP}Release${SEP}quon_drive_extension.node`);
    if (built) return built;
    const libc = process.env.LIBC ||
      (process.platform === 'linux' && fs.existsSync('/etc/alpine-release') ? 'musl' : 'glibc');
    const prebuilt = lookUp(`${packageRoot}${SEP}prebuilds${SEP}${process.platform}-${process.arch}${SEP}` +
      `quon_drive_extension.abi${process.versions.modules}.${libc}.node`);
    if (prebuilt) return prebuilt;
  }
  try {
    return { path: require('node-gyp-build').path(packageRoot) };
  } catch (cause) {
    throw noBinary(cause);
  }
}

let loaded;

// The ELF machine (e_machine) of each architecture a Node.js may run on.
const ELF_MACHINES = { ia32: 3, x64: 62, arm: 40, arm64: 183, ppc64: 21, s390x: 22, riscv64: 243, loong64: 258 };

// The native module's exports, from the binary found and checked here, loaded once (in each
// thread); throws ERR_QUON_NO_BINARY, ERR_QUON_DAMAGED_BINARY or ERR_QUON_ABI_MISMATCH with the
// fix, the file not loaded. A file that is no library of this add-on (every build exports its
// initializer) is refused as damaged.
function loadAddon() {
  if (loaded) return loaded;
  const { path, stats } = findBinary();
  let builtFor;
  const about = {};
  try {
    builtFor = moduleVersion(path, stats, about);
  } catch (cause) {
    if (cause.code === 'ERR_QUON_NO_BINARY') throw noBinary(cause);
    throw refused(cause.code, `${path} is damaged: ${cause.message}.`, cause);
  }
  if (builtFor === null) {
    throw refused('ERR_QUON_DAMAGED_BINARY', `${path} is damaged: it is no library that names a Node.js ABI ` +
      '(no node_register_module_v<ABI> export).');
  }
  // A build copied from a machine of another architecture (a node_modules moved into an Arm
  // container) fails in dlopen with a message about a missing file.
  const machine = ELF_MACHINES[process.arch];
  if (about.machine !== undefined && machine !== undefined && about.machine !== machine) {
    throw refused('ERR_QUON_ABI_MISMATCH', `${path} was built for another machine (ELF machine ` +
      `${about.machine}); this Node.js runs on ${process.platform}-${process.arch}.`);
  }
  if (String(builtFor) !== process.versions.modules) {
    throw refused('ERR_QUON_ABI_MISMATCH', `${path} was built for another Node.js (ABI ${builtFor}); this ` +
      `Node.js ${process.version} needs ABI ${process.versions.modules}.`);
  }
  loaded = require(path);
  return loaded;
}

module.exports = { moduleVersion, loadAddon };
