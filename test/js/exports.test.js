// The built add-on as the dynamic loader sees it. It shares the host's process with other
// libraries: a name it exports can bind another library's calls to the module's code, or the
// module's calls to another library's code (two libraries that both define GetAdaptersAddresses
// or std::vector instances). Its relocations are made read-only once bound.
'use strict';

const { spawnSync } = require('child_process');
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { addonPath } = require('./helpers');

// The output of a binutils program, or null when binutils is missing (required under CI).
function binutils(program, args) {
  const result = spawnSync(program, args, { encoding: 'utf8', maxBuffer: 256 * 1024 * 1024 });
  if (result.error && result.error.code === 'ENOENT' && process.env.CI !== 'true') return null;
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

  test('the undefined ones come from the C and C++ runtimes, the host or a sanitizer', () => {
    const host = new Set(dynamicSymbols(process.execPath, '--defined-only').map((s) => s.name));
    const runtimes = /^(GLIBC|GLIBCXX|CXXABI|GCC)_/;
    // Weak references that every shared object's start-up code makes.
    const startup = new Set(['__gmon_start__', '_ITM_deregisterTMCloneTable',
      '_ITM_registerTMCloneTable']);
    // A sanitizer build (out/asan) calls into the runtime preloaded into the host.
    const sanitizer = /^__(asan|ubsan|sanitizer|lsan)_/;
    const foreign = dynamicSymbols(addonPath, '--undefined-only').filter(({ name, version }) =>
      !runtimes.test(version) && !startup.has(name) && !host.has(name) && !sanitizer.test(name));
    assert.deepEqual(foreign, []);
  });
});

describe('load-time hardening', { skip: unavailable }, () => {
  test('relocations are bound at load and then made read-only', () => {
    const dynamic = binutils('readelf', ['-dW', addonPath]);
    assert.match(dynamic, /\(FLAGS\)\s+.*\bBIND_NOW\b/);
    assert.match(dynamic, /\(FLAGS_1\)\s+Flags:.*\bNOW\b/);
    const segments = binutils('readelf', ['-lW', addonPath]);
    assert.match(segments, /^\s*GNU_RELRO\s/m);
  });

  test('the stack is not executable', () => {
    const segments = binutils('readelf', ['-lW', addonPath]);
    const stack = segments.split('\n').find((line) => /^\s*GNU_STACK\s/.test(line));
    assert.ok(stack, 'no GNU_STACK segment: the loader would make the stack executable');
    assert.doesNotMatch(stack, /\sRWE\s/);
  });
});
