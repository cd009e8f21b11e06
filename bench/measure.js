// The measured process: both methods of the add-on against the do-it-yourself code a user would
// write for the same identifier, in interleaved rounds; resident memory over many calls; or one
// cold start.
//
// The add-on writes its diagnostic lines to fd 1, which bench/run.js sends to /dev/null; results
// go to the JSON file named in the options. Usage: node measure.js '<options as JSON>'.
'use strict';

const options = JSON.parse(process.argv[2]);
const salt = options.salt;

// A cold start (mode "cold"), from the first `require` or `import` to the first result of each
// method, in a process that has loaded nothing else. This file is copied into the application
// that bench/run.js makes, whose node_modules holds the package (`paths.package`) and one-file
// packages that only load the same binary, in CommonJS (`paths.oneFile`), as an ES module
// (`paths.oneFileEsm`) and over the binary's own promise queue (`paths.oneFilePromises`).
// `byName` requires the package by its name, which adds Node.js's resolution of its exports map.
// Nothing is required before the clock starts, not even fs, so that no module warms what the
// entry point then uses.
const syncCalls = ({ QuonDriveExtension }) => {
  const device = new QuonDriveExtension();
  device.getMacDeviceIdentify(salt);
  device.getMacUUID(salt);
};
const awaitedCalls = async (promises) => {
  await promises.getMacDeviceIdentify(salt);
  await promises.getMacUUID(salt);
};
const COLD_STARTS = {
  package: async () => syncCalls(require(options.paths.package)),
  byName: async () => syncCalls(require('quon_drive_extension')),
  oneFile: async () => syncCalls(require(options.paths.oneFile)),
  oneFileEsm: async () => syncCalls(await import(options.paths.oneFileEsm)),
  promises: () => awaitedCalls(require(options.paths.promises)),
  oneFilePromises: () => awaitedCalls(require(options.paths.oneFilePromises)),
  esmPromises: async () => awaitedCalls(await import(options.paths.esmPromises)),
};

async function coldStart() {
  const start = process.hrtime.bigint();
  await COLD_STARTS[options.form]();
  return { ns: Number(process.hrtime.bigint() - start) };
}

let crypto;
let fs;
let os;
const md5 = (text) => crypto.createHash('md5').update(text).digest('hex');

// The first non-internal interface with a non-zero hardware address, as "00-11-22-33-44-55".
function baselineAddressIdentifier() {
  const interfaces = os.networkInterfaces();
  for (const name of Object.keys(interfaces)) {
    for (const entry of interfaces[name]) {
      if (!entry.internal && entry.mac !== '00:00:00:00:00:00') {
        return md5(entry.mac.toUpperCase().replace(/:/g, '-') + salt);
      }
    }
  }
  return '';
}

// The machine id written as an upper-case 8-4-4-4-12 UUID.
function baselineUuidIdentifier() {
  const id = fs.readFileSync('/etc/machine-id', 'latin1').trim().toUpperCase();
  const uuid = `${id.slice(0, 8)}-${id.slice(8, 12)}-${id.slice(12, 16)}-${id.slice(16, 20)}-${id.slice(20, 32)}`;
  return md5(uuid + salt);
}

// The package, for the warm measurements, which run this file where it lies (bench/).
const packageRoot = `${__dirname}/..`;
let cases;
// The add-on and the baselines, loaded only for the warm measurements.
function loadCases() {
  crypto = require('crypto');
  fs = require('fs');
  os = require('os');
  const { QuonDriveExtension } = require(packageRoot);
  const device = new QuonDriveExtension();
  const quiet = new QuonDriveExtension({ diagnostics: false });
  cases = {
    addressAddon: () => device.getMacDeviceIdentify(salt),
    addressBaseline: baselineAddressIdentifier,
    addressQuiet: () => quiet.getMacDeviceIdentify(salt),
    uuidAddon: () => device.getMacUUID(salt),
    uuidBaseline: baselineUuidIdentifier,
    uuidQuiet: () => quiet.getMacUUID(salt),
  };
}

function nanoseconds(call, count) {
  const start = process.hrtime.bigint();
  for (let i = 0; i < count; i++) call();
  return Number(process.hrtime.bigint() - start);
}

// Warms each case up and picks the call count of a batch that lasts about batchMs, and holds at
// least minBatchCalls calls: a batch of a few slow calls would weigh the first one, made with
// caches the case before it has cooled, as much as all the others.
function batchCounts(names) {
  const counts = {};
  for (const name of names) {
    let count = 1;
    let spent = nanoseconds(cases[name], count);
    while (spent < 2 * options.batchMs * 1e6 && count < 1e6) {
      count *= 2;
      spent = nanoseconds(cases[name], count);
    }
    counts[name] = Math.max(options.minBatchCalls || 1, Math.round((count * options.batchMs * 1e6) / spent));
  }
  return counts;
}

function timing() {
  const names = options.cases;
  const counts = batchCounts(names);
  const perCall = Object.fromEntries(names.map((name) => [name, []]));
  for (let round = 0; round < options.rounds; round++) {
    // Every other round runs backwards, so that a slow drift weighs on every case alike.
    const order = round % 2 === 0 ? names : [...names].reverse();
    for (const name of order) perCall[name].push(nanoseconds(cases[name], counts[name]) / counts[name]);
  }
  const results = Object.fromEntries(names.map((name) => [name, cases[name]()]));
  return { perCall, counts, results };
}

// Resident memory sampled (after a full collection) at even steps over `calls` calls, once a
// warm-up has let V8 and the allocator settle: their own growth comes in the first calls.
function residentMemory() {
  const growth = {};
  for (const name of options.cases) {
    const call = cases[name];
    for (let i = 0; i < options.warmupCalls; i++) call();
    const samples = [];
    const step = Math.ceil(options.calls / options.samples);
    for (let done = 0; ; done += step) {
      global.gc();
      samples.push([done, process.memoryUsage().rss]);
      if (done >= options.calls) break;
      for (let i = 0; i < step; i++) call();
    }
    growth[name] = { samples, calls: samples[samples.length - 1][0] };
  }
  return { growth };
}

if (options.mode === 'cold') {
  coldStart().then((report) => require('fs').writeFileSync(options.out, JSON.stringify(report)));
} else {
  loadCases();
  const report = options.mode === 'memory' ? residentMemory() : timing();
  fs.writeFileSync(options.out, JSON.stringify(report));
}
