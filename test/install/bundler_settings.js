// The bundler settings the README gives (Bundlers), each exactly as it stands there, and the
// small application they bundle. test/install/bundlers.test.js runs every one of them as written,
// in the folder of an application that has the package installed in its node_modules.
'use strict';

// The application, as CommonJS (app.js) and as an ES module (app.mjs): both entry points, the
// class and the promise form, one call after another.
const APP_CJS = `const { QuonDriveExtension } = require('quon_drive_extension');
const promises = require('quon_drive_extension/promises');

const device = new QuonDriveExtension();
const sync = [device.getMacDeviceIdentify('salt'), device.getMacUUID('salt')];
(async () => {
  const promised = [await promises.getMacDeviceIdentify('salt'), await promises.getMacUUID('salt')];
  process.stdout.write(JSON.stringify({ sync, promised }) + '\\n');
})();
`;
const APP_ESM = `import { QuonDriveExtension } from 'quon_drive_extension';
import { getMacDeviceIdentify, getMacUUID } from 'quon_drive_extension/promises';

const device = new QuonDriveExtension();
const sync = [device.getMacDeviceIdentify('salt'), device.getMacUUID('salt')];
const promised = [await getMacDeviceIdentify('salt'), await getMacUUID('salt')];
process.stdout.write(JSON.stringify({ sync, promised }) + '\\n');
`;

// esbuild's command line: CommonJS, then an ES module bundle. One --external covers the package's
// subpaths too (quon_drive_extension/promises).
const ESBUILD_CLI = `esbuild app.js --bundle --platform=node --external:quon_drive_extension --outfile=dist/app.js
esbuild app.mjs --bundle --platform=node --format=esm --external:quon_drive_extension --outfile=dist/app.mjs
`;

// esbuild's JavaScript API, the same settings (build.js).
const ESBUILD_API = `require('esbuild').buildSync({
  entryPoints: ['app.js'],
  bundle: true,
  platform: 'node',
  external: ['quon_drive_extension'],
  outfile: 'dist/app.js',
});
`;

// webpack.config.js: webpack matches an external by the whole request, so each entry point has
// its own. The bundle is webpack's default, dist/main.js.
const WEBPACK_CONFIG = `module.exports = {
  target: 'node',
  mode: 'production',
  entry: './app.js',
  externals: {
    quon_drive_extension: 'commonjs quon_drive_extension',
    'quon_drive_extension/promises': 'commonjs quon_drive_extension/promises',
  },
};
`;

// @vercel/ncc's command line: each entry point by name. The bundle is dist/index.js.
const NCC_CLI = `ncc build app.js -o dist -e quon_drive_extension -e quon_drive_extension/promises
`;

module.exports = { APP_CJS, APP_ESM, ESBUILD_API, ESBUILD_CLI, NCC_CLI, WEBPACK_CONFIG };
