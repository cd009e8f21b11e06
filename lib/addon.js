// The add-on's native module, for the promise form (promises.js): the exports of the binary that
// lib/module_version.js finds, checks and loads, the same object index.js takes its class from.
'use strict';

module.exports = require('./module_version').loadAddon();
