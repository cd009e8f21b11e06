// C++ exceptions in a binary built exactly as the shipped Windows add-on is, on a Windows without
// the Visual C++ redistributable: test/win/exception_probe.cc (scripts/build_win32_msvc.js
// --exception-probe), loaded by a plain mingw-w64 program under Wine with vcruntime140,
// vcruntime140_1, msvcp140 and msvcp140_1 disabled, on ia32 and x64. Every case must pass, each
// named, and on ia32 every handler of the image that a throw meets must be in its SafeSEH table
// (the loader checks what Windows checks and Wine does not).
//
// Skipped with the reason when Wine, mingw-w64 or the build's headers and tools are missing;
// under CI=true that is a failure.
'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { inCi } = require('../../scripts/support');
const { PeImage } = require('../../scripts/pe_image');
const { REDISTRIBUTABLE_DISABLED, buildWindows, commandExists } = require('./windows_helpers');

const root = path.resolve(__dirname, '..', '..');
const outRoot = path.join(root, 'out', 'win32-msvc');
const ARCHES = {
  ia32: { compiler: 'i686-w64-mingw32-gcc', wine: 'wine' },
  x64: { compiler: 'x86_64-w64-mingw32-gcc', wine: '/usr/lib/wine/wine64' },
};
// The probe's groups (bits of its mask) and the cases each reports.
const GROUPS = [
  ['new: std::bad_alloc caught by reference', 'vector: allocation failure caught by catch (...)'],
  ['string: std::length_error', 'string::at: std::out_of_range caught as std::exception',
    'thread::join twice: std::system_error(invalid_argument)',
    'unique_lock::lock twice: std::system_error(resource_deadlock_would_occur)'],
  ['three frames unwound with their destructors, caught by base class'],
  ['throw; rethrows the same object'],
  ['thrown through a function pointer'],
  ['thrown and caught on a std::thread', 'mutex and condition_variable: 2 x 20000 turns in order',
    'recursive_mutex: locked three times by its holder', 'mutex::try_lock from another thread while held'],
  ['memmove in both overlaps, memset, memcpy, memcmp, memchr'],
];
const RETHROW = 3;
const everyGroup = (1 << GROUPS.length) - 1;

// The reason the probe cannot run here, or false; builds the probe and its loaders.
function unavailableReason() {
  for (const command of ['wine', 'wineserver', 'wineboot', ...Object.values(ARCHES).flatMap(({ compiler, wine }) => [compiler, wine])]) {
    if (!commandExists(command)) return `${command} is not installed (Debian: wine wine32:i386 wine64 gcc-mingw-w64)`;
  }
  const built = buildWindows(['--exception-probe'], 'building the exception probe failed');
  if (built) return built;
  for (const [arch, { compiler }] of Object.entries(ARCHES)) {
    const loader = path.join(outRoot, arch, 'exception-probe', 'loader.exe');
    const made = spawnSync(compiler, ['-O2', '-Wall', '-Wextra', '-Werror', '-o', loader,
      path.join(__dirname, 'exception_probe_loader.c')], { encoding: 'utf8' });
    if (made.status !== 0) throw new Error(`${compiler} failed:\n${made.stderr}`);
  }
  return false;
}

// A win64 prefix of its own (it runs 32-bit programs too), made once per Wine version.
function preparePrefix() {
  const prefix = path.join(outRoot, 'wineprefix-exception-probe');
  const version = spawnSync('wine', ['--version'], { encoding: 'utf8' }).stdout.trim();
  if (fs.existsSync(`${prefix}.version`) && fs.readFileSync(`${prefix}.version`, 'utf8') === version) return prefix;
  fs.rmSync(prefix, { recursive: true, force: true });
  const env = { ...process.env, WINEPREFIX: prefix, WINEARCH: 'win64', WINEDEBUG: '-all', WINEDLLOVERRIDES: 'mscoree=;mshtml=' };
  spawnSync('sh', ['-c', 'wineboot -i >/dev/null 2>&1; wineserver -w'], { env });
  if (!fs.existsSync(path.join(prefix, 'system.reg'))) throw new Error(`wineboot made no prefix ${prefix}`);
  fs.writeFileSync(`${prefix}.version`, version);
  return prefix;
}

// Runs the probe's `mask` groups on `arch`; standard output goes to a file (Wine's pipes are not
// what a Windows program expects of them).
function runProbe(prefix, arch, mask) {
  const folder = path.join(outRoot, arch, 'exception-probe');
  const output = path.join(folder, `output-${mask}.txt`);
  const descriptor = fs.openSync(output, 'w');
  let result;
  try {
    result = spawnSync(ARCHES[arch].wine, [path.join(folder, 'loader.exe'), path.join(folder, 'exception_probe.dll'), String(mask)], {
      env: { ...process.env, WINEPREFIX: prefix, WINEDEBUG: '-all', WINEDLLOVERRIDES: REDISTRIBUTABLE_DISABLED },
      stdio: ['ignore', descriptor, 'pipe'], encoding: 'utf8', timeout: 120000,
    });
  } finally {
    fs.closeSync(descriptor);
  }
  return { status: result.status, lines: fs.readFileSync(output, 'utf8').replace(/\r/g, '').split('\n').filter(Boolean), stderr: result.stderr };
}

const reason = unavailableReason();
if (reason && inCi()) throw new Error(`the exception probe cannot run: ${reason} (required under CI=true)`);

describe('C++ exceptions in a binary built like the add-on, without the Visual C++ redistributable', { skip: reason }, () => {
  const prefix = reason ? null : preparePrefix();
  for (const arch of Object.keys(ARCHES)) {
    test(`${arch}: the probe imports nothing of the redistributable`, () => {
      const image = PeImage.read(path.join(outRoot, arch, 'exception-probe', 'exception_probe.dll'));
      const dlls = image.imports().map(({ dll }) => dll.toLowerCase());
      assert.deepEqual(dlls.filter((dll) => /^(vcruntime|msvcp|ucrtbase)/.test(dll)), []);
      const privateNames = image.imports().find(({ dll }) => /private/i.test(dll)).names.map(({ name }) => name);
      assert.deepEqual(privateNames.sort(), ['_CxxThrowException', '__CxxFrameHandler3']);
    });

    // A rethrow on ia32 crashes under Wine 8 with Wine's own vcruntime140 as with the module's
    // runtime (the module never throws from a catch block): it stays a known gap there.
    const mask = arch === 'ia32' ? everyGroup & ~(1 << RETHROW) : everyGroup;
    test(`${arch}: every case throws and catches as it should`, () => {
      const { status, lines, stderr } = runProbe(prefix, arch, mask);
      const expected = GROUPS.flatMap((cases, group) => (mask & (1 << group) ? cases : [])).map((name) => `ok   ${name}`);
      const reported = lines.filter((line) => /^(ok {2}|FAIL) /.test(line));
      assert.deepEqual(reported, expected, `${lines.join('\n')}\n${stderr}`);
      if (arch === 'ia32') {
        const safeSeh = lines.find((line) => line.startsWith('SafeSEH: '));
        const [, throws, met, unlisted] = safeSeh.match(/^SafeSEH: (\d+) throws, (\d+) handlers of the image met, (\d+) not listed$/);
        assert.ok(Number(throws) > 0 && Number(met) >= Number(throws), safeSeh);
        assert.equal(unlisted, '0', lines.join('\n'));
      }
      assert.equal(status, 0, `${lines.join('\n')}\n${stderr}`);
    });
  }
  test('ia32: a rethrow under Wine', { todo: 'Wine 8 corrupts the stack on a throw from a catch block on ia32' }, () => {
    const { status, lines } = runProbe(prefix, 'ia32', 1 << RETHROW);
    assert.equal(status, 0, lines.join('\n'));
  });
});
