// The package entry point: which binary it loads (a build in build/Release, else the prebuilt
// one for the running ABI), and the clear errors when there is none or it is for another
// Node.js, in which case the file must not have been loaded at all.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { addonPath, runNode } = require('./helpers');

const root = path.resolve(__dirname, '..', '..');
const ABI = process.versions.modules;
const FOREIGN_ABI = '999';

test('require of the package gives the add-on class', () => {
  const { status, stdout, stderr } = runNode(`
    const entry = require(${JSON.stringify(root)});
    process.stdout.write(JSON.stringify([Object.keys(entry), entry.QuonDriveExtension === require(ADDON).QuonDriveExtension]));
  `);
  assert.equal(status, 0, stderr);
  assert.equal(stdout.toString(), '[["QuonDriveExtension"],true]');
});

test('require of the package in a worker, after the main thread, gives the class too', () => {
  const { status, stdout, stderr } = runNode(`
    require(${JSON.stringify(root)});
    const { Worker } = require('worker_threads');
    const worker = new Worker(\`
      const { QuonDriveExtension } = require(\${JSON.stringify(${JSON.stringify(root)})});
      require('worker_threads').parentPort.postMessage(typeof new QuonDriveExtension().getMacUUID);
    \`, { eval: true });
    worker.on('message', (message) => process.stdout.write(message));
  `);
  assert.equal(status, 0, stderr);
  assert.equal(stdout.toString(), 'function');
});

// The built add-on with its exported initializer renamed to another ABI's (same length): a
// library that would load, so only reading the file before loading can refuse it.
function foreignBuild() {
  const bytes = fs.readFileSync(addonPath);
  const name = Buffer.from(`node_register_module_v${ABI}\0`);
  const renamed = Buffer.from(`node_register_module_v${FOREIGN_ABI}\0`);
  assert.equal(name.length, renamed.length);
  let found = 0;
  for (let at = bytes.indexOf(name); at >= 0; at = bytes.indexOf(name, at + 1)) {
    renamed.copy(bytes, at);
    ++found;
  }
  assert.ok(found > 0, `${addonPath} does not name node_register_module_v${ABI}`);
  return bytes;
}

// The built add-on cut short: mapped, it would kill the process with SIGBUS.
function cutBuild() {
  const bytes = fs.readFileSync(addonPath);
  return bytes.subarray(0, Math.floor(bytes.length / 2));
}

// The add-on as a build for another machine shows itself (e_machine 183, AArch64; 62, x86-64, on
// an Arm host): glibc refuses such a library with a message about a missing file.
function otherMachine() {
  const bytes = fs.readFileSync(addonPath);
  bytes.writeUInt16LE(process.arch === 'arm64' ? 62 : 183, 18);
  return bytes;
}

const PREBUILDS = path.join('prebuilds', `${process.platform}-${process.arch}`);
const prebuilt = (abi) => path.join(PREBUILDS, `quon_drive_extension.abi${abi}.glibc.node`);
const BUILT = path.join('build', 'Release', 'quon_drive_extension.node');

// What a binary's place can hold besides a library: each written at `file`.
const ODD = {
  directory: (file) => fs.mkdirSync(file),
  loop: (file) => fs.symlinkSync(path.basename(file), file),
  empty: (file) => fs.writeFileSync(file, ''),
  short: (file) => fs.writeFileSync(file, '\x7fEL', 'latin1'),
  text: (file) => fs.writeFileSync(file, 'not a library\n'),
  fifo: (file) => assert.equal(spawnSync('mkfifo', [file]).status, 0),
  // 3 GB, sparse, starting with the add-on's first kilobytes.
  huge: (file) => {
    fs.writeFileSync(file, fs.readFileSync(addonPath).subarray(0, 4096));
    fs.truncateSync(file, 3 * 2 ** 30);
  },
};

// A copy of the package's entry point with the given binaries ({ relative path: 'real' |
// 'foreign' | 'cut' | one of ODD }); node-gyp-build comes from the package's own node_modules.
function packageWith(binaries) {
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'quon-entry-'));
  for (const file of ['index.js', 'package.json']) {
    fs.copyFileSync(path.join(root, file), path.join(directory, file));
  }
  fs.cpSync(path.join(root, 'lib'), path.join(directory, 'lib'), { recursive: true });
  fs.mkdirSync(path.join(directory, 'node_modules'));
  fs.symlinkSync(require.resolve('node-gyp-build/package.json', { paths: [root] }).replace(/\/package\.json$/, ''),
    path.join(directory, 'node_modules', 'node-gyp-build'));
  for (const [file, kind] of Object.entries(binaries)) {
    fs.mkdirSync(path.dirname(path.join(directory, file)), { recursive: true });
    if (ODD[kind]) {
      ODD[kind](path.join(directory, file));
      continue;
    }
    const bytes = { real: () => fs.readFileSync(addonPath), foreign: foreignBuild, cut: cutBuild, otherMachine }[kind]();
    fs.writeFileSync(path.join(directory, file), bytes);
  }
  return directory;
}

// Requires the package in `directory` and reports what it gave or threw, whether it loaded
// node-gyp-build, and which of its binaries the process then has mapped.
function load(directory, env) {
  const { status, stdout, stderr } = runNode(`
    Object.assign(process.env, ${JSON.stringify(env || {})});
    let outcome;
    try {
      const { QuonDriveExtension } = require(${JSON.stringify(directory)});
      outcome = { loaded: typeof QuonDriveExtension };
    } catch (error) {
      outcome = { code: error.code, message: error.message };
    }
    outcome.nodeGypBuild = Object.keys(require.cache).some((file) => file.includes('node-gyp-build'));
    const maps = require('fs').readFileSync('/proc/self/maps', 'utf8');
    outcome.mapped = [...new Set(maps.split('\\n').map((line) => line.split(/\\s+/)[5])
      .filter((file) => file && file.startsWith(${JSON.stringify(directory)})))]
      .map((file) => require('path').relative(${JSON.stringify(directory)}, file));
    process.stdout.write(JSON.stringify(outcome));
  `, { timeout: 60000 });
  assert.equal(status, 0, stderr);
  return JSON.parse(stdout.toString());
}

// node-gyp-build is loaded only where the package does not hold the files it ships under their
// names (its require and its directory scans cost more than the whole check) or its settings are
// in the environment.
describe('which binary the entry point loads', () => {
  const CASES = [
    { name: 'a build in build/Release', binaries: { [BUILT]: 'real' }, loads: BUILT },
    { name: 'the prebuilt binary for the running ABI', binaries: { [prebuilt(ABI)]: 'real' }, loads: prebuilt(ABI) },
    {
      name: 'build/Release before a prebuilt binary',
      binaries: { [BUILT]: 'real', [prebuilt(ABI)]: 'foreign' },
      loads: BUILT,
    },
    {
      name: 'a prebuilt binary under another name node-gyp-build takes',
      binaries: { [path.join(PREBUILDS, `quon_drive_extension.abi${ABI}.node`)]: 'real' },
      loads: path.join(PREBUILDS, `quon_drive_extension.abi${ABI}.node`),
      nodeGypBuild: true,
    },
    {
      name: 'PREBUILDS_ONLY set: node-gyp-build chooses, past build/Release',
      binaries: { [BUILT]: 'foreign', [prebuilt(ABI)]: 'real' },
      env: { PREBUILDS_ONLY: '1' },
      loads: prebuilt(ABI),
      nodeGypBuild: true,
    },
    {
      name: 'a build for another ABI in build/Release',
      binaries: { [BUILT]: 'foreign', [prebuilt(ABI)]: 'real' },
      refused: BUILT,
    },
    {
      name: 'a prebuilt binary named for the running ABI but built for another',
      binaries: { [prebuilt(ABI)]: 'foreign' },
      refused: prebuilt(ABI),
    },
    {
      name: 'a build for another machine in build/Release (a node_modules copied across architectures)',
      binaries: { [BUILT]: 'otherMachine', [prebuilt(ABI)]: 'real' },
      otherMachine: BUILT,
    },
    { name: 'a damaged build in build/Release', binaries: { [BUILT]: 'cut' }, damaged: BUILT },
    // Before, these gave Node.js's own errors (EISDIR naming no file, ELOOP, ERR_DLOPEN_FAILED),
    // hung (a pipe) or read 3 GB.
    { name: 'a directory in build/Release', binaries: { [BUILT]: 'directory' }, damaged: BUILT, reason: 'it is a directory' },
    { name: 'a link to itself in build/Release', binaries: { [BUILT]: 'loop' }, damaged: BUILT, reason: 'it cannot be opened (ELOOP)' },
    { name: 'an empty file in build/Release', binaries: { [BUILT]: 'empty' }, damaged: BUILT, reason: 'it is 0 bytes long, too short for a library' },
    { name: 'a file of 3 bytes as the prebuilt binary', binaries: { [prebuilt(ABI)]: 'short' }, damaged: prebuilt(ABI), reason: 'it is 3 bytes long, too short for a library' },
    {
      name: 'a text file in build/Release',
      binaries: { [BUILT]: 'text' },
      damaged: BUILT,
      reason: 'it is no library that names a Node.js ABI (no node_register_module_v<ABI> export)',
    },
    { name: 'a named pipe in build/Release', binaries: { [BUILT]: 'fifo' }, damaged: BUILT, reason: 'it is not a regular file' },
    { name: 'a sparse file of 3 GB in build/Release', binaries: { [BUILT]: 'huge' }, damaged: BUILT },
    { name: 'only a prebuilt binary for another ABI', binaries: { [prebuilt(FOREIGN_ABI)]: 'real' }, missing: true },
    { name: 'no binary at all', binaries: {}, missing: true },
  ];

  for (const { name, binaries, env, loads, refused, otherMachine: foreignMachine, damaged, reason, missing,
    nodeGypBuild = !!missing } of CASES) {
    test(name, () => {
      const directory = packageWith(binaries);
      try {
        const outcome = load(directory, env);
        assert.equal(outcome.nodeGypBuild, nodeGypBuild, 'node-gyp-build loaded');
        if (loads) {
          assert.deepEqual(outcome, { loaded: 'function', mapped: [loads], nodeGypBuild });
        } else if (refused) {
          assert.equal(outcome.code, 'ERR_QUON_ABI_MISMATCH', outcome.message);
          assert.equal(outcome.message, `quon_drive_extension: ${path.join(directory, refused)} was built ` +
            `for another Node.js (ABI ${FOREIGN_ABI}); this Node.js ${process.version} needs ABI ${ABI}. ` +
            'The file was not loaded. Run `npm rebuild quon_drive_extension` in the application\'s folder.');
          assert.deepEqual(outcome.mapped, []);
        } else if (foreignMachine) {
          assert.equal(outcome.code, 'ERR_QUON_ABI_MISMATCH', outcome.message);
          assert.equal(outcome.message, `quon_drive_extension: ${path.join(directory, foreignMachine)} was built ` +
            `for another machine (ELF machine ${process.arch === 'arm64' ? 62 : 183}); this Node.js runs on ` +
            `${process.platform}-${process.arch}. ` +
            'The file was not loaded. Run `npm rebuild quon_drive_extension` in the application\'s folder.');
          assert.deepEqual(outcome.mapped, []);
        } else if (damaged) {
          assert.equal(outcome.code, 'ERR_QUON_DAMAGED_BINARY', outcome.message);
          const quoted = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
          assert.match(outcome.message, new RegExp(`^quon_drive_extension: ${quoted(path.join(directory, damaged))} is damaged: ` +
            `${reason ? quoted(reason) : '.+'}\\. ` +
            'The file was not loaded\\. Run `npm rebuild quon_drive_extension` in the application\'s folder\\.$'));
          assert.deepEqual(outcome.mapped, []);
        } else if (missing) {
          assert.equal(outcome.code, 'ERR_QUON_NO_BINARY', outcome.message);
          assert.ok(outcome.message.includes(`(${process.version}, ABI ${ABI}, ${process.platform}-${process.arch})`),
            outcome.message);
          assert.ok(outcome.message.includes('Run `npm rebuild quon_drive_extension` in the application\'s folder.'),
            outcome.message);
          assert.deepEqual(outcome.mapped, []);
        }
      } finally {
        fs.rmSync(directory, { recursive: true, force: true });
      }
    });
  }
});

test('ESM named import of the package gives the same class as require', () => {
  const { status, stdout, stderr } = runNode(`
    import(${JSON.stringify(root)} + '/index.js').then(({ QuonDriveExtension }) => {
      process.stdout.write(String(QuonDriveExtension === require(${JSON.stringify(root)}).QuonDriveExtension));
    });
  `);
  assert.equal(status, 0, stderr);
  assert.equal(stdout.toString(), 'true');
});
