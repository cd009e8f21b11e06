// The built add-on as the dynamic loader sees it. It shares the host's process with other
// libraries: a name it exports can bind another library's calls to the module's code, or the
// module's calls to another library's code (two libraries that both define GetAdaptersAddresses
// or std::vector instances). Its relocations are made read-only once bound.
'use strict';

const { spawnSync } = require('child_process');
const path = require('path');
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { addonPath, inCi } = require('./helpers');
const { hardeningFaults } = require('../../scripts/elf_hardening');

// The output of a binutils program (or ldd), or null when it is missing (required under CI).
function binutils(program, args) {
  // A runtime preloaded into this process (the sanitizer run) is not what the add-on names.
  const { LD_PRELOAD, ...env } = process.env;
  const result = spawnSync(program, args, { encoding: 'utf8', env, maxBuffer: 256 * 1024 * 1024 });
  if (result.error && result.error.code === 'ENOENT' && !inCi()) return null;
  if (result.error) throw result.error;
  assert.equal(result.status, 0, `${program} ${args.join(' ')}: ${result.stderr}`);
  return result.stdout;
}

const unavailable = binutils('nm', ['--version']) === null && 'binutils (nm, readelf) is not installed';

// [{ type, name, version }] of `nm -D` lines, the version being what follows '@' (or '').
function dynamicSymbols(file, which) {
  return binutils('nm', ['-D', which, file]).split('\n').filter(Boolean).map((line) => {
    const [type, symbol] = line.trim().split(/\s+/).slice(-2);
    const [name, version = ''] = symbol.split(/@+/);
    return { type, name, version };
  });
}

describe('dynamic symbols', { skip: unavailable }, () => {
  test('the only defined one is the host\'s well-known initializer, if any', () => {
    const names = dynamicSymbols(addonPath, '--defined-only').map((symbol) => symbol.name);
    assert.deepEqual(names.filter((name) => !/^node_register_module_v\d+$/.test(name)), []);
  });

  // libpthread: a prebuilt binary names it (binding.gyp's quon_portable=1).
  test('it needs only the C and C++ runtimes (and a sanitizer\'s), and takes each name from them or the host', () => {
    const needed = [...binutils('readelf', ['-dW', addonPath]).matchAll(/\(NEEDED\).*\[(.+)\]/g)]
      .map((match) => match[1]);
    const runtimes = /^(libc|libm|libpthread|libstdc\+\+|libgcc_s|ld-linux[\w.-]*|libasan|libubsan)\.so/;
    assert.deepEqual(needed.filter((name) => !runtimes.test(name)), []);

    // Where the loader finds each needed library, as ldd reports it ("name => path (address)",
    // or "path (address)" for the loader itself).
    const paths = [...binutils('ldd', [addonPath]).matchAll(/^\s*(?:(\S+) => )?(\/\S+) \(/gm)]
      .filter(([, name, file]) => needed.includes(name || path.basename(file)))
      .map(([, , file]) => file);
    const provided = new Set();
    for (const file of [process.execPath, ...paths]) {
      for (const { name } of dynamicSymbols(file, '--defined-only')) provided.add(name);
    }
    const foreign = dynamicSymbols(addonPath, '--undefined-only')
      .filter(({ type, name }) => type !== 'w' && !provided.has(name));
    assert.deepEqual(foreign, []);
  });
});

// Linux answers from the kernel and the identity files; the Windows procedure (IP Helper, COM and
// WMI, BSTRs, code pages) belongs to the Windows build and its tests, never to this library.
describe('what the library holds', { skip: unavailable }, () => {
  test('no stand-in for the Windows API: no such function, no WMI query text', () => {
    const windowsNames = /GetAdaptersAddresses|CoInitializeEx|CoCreateInstance|IWbem|SysAllocString|VariantInit|VariantClear|WideCharToMultiByte|MultiByteToWideChar|queryInventory|InventoryEntry/;
    const symbols = binutils('nm', ['-C', addonPath]).split('\n')
      .filter((line) => windowsNames.test(line));
    assert.deepEqual(symbols, []);
    const bytes = require('fs').readFileSync(addonPath);
    for (const text of ['Win32_', 'CimV2', 'CIMV2', 'WQL']) {
      assert.equal(bytes.indexOf(Buffer.from(text, 'latin1')), -1, `${text} in 8-bit text`);
      assert.equal(bytes.indexOf(Buffer.from(text, 'utf16le')), -1, `${text} in UTF-16`);
    }
  });
});

describe('load-time hardening', { skip: unavailable }, () => {
  test('relocations are bound at load and then made read-only, and the stack is not executable', () => {
    assert.deepEqual(hardeningFaults(binutils('readelf', ['-W', '--dynamic', '--program-headers', addonPath])), []);
  });
});
