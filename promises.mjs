// The promise form for ES modules: import { getMacUUID } from 'quon_drive_extension/promises'.
// The same functions as the CommonJS form, so both share one queue per environment. Loaded
// through createRequire: an import of the CommonJS file would have Node.js translate it as an ES
// module first, which costs more than the whole entry point.
import { createRequire as requireFrom } from 'node:module';

// A bundler copies this file into an ES module bundle and leaves promises.js behind, which it
// cannot follow through createRequire.
function bundled(cause) {
  const error = new Error('quon_drive_extension: the promise form runs from an ES module bundle, without the ' +
    'package beside it. Leave the package out of the bundle and ship it beside it: mark both entry points ' +
    'external (see the README, Bundlers).', { cause });
  error.code = 'ERR_QUON_NO_BINARY';
  return error;
}

let promises;
try {
  promises = requireFrom(import.meta.url)('./promises.js');
} catch (error) {
  if (error.code === 'MODULE_NOT_FOUND' && error.message.startsWith("Cannot find module './promises.js'")) {
    throw bundled(error);
  }
  throw error;
}

export const { getMacDeviceIdentify, getMacUUID, describeSources } = promises;
export default promises;
