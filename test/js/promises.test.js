// The promise form (quon_drive_extension/promises) in real Node.js processes: the same results and
// the same standard output bytes as the synchronous methods, in the main thread and in workers,
// AbortSignal, environments and processes that end with calls pending, many calls in flight, and
// the library unloaded after the last worker that used it.
'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { KNOWN, md5Hex, namespaceUnavailableReason, runNode, worldPrefix } = require('./helpers');

const skip = namespaceUnavailableReason();
const { ADDRESS, UUID, WORLD, METHODS } = KNOWN;
const callLines = (method, salt) => [...(salt === null ? [] : [salt]), ...METHODS[method].lines]
  .map((line) => `${line}\n`).join('');

// Every argument form of the identifier tests, as the promise form takes it (`promise`) and as
// the sync method that must give the same bytes takes it (`sync`). A second argument is the
// promise form's options, never a salt.
const FORMS = [
  { name: 'no argument', promise: '', sync: '' },
  { name: 'the empty string', promise: '""', sync: '""' },
  { name: 'one string', promise: '"abc"', sync: '"abc"' },
  { name: 'undefined passed explicitly', promise: 'undefined', sync: 'undefined' },
  { name: 'a number', promise: '42.5', sync: '42.5' },
  { name: 'an object with its own toString', promise: '{ toString() { return "own" } }', sync: '{ toString() { return "own" } }' },
  { name: 'an object whose toString throws', promise: '{ toString() { throw new Error("no") } }', sync: '{ toString() { throw new Error("no") } }' },
  { name: 'a symbol', promise: 'Symbol("s")', sync: 'Symbol("s")' },
  { name: 'a U+0000 inside', promise: '"ab\\u0000cd"', sync: '"ab\\u0000cd"' },
  { name: 'text beyond ASCII', promise: '"zäöü€😀"', sync: '"zäöü€😀"' },
  { name: 'a lone surrogate', promise: '"a\\ud800"', sync: '"a\\ud800"' },
  { name: 'a salt and no options', promise: '"abc", undefined', sync: '"abc"' },
  { name: 'a salt and empty options', promise: '"abc", {}', sync: '"abc"' },
  { name: 'undefined and a signal never aborted', promise: 'undefined, { signal: new AbortController().signal }', sync: 'undefined' },
  { name: 'a long salt', promise: '"x".repeat(5000)', sync: '"x".repeat(5000)' },
];

// A script that runs every form of `method` one after another (sync: in one go; promises: each
// awaited) and ends with the JSON of the results. `where` 'worker' runs the calls in a worker
// and prints what it sends back.
function formsScript(form, method, where) {
  const calls = FORMS.map((entry) => (form === 'sync'
    ? `() => device.${method}(${entry.sync})`
    : `() => promises.${method}(${entry.promise})`));
  const body = `
    const { QuonDriveExtension } = require(ADDON);
    const promises = require(PROMISES);
    const device = new QuonDriveExtension();
    const calls = [${calls.join(',\n')}];
    const run = async () => { const results = []; for (const call of calls) results.push(await call()); return results; };
  `;
  if (where === 'main') return `${body}\nrun().then((results) => process.stdout.write('=' + JSON.stringify(results)));`;
  return `
    const { Worker } = require('worker_threads');
    const source = ${JSON.stringify(`const { ADDON, PROMISES } = require('worker_threads').workerData;\n${body}\n` +
      'run().then((results) => require(\'worker_threads\').parentPort.postMessage(results));')};
    new Worker(source, { eval: true, workerData: { ADDON, PROMISES } })
      .on('message', (results) => process.stdout.write('=' + JSON.stringify(results)));
  `;
}

function runInWorld(script, options = {}) {
  const result = runNode(script, { prefix: worldPrefix(WORLD), ...options });
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stderr, '');
  return result.stdout;
}

describe('the same values and bytes as the sync methods', { skip }, () => {
  for (const where of ['main', 'worker']) {
    for (const method of Object.keys(METHODS)) {
      test(`${method} in the ${where === 'main' ? 'main thread' : 'worker'}`, () => {
        const sync = runInWorld(formsScript('sync', method, where));
        const promised = runInWorld(formsScript('promises', method, where));
        assert.equal(promised.toString('latin1'), sync.toString('latin1'));
        // And what the sync form gives is the identifier of the world, not an empty one.
        const results = JSON.parse(sync.toString().slice(sync.toString().lastIndexOf('=') + 1));
        assert.equal(results[0], md5Hex(METHODS[method].value));
        assert.equal(results[2], md5Hex(`${METHODS[method].value}abc`));
      });
    }
  }
});

// Runs `body` (an async function body) in the world with the promise form as `promises`; what it
// returns is printed after '=' as JSON. Returns { lines, report }. A child that ends without its
// report fails with all it gave: status, standard error (where it says when the body was still
// pending at the end, which is an event loop that emptied first) and the end of its output.
function runPromises(body, options = {}) {
  const result = runNode(`
    const promises = require(PROMISES);
    const { getEventListeners } = require('events');
    const sleepSync = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
    const settled = (list) => Promise.allSettled(list).then((all) => all.map((entry) =>
      entry.status === 'fulfilled' ? entry.value : { rejected: entry.reason === undefined ? 'undefined' : String(entry.reason.name || entry.reason), code: entry.reason && entry.reason.code }));
    let bodySettled = false;
    process.on('exit', () => { if (!bodySettled) process.stderr.write('the body had not settled when the process ended\\n'); });
    (async () => { ${body} })().then((report) => { bodySettled = true; process.stdout.write('=' + JSON.stringify(report)); },
      (error) => { bodySettled = true; process.stderr.write(String(error.stack)); process.exitCode = 1; });
  `, { prefix: worldPrefix(WORLD), ...options });
  const stdout = result.stdout.toString();
  const at = stdout.lastIndexOf('=');
  if (result.status !== 0 || result.signal !== null || result.stderr !== '' || at === -1) {
    const tail = stdout.length > 2000 ? `[${stdout.length - 2000} bytes before] ${stdout.slice(-2000)}` : stdout;
    assert.fail(`the child ${at === -1 ? 'gave no report' : 'failed'}: status ${result.status}, ` +
      `signal ${result.signal}\nstandard error: ${JSON.stringify(result.stderr)}\n` +
      `standard output: ${JSON.stringify(tail)}`);
  }
  return { lines: stdout.slice(0, at), report: JSON.parse(stdout.slice(at + 1)) };
}

describe('the salt', { skip }, () => {
  test('is converted during the call, on the calling thread, and not again', () => {
    const { lines, report } = runPromises(`
      const seen = [];
      const salt = { toString() { seen.push(require('worker_threads').isMainThread); return 'v' + seen.length; } };
      const call = promises.getMacDeviceIdentify(salt);
      const during = seen.length;
      salt.toString = () => 'changed';
      return { during, seen, result: await call };
    `);
    assert.deepEqual(report, { during: 1, seen: [true], result: md5Hex(`${ADDRESS}v1`) });
    assert.equal(lines, callLines('getMacDeviceIdentify', 'v1'));
  });
});

describe('options', { skip }, () => {
  test('anything but an object with an AbortSignal or nothing is refused, and nothing runs', () => {
    const { lines, report } = runPromises(`
      const BAD = [5, 'x', null, true, [], () => {}, { signal: 'x' }, { signal: null }, { signal: {} }, { signal: 5 }];
      const refusals = await settled(BAD.flatMap((options) => [promises.getMacDeviceIdentify('bad', options), promises.getMacUUID('bad', options)]));
      // A refused call converts no salt either.
      let converted = false;
      await settled([promises.getMacUUID({ toString() { converted = true; return 's'; } }, 7)]);
      return { refusals, converted, after: await promises.getMacDeviceIdentify('ok', { signal: undefined }) };
    `);
    assert.deepEqual(report.refusals, Array(20).fill({ rejected: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' }));
    assert.deepEqual([report.converted, report.after], [false, md5Hex(`${ADDRESS}ok`)]);
    assert.equal(lines, callLines('getMacDeviceIdentify', 'ok'));
  });
});

describe('AbortSignal', { skip }, () => {
  test('an aborted signal rejects at once with its own reason, converts no salt and writes nothing', () => {
    const { lines, report } = runPromises(`
      const reason = new Error('mine');
      const controller = new AbortController();
      controller.abort(reason);
      let converted = false;
      const salt = { toString() { converted = true; return 's'; } };
      const calls = [promises.getMacDeviceIdentify(salt, { signal: controller.signal }),
        promises.getMacUUID(salt, { signal: controller.signal }), promises.getMacUUID(undefined, { signal: AbortSignal.abort() })];
      let rejectedBeforeATick = 0;
      calls.forEach((call) => call.catch(() => rejectedBeforeATick++));
      await null; await null;
      const reasons = await Promise.allSettled(calls);
      return { rejectedBeforeATick, converted, own: reasons.slice(0, 2).every((entry) => entry.reason === reason),
        defaultName: reasons[2].reason.name };
    `);
    assert.deepEqual(report, { rejectedBeforeATick: 3, converted: false, own: true, defaultName: 'AbortError' });
    assert.equal(lines, '');
  });

  test('an abort cancels every queued call of its signal at once, and only those; none starts later', () => {
    const { lines, report } = runPromises(`
      await promises.getMacDeviceIdentify('warm');
      // Calls ahead of the signal's keep the thread busy until well after the abort, however
      // slowly this thread queues (a sanitizer build).
      const backlog = Array.from({ length: 500 }, (_, i) => promises.getMacDeviceIdentify('b' + i));
      const controller = new AbortController();
      const calls = [];
      for (let i = 0; i < 60; i++) {
        calls.push(i % 10 === 9 ? promises.getMacDeviceIdentify('free' + i) : promises.getMacDeviceIdentify('s' + i, { signal: controller.signal }));
      }
      const listeners = getEventListeners(controller.signal, 'abort').length;
      controller.abort();
      // Rejected at the abort, before any result of the thread could come back.
      const states = await Promise.race([settled(calls.filter((_, i) => i % 10 !== 9)), new Promise((resolve) => setImmediate(() => resolve('late')))]);
      const results = await settled(calls);
      await Promise.all(backlog);
      const after = await promises.getMacUUID('after', { signal: controller.signal }).catch((error) => error.name);
      const last = await promises.getMacDeviceIdentify('last');
      return { listeners, states, results, after, last };
    `);
    assert.equal(report.listeners, 1, 'one abort listener for the signal, not one per call');
    assert.notEqual(report.states, 'late');
    // The signal's default reason: a DOMException named AbortError (code 20).
    const aborted = { rejected: 'AbortError', code: 20 };
    assert.deepEqual(report.states, Array(54).fill(aborted));
    report.results.forEach((result, i) => assert.deepEqual(result,
      i % 10 === 9 ? md5Hex(`${ADDRESS}free${i}`) : aborted, `call ${i}`));
    assert.equal(report.after, 'AbortError');
    assert.equal(report.last, md5Hex(`${ADDRESS}last`));

    // The lines: the warm-up and the backlog, then the signal's calls that had started before
    // the abort (a prefix, if any), every unsignalled call, and the last one; never a signal's
    // call after the abort.
    const salts = lines.split('\n').filter((line) => line !== ADDRESS && line !== '');
    const backlog = Array.from({ length: 500 }, (_, i) => `b${i}`);
    assert.deepEqual(salts.slice(0, 501), ['warm', ...backlog]);
    assert.equal(salts[salts.length - 1], 'last');
    const middle = salts.slice(501, -1);
    const frees = middle.filter((salt) => salt.startsWith('free'));
    assert.deepEqual(frees, [9, 19, 29, 39, 49, 59].map((i) => `free${i}`));
    const ran = middle.filter((salt) => salt.startsWith('s'));
    const started = ran.map((salt) => Number(salt.slice(1)));
    assert.deepEqual(started, started.map((_, k) => k + Math.floor(k / 9)), 'a prefix of the signal\'s calls, in order');
    assert.ok(ran.length < 54, `${ran.length} of the signal's 54 calls ran: the abort cancelled none`);
    const lastStarted = Math.max(-1, ...started);
    // Once the signal's calls stop, only unsignalled calls follow.
    assert.ok(middle.slice(middle.indexOf(`s${lastStarted}`) + 1).every((salt) => salt.startsWith('free')));
    assert.equal(lines, ['warm', ...backlog, ...middle, 'last'].map((salt) => callLines('getMacDeviceIdentify', salt)).join(''));
  });

  test('a salt whose toString aborts the call\'s own signal: the call rejects with the reason and never runs', () => {
    const { lines, report } = runPromises(`
      const outcomes = [];
      for (const method of ['getMacDeviceIdentify', 'getMacUUID']) {
        const controller = new AbortController();
        const reason = new Error('aborted by the salt');
        const salt = { toString() { controller.abort(reason); return 'inside'; } };
        outcomes.push(await promises[method](salt, { signal: controller.signal })
          .then((value) => ({ resolved: value }), (error) => ({ ownReason: error === reason })));
      }
      return { outcomes, after: await promises.getMacUUID('after') };
    `);
    assert.deepEqual(report, { outcomes: [{ ownReason: true }, { ownReason: true }], after: md5Hex(`${UUID}after`) });
    assert.equal(lines, callLines('getMacUUID', 'after'));
  });

  test('a call that already ran finishes unseen: its lines are written, its promise rejects', () => {
    const { lines, report } = runPromises(`
      await promises.getMacUUID();
      const controller = new AbortController();
      const call = promises.getMacUUID('running', { signal: controller.signal });
      sleepSync(200); // the thread runs the call meanwhile; its result waits for this thread
      controller.abort(new Error('late'));
      const outcome = await call.then((value) => value, (error) => 'rejected: ' + error.message);
      return { outcome, next: await promises.getMacUUID('next') };
    `);
    assert.deepEqual(report, { outcome: 'rejected: late', next: md5Hex(`${UUID}next`) });
    assert.equal(lines, callLines('getMacUUID', null) + callLines('getMacUUID', 'running') + callLines('getMacUUID', 'next'));
  });

  test('a signal keeps its listener only while a call of it is pending', () => {
    const { report } = runPromises(`
      const listeners = (signal) => getEventListeners(signal, 'abort').length;
      const seen = {};
      const shared = new AbortController().signal;
      const first = promises.getMacUUID('a', { signal: shared, diagnostics: false });
      const second = promises.getMacDeviceIdentify('b', { signal: shared, diagnostics: false });
      seen.twoPending = listeners(shared);
      await Promise.all([first, second]);
      seen.noneLeft = listeners(shared);
      // A signal used again after its calls settled rejects the new call at its abort.
      const controller = new AbortController();
      await promises.getMacUUID('c', { signal: controller.signal, diagnostics: false });
      const later = promises.getMacUUID('d', { signal: controller.signal, diagnostics: false });
      sleepSync(50);
      controller.abort(new Error('late'));
      seen.reused = await later.then(() => 'resolved', (error) => error.message);
      seen.afterAbort = listeners(controller.signal);
      const rejected = AbortSignal.timeout(60000);
      await promises.getMacUUID('e', { signal: rejected, diagnostics: false });
      seen.timeout = listeners(rejected);
      return seen;
    `);
    assert.deepEqual(report, { twoPending: 1, noneLeft: 0, reused: 'late', afterAbort: 0, timeout: 0 });
  });

  test('settled calls leave their AbortSignal.timeout() signals to the collector', () => {
    const { report } = runPromises(`
      const CALLS = 2000;
      const registry = new FinalizationRegistry(() => { collected += 1; });
      let collected = 0;
      // Two calls under each signal, made where no frame outlives them.
      const callsUnderANewSignal = (i) => {
        const signal = AbortSignal.timeout(60000);
        registry.register(signal, i);
        return [promises.getMacDeviceIdentify('y', { signal, diagnostics: false }),
          promises.getMacUUID('x', { signal, diagnostics: false })];
      };
      const calls = [];
      for (let i = 0; i < CALLS; i++) calls.push(...callsUnderANewSignal(i));
      await Promise.all(calls);
      calls.length = 0;
      for (let round = 0; round < 20 && collected < CALLS; round++) {
        global.gc();
        await new Promise((resolve) => setImmediate(resolve));
      }
      return { collected: collected === CALLS ? 'all' : collected };
    `, { nodeArgs: ['--expose-gc'] });
    assert.deepEqual(report, { collected: 'all' });
  });
});

describe('the loop, environments and processes that end', { skip }, () => {
  test('pending calls keep the loop alive, an idle module does not', () => {
    // Nothing awaits or holds the loop but the calls; afterwards the process ends by itself.
    const stdout = runInWorld(`
      const promises = require(PROMISES);
      for (let i = 0; i < 20; i++) {
        promises.getMacDeviceIdentify('k' + i).then((result) => { if (i === 19) process.stdout.write('=' + result); });
      }
    `, { timeout: 60000 }).toString();
    const expected = Array.from({ length: 20 }, (_, i) => callLines('getMacDeviceIdentify', `k${i}`)).join('');
    assert.equal(stdout, `${expected}=${md5Hex(`${ADDRESS}k19`)}`);
  });

  test('process.exit with calls queued: whole calls written, the exit code kept, no report', () => {
    const result = runNode(`
      const promises = require(PROMISES);
      const worker = new (require('worker_threads').Worker)(
        'const p = require(require("worker_threads").workerData); for (let i = 0; i < 300; i++) p.getMacUUID("w" + i);',
        { eval: true, workerData: PROMISES });
      promises.getMacUUID('m0').then(() => {
        for (let i = 1; i < 300; i++) promises.getMacUUID('m' + i);
        setImmediate(() => process.exit(7));
      });
    `, { prefix: worldPrefix(WORLD), timeout: 60000 });
    assert.deepEqual([result.status, result.signal, result.stderr], [7, null, '']);
    // Every call that began wrote all its lines: the output is whole calls, main's in order.
    const text = result.stdout.toString();
    const blocks = text.split(/(?<=\n)(?=[mw]\d+\n)/);
    assert.ok(blocks.length >= 1 && blocks[0] === callLines('getMacUUID', 'm0'), text.slice(0, 200));
    const mains = [];
    for (const block of blocks) {
      const salt = block.slice(0, block.indexOf('\n'));
      assert.equal(block, callLines('getMacUUID', salt));
      if (salt.startsWith('m')) mains.push(Number(salt.slice(1)));
    }
    assert.deepEqual(mains, mains.map((_, i) => i));
  });

  test('a worker that ends with calls pending leaves the others calling', () => {
    const { lines, report } = runPromises(`
      const { Worker } = require('worker_threads');
      const ended = [];
      for (const how of ['exit', 'terminate']) {
        const worker = new Worker(\`
          const { parentPort, workerData } = require('worker_threads');
          const p = require(workerData);
          p.getMacDeviceIdentify('w-first').then(() => {
            for (let i = 0; i < 200; i++) p.getMacDeviceIdentify('w' + i);
            parentPort.postMessage('queued');
            if (\${JSON.stringify(how)} === 'exit') process.exit(0);
          });
        \`, { eval: true, workerData: PROMISES });
        // Listened for from the start: a worker that exits right after its message can have both
        // events emitted in one go, before the code awaiting the message runs on.
        const exited = new Promise((resolve) => worker.once('exit', resolve));
        await new Promise((resolve) => worker.once('message', resolve));
        if (how === 'terminate') worker.terminate();
        await exited;
        ended.push(how);
      }
      const mine = await Promise.all(['a', 'b', 'c'].map((salt) => promises.getMacDeviceIdentify(salt)));
      return { ended, mine };
    `);
    assert.deepEqual(report, { ended: ['exit', 'terminate'], mine: ['a', 'b', 'c'].map((salt) => md5Hex(ADDRESS + salt)) });
    const salts = lines.split('\n').filter((line) => line !== ADDRESS && line !== '');
    assert.deepEqual(salts.slice(-3), ['a', 'b', 'c']);
    assert.equal(lines, salts.map((salt) => callLines('getMacDeviceIdentify', salt)).join(''));
  });
});

describe('what one environment does never waits for another\'s running call', { skip }, () => {
  test('a worker that ends while its call runs: the main thread\'s first promise call returns at once', () => {
    // The worker's last call waits out what looks like a rewrite of /etc/machine-id in progress
    // (empty, written just now: about a second), and the worker ends meanwhile, the last user of
    // the thread. The main thread's first call must return while that call still runs: its mark
    // comes between the held call's salt line and the rest of its lines.
    const world = { vethPairs: WORLD.vethPairs, machineId: '' };
    const { status, stdout, stderr } = runNode(`
      const fs = require('fs');
      const { Worker } = require('worker_threads');
      const promises = require(PROMISES);
      const ended = new Int32Array(new SharedArrayBuffer(4));
      const worker = new Worker(\`
        const { workerData } = require('worker_threads');
        const p = require(workerData.PROMISES);
        p.getMacDeviceIdentify('w-first').then(() => {
          require('fs').writeFileSync('/etc/machine-id', '');
          p.getMacUUID('held');
          // Until the thread has taken the call up (it sleeps between looks at the file), so
          // that the worker's cleanup cannot drop it unrun.
          const fs = require('fs');
          const thread = fs.readdirSync('/proc/self/task').find((task) =>
            fs.readFileSync('/proc/self/task/' + task + '/comm', 'utf8') === 'quon-identify\\\\n');
          const sleeping = () => /^(35|230) /.test(fs.readFileSync('/proc/self/task/' + thread + '/syscall', 'utf8'));
          while (!sleeping()) Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 1);
          process.on('exit', () => Atomics.store(workerData.ended, 0, 1));
          process.exit(0);
        });
      \`, { eval: true, workerData: { PROMISES, ended } });
      const exited = new Promise((resolve) => worker.once('exit', resolve));
      (async () => {
        while (Atomics.load(ended, 0) === 0) await new Promise((resolve) => setTimeout(resolve, 5));
        // Time for the worker's cleanup to reach its leave of the thread.
        await new Promise((resolve) => setTimeout(resolve, 150));
        const call = promises.getMacDeviceIdentify('main');
        fs.writeSync(1, 'returned\\n');
        const result = await call;
        await exited;
        fs.writeSync(1, '=' + result);
      })();
    `, { prefix: worldPrefix(world), timeout: 60000 });
    assert.deepEqual([status, stderr], [0, '']);
    const text = stdout.toString();
    const lines = text.slice(0, text.lastIndexOf('=')).split('\n');
    assert.equal(text.slice(text.lastIndexOf('=') + 1), md5Hex(`${ADDRESS}main`));
    const held = lines.indexOf('held');
    const returned = lines.indexOf('returned');
    const main = lines.indexOf('main');
    assert.ok(held !== -1 && held < returned && returned < main, JSON.stringify(lines));
    // The held call wrote lines after the mark: it was still running when the call returned.
    assert.ok(main - returned > 1, `the main thread's call returned only after the held call: ${JSON.stringify(lines)}`);
    assert.deepEqual(lines.slice(main), ['main', ADDRESS, '']);
  });
});

describe('the main thread\'s exit event emitted by hand', { skip }, () => {
  test('with thousands of calls queued: every promise settles, the dropped ones with a coded error, and the process ends', () => {
    const CALLS = 5000;
    const result = runNode(`
      const promises = require(PROMISES);
      const calls = Array.from({ length: ${CALLS} }, (_, i) => promises.getMacDeviceIdentify('c' + i));
      process.emit('exit');
      const after = promises.getMacDeviceIdentify('after');
      Promise.allSettled([...calls, after]).then((all) => {
        const outcomes = all.map((entry) => entry.status === 'fulfilled' ? entry.value
          : [entry.reason.constructor.name, entry.reason.code, entry.reason.message].join(': '));
        process.stdout.write('=' + JSON.stringify(outcomes));
      });
    `, { prefix: worldPrefix(WORLD), timeout: 60000 });
    assert.deepEqual([result.status, result.signal, result.stderr], [0, null, '']);
    const text = result.stdout.toString();
    const outcomes = JSON.parse(text.slice(text.lastIndexOf('=') + 1));
    assert.equal(outcomes.pop(), md5Hex(`${ADDRESS}after`), 'a call after the event runs');
    // The calls that ran before the stop resolved, in order; every later one was dropped.
    const ran = outcomes.findIndex((outcome) => outcome.length !== 32);
    assert.ok(ran >= 0 && ran < CALLS, `${ran} of ${CALLS} calls ran`);
    outcomes.slice(0, ran).forEach((outcome, i) => assert.equal(outcome, md5Hex(`${ADDRESS}c${i}`)));
    assert.deepEqual(new Set(outcomes.slice(ran)),
      new Set(['Error: ERR_QUON_STOPPED: quon_drive_extension: the call was dropped: the process is exiting.']));
    const expected = [...Array.from({ length: ran }, (_, i) => `c${i}`), 'after'];
    assert.equal(text.slice(0, text.lastIndexOf('=')), expected.map((salt) => callLines('getMacDeviceIdentify', salt)).join(''));
  });
});

describe('many calls at once', { skip }, () => {
  test('main and workers with hundreds in flight: every result right, each call\'s lines together', () => {
    const { lines, report } = runPromises(`
      const { Worker } = require('worker_threads');
      const threadsNamed = () => require('fs').readdirSync('/proc/self/task').filter((task) =>
        require('fs').readFileSync('/proc/self/task/' + task + '/comm', 'utf8') === 'quon-identify\\n').length;
      const before = threadsNamed();
      const workerSource = \`
        const { parentPort, workerData } = require('worker_threads');
        const p = require(workerData.PROMISES);
        const calls = Array.from({ length: 300 }, (_, i) => i % 2 ? p.getMacUUID(workerData.name + i) : p.getMacDeviceIdentify(workerData.name + i));
        Promise.all(calls).then((results) => parentPort.postMessage(results));
      \`;
      const workers = ['x', 'y'].map((name) => new Worker(workerSource, { eval: true, workerData: { PROMISES, name } }));
      const fromWorkers = workers.map((worker) => new Promise((resolve) => worker.once('message', resolve)));
      const mine = await Promise.all(Array.from({ length: 600 }, (_, i) => i % 3 ? promises.getMacDeviceIdentify('m' + i) : promises.getMacUUID('m' + i)));
      const during = threadsNamed();
      return { before, during, mine, workers: await Promise.all(fromWorkers) };
    `);
    assert.deepEqual([report.before, report.during], [0, 1], 'one identifier thread, started at the first call');
    report.mine.forEach((result, i) => assert.equal(result, md5Hex((i % 3 ? ADDRESS : UUID) + `m${i}`)));
    report.workers.forEach((results, w) => results.forEach((result, i) =>
      assert.equal(result, md5Hex((i % 2 ? UUID : ADDRESS) + `${'xy'[w]}${i}`))));
    // Split at each salt line: every call's lines follow its salt line, none in between, and
    // each environment's calls ran in the order they were made.
    const blocks = lines.split(/(?<=\n)(?=[mxy]\d+\n)/);
    assert.equal(blocks.length, 1200);
    const order = { m: [], x: [], y: [] };
    for (const block of blocks) {
      const salt = block.slice(0, block.indexOf('\n'));
      const i = Number(salt.slice(1));
      const method = salt[0] === 'm' ? (i % 3 ? 'getMacDeviceIdentify' : 'getMacUUID') : (i % 2 ? 'getMacUUID' : 'getMacDeviceIdentify');
      assert.equal(block, callLines(method, salt));
      order[salt[0]].push(i);
    }
    for (const [who, seen] of Object.entries(order)) assert.deepEqual(seen, seen.map((_, i) => i), who);
  });
});

describe('loading', () => {
  test('through the package\'s exports map, as CommonJS and as an ES module, the same functions', () => {
    const result = runNode(`
      import('quon_drive_extension/promises').then((esm) => {
        const cjs = require('quon_drive_extension/promises');
        process.stdout.write(JSON.stringify([Object.keys(cjs), esm.getMacUUID === cjs.getMacUUID,
          esm.getMacDeviceIdentify === cjs.getMacDeviceIdentify && esm.describeSources === cjs.describeSources,
          esm.default === cjs,
          require('quon_drive_extension').QuonDriveExtension === require(ADDON).QuonDriveExtension,
          Object.keys(require(ADDON))]));
      });
    `);
    assert.equal(result.status, 0, result.stderr);
    assert.deepEqual(JSON.parse(result.stdout.toString()),
      [['getMacDeviceIdentify', 'getMacUUID', 'describeSources'], true, true, true, true, ['QuonDriveExtension']]);
  });

  test('the library is unloaded after the last worker that used it, its thread gone first', { skip }, () => {
    // The main thread never loads the add-on. A thread left running code of the unloaded library
    // would crash the process at its next step.
    const result = runNode(`
      const fs = require('fs');
      const { Worker } = require('worker_threads');
      const loaded = () => fs.readFileSync('/proc/self/maps', 'utf8').includes('quon_drive_extension.node');
      const threads = () => fs.readdirSync('/proc/self/task').filter((task) =>
        fs.readFileSync('/proc/self/task/' + task + '/comm', 'utf8') === 'quon-identify\\n').length;
      const source = \`
        const { parentPort, workerData } = require('worker_threads');
        const p = require(workerData.PROMISES);
        p.getMacDeviceIdentify('u').then((first) => {
          for (let i = 0; i < 100; i++) p.getMacUUID('pending' + i);
          parentPort.postMessage(first);
          if (workerData.how === 'exit') process.exit(0);
          if (workerData.how === 'finish') p.getMacUUID('last').then(() => parentPort.close());
        });
      \`;
      (async () => {
        const seen = [];
        for (const how of ['terminate', 'exit', 'finish', 'terminate', 'finish']) {
          const worker = new Worker(source, { eval: true, workerData: { PROMISES, how } });
          const exited = new Promise((resolve) => worker.once('exit', resolve)); // may come with the message
          const first = await new Promise((resolve) => worker.once('message', resolve));
          if (how === 'terminate') worker.terminate();
          await exited;
          seen.push({ how, first: first.length, loaded: loaded(), threads: threads() });
        }
        process.stderr.write(JSON.stringify(seen));
      })();
    `, { prefix: worldPrefix(WORLD), timeout: 120000 });
    assert.deepEqual([result.status, result.signal], [0, null], result.stderr);
    assert.deepEqual(JSON.parse(result.stderr), ['terminate', 'exit', 'finish', 'terminate', 'finish']
      .map((how) => ({ how, first: 32, loaded: false, threads: 0 })));
  });
});
