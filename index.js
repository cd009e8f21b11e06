// Entry point: loads the native add-on and exports its class.
'use strict';

const fs = require('fs');
const path = require('path');

const addonPath = path.join(__dirname, 'build', 'Release', 'quon_drive_extension.node');
if (!fs.existsSync(addonPath)) {
  throw new Error(
    `quon_drive_extension: the native add-on ${addonPath} is not built; run "npm run build" first.`,
  );
}

module.exports = { QuonDriveExtension: require(addonPath).QuonDriveExtension };
