// Entry point: the add-on's class, from the binary for the running Node.js (lib/load.js finds and
// loads it; a file built for another Node.js or damaged is refused with the fix).
'use strict';

const { QuonDriveExtension } = require('./lib/load').loadAddon();

module.exports = { QuonDriveExtension };
