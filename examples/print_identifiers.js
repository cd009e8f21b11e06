// Prints this machine's two identifiers as an application would obtain them.
'use strict';

const { QuonDriveExtension } = require('..');

const device = new QuonDriveExtension();
const salt = process.argv.length > 2 ? [process.argv[2]] : [];
const identifiers = {
  getMacDeviceIdentify: device.getMacDeviceIdentify(...salt),
  getMacUUID: device.getMacUUID(...salt),
};
console.log(JSON.stringify(identifiers, null, 2));
