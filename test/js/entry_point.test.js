// The package entry point: which binary it loads (a build in build/Release, else the prebuilt
// one for the running ABI), and the clear errors when there is none or it is for another
// Node.js, in which case the file must not have been loaded at all.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn, spawnSync } = require('child_process');
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { AS_NOBODY, addonPath, escape, nobodyReason, runNode, sourceRoot, unavailable } = require('./helpers');

const root = path.resolve(__dirname, '..', '..');
const ABI = process.versions.modules;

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

// Real builds of the add-on that are not for this Node.js, from the prebuilt binaries (npm test
// makes them): one for another pinned ABI, and one for the other architecture (of this ABI where
// there is one: the machine is told before the ABI).
const OTHER_ARCH = process.arch === 'arm64' ? 'x64' : 'arm64';
const prebuiltFile = (arch, abi) => path.join(sourceRoot, 'prebuilds', `linux-${arch}`, `quon_drive_extension.abi${abi}.glibc.node`);
function prebuiltOf(arch, wanted) {
  const folder = path.join(sourceRoot, 'prebuilds', `linux-${arch}`);
  const names = fs.existsSync(folder) ? fs.readdirSync(folder) : [];
  const name = names.find((file) => /^quon_drive_extension\.abi\d+\.glibc\.node$/.test(file) && wanted(file));
  return name && path.join(folder, name);
}
const otherAbiFile = prebuiltOf(process.arch, (file) => !file.includes(`.abi${ABI}.`));
const otherMachineFile = fs.existsSync(prebuiltFile(OTHER_ARCH, ABI)) ? prebuiltFile(OTHER_ARCH, ABI) : prebuiltOf(OTHER_ARCH, () => true);
const OTHER_ABI = otherAbiFile && otherAbiFile.match(/\.abi(\d+)\./)[1];
const prebuildsMissing = unavailable((!otherAbiFile || !otherMachineFile) &&
  `prebuilds/ lacks a build for another ABI or for linux-${OTHER_ARCH} (npm test builds them, or: npm run prebuild)`);

// The built add-on cut short: mapped, it would kill the process with SIGBUS.
function cutBuild() {
  const bytes = fs.readFileSync(addonPath);
  return bytes.subarray(0, Math.floor(bytes.length / 2));
}

// The prebuilt binary for this ABI (stripped, so its loaded data reaches near its end; else the
// build), its size kept and its last quarter zeroed (a copy that lost its tail): every segment is
// inside the file, but loaded, the prebuilt one kills the process with SIGSEGV.
function zeroedTail() {
  const own = prebuiltFile(process.arch, ABI);
  const bytes = fs.readFileSync(fs.existsSync(own) ? own : addonPath);
  bytes.fill(0, Math.floor((bytes.length * 3) / 4));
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
  // The add-on, which the test's user (nobody) may not read: a build left by `sudo npm install`.
  unreadable: (file) => {
    fs.copyFileSync(addonPath, file);
    fs.chmodSync(file, 0o600);
  },
};

const BYTES = {
  real: () => fs.readFileSync(addonPath),
  otherAbi: () => fs.readFileSync(otherAbiFile),
  otherMachine: () => fs.readFileSync(otherMachineFile),
  cut: cutBuild,
  zeroedTail,
};

// A copy of the package's entry point with the given binaries ({ relative path: one of BYTES or
// ODD }); node-gyp-build comes from the package's own node_modules. Everything in it may be read
// by everyone but what ODD.unreadable writes.
function packageWith(binaries) {
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'quon-entry-'));
  fs.chmodSync(directory, 0o755);
  for (const file of ['index.js', 'package.json']) {
    fs.copyFileSync(path.join(root, file), path.join(directory, file));
  }
  fs.cpSync(path.join(root, 'lib'), path.join(directory, 'lib'), { recursive: true });
  fs.mkdirSync(path.join(directory, 'node_modules'));
  fs.symlinkSync(require.resolve('node-gyp-build/package.json', { paths: [root] }).replace(/\/package\.json$/, ''),
    path.join(directory, 'node_modules', 'node-gyp-build'));
  for (const [file, kind] of Object.entries(binaries)) {
    fs.mkdirSync(path.dirname(path.join(directory, file)), { recursive: true, mode: 0o755 });
    if (ODD[kind]) ODD[kind](path.join(directory, file));
    else fs.writeFileSync(path.join(directory, file), BYTES[kind]());
  }
  return directory;
}

// Requires the package in `directory` and reports what it gave or threw, whether it loaded
// node-gyp-build or the reader (lib/module_version.js), and which of its binaries the process
// then has mapped.
function load(directory, { env, asNobody } = {}) {
  const { status, signal, stdout, stderr } = runNode(`
    Object.assign(process.env, ${JSON.stringify(env || {})});
    let outcome;
    try {
      const { QuonDriveExtension } = require(${JSON.stringify(directory)});
      outcome = { loaded: typeof QuonDriveExtension };
    } catch (error) {
      outcome = { code: error.code, message: error.message };
    }
    outcome.nodeGypBuild = Object.keys(require.cache).some((file) => file.includes('node-gyp-build'));
    outcome.reader = Object.keys(require.cache).some((file) => file.endsWith('module_version.js'));
    const maps = require('fs').readFileSync('/proc/self/maps', 'utf8');
    outcome.mapped = [...new Set(maps.split('\\n').map((line) => line.split(/\\s+/)[5])
      .filter((file) => file && file.startsWith(${JSON.stringify(directory)})))]
      .map((file) => require('path').relative(${JSON.stringify(directory)}, file));
    process.stdout.write(JSON.stringify(outcome));
  `, { timeout: 60000, cwd: directory, prefix: asNobody ? AS_NOBODY : [] });
  assert.equal(status, 0, `${signal || ''} ${stderr}`);
  return JSON.parse(stdout.toString());
}

const fix = 'The file was not loaded. Run `npm rebuild quon_drive_extension` in the application\'s folder.';

// A sound library for this Node.js is loaded after the guard alone: the reader is not loaded.
// node-gyp-build is loaded only where the package does not hold the files it ships under their
// names (its require and its directory scans cost more than the whole check) or its settings are
// in the environment.
describe('which binary the entry point loads', () => {
  const CASES = [
    { name: 'a build in build/Release', binaries: { [BUILT]: 'real' }, loads: BUILT },
    { name: 'the prebuilt binary for the running ABI', binaries: { [prebuilt(ABI)]: 'real' }, loads: prebuilt(ABI) },
    {
      name: 'build/Release before a prebuilt binary',
      binaries: { [BUILT]: 'real', [prebuilt(ABI)]: 'cut' },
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
      binaries: { [BUILT]: 'cut', [prebuilt(ABI)]: 'real' },
      env: { PREBUILDS_ONLY: '1' },
      loads: prebuilt(ABI),
      nodeGypBuild: true,
    },
    {
      name: 'a build in build/Release that this user may not read is passed over for the prebuilt one',
      binaries: { [BUILT]: 'unreadable', [prebuilt(ABI)]: 'real' },
      asNobody: true,
      loads: prebuilt(ABI),
    },
  ];
  for (const { name, binaries, env, asNobody, loads, nodeGypBuild = false } of CASES) {
    test(name, { skip: asNobody && unavailable(nobodyReason()) }, () => {
      const directory = packageWith(binaries);
      try {
        assert.deepEqual(load(directory, { env, asNobody }), { loaded: 'function', mapped: [loads], nodeGypBuild, reader: false });
      } finally {
        fs.rmSync(directory, { recursive: true, force: true });
      }
    });
  }
});

// One module for the binary, however it is reached: the entry point leaves it in require's cache
// under the key `require` itself uses (the real path; the path as given under
// --preserve-symlinks), so that the package and a direct require of the binary, in either order,
// share one class and one cache entry.
describe('one module for the binary', () => {
  // Where the add-on lies, and how the package's prebuilt name reaches it.
  const LAYOUTS = {
    'in place': (directory, file) => fs.copyFileSync(addonPath, file),
    'through a linked folder': (directory, file) => {
      const elsewhere = path.join(directory, 'elsewhere');
      fs.mkdirSync(elsewhere);
      fs.copyFileSync(addonPath, path.join(elsewhere, path.basename(file)));
      fs.rmdirSync(path.dirname(file));
      fs.symlinkSync(elsewhere, path.dirname(file));
    },
    'as a linked file': (directory, file) => {
      fs.copyFileSync(addonPath, path.join(directory, 'copy.node'));
      fs.symlinkSync(path.join(directory, 'copy.node'), file);
    },
  };
  for (const [layout, place] of Object.entries(LAYOUTS)) {
    for (const nodeArgs of [[], ['--preserve-symlinks']]) {
      test(`${layout}${nodeArgs.length ? ', under --preserve-symlinks' : ''}`, () => {
        const directory = packageWith({});
        const binary = path.join(directory, prebuilt(ABI));
        fs.mkdirSync(path.dirname(binary), { recursive: true });
        place(directory, binary);
        try {
          const { status, stdout, stderr } = runNode(`
            const viaEntry = () => require(${JSON.stringify(directory)}).QuonDriveExtension;
            const direct = () => require(${JSON.stringify(binary)}).QuonDriveExtension;
            const entryFirst = viaEntry() === direct();
            const modules = () => Object.values(require.cache).filter((entry) => entry.id.endsWith('.node'))
              .map((entry) => ({ loaded: entry.loaded, keyed: require.cache[entry.filename] === entry }));
            const afterEntryFirst = modules();
            // As require records it: a child of the file that loaded it.
            const child = require.cache[require.resolve(${JSON.stringify(directory)})].children
              .some((entry) => entry.id.endsWith('.node'));
            for (const key of Object.keys(require.cache)) delete require.cache[key];
            const binaryFirst = direct() === viaEntry();
            process.stdout.write(JSON.stringify({ entryFirst, child, binaryFirst, afterEntryFirst, afterBinaryFirst: modules() }));
          `, { nodeArgs });
          assert.equal(status, 0, stderr);
          const one = [{ loaded: true, keyed: true }];
          assert.deepEqual(JSON.parse(stdout.toString()),
            { entryFirst: true, child: true, binaryFirst: true, afterEntryFirst: one, afterBinaryFirst: one });
        } finally {
          fs.rmSync(directory, { recursive: true, force: true });
        }
      });
    }
  }
});

// Under `node --watch` the process tells its watcher every file it requires; the binary must be
// among them, so that a rebuilt add-on restarts the application as a changed script does.
test('under --watch, the binary is among the files the process reports to its watcher', async () => {
  const directory = packageWith({ [prebuilt(ABI)]: 'real' });
  try {
    // The variable and the channel are what `node --watch` gives the process it runs.
    const child = spawn(process.execPath, ['-e', `require(${JSON.stringify(directory)})`], {
      env: { ...process.env, WATCH_REPORT_DEPENDENCIES: '1' },
      stdio: ['ignore', 'ignore', 'pipe', 'ipc'],
    });
    const reported = [];
    let stderr = '';
    child.on('message', (message) => reported.push(...(message['watch:require'] || [])));
    child.stderr.on('data', (data) => { stderr += data; });
    const status = await new Promise((resolve) => child.on('close', resolve));
    assert.equal(status, 0, stderr);
    assert.ok(reported.includes(path.join(directory, prebuilt(ABI))), `reported: ${reported.join(', ')}`);
  } finally {
    fs.rmSync(directory, { recursive: true, force: true });
  }
});

// Each fault a binary's place can hold, and the error the entry point gives for it: the file is
// never left mapped, and the process lives on to say so.
describe('the error for each fault', { skip: prebuildsMissing }, () => {
  const CASES = [
    {
      name: 'a real build for another ABI in build/Release, though a prebuilt one would load',
      binaries: { [BUILT]: 'otherAbi', [prebuilt(ABI)]: 'real' },
      code: 'ERR_QUON_ABI_MISMATCH',
      message: (directory) => `quon_drive_extension: ${path.join(directory, BUILT)} was built for another Node.js ` +
        `(ABI ${OTHER_ABI}); this Node.js ${process.version} needs ABI ${ABI}. ${fix}`,
    },
    {
      name: 'a prebuilt binary named for the running ABI but built for another',
      binaries: { [prebuilt(ABI)]: 'otherAbi' },
      code: 'ERR_QUON_ABI_MISMATCH',
      message: (directory) => `quon_drive_extension: ${path.join(directory, prebuilt(ABI))} was built for another ` +
        `Node.js (ABI ${OTHER_ABI}); this Node.js ${process.version} needs ABI ${ABI}. ${fix}`,
    },
    {
      name: 'a build for another machine in build/Release (a node_modules copied across architectures)',
      binaries: { [BUILT]: 'otherMachine', [prebuilt(ABI)]: 'real' },
      code: 'ERR_QUON_ABI_MISMATCH',
      message: (directory) => `quon_drive_extension: ${path.join(directory, BUILT)} was built for another machine ` +
        `(linux-${OTHER_ARCH}); this Node.js runs on ${process.platform}-${process.arch}. ${fix}`,
    },
    { name: 'a build cut short', binaries: { [BUILT]: 'cut' }, reason: 'a table of the library reaches past its end (a segment past the end of the file)' },
    { name: 'a build whose tail was zeroed', binaries: { [BUILT]: 'zeroedTail' }, reason: /.+/ },
    { name: 'a sparse file of 3 GB', binaries: { [BUILT]: 'huge' }, reason: /.+/ },
    // Before the reader, these gave Node.js's own errors (EISDIR naming no file, ELOOP,
    // ERR_DLOPEN_FAILED), hung (a pipe) or read 3 GB.
    { name: 'a directory', binaries: { [BUILT]: 'directory' }, reason: 'it is a directory' },
    { name: 'a link to itself', binaries: { [BUILT]: 'loop' }, reason: 'it cannot be opened (ELOOP)', nodeGypBuild: true },
    { name: 'an empty file', binaries: { [BUILT]: 'empty' }, reason: 'it is 0 bytes long, too short for a library' },
    { name: 'a file of 3 bytes as the prebuilt binary', binaries: { [prebuilt(ABI)]: 'short' }, at: prebuilt(ABI), reason: 'it is 3 bytes long, too short for a library' },
    { name: 'a text file', binaries: { [BUILT]: 'text' }, reason: 'it is no library that names a Node.js ABI (no node_register_module_v<ABI> export)' },
    { name: 'a named pipe', binaries: { [BUILT]: 'fifo' }, reason: 'it is not a regular file' },
    {
      name: 'a build this user may not read, and nothing else',
      binaries: { [BUILT]: 'unreadable' },
      asNobody: true,
      message: (directory) => `quon_drive_extension: ${path.join(directory, BUILT)} cannot be read by this user (EACCES). ${fix}`,
    },
    { name: 'only a prebuilt binary for another ABI', binaries: { [prebuilt('999')]: 'real' }, code: 'ERR_QUON_NO_BINARY', nodeGypBuild: true },
    { name: 'no binary at all', binaries: {}, code: 'ERR_QUON_NO_BINARY', nodeGypBuild: true },
  ];

  for (const { name, binaries, asNobody, code = 'ERR_QUON_DAMAGED_BINARY', message, at = BUILT, reason,
    nodeGypBuild = false } of CASES) {
    test(name, { skip: asNobody && unavailable(nobodyReason()) }, () => {
      const directory = packageWith(binaries);
      try {
        const outcome = load(directory, { asNobody });
        assert.equal(outcome.code, code, outcome.message);
        assert.deepEqual([outcome.mapped, outcome.nodeGypBuild], [[], nodeGypBuild]);
        if (message) {
          assert.equal(outcome.message, message(directory));
        } else if (reason) {
          assert.match(outcome.message, new RegExp(`^quon_drive_extension: ${escape(path.join(directory, at))} is damaged: ` +
            `${typeof reason === 'string' ? escape(reason) : reason.source}\\. ${escape(fix)}$`));
        } else {
          assert.ok(outcome.message.includes(`(${process.version}, ABI ${ABI}, ${process.platform}-${process.arch})`),
            outcome.message);
          assert.ok(outcome.message.includes('Run `npm rebuild quon_drive_extension` in the application\'s folder.'),
            outcome.message);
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
