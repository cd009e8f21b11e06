// The load-time hardening every Linux build of the add-on must keep, read from binutils'
// `readelf --dynamic --program-headers` text: the release check (release_check.js) applies it to
// the prebuilt binaries, test/js/exports.test.js to the add-on as built (on every Node.js of the
// release matrix, which copies this file beside the tests).
'use strict';

// What `readelfText` shows to be missing, in words; empty when nothing is.
function hardeningFaults(readelfText) {
  const faults = [];
  if (!/\(FLAGS\)\s+.*\bBIND_NOW\b/.test(readelfText) || !/\(FLAGS_1\)\s+Flags:.*\bNOW\b/.test(readelfText)) {
    faults.push('binds its symbols lazily');
  }
  if (!/^\s*GNU_RELRO\s/m.test(readelfText)) faults.push('leaves its relocations writable');
  // No GNU_STACK segment at all makes the loader give the library an executable stack too.
  const stack = readelfText.split('\n').find((line) => /^\s*GNU_STACK\s/.test(line));
  if (!stack || /\sRWE\s/.test(stack)) faults.push('asks for an executable stack');
  return faults;
}

module.exports = { hardeningFaults };
