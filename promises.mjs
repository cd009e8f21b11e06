// The promise form for ES modules: import { getMacUUID } from 'quon_drive_extension/promises'.
// The same functions as the CommonJS form, so both share one queue per environment. Loaded
// through createRequire: an import of the CommonJS file would have Node.js translate it as an ES
// module first, which costs more than the whole entry point.
import { createRequire } from 'node:module';

const promises = createRequire(import.meta.url)('./promises.js');

export const { getMacDeviceIdentify, getMacUUID } = promises;
export default promises;
