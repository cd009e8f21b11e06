// Why the add-on's binary did not load, asked only when the entry point's guard or load failed: which
// Node.js ABI the file was built for, for which machine, or what is wrong with it, and the error
// that says so with the file and the fix.
//
// Every build of this module exports the host's well-known initializer
// node_register_module_v<ABI>: its name in the dynamic symbol table (ELF) or the export table (PE)
// carries the NODE_MODULE_VERSION the file was compiled against, so moduleVersion() reads it from
// the file without loading it. The loader's own error for a build of another ABI names only the
// first missing V8 symbol.
//
// The file may be anything (a directory, a pipe, gigabytes, a crafted table), so it is read
// through one descriptor with positioned reads of the headers and tables that lead to that name,
// never as a whole: every count, size and offset is checked against the file's size and the
// format's own limits before it is used, each table is read once, and the walk stops at the first
// initializer.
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

function peAbi(file, about) {
  const pe = readAt(file, 0x3c, 4, 'DOS header').getUint32(0, true);
  const coff = readAt(file, pe, 24, 'PE header');
  if (coff.getUint32(0, true) !== 0x00004550) return null; // "PE\0\0": else a DOS program
  if (about) about.peMachine = coff.getUint16(4, true);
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
// `about`, when given, gets the machine the file was built for (`about.machine`, ELF's e_machine,
// or `about.peMachine`).
function moduleVersion(path, about) {
  let fd;
  try {
    // Not blocking: opening a pipe with no writer would otherwise wait for one.
    fd = fs.openSync(path, fs.constants.O_RDONLY | (fs.constants.O_NONBLOCK || 0));
  } catch (error) {
    if (error.code === 'ENOENT' || error.code === 'ENOTDIR') throw failure('ERR_QUON_NO_BINARY', 'there is no such file');
    throw damaged(`it cannot be opened (${error.code || error.message})`);
  }
  try {
    const stats = fs.fstatSync(fd);
    if (!stats.isFile()) throw notAFile(stats);
    const file = { fd, size: stats.size };
    if (file.size < 4) throw damaged(`it is ${file.size} bytes long, too short for a library`);
    // The first bytes in one read: the ELF header is at most 64 bytes long.
    const head = readAt(file, 0, Math.min(file.size, 64), 'header');
    if (head.getUint32(0) === 0x7f454c46) return elfAbi(file, head, about);
    if (head.getUint16(0, true) === 0x5a4d) return peAbi(file, about); // "MZ"
    return null;
  } catch (error) {
    if (error.code === 'ERR_QUON_DAMAGED_BINARY') throw error;
    throw damaged(`it cannot be read (${error.code || error.message})`);
  } finally {
    fs.closeSync(fd);
  }
}

// ---- the errors ----

// Paths are joined by hand, as the entry point does.
const SEP = process.platform === 'win32' ? '\\' : '/';
const packageRoot = typeof __dirname === 'string' ? __dirname.slice(0, __dirname.lastIndexOf(SEP)) : undefined;
const PACKAGE_NAME = 'quon_drive_extension';

// pnpm 10 runs no dependency's install script until the user allows it, so a rebuild alone does
// nothing there; its packages live under node_modules/.pnpm.
function fixAdvice() {
  const pnpm = packageRoot !== undefined && packageRoot.includes(`${SEP}node_modules${SEP}.pnpm${SEP}`);
  const rebuild = pnpm
    ? 'Run `pnpm approve-builds` in the application\'s folder and allow quon_drive_extension\'s install script ' +
      '(pnpm 10 runs none it was not told to), or where it is allowed, `pnpm rebuild quon_drive_extension`.'
    : 'Run `npm rebuild quon_drive_extension` in the application\'s folder.';
  const electron = process.versions.electron
    ? ' In an Electron application, rebuild it for Electron instead: ' +
      '`npx @electron/rebuild --which-module quon_drive_extension`.'
    : '';
  return `${rebuild}${electron}`;
}

// Whether this file runs where the package put it, in the lib folder beside the package's own
// package.json. A bundler copies the code into the application's bundle and leaves the binary
// behind, so there it finds one only in a prebuilds/ folder copied beside the bundle, and a
// rebuild would not help.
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
  const beside = packageRoot === undefined ? '' : ' Or copy the package\'s prebuilds folder beside the bundle ' +
    `(${__dirname}${SEP}prebuilds${SEP}${process.platform}-${process.arch}${SEP}).`;
  return `quon_drive_extension: no binary of the add-on can be found: this code runs from ${where}, not from ` +
    'the package, which holds the binary. Leave the package out of the bundle and ship it beside it: mark ' +
    'both entry points external (esbuild: `--external:quon_drive_extension`, which covers ' +
    '`quon_drive_extension/promises` too; webpack: `externals: { quon_drive_extension: ' +
    "'commonjs quon_drive_extension', 'quon_drive_extension/promises': 'commonjs quon_drive_extension/promises' }`; " +
    '@vercel/ncc: `-e quon_drive_extension -e quon_drive_extension/promises`; rollup: ' +
    "`external: ['quon_drive_extension', 'quon_drive_extension/promises']`), " +
    `and install the package in a node_modules folder beside the bundle (see the README, Bundlers).${beside}`;
}

// ERR_QUON_NO_BINARY: no binary for this Node.js is where the package (or the bundle) keeps them.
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

// The platform and architecture a file was built for, as Node.js names them, from what
// moduleVersion() found and the entry point's MACHINES; the field's number where no Node.js runs
// on that machine.
function builtOn(about, { elf, pe }) {
  const [platform, machines, number, field] = about.peMachine !== undefined
    ? ['win32', pe, about.peMachine, 'PE machine'] : ['linux', elf, about.machine, 'ELF machine'];
  const arch = Object.keys(machines).find((name) => machines[name] === number);
  return arch ? `${platform}-${arch}` : `${field} ${number}`;
}

// The guard's open errors for a file this user may not read.
const UNREADABLE = ['EACCES', 'EPERM'];

// The error for the binary at `path` that the entry point did not load: `fault` from its guard,
// or `loadError` from the load; `machines`, the entry point's MACHINES. The file's own account
// first (none there, unreadable, damaged, another machine, another ABI); then the guard's reason;
// else the loader's error as it came.
function diagnosis(path, { fault, loadError, machines }) {
  let builtFor;
  const about = {};
  try {
    builtFor = moduleVersion(path, about);
  } catch (cause) {
    if (cause.code === 'ERR_QUON_NO_BINARY') return noBinary(cause);
    if (fault && fault.reason === 'it cannot be opened' && UNREADABLE.includes(fault.code)) {
      return refused(cause.code, `${path} cannot be read by this user (${fault.code}).`, cause);
    }
    return refused(cause.code, `${path} is damaged: ${cause.message}.`, cause);
  }
  if (builtFor === null) {
    return refused('ERR_QUON_DAMAGED_BINARY', `${path} is damaged: it is no library that names a Node.js ABI ` +
      '(no node_register_module_v<ABI> export).');
  }
  // A node_modules moved into a container of another architecture: the loader would speak of a
  // missing file or a wrong class.
  const built = builtOn(about, machines);
  const here = `${process.platform}-${process.arch}`;
  if (built !== here) {
    return refused('ERR_QUON_ABI_MISMATCH', `${path} was built for another machine (${built}); this Node.js ` +
      `runs on ${here}.`);
  }
  if (String(builtFor) !== process.versions.modules) {
    return refused('ERR_QUON_ABI_MISMATCH', `${path} was built for another Node.js (ABI ${builtFor}); this ` +
      `Node.js ${process.version} needs ABI ${process.versions.modules}.`, loadError);
  }
  if (fault) return refused('ERR_QUON_DAMAGED_BINARY', `${path} is damaged: ${fault.reason}.`);
  return loadError;
}

module.exports = { diagnosis, moduleVersion, noBinary };
