// The measured process for the promise form (bench/run.js runs it): what its first call costs,
// in time and resident memory, how a warm call compares with the synchronous one, awaited alone
// and with many in flight, and how long the event loop waits while calls run.
//
// Modes (node measure_promises.js '<options as JSON>', figures into options.out):
//   first   a fresh process; `cold`: nothing of the add-on loaded before the require of the
//           promise form (the time from that require to the first result); otherwise the sync
//           form is loaded and warm first, and resident memory is taken before the promise form
//           is required and after its first calls;
//   timing  interleaved rounds of sync calls, awaited promise calls and `inFlight` calls at once;
//   gap     interleaved rounds of the event loop's longest gap while `calls` sync calls run (one
//           per loop turn) and while as many promise calls are in flight.
'use strict';

const fs = require('fs');
const path = require('path');

const options = JSON.parse(process.argv[2]);
const salt = options.salt;
const packageRoot = path.resolve(__dirname, '..');

const now = () => process.hrtime.bigint();
const settle = () => { for (let i = 0; i < 4; i++) global.gc(); };

async function first() {
  if (options.cold) {
    const start = now();
    const promises = require(path.join(packageRoot, 'promises.js'));
    await promises.getMacDeviceIdentify(salt);
    return { firstCallNs: Number(now() - start) };
  }
  const { QuonDriveExtension } = require(packageRoot);
  const device = new QuonDriveExtension();
  for (let i = 0; i < 100; i++) {
    device.getMacDeviceIdentify(salt);
    device.getMacUUID(salt);
  }
  settle();
  const before = process.memoryUsage().rss;
  const start = now();
  const promises = require(path.join(packageRoot, 'promises.js'));
  await promises.getMacDeviceIdentify(salt);
  const firstCallNs = Number(now() - start);
  for (let i = 0; i < 10; i++) {
    await promises.getMacDeviceIdentify(salt);
    await promises.getMacUUID(salt);
  }
  settle();
  return { firstCallNs, rssGrowth: process.memoryUsage().rss - before };
}

async function timing() {
  const { QuonDriveExtension } = require(packageRoot);
  const promises = require(path.join(packageRoot, 'promises.js'));
  const device = new QuonDriveExtension();
  const count = options.calls;
  const cases = {
    sync: async () => { for (let i = 0; i < count; i++) device.getMacDeviceIdentify(salt); },
    awaited: async () => { for (let i = 0; i < count; i++) await promises.getMacDeviceIdentify(salt); },
    inFlight: async () => {
      for (let done = 0; done < count; done += options.inFlight) {
        const calls = [];
        for (let i = 0; i < options.inFlight; i++) calls.push(promises.getMacDeviceIdentify(salt));
        await Promise.all(calls);
      }
    },
  };
  for (const run of Object.values(cases)) await run(); // warm-up
  const perCall = Object.fromEntries(Object.keys(cases).map((name) => [name, []]));
  for (let round = 0; round < options.rounds; round++) {
    const names = Object.keys(cases);
    for (const name of round % 2 === 0 ? names : names.reverse()) {
      const start = now();
      await cases[name]();
      perCall[name].push(Number(now() - start) / count);
    }
  }
  return { perCall };
}

// The longest wait between turns of the loop while `work` runs: a chain of setImmediate callbacks
// notes every turn until `work`'s promise settles.
async function longestGap(work) {
  let longest = 0;
  let last = now();
  let running = true;
  const probe = () => {
    const time = now();
    longest = Math.max(longest, Number(time - last));
    last = time;
    if (running) setImmediate(probe);
  };
  setImmediate(probe);
  await work();
  running = false;
  return longest;
}

async function gap() {
  const { QuonDriveExtension } = require(packageRoot);
  const promises = require(path.join(packageRoot, 'promises.js'));
  const device = new QuonDriveExtension();
  const count = options.calls;
  const syncCalls = () => new Promise((resolve) => {
    let done = 0;
    const next = () => {
      device.getMacDeviceIdentify(salt);
      if (++done === count) resolve();
      else setImmediate(next);
    };
    setImmediate(next);
  });
  const promiseCalls = () => Promise.all(Array.from({ length: count }, () => promises.getMacDeviceIdentify(salt)));
  await syncCalls();
  await promiseCalls();
  const gaps = { sync: [], promises: [] };
  for (let round = 0; round < options.rounds; round++) {
    const order = round % 2 === 0 ? ['sync', 'promises'] : ['promises', 'sync'];
    for (const name of order) gaps[name].push(await longestGap(name === 'sync' ? syncCalls : promiseCalls));
  }
  return { gaps };
}

const modes = { first, timing, gap };
modes[options.mode]().then((report) => fs.writeFileSync(options.out, JSON.stringify(report)));
