// The salts every identifier test calls the methods with: each kind of argument a caller can
// pass, as JavaScript source for the call's argument list, and the bytes the call must use as
// its salt. Shared by the tests of the Linux add-on and of the Windows add-on under Wine.
'use strict';

// The argument lists of one call each; `salt` is what the call must use (null: no salt line).
const SALTS = [
  { name: 'no argument', args: '', salt: null },
  { name: 'the empty string', args: '""', salt: '' },
  { name: 'one string', args: '"abc"', salt: 'abc' },
  { name: 'two arguments', args: '"abc", "def"', salt: null },
  { name: 'undefined passed explicitly', args: 'undefined', salt: 'undefined' },
  { name: 'a number', args: '42.5', salt: '42.5' },
  { name: 'an object with its own toString', args: '{ toString() { return "own" } }', salt: 'own' },
  { name: 'an object whose toString throws', args: '{ toString() { throw new Error("no") } }', salt: '' },
  { name: 'a symbol', args: 'Symbol("s")', salt: '' },
  { name: 'a U+0000 inside', args: '"ab\\u0000cd"', salt: 'ab' },
  { name: 'text beyond ASCII', args: '"zäöü€😀"', salt: 'zäöü€😀' },
  // The host's conversion writes a lone surrogate in its three-byte form, not as U+FFFD.
  { name: 'a lone surrogate', args: '"a\\ud800"', salt: Buffer.from([0x61, 0xed, 0xa0, 0x80]) },
];

module.exports = { SALTS };
