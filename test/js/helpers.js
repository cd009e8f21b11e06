// Shared by the JavaScript tests: runs the built add-on in a child Node.js process, optionally
// inside fresh network and mount namespaces with chosen adapters and identity files, and returns
// exactly what reached its standard output.
'use strict';

const assert = require('node:assert/strict');
const { spawnSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { headersAbi, inCi } = require('../../scripts/support');

const root = path.resolve(__dirname, '..', '..');
const addonPath = path.join(root, 'build', 'Release', 'quon_drive_extension.node');
const promisesPath = path.join(root, 'promises.js');
const cliPath = process.env.QUON_DEVICE_ID || path.join(root, 'out', 'linux', 'quon-device-id');

function md5Hex(bytes) {
  return crypto.createHash('md5').update(bytes).digest('hex');
}

// Runs `script` in a new Node.js process; the script finds the add-on's path in ADDON and the
// promise form's in PROMISES. `cwd` defaults to the package, where its own name resolves.
// What a test script writes between the add-on's lines, `writeMarker(text)`: straight to fd 1, as
// the add-on writes. process.stdout would queue a line behind a full pipe (a slow reader, or the
// one page the kernel gives a pipe of a user past its quota) while the add-on's next line went
// first; and once Node has set the pipe non-blocking (process.stdout touched, a worker's output),
// a full one is waited out here.
const WRITE_MARKER = `function writeMarker(text) {
  let bytes = Buffer.from(text);
  while (bytes.length > 0) {
    try {
      bytes = bytes.subarray(require('fs').writeSync(1, bytes));
    } catch (error) {
      if (error.code !== 'EAGAIN') throw error;
      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 1);
    }
  }
}`;

function runNode(script, { nodeArgs = [], prefix = [], cwd = root, timeout } = {}) {
  const source = `const ADDON = ${JSON.stringify(addonPath)};\n` +
    `const PROMISES = ${JSON.stringify(promisesPath)};\n${WRITE_MARKER}\n${script}`;
  const result = spawnSync(...commandLine(prefix, [process.execPath, ...nodeArgs, '-e', source]), {
    cwd,
    encoding: 'buffer',
    maxBuffer: 64 * 1024 * 1024,
    timeout,
  });
  if (result.error) throw result.error;
  return { status: result.status, signal: result.signal, stdout: result.stdout, stderr: result.stderr.toString() };
}

function commandLine(prefix, command) {
  const full = [...prefix, ...command];
  return [full[0], full.slice(1)];
}

// The reason a test cannot run here, for its skip option (falsy when it can). Under CI=true
// (inCi) a missing requirement fails the test file with its reason instead of skipping.
function unavailable(reason) {
  if (reason && inCi()) {
    throw new Error(`${reason} (CI=true: every test must run)`);
  }
  return reason;
}

let namespacesChecked;
// The reason why namespaces cannot be made here, or false when they can (a test option).
function namespaceUnavailableReason() {
  if (namespacesChecked === undefined) {
    const probe = spawnSync('unshare', ['-rnm', 'sh', '-c',
      'ip link add q0 type veth peer name q1 && mount -t tmpfs none /sys/class'], { encoding: 'utf8' });
    namespacesChecked = probe.error
      ? `unshare is not available (${probe.error.message})`
      : probe.status !== 0
        ? `unprivileged network and mount namespaces with veth pairs are not available: ${probe.stderr.trim()}`
        : false;
  }
  return unavailable(namespacesChecked);
}

// A temporary directory removed when the process ends.
function fixtureDirectory() {
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'quon-test-'));
  process.on('exit', () => fs.rmSync(directory, { recursive: true, force: true }));
  return directory;
}

// older_kernel.c, which strips what older kernels leave out of the link messages and can answer
// or refuse the permanent-address ioctl, built once with the C compiler as a library to preload:
// { library }, or { reason } it cannot be had.
function olderKernelLibrary() {
  const library = path.join(fixtureDirectory(), 'older_kernel.so');
  const built = spawnSync('cc', ['-shared', '-fPIC', '-o', library, path.join(__dirname, 'older_kernel.c'), '-ldl'],
    { encoding: 'utf8' });
  if (built.error) return { reason: `cc is not installed (${built.error.message})` };
  return built.status === 0 ? { library } : { reason: `older_kernel.c does not build: ${built.stderr}` };
}

// Runs a child as the user nobody, who may not read a file of root's with mode 0600.
const AS_NOBODY = ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups'];

let nobodyChecked;
// The reason a child cannot be run as nobody here (it needs root and setpriv), or false when it
// can; unavailable() makes it a test's skip option.
function nobodyReason() {
  if (nobodyChecked === undefined) {
    nobodyChecked = (spawnSync('setpriv', ['--version']).error || process.getuid() !== 0) &&
      'needs root and setpriv to run a child as nobody';
  }
  return nobodyChecked;
}

const DBUS_DIRECTORY = '/var/lib/dbus';
const shellQuote = (text) => `'${String(text).replace(/'/g, `'\\''`)}'`;

// The command prefix that runs a program in a world of its own:
//   vethPairs: [[{ name, index, address }, { name, index, address }]], made in the listed order;
//   productUuid: content of /sys/class/dmi/id/product_uuid (undefined: no such file);
//   machineId / dbusMachineId: contents put over /etc/machine-id and /var/lib/dbus/machine-id
//     (default: an empty file, so that the machine's own ids never leak into a test).
function worldPrefix({ vethPairs = [], productUuid, machineId = '', dbusMachineId = '' } = {}) {
  const side = (end) => [end.name, end.index !== undefined ? `index ${end.index}` : '',
    end.address ? `address ${end.address}` : ''].filter(Boolean).join(' ');
  const steps = vethPairs.map(([a, b]) => `ip link add ${side(a)} type veth peer name ${side(b)}`);
  const directory = fixtureDirectory();
  // Modified an hour ago, as a machine's identity files are: content written just now may be a
  // rewrite in progress, which the add-on waits out.
  const anHourAgo = new Date(Date.now() - 3600 * 1000);
  const write = (name, content) => {
    const file = path.join(directory, name);
    fs.writeFileSync(file, content);
    fs.utimesSync(file, anHourAgo, anHourAgo);
    return shellQuote(file);
  };
  steps.push('mount -t tmpfs none /sys/class');
  if (productUuid !== undefined) {
    steps.push('mkdir -p /sys/class/dmi/id');
    steps.push(`cp -p ${write('product_uuid', productUuid)} /sys/class/dmi/id/product_uuid`);
  }
  steps.push(`mount --bind ${write('machine-id', machineId)} /etc/machine-id`);
  if (fs.existsSync(DBUS_DIRECTORY)) {
    steps.push(`mount -t tmpfs none ${DBUS_DIRECTORY}`);
    steps.push(`cp -p ${write('dbus-machine-id', dbusMachineId)} ${DBUS_DIRECTORY}/machine-id`);
  } else if (dbusMachineId) {
    throw new Error(`${DBUS_DIRECTORY} does not exist: a D-Bus machine id cannot be put in place`);
  }
  return ['unshare', '-rnm', 'sh', '-c', `set -e; ${steps.join('; ')}; exec "$@"`, 'world'];
}

// A world in which every result and every diagnostic byte is known: the adapter
// 00-11-22-33-44-55 comes first, and the SMBIOS product UUID is readable.
const KNOWN_ADDRESS = '00-11-22-33-44-55';
const KNOWN_UUID = '00112233-4455-6677-8899-AABBCCDDEEFF';
const KNOWN = {
  ADDRESS: KNOWN_ADDRESS,
  UUID: KNOWN_UUID,
  WORLD: {
    vethPairs: [[{ name: 'v0', index: 10, address: '00:11:22:33:44:55' },
      { name: 'v1', index: 20, address: '0a:1b:2c:3d:4e:5f' }]],
    productUuid: '00112233-4455-6677-8899-aabbccddeeff\n',
  },
  // Each method's hardware value and the lines it writes after the salt's.
  METHODS: {
    getMacDeviceIdentify: { value: KNOWN_ADDRESS, lines: [KNOWN_ADDRESS] },
    getMacUUID: { value: KNOWN_UUID, lines: ['s6', '1', KNOWN_UUID] },
  },
};

// Splits a child's output into the parts that follow each "--case N" line the script wrote.
function splitCases(stdout) {
  const parts = new Map();
  const text = stdout.toString('latin1');
  const pattern = /^--case (\d+)\n/gm;
  const marks = [...text.matchAll(pattern)];
  marks.forEach((mark, i) => {
    const start = mark.index + mark[0].length;
    const end = i + 1 < marks.length ? marks[i + 1].index : text.length;
    parts.set(Number(mark[1]), Buffer.from(text.slice(start, end), 'latin1'));
  });
  return parts;
}

// The source tree the tests came from: the sanitizer run's copy of the package links its extend/
// there; an installed copy of the package (the release matrix) is its own, with the prebuilt
// binaries but without the source tree's scripts.
const sourceRoot = path.dirname(fs.realpathSync(path.join(root, 'extend')));

// { nodedir, abi } of a real Node.js whose headers are for another ABI than the running one's, or
// undefined: a pinned release fetched into the source tree's out/nodes (scripts/node_hosts.js),
// else a Node.js on PATH (the machine's own, where the tests run in an installed copy of the
// package on another release).
function otherNodeHeaders() {
  const prefixes = (process.env.PATH || '').split(path.delimiter).filter((folder) => fs.existsSync(path.join(folder, 'node')))
    .map((folder) => path.resolve(fs.realpathSync(path.join(folder, 'node')), '..', '..'));
  try {
    const { localNodeHost } = require(path.join(sourceRoot, 'scripts', 'node_hosts'));
    const { PREBUILT } = require(path.join(sourceRoot, 'scripts', 'releases'));
    prefixes.unshift(...PREBUILT.map((version) => localNodeHost(version)).filter((host) => !host.reason)
      .map((host) => host.nodedir));
  } catch {
    // an installed copy of the package, without the source tree's scripts
  }
  return prefixes.map((nodedir) => ({ nodedir, abi: headersAbi(nodedir) }))
    .find(({ abi }) => abi !== undefined && abi !== process.versions.modules);
}

// `text` as a regular expression that matches it literally.
const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// Where AddressSanitizer's runtime is preloaded (the sanitizer run of these tests), the skip reason
// of a test that preloads a library of its own, ending in `why`; elsewhere false.
const sanitizerReason = (why) => /libasan/.test(process.env.LD_PRELOAD || '') &&
  `the sanitizer runtime is preloaded, and ${why}`;

// A link address ("0a:1b:...") as the add-on writes it; a machine id's 32 digits as a UUID.
const asLine = (address) => address.toUpperCase().replace(/:/g, '-');
const asUuid = (id) => id.toUpperCase().replace(/^(.{8})(.{4})(.{4})(.{4})(.{12})$/, '$1-$2-$3-$4-$5');

// Fails unless the serialised description holds none of the world's raw values, however written
// (any case, any separators): the identifiers, each link's addresses and their digests, each
// identity file's value and its digests as the UUID text.
function checkNothingRaw({ serialised, address, uuid, links, files }) {
  const flat = (text) => text.toLowerCase().replace(/[^0-9a-z]/g, '');
  const secrets = [address, uuid];
  for (const link of links) {
    for (const value of [link.address, link.permanent]) {
      if (value && value.replace(/[0:]/g, '') !== '') secrets.push(value, md5Hex(asLine(value)));
    }
  }
  for (const content of Object.values(files)) {
    const value = typeof content === 'string' ? content.trim() : '';
    if (value.length >= 12) secrets.push(value, md5Hex(value.toUpperCase()), md5Hex(asUuid(value)));
  }
  const text = flat(serialised);
  for (const secret of secrets.filter(Boolean)) {
    assert.ok(!text.includes(flat(secret)), `the description holds ${secret}: ${serialised}`);
  }
}

module.exports = {
  AS_NOBODY,
  asLine,
  asUuid,
  checkNothingRaw,
  DBUS_DIRECTORY,
  escape,
  KNOWN,
  addonPath,
  cliPath,
  fixtureDirectory,
  olderKernelLibrary,
  inCi,
  md5Hex,
  namespaceUnavailableReason,
  nobodyReason,
  otherNodeHeaders,
  promisesPath,
  sourceRoot,
  root,
  runNode,
  sanitizerReason,
  shellQuote,
  splitCases,
  unavailable,
  worldPrefix,
};
