// The add-on in worker threads: the main thread's environment and every further one, in any
// order, alone or at the same time, inside network and mount namespaces with a known adapter and
// product UUID, so that every result and every diagnostic byte is known.
'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { KNOWN, md5Hex, namespaceUnavailableReason, runNode, worldPrefix } = require('./helpers');

const skip = namespaceUnavailableReason();
const { WORLD, METHODS } = KNOWN;

const expectedLines = (method, salt) => [salt, ...METHODS[method].lines];
const expectedResult = (method, salt) => md5Hex(METHODS[method].value + salt);

// Runs in the child before each scenario. Workers answer requests one at a time; every call that
// completes is logged with who made it, so the parent knows the order of the diagnostic lines
// whenever only one thread was calling. mark() writes a section line between such stretches.
const HARNESS = `
  const { Worker } = require('worker_threads');
  const WORKER_SOURCE = ${JSON.stringify(`
    const { parentPort, workerData } = require('worker_threads');
    let device;
    parentPort.on('message', (request) => {
      if (request.op === 'load') {
        device = new (require(workerData).QuonDriveExtension)();
        parentPort.postMessage('loaded');
      } else if (request.op === 'calls') {
        parentPort.postMessage(request.calls.map(([method, salt]) => device[method](salt)));
      } else if (request.op === 'loop') {
        for (let n = 1; ; n++) {
          device.getMacUUID('t');
          device.getMacDeviceIdentify('t');
          if (n === 20) parentPort.postMessage('looping');
        }
      }
    });
  `)};
  const log = [];
  let concurrent = false;
  // unchecked: the section's lines are for the scenario itself to check.
  const mark = (unchecked = false) => { log.push({ mark: true, unchecked }); process.stdout.write('--section\\n'); };
  function startWorker(name) {
    const worker = new Worker(WORKER_SOURCE, { eval: true, workerData: ADDON });
    const waiting = [];
    worker.on('message', (message) => { if (waiting.length > 0) waiting.shift()(message); });
    worker.on('error', (error) => { process.stderr.write(name + ': ' + error.stack + '\\n'); process.exit(2); });
    const ask = (request) => new Promise((resolve) => { waiting.push(resolve); worker.postMessage(request); });
    return {
      worker,
      load: () => ask({ op: 'load' }),
      async calls(calls) {
        const results = await ask({ op: 'calls', calls });
        calls.forEach(([method, salt], i) => log.push({ who: name, method, salt, result: results[i], concurrent }));
      },
      end: () => worker.terminate(),
    };
  }
  let mainDevice;
  const main = {
    load() { mainDevice = new (require(ADDON).QuonDriveExtension)(); },
    calls(calls) {
      for (const [method, salt] of calls) log.push({ who: 'main', method, salt, result: mainDevice[method](salt), concurrent });
    },
  };
  const BOTH = (salt) => [['getMacDeviceIdentify', salt], ['getMacUUID', salt]];
  const finish = (extra = {}) => process.stdout.write('--report\\n' + JSON.stringify({ log, ...extra }));
`;

// Runs a scenario in the world and checks it: every result, and the diagnostic lines byte for
// byte in each section where one thread called at a time (as a multiset of whole lines where
// several called at once). Returns the report and the sections' texts.
function runScenario(body) {
  const { status, stdout, stderr } = runNode(`${HARNESS}\n(async () => {\n${body}\n})();`,
    { prefix: worldPrefix(WORLD), nodeArgs: ['--expose-gc'] });
  assert.equal(status, 0, stderr);
  const text = stdout.toString('utf8');
  const at = text.lastIndexOf('--report\n');
  assert.notEqual(at, -1, `no report in ${JSON.stringify(text.slice(-400))}`);
  const report = JSON.parse(text.slice(at + '--report\n'.length));
  const sections = text.slice(0, at).split('--section\n');

  const calls = [[]];
  for (const entry of report.log) {
    if (entry.mark) { calls.push(entry.unchecked ? null : []); continue; }
    assert.equal(entry.result, expectedResult(entry.method, entry.salt),
      `${entry.who}: ${entry.method}(${JSON.stringify(entry.salt)})`);
    calls[calls.length - 1].push(entry);
  }
  assert.equal(sections.length, calls.length, 'sections');
  calls.forEach((section, i) => {
    if (section === null) return;
    const lines = section.flatMap(({ method, salt }) => expectedLines(method, salt));
    if (section.some((entry) => entry.concurrent)) {
      const actual = sections[i].split('\n');
      assert.equal(actual.pop(), '', `section ${i} ends with a line end`);
      assert.deepEqual(actual.sort(), lines.sort(), `section ${i}, lines as a set`);
    } else {
      assert.equal(sections[i], lines.map((line) => `${line}\n`).join(''), `section ${i}`);
    }
  });
  return { report, sections };
}

const callers = (report) => report.log.filter((entry) => !entry.mark).map((entry) => entry.who);

describe('workers', { skip }, () => {
  test('main, then several workers calling at the same time, then main again', () => {
    const { report } = runScenario(`
      main.load();
      main.calls(BOTH('m0'));
      mark();
      const workers = [1, 2, 3, 4].map((i) => startWorker('w' + i));
      await Promise.all(workers.map((w) => w.load()));
      concurrent = true;
      await Promise.all(workers.map((w, i) => w.calls(Array.from({ length: 25 }, (_, k) => BOTH('w' + i + '-' + k)).flat())));
      concurrent = false;
      mark();
      main.calls(BOTH('m1'));
      await Promise.all(workers.map((w) => w.end()));
      main.calls(BOTH('m2'));
      finish();
    `);
    const who = callers(report);
    assert.deepEqual([who.slice(0, 2), who.slice(-4)], [['main', 'main'], Array(4).fill('main')]);
    for (const name of ['w1', 'w2', 'w3', 'w4']) {
      assert.equal(who.filter((w) => w === name).length, 50, name);
    }
  });

  test('a worker first, then the main thread while it lives, then after it has ended', () => {
    // The worker takes the library's record; main then comes in through the initializer and
    // keeps the library loaded after the worker, and with it the record's environment, is gone.
    const { report } = runScenario(`
      const first = startWorker('first');
      await first.load();
      await first.calls(BOTH('f0'));
      main.load();
      main.calls(BOTH('m0'));
      await first.calls(BOTH('f1'));
      await first.end();
      for (let i = 0; i < 4; i++) globalThis.gc();
      main.calls(BOTH('m1'));
      const second = startWorker('second');
      await second.load();
      await second.calls(BOTH('s0'));
      await second.end();
      main.calls(BOTH('m2'));
      finish({ same: require(ADDON) === require(ADDON) });
    `);
    assert.deepEqual(callers(report), ['first', 'first', 'main', 'main', 'first', 'first',
      'main', 'main', 'second', 'second', 'main', 'main']);
  });

  test('two workers alive at once without the main thread, then the main thread', () => {
    const { report } = runScenario(`
      const a = startWorker('a');
      const b = startWorker('b');
      await a.load();
      await b.load();
      for (let i = 0; i < 3; i++) {
        await a.calls(BOTH('a' + i));
        await b.calls(BOTH('b' + i));
      }
      await a.end();
      await b.calls(BOTH('b3'));
      await b.end();
      main.load();
      main.calls(BOTH('m0'));
      finish();
    `);
    assert.deepEqual(callers(report), [...['a', 'b', 'a', 'b', 'a', 'b', 'b', 'main'].flatMap((w) => [w, w])]);
  });

  test('a hundred workers one after another leave memory and descriptors flat, every result right', () => {
    // A worker that left its environment's state behind (a constructor, a COM apartment, a
    // descriptor) would grow the process with every worker. The library stays loaded throughout, as
    // main holds it, so every worker comes in through the initializer.
    const { report } = runScenario(`
      main.load();
      const settle = () => { for (let i = 0; i < 4; i++) gc(); };
      const descriptors = () => require('fs').readdirSync('/proc/self/fd').length;
      let before;
      for (let i = 0; i < 100; i++) {
        if (i === 20) { settle(); before = { rss: process.memoryUsage().rss, fds: descriptors() }; }
        const w = startWorker('w' + i);
        await w.load();
        await w.calls(BOTH('w' + i));
        await w.end();
      }
      main.calls(BOTH('m'));
      settle();
      // Counted after main's own call too: no call keeps a descriptor.
      const left = descriptors() - before.fds;
      finish({ growth: process.memoryUsage().rss - before.rss, descriptors: left });
    `);
    assert.equal(callers(report).length, 202);
    assert.equal(report.descriptors, 0, 'open descriptors after 80 workers');
    assert.ok(report.growth < 24 * 1024 * 1024, `resident memory grew by ${report.growth} bytes over 80 workers`);
  });

  test('the library is unloaded after the last worker that made sync calls ends', () => {
    // The main thread never loads the add-on, so the worker's environment holds the library's
    // last reference: nothing the worker's thread keeps may hold it mapped after it ends.
    const { report } = runScenario(`
      const mapped = () => require('fs').readFileSync('/proc/self/maps', 'utf8').includes('quon_drive_extension.node');
      const seen = [];
      for (const calls of [[['getMacDeviceIdentify', 'a']], [['getMacUUID', 'u']], BOTH('b')]) {
        const w = startWorker('w');
        await w.load();
        await w.calls(calls);
        const exited = new Promise((resolve) => w.worker.once('exit', resolve));
        await w.end();
        await exited;
        seen.push(mapped());
      }
      finish({ mapped: seen });
    `);
    assert.deepEqual(report.mapped, [false, false, false]);
  });

  test('a worker ended in the middle of a loop of calls', () => {
    // Ending the worker stops it between calls: every call it began has written all its lines.
    const { report, sections } = runScenario(`
      main.load();
      const looping = startWorker('looping');
      await looping.load();
      mark(true);
      const started = new Promise((resolve) => looping.worker.once('message', resolve));
      looping.worker.postMessage({ op: 'loop' });
      await started;
      await looping.end();
      mark();
      main.calls(BOTH('m0'));
      const next = startWorker('next');
      await next.load();
      await next.calls(BOTH('n0'));
      await next.end();
      finish();
    `);
    assert.deepEqual(callers(report), ['main', 'main', 'next', 'next']);
    // The loop's section is not in the log: whole calls of getMacUUID('t') and
    // getMacDeviceIdentify('t') in turn, at least the twenty before the worker was ended.
    const uuidCall = expectedLines('getMacUUID', 't').map((line) => `${line}\n`).join('');
    const addressCall = expectedLines('getMacDeviceIdentify', 't').map((line) => `${line}\n`).join('');
    const loop = sections[1];
    const rounds = Math.floor(loop.length / (uuidCall.length + addressCall.length));
    assert.ok(rounds >= 20, `${rounds} rounds`);
    const whole = (uuidCall + addressCall).repeat(rounds);
    assert.ok(loop === whole || loop === whole + uuidCall, JSON.stringify(loop.slice(whole.length - 60)));
  });
});
