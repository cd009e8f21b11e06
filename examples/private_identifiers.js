// Both identifiers from a child process whose standard output is discarded, so that the raw
// address, UUID and salt that the add-on writes there never reach the application's logs.
const { fork } = require('child_process');

function deviceIdentifiers(salt) {
  return new Promise((resolve, reject) => {
    const child = fork(__filename, ['--device-identifiers'], {
      stdio: ['ignore', 'ignore', 'inherit', 'ipc'],
    });
    child.once('message', resolve);
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`identifier process exited with ${code}`)));
    child.send(salt);
  });
}

if (process.argv[2] === '--device-identifiers') {
  process.once('message', (salt) => {
    const { QuonDriveExtension } = require('quon_drive_extension');
    const device = new QuonDriveExtension();
    const identifiers = {
      getMacDeviceIdentify: device.getMacDeviceIdentify(salt),
      getMacUUID: device.getMacUUID(salt),
    };
    process.send(identifiers, () => process.exit(0));
  });
}

module.exports = { deviceIdentifiers };
