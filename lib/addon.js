// The add-on binary for the running Node.js, found, checked and loaded once: this module's
// exports are the native module's (index.js and promises.js share them). The binary is a
// from-source build in build/Release when there is one, else the prebuilt binary of
// prebuilds/<platform>-<arch>/ tagged with the running ABI (node-gyp-build's choice). Before
// loading it, the file's own ABI is read and compared with the host's, so that a build for another
// Node.js is refused with the versions and the fix instead of an undefined-symbol error, and a
// damaged file with the fix instead of a crash.
'use strict';

const path = require('path');
const nodeGypBuild = require('node-gyp-build');
const { moduleVersion } = require('./module_version');

const packageRoot = path.join(__dirname, '..');

const FIX = 'npm rebuild quon_drive_extension';

function fixAdvice() {
  const electron = process.versions.electron
    ? ' In an Electron application, rebuild it for Electron instead: ' +
      '`npx @electron/rebuild --which-module quon_drive_extension`.'
    : '';
  return `Run \`${FIX}\` in the application's folder.${electron}`;
}

function findBinary() {
  try {
    return nodeGypBuild.path(packageRoot);
  } catch (cause) {
    const error = new Error(
      `quon_drive_extension: no binary of the add-on for this Node.js (${process.version}, ` +
        `ABI ${process.versions.modules}, ${process.platform}-${process.arch}) is in ` +
        `${path.join(packageRoot, 'build', 'Release')} or among the prebuilt ones. ${fixAdvice()} ` +
        'Where no prebuilt binary fits, that builds it from source (see the README, Install).',
      { cause },
    );
    error.code = 'ERR_QUON_NO_BINARY';
    throw error;
  }
}

// The ABI the file was built for; a damaged file (one cut short would kill the process at load)
// is refused like a foreign one.
function builtForAbi(binary) {
  try {
    return moduleVersion(binary);
  } catch (cause) {
    if (cause.code !== 'ERR_QUON_DAMAGED_BINARY') throw cause;
    const error = new Error(`quon_drive_extension: ${binary} is damaged: ${cause.message}. The file ` +
      `was not loaded. ${fixAdvice()}`, { cause });
    error.code = cause.code;
    throw error;
  }
}

const binary = findBinary();
const builtFor = builtForAbi(binary);
if (builtFor !== null && String(builtFor) !== process.versions.modules) {
  const error = new Error(
    `quon_drive_extension: ${binary} was built for another Node.js (ABI ${builtFor}); this ` +
      `Node.js ${process.version} needs ABI ${process.versions.modules}. The file was not ` +
      `loaded. ${fixAdvice()}`,
  );
  error.code = 'ERR_QUON_ABI_MISMATCH';
  throw error;
}

module.exports = require(binary);
