// The release check of the Windows binaries (scripts/check_windows_binary.js), which npm pack's
// hook runs on prebuilds/win32-* (a folder laid out as the package ships it is checked as the
// hook checks it): every binary the build makes for a pin of WINDOWS_PREBUILT
// passes against its release's node.exe, and each kind of fault is refused, in copies of a
// shipped binary mangled on purpose (an import of the redistributable or of node.exe, a DLL off
// the allowlist, a foreign private name, a foreign export, an unlisted or missing SafeSEH table)
// and in real builds checked against the wrong release.
//
// Checks the builds of every pin (scripts/build_win32_msvc.js --abi=all, which npm test's build
// step runs), building them when one is missing; skipped with the reason when the build's headers
// or tools are missing, which under CI=true is a failure.
'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { windowsBinaryFaults } = require('../../scripts/check_windows_binary');
const { windowsBinaryName, windowsHost, windowsProblems } = require('../../scripts/release_check');
const { PeImage } = require('../../scripts/pe_image');
const { WINDOWS_PREBUILT } = require('../../scripts/releases');
const { inCi } = require('../../scripts/support');
const { buildWindows } = require('./windows_helpers');

const root = path.resolve(__dirname, '..', '..');
const outRoot = path.join(root, 'out', 'win32-msvc');
const binary = (pin) => path.join(outRoot, pin.arch, `abi${pin.abi}`, 'quon_drive_extension.node');
const pin = (arch, abi) => WINDOWS_PREBUILT.find((entry) => entry.arch === arch && entry.abi === abi);

// npm test's build step has built every pin; a run on its own builds what is missing.
function unavailableReason() {
  if (WINDOWS_PREBUILT.every((entry) => fs.existsSync(binary(entry)) && fs.existsSync(windowsHost(entry)))) return false;
  return buildWindows(['--abi=all'], 'the Windows build failed');
}

const reason = unavailableReason();
if (reason && inCi()) throw new Error(`the Windows binaries cannot be built: ${reason} (required under CI=true)`);

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quon-windows-check-'));
process.on('exit', () => fs.rmSync(scratch, { recursive: true, force: true }));

// A copy of `pin`'s binary with `change(bytes, image)` applied.
function mangled(name, target, change) {
  const bytes = fs.readFileSync(binary(target));
  change(bytes, new PeImage(bytes));
  const file = path.join(scratch, `${name}.node`);
  fs.writeFileSync(file, bytes);
  return file;
}

// Overwrites the NUL-terminated string `from` (a DLL or function name in the import or export
// tables) with `to`, padded with NULs, at every place it occurs.
function renameString(bytes, from, to) {
  assert.ok(to.length <= from.length);
  const needle = Buffer.from(`${from}\0`, 'latin1');
  let found = 0;
  for (let at = bytes.indexOf(needle); at >= 0; at = bytes.indexOf(needle, at + 1)) {
    bytes.fill(0, at, at + from.length);
    bytes.write(to, at, 'latin1');
    found += 1;
  }
  assert.ok(found > 0, `${from} is not in the binary`);
}

// The ia32 load configuration's SafeSEH fields: table address at +64, count at +68.
function loadConfigOffset(image) {
  return image.offset(image.directory('loadConfig').rva);
}

describe('the release check of the Windows binaries', { skip: reason }, () => {
  test('every pinned build passes against its own release', () => {
    for (const entry of WINDOWS_PREBUILT) {
      assert.deepEqual(windowsBinaryFaults(binary(entry), { arch: entry.arch, abi: entry.abi, host: windowsHost(entry) }), [],
        `${entry.arch} ABI ${entry.abi}`);
    }
  });

  const ia32 = pin('ia32', 127);
  const x64 = pin('x64', 127);
  const cases = [
    { name: 'an import of the redistributable', target: x64,
      change: (bytes) => renameString(bytes, 'api-ms-win-crt-heap-l1-1-0.dll', 'vcruntime140.dll'),
      fault: /imports vcruntime140\.dll, a DLL of the Visual C\+\+ redistributable/ },
    { name: 'an import of msvcp140.dll', target: ia32,
      change: (bytes) => renameString(bytes, 'api-ms-win-crt-stdio-l1-1-0.dll', 'msvcp140.dll'),
      fault: /imports msvcp140\.dll, a DLL of the Visual C\+\+ redistributable/ },
    { name: 'the UCRT by its DLL name', target: x64,
      change: (bytes) => renameString(bytes, 'api-ms-win-crt-string-l1-1-0.dll', 'ucrtbase.dll'),
      fault: /imports ucrtbase\.dll, a DLL of the Visual C\+\+ redistributable/ },
    { name: 'a DLL off the allowlist', target: ia32,
      change: (bytes) => renameString(bytes, 'IPHLPAPI.DLL', 'ADVAPI32.DLL'),
      fault: /imports ADVAPI32\.DLL, which is not in the allowlist/ },
    { name: 'node.exe imported directly', target: x64,
      change: (bytes) => renameString(bytes, 'ole32.dll', 'node.exe'),
      fault: /imports node\.exe directly instead of delay-loaded/ },
    { name: 'another name from the private API set', target: ia32,
      change: (bytes) => renameString(bytes, '_CxxThrowException', '_purecall'),
      fault: /imports _purecall from api-ms-win-crt-private-l1-1-0\.dll/ },
    { name: 'an export of another ABI', target: x64,
      change: (bytes) => renameString(bytes, 'node_register_module_v127', 'node_register_module_v999'),
      fault: /exports _register_quon_drive_extension_, node_register_module_v999, not the module's own/ },
    { name: 'a SafeSEH table without its last handler', target: ia32,
      change: (bytes, image) => {
        const at = loadConfigOffset(image) + 68;
        bytes.writeUInt32LE(bytes.readUInt32LE(at) - 1, at);
      },
      fault: /its SafeSEH table lacks 1 of its \d+ exception handlers/ },
    { name: 'no SafeSEH table', target: ia32,
      change: (bytes, image) => {
        bytes.writeUInt32LE(0, loadConfigOffset(image) + 64);
        bytes.writeUInt32LE(0, loadConfigOffset(image) + 68);
      },
      fault: /has no SafeSEH table \(\d+ exception handlers\)/ },
  ];
  for (const { name, target, change, fault } of cases) {
    test(`refuses ${name}`, () => {
      const file = mangled(name.replace(/\W+/g, '-'), target, change);
      const faults = windowsBinaryFaults(file, { arch: target.arch, abi: target.abi, host: windowsHost(target) });
      assert.ok(faults.some((text) => fault.test(text)), faults.join('\n'));
    });
  }

  test('refuses a build whose delay-loaded names its node.exe lacks', () => {
    // V8 renamed what the binding calls between these releases (Utf8LengthV2 and others).
    for (const [built, host] of [[pin('x64', 137), pin('x64', 127)], [pin('x64', 127), pin('x64', 147)]]) {
      const faults = windowsBinaryFaults(binary(built), { arch: 'x64', abi: built.abi, host: windowsHost(host) });
      assert.ok(faults.some((text) => /^delay-loads \d+ names that .* does not export: /.test(text)), faults.join('\n'));
    }
  });

  test('refuses a build for the other architecture, and a file that is no PE image', () => {
    assert.ok(windowsBinaryFaults(binary(x64), { arch: 'ia32', abi: 127, host: windowsHost(ia32) })
      .includes('is built for x64, not ia32'));
    const text = path.join(scratch, 'text.node');
    fs.writeFileSync(text, 'not a binary');
    assert.deepEqual(windowsBinaryFaults(text, { arch: 'x64', abi: 127, host: windowsHost(x64) }),
      ['cannot be read as a PE image: not a PE file (no MZ header)']);
  });

  test("npm pack's hook checks a prebuilds/win32-<arch> folder whole", () => {
    for (const arch of ['ia32', 'x64']) {
      const folder = path.join(scratch, `win32-${arch}`);
      fs.mkdirSync(folder);
      const pins = WINDOWS_PREBUILT.filter((entry) => entry.arch === arch);
      for (const entry of pins) fs.copyFileSync(binary(entry), path.join(folder, windowsBinaryName(entry)));
      assert.deepEqual(windowsProblems(arch, folder), [], arch);
    }
    const folder = path.join(scratch, 'win32-x64');
    fs.copyFileSync(mangled('redistributable', x64, (bytes) => renameString(bytes, 'api-ms-win-crt-heap-l1-1-0.dll', 'vcruntime140.dll')),
      path.join(folder, windowsBinaryName(x64)));
    fs.rmSync(path.join(folder, windowsBinaryName(pin('x64', 108))));
    fs.writeFileSync(path.join(folder, 'quon_drive_extension.abi999.node'), '');
    assert.deepEqual(windowsProblems('x64', folder), [
      'prebuilds/win32-x64/quon_drive_extension.abi108.node (Node.js 18.20.8) is missing',
      'prebuilds/win32-x64/quon_drive_extension.abi127.node (Node.js 22.23.2) imports vcruntime140.dll, a DLL of the Visual C++ redistributable (3 names)',
      'prebuilds/win32-x64/quon_drive_extension.abi999.node is for no pinned release',
    ]);
  });
});
