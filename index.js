// Entry point: the add-on's class, from the binary for the running Node.js (lib/module_version.js
// finds it, refuses one built for another Node.js or damaged, and loads it).
'use strict';

const { QuonDriveExtension } = require('./lib/module_version').loadAddon();

module.exports = { QuonDriveExtension };
