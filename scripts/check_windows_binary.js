#!/usr/bin/env node
// The release check of a Windows binary of the add-on: it must load on a Windows without the
// Visual C++ redistributable and in its release's node.exe, and nothing else may ride along. A
// binary is refused when it imports anything outside the allowlist (the system DLLs it uses and
// the UCRT's API sets, of whose private set only the two C++ exception-handling entry points;
// any vcruntime*, msvcp*, concrt* or ucrtbase.dll import), when node.exe is imported other than
// delay-loaded or a delay-loaded name is missing from that release's node.exe export table, when
// its exports are not the module's own, or, on ia32, when its SafeSEH table does not list every
// exception handler in the image (Windows then ends the process at the first exception that
// reaches an unlisted handler; Wine does not check, so no test under Wine would notice).
//
// The release check (scripts/release_check.js) uses windowsBinaryFaults.
//   node scripts/check_windows_binary.js --arch=ia32|x64 --abi=N [--host=NODE_EXE] FILE
// prints each fault and exits 1 when there is one.
'use strict';

const { PeImage } = require('./pe_image');

// DLL names compare case-insensitively, as the Windows loader compares them.
const ALLOWED_DLLS = ['kernel32.dll', 'iphlpapi.dll', 'ole32.dll', 'oleaut32.dll',
  ...['heap', 'runtime', 'stdio', 'string', 'private'].map((set) => `api-ms-win-crt-${set}-l1-1-0.dll`)];
const PRIVATE_SET = 'api-ms-win-crt-private-l1-1-0.dll';
const PRIVATE_NAMES = ['__CxxFrameHandler3', '_CxxThrowException'];
const REDISTRIBUTABLE = /^(vcruntime|msvcp|concrt)[^.]*\.dll$|^ucrtbase\.dll$/i;
const HOST = 'node.exe';
// The exception handlers whose registrations this check can follow: the C++ one, reached through
// the compiler's per-function thunks. Any other SEH handler in an import is refused as unchecked.
const OTHER_HANDLERS = /^(_except_handler\d|_except_handler4_common|__C_specific_handler|__CxxFrameHandler4?|__CxxFrameHandler2|_XcptFilter)$/;

// The module's own exports: its registration record and the context-aware initializer of `abi`.
const moduleExports = (abi) => ['_register_quon_drive_extension_', `node_register_module_v${abi}`];

// The image's exception handlers (RVAs): every compiler thunk "mov eax, <function info>; jmp
// <__CxxFrameHandler3>", where the jump lands on the import's own thunk or goes through its IAT slot.
function cxxHandlerThunks(image, handlerSlot) {
  const slotAddress = Number(image.imageBase) + handlerSlot;
  const jumpThroughSlot = Buffer.from([0xff, 0x25, 0, 0, 0, 0]);
  jumpThroughSlot.writeUInt32LE(slotAddress >>> 0, 2);
  const sections = image.codeSections();
  const importThunks = new Set();
  for (const { rva, bytes } of sections) {
    for (let at = bytes.indexOf(jumpThroughSlot); at >= 0; at = bytes.indexOf(jumpThroughSlot, at + 1)) importThunks.add(rva + at);
  }
  const handlers = [];
  for (const { rva, bytes } of sections) {
    for (let at = 0; at + 10 <= bytes.length; at += 1) {
      if (bytes[at] !== 0xb8) continue;
      if (bytes[at + 5] === 0xe9) {
        const target = rva + at + 10 + bytes.readInt32LE(at + 6);
        if (importThunks.has(target)) handlers.push(rva + at);
      } else if (at + 11 <= bytes.length && bytes.subarray(at + 5, at + 11).equals(jumpThroughSlot)) {
        handlers.push(rva + at);
      }
    }
  }
  return handlers;
}

// Why the Windows binary at `file`, built for `arch` and ABI `abi`, must not ship; empty when it
// may. `host` is the path of its release's node.exe.
function windowsBinaryFaults(file, { arch, abi, host }) {
  let image;
  try {
    image = PeImage.read(file);
  } catch (error) {
    return [`cannot be read as a PE image: ${error.message}`];
  }
  const faults = [];
  if (image.arch !== arch) faults.push(`is built for ${image.arch}, not ${arch}`);
  if (!image.isDll) faults.push('is not a DLL');

  const imports = image.imports();
  for (const { dll, names } of imports) {
    const lower = dll.toLowerCase();
    if (REDISTRIBUTABLE.test(dll)) {
      faults.push(`imports ${dll}, a DLL of the Visual C++ redistributable (${names.length} names)`);
    } else if (lower === HOST) {
      faults.push(`imports ${HOST} directly instead of delay-loaded`);
    } else if (!ALLOWED_DLLS.includes(lower)) {
      faults.push(`imports ${dll}, which is not in the allowlist`);
    }
    if (lower === PRIVATE_SET) {
      const foreign = names.map(({ name }) => name).filter((name) => !PRIVATE_NAMES.includes(name));
      if (foreign.length > 0) faults.push(`imports ${foreign.join(', ')} from ${dll} (only ${PRIVATE_NAMES.join(' and ')} may come from there)`);
    }
    const handlers = names.map(({ name }) => name).filter((name) => OTHER_HANDLERS.test(name));
    if (handlers.length > 0) faults.push(`imports the exception handler ${handlers.join(', ')}, whose registrations this check cannot follow`);
  }

  const delayed = image.delayImports();
  for (const { dll } of delayed) {
    if (dll.toLowerCase() !== HOST) faults.push(`delay-loads ${dll}; only ${HOST} may be delay-loaded`);
  }
  const hostImports = delayed.filter(({ dll }) => dll.toLowerCase() === HOST).flatMap(({ names }) => names.map(({ name }) => name));
  if (hostImports.length === 0) faults.push(`does not delay-load ${HOST}`);
  if (host) {
    let available;
    try {
      available = new Set(PeImage.read(host).exportNames());
    } catch (error) {
      faults.push(`its host ${host} cannot be read: ${error.message}`);
    }
    if (available) {
      const missing = hostImports.filter((name) => !available.has(name));
      if (missing.length > 0) faults.push(`delay-loads ${missing.length} names that ${host} does not export: ${missing.join(' ')}`);
    }
  }

  const exported = image.exportNames().sort();
  const expected = moduleExports(abi).sort();
  if (exported.join('\n') !== expected.join('\n')) {
    faults.push(`exports ${exported.join(', ') || 'nothing'}, not the module's own ${expected.join(', ')}`);
  }

  if (arch === 'ia32') faults.push(...safeSehFaults(image, imports));
  return faults;
}

function safeSehFaults(image, imports) {
  const faults = [];
  if (image.dllCharacteristics & 0x400) faults.push('says it has no exception handlers (NO_SEH)');
  const slot = imports.flatMap(({ names }) => names).find(({ name }) => name === '__CxxFrameHandler3');
  const handlers = slot ? cxxHandlerThunks(image, slot.slot) : [];
  const table = image.safeSehHandlers();
  if (!table) {
    faults.push(`has no SafeSEH table${handlers.length ? ` (${handlers.length} exception handlers)` : ''}`);
    return faults;
  }
  const listed = new Set(table);
  const unlisted = handlers.filter((rva) => !listed.has(rva));
  if (unlisted.length > 0) {
    faults.push(`its SafeSEH table lacks ${unlisted.length} of its ${handlers.length} exception handlers (RVA ${unlisted.map((rva) => `0x${rva.toString(16)}`).join(', ')})`);
  }
  return faults;
}

module.exports = { windowsBinaryFaults, moduleExports };

if (require.main === module) {
  const option = (name) => (process.argv.find((arg) => arg.startsWith(`--${name}=`)) || '').slice(name.length + 3);
  const files = process.argv.slice(2).filter((arg) => !arg.startsWith('--'));
  const arch = option('arch');
  const abi = Number(option('abi'));
  if (files.length !== 1 || !['ia32', 'x64'].includes(arch) || !abi) {
    console.error('usage: check_windows_binary.js --arch=ia32|x64 --abi=N [--host=NODE_EXE] FILE');
    process.exit(2);
  }
  const faults = windowsBinaryFaults(files[0], { arch, abi, host: option('host') || null });
  for (const fault of faults) console.error(`${files[0]}: ${fault}`);
  process.exit(faults.length > 0 ? 1 : 0);
}
