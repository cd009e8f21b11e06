// The salts every identifier test calls the methods with: each kind of argument a caller can
// pass, as JavaScript source for the call's argument list, and the bytes the call must use as
// its salt. Shared by the tests of the Linux add-on and of the Windows add-on under Wine.
'use strict';

// The bytes of texts (as UTF-8) and byte arrays, one after the other.
const bytes = (...parts) => Buffer.concat(parts.map((part) => Buffer.from(part)));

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
  // A lone surrogate keeps its three-byte form (not U+FFFD) on every Node.js, in a short salt
  // and in a long one (256 UTF-8 bytes or more), from a string or from any other value.
  { name: 'a lone surrogate', args: '"a\\ud800"', salt: bytes('a', [0xed, 0xa0, 0x80]) },
  { name: 'a lone surrogate ending 255 bytes', args: '"a".repeat(252) + "\\ud800"',
    salt: bytes('a'.repeat(252), [0xed, 0xa0, 0x80]) },
  { name: 'a lone surrogate ending 256 bytes', args: '"a".repeat(253) + "\\ud800"',
    salt: bytes('a'.repeat(253), [0xed, 0xa0, 0x80]) },
  { name: 'a lone low surrogate before 300 bytes', args: '"\\udc00" + "b".repeat(300)',
    salt: bytes([0xed, 0xb0, 0x80], 'b'.repeat(300)) },
  { name: '84 units of three bytes each', args: '"\\u20ac".repeat(83) + "\\udbff"',
    salt: bytes(Buffer.from([0xe2, 0x82, 0xac]).toString().repeat(83), [0xed, 0xaf, 0xbf]) },
  { name: '85 units of three bytes each', args: '"\\u20ac".repeat(85)',
    salt: bytes(Buffer.from([0xe2, 0x82, 0xac]).toString().repeat(85)) },
  { name: 'a three-byte character across byte 256', args: '"a".repeat(255) + "\\u20ac"',
    salt: bytes('a'.repeat(255), [0xe2, 0x82, 0xac]) },
  { name: 'a four-byte character across byte 256', args: '"a".repeat(254) + "\\ud83d\\ude00"',
    salt: bytes('a'.repeat(254), [0xf0, 0x9f, 0x98, 0x80]) },
  { name: 'a pair whose halves were joined at run time, past byte 256',
    args: '"a".repeat(300) + ((high) => high)("\\ud83d") + "\\ude00"',
    salt: bytes('a'.repeat(300), [0xf0, 0x9f, 0x98, 0x80]) },
  { name: 'a U+0000 past byte 256', args: '"a".repeat(300) + "\\u0000b"', salt: bytes('a'.repeat(300)) },
  { name: 'an object whose toString returns a lone surrogate',
    args: '{ toString() { return "\\udfff" } }', salt: bytes([0xed, 0xbf, 0xbf]) },
  { name: 'an object whose toString returns 256 bytes and a lone surrogate',
    args: '{ toString() { return "c".repeat(256) + "\\ud83d" } }', salt: bytes('c'.repeat(256), [0xed, 0xa0, 0xbd]) },
  { name: 'an array holding a lone surrogate', args: '["\\ud800", 1]', salt: bytes([0xed, 0xa0, 0x80], ',1') },
];

module.exports = { SALTS };
