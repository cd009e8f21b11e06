// Quiet calls, { diagnostics: false }, in real Node.js processes in a world of known adapters and
// identity files: a quiet instance or promise call writes nothing to standard output and gives the
// same identifiers; every other constructor argument keeps the lines byte for byte; quiet and loud
// calls of one process (threads and workers included) keep the loud lines whole and in order; a
// diagnostics of the wrong type is the same TypeError from the constructor and the promise form.
'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { KNOWN, md5Hex, namespaceUnavailableReason, runNode, splitCases, worldPrefix } = require('./helpers');

const skip = namespaceUnavailableReason();
const { METHODS } = KNOWN;

// Runs `body` (an async function body whose value is the report) in a child in the known world;
// the report goes to standard error, so that standard output holds the add-on's lines alone.
function run(body) {
  const { status, stdout, stderr } = runNode(`
    const { QuonDriveExtension } = require(ADDON);
    const promises = require(PROMISES);
    (async () => { ${body} })().then(
      (report) => process.stderr.write('\\n@@' + JSON.stringify(report)),
      (error) => { console.error(error); process.exitCode = 2; });
  `, { prefix: worldPrefix(KNOWN.WORLD) });
  assert.equal(status, 0, stderr);
  return { stdout: stdout.toString('latin1'), report: JSON.parse(stderr.slice(stderr.lastIndexOf('\n@@') + 3)) };
}

// The lines of one loud call, and its identifier; `salt` undefined: no salt argument.
const linesOf = (method, salt) =>
  [...(salt === undefined ? [] : [salt]), ...METHODS[method].lines].map((line) => `${line}\n`).join('');
const identifierOf = (method, salt) => md5Hex(METHODS[method].value + (salt ?? ''));

describe('a quiet instance', { skip }, () => {
  test('writes nothing and gives the identifiers of a loud one', () => {
    const { stdout, report } = run(`
      const quiet = new QuonDriveExtension({ diagnostics: false });
      return ['getMacDeviceIdentify', 'getMacUUID'].map((method) =>
        [quiet[method](), quiet[method](''), quiet[method]('abc'), quiet[method]('x'.repeat(5000))]);
    `);
    assert.equal(stdout, '');
    assert.deepEqual(report, ['getMacDeviceIdentify', 'getMacUUID'].map((method) =>
      [undefined, '', 'abc', 'x'.repeat(5000)].map((salt) => identifierOf(method, salt))));
  });

  test('is asked for only by an options object whose diagnostics reads false', () => {
    // Each argument list, and whether it makes a quiet instance.
    const CASES = [
      ['', false], ['undefined', false], ['null', false], ['"quiet"', false], ['0', false],
      ['false', false], ['{}', false], ['{ diagnostics: true }', false],
      ['{ diagnostics: undefined }', false], ['{ other: false }', false],
      ['Object.assign([], { diagnostics: false })', false],
      ['Object.assign(() => {}, { diagnostics: false })', false],
      ['"x", { diagnostics: false }', false],
      ['{ diagnostics: false }', true], ['{ diagnostics: false }, "extra"', true],
      ['Object.create({ diagnostics: false })', true], ['new Proxy({ diagnostics: false }, {})', true],
      ['{ get diagnostics() { return false; } }', true],
    ];
    const { stdout, report } = run(`
      const made = [${CASES.map(([args]) => `() => new QuonDriveExtension(${args})`).join(',\n')}];
      return made.map((make, i) => {
        writeMarker('--case ' + i + '\\n');
        const device = make();
        return [device.getMacDeviceIdentify('s'), device.getMacUUID('s')];
      });
    `);
    const outputs = splitCases(Buffer.from(stdout, 'latin1'));
    CASES.forEach(([args, quiet], i) => {
      const expected = quiet ? '' : linesOf('getMacDeviceIdentify', 's') + linesOf('getMacUUID', 's');
      assert.equal(outputs.get(i).toString('latin1'), expected, `new QuonDriveExtension(${args})`);
      assert.deepEqual(report[i], [identifierOf('getMacDeviceIdentify', 's'), identifierOf('getMacUUID', 's')]);
    });
  });

  test('is quiet as a subclass and through Reflect.construct; a foreign receiver is still refused', () => {
    const { stdout, report } = run(`
      class Derived extends QuonDriveExtension { constructor() { super({ diagnostics: false }); } }
      function Other() {}
      const quiet = new QuonDriveExtension({ diagnostics: false });
      const refused = (call) => { try { call(); return 'returned'; } catch (error) { return error.constructor.name; } };
      const { getMacUUID } = QuonDriveExtension.prototype;
      return {
        derived: new Derived().getMacUUID('d'),
        reflected: getMacUUID.call(Reflect.construct(QuonDriveExtension, [{ diagnostics: false }], Other), 'r'),
        foreign: [refused(() => getMacUUID.call({})), refused(() => getMacUUID.call(Object.create(quiet)))],
      };
    `);
    assert.equal(stdout, '');
    assert.deepEqual(report, { derived: identifierOf('getMacUUID', 'd'), reflected: identifierOf('getMacUUID', 'r'),
      foreign: ['TypeError', 'TypeError'] });
  });
});

describe('quiet and loud calls in one process', { skip }, () => {
  test('instances: the loud calls\' lines alone, whole and in order', () => {
    // [instance, method, salt]: instances a and b are loud, q quiet.
    const CALLS = [['a', 'getMacDeviceIdentify', '1'], ['q', 'getMacDeviceIdentify', '2'],
      ['b', 'getMacUUID', '3'], ['q', 'getMacUUID', '4'], ['a', 'getMacUUID', undefined],
      ['q', 'getMacDeviceIdentify', undefined], ['b', 'getMacDeviceIdentify', '5'], ['q', 'getMacUUID', '']];
    const { stdout, report } = run(`
      const devices = { a: new QuonDriveExtension(), q: new QuonDriveExtension({ diagnostics: false }),
        b: new QuonDriveExtension({ diagnostics: true }) };
      // JSON gives null for a salt left out.
      return ${JSON.stringify(CALLS)}.map(([name, method, salt]) =>
        salt === null ? devices[name][method]() : devices[name][method](salt));
    `);
    assert.equal(stdout, CALLS.filter(([name]) => name !== 'q').map(([, method, salt]) => linesOf(method, salt)).join(''));
    assert.deepEqual(report, CALLS.map(([, method, salt]) => identifierOf(method, salt)));
  });

  test('the promise form: quiet and loud calls interleaved', () => {
    const CALLS = [['getMacDeviceIdentify', 'a', {}], ['getMacDeviceIdentify', 'b', { diagnostics: false }],
      ['getMacUUID', 'c', { diagnostics: false, signal: true }], ['getMacUUID', 'd', undefined],
      ['getMacUUID', 'e', { diagnostics: true }], ['getMacDeviceIdentify', 'f', { diagnostics: undefined }],
      ['getMacUUID', 'g', { diagnostics: false }]];
    const { stdout, report } = run(`
      const signal = new AbortController().signal;
      // JSON gives null for options left out.
      return Promise.all(${JSON.stringify(CALLS)}.map(([method, salt, options]) => (options === null
        ? promises[method](salt)
        : promises[method](salt, options.signal ? { ...options, signal } : options))));
    `);
    assert.equal(stdout, CALLS.filter(([, , options]) => !options || options.diagnostics !== false)
      .map(([method, salt]) => linesOf(method, salt)).join(''));
    assert.deepEqual(report, CALLS.map(([method, salt]) => identifierOf(method, salt)));
  });

  // The choice belongs to the thread that runs the call: the identifier thread's calls and the
  // main thread's, running at the same time, each keep their own.
  for (const [name, promiseQuiet] of [['loud promise calls beside quiet sync calls', false],
    ['quiet promise calls beside loud sync calls', true]]) {
    test(`threads: ${name}`, () => {
      const { stdout, report } = run(`
        const pending = [];
        for (let i = 0; i < 40; i++) pending.push(promises.getMacUUID('p' + i, { diagnostics: ${!promiseQuiet} }));
        const device = new QuonDriveExtension({ diagnostics: ${promiseQuiet} });
        const sync = [];
        for (let i = 0; i < 200; i++) sync.push(device.getMacDeviceIdentify('s' + i));
        return { sync, promised: await Promise.all(pending) };
      `);
      const promised = Array.from({ length: 40 }, (_, i) => `p${i}`);
      const synced = Array.from({ length: 200 }, (_, i) => `s${i}`);
      assert.equal(stdout, promiseQuiet
        ? synced.map((salt) => linesOf('getMacDeviceIdentify', salt)).join('')
        : promised.map((salt) => linesOf('getMacUUID', salt)).join(''));
      assert.deepEqual(report, { sync: synced.map((salt) => identifierOf('getMacDeviceIdentify', salt)),
        promised: promised.map((salt) => identifierOf('getMacUUID', salt)) });
    });
  }

  test('workers: a quiet one, then a loud one, each with both forms', () => {
    const { stdout, report } = run(`
      const { Worker } = require('worker_threads');
      const inWorker = (quiet) => new Promise((resolve, reject) => {
        const source = \`
          const { workerData, parentPort } = require('worker_threads');
          const { QuonDriveExtension } = require(workerData.addon);
          const promises = require(workerData.promises);
          const device = new QuonDriveExtension({ diagnostics: !workerData.quiet });
          const sync = device.getMacDeviceIdentify('w');
          promises.getMacUUID('w', { diagnostics: !workerData.quiet }).then((uuid) => parentPort.postMessage([sync, uuid]));
        \`;
        const worker = new Worker(source, { eval: true, workerData: { addon: ADDON, promises: PROMISES, quiet } });
        worker.once('message', resolve);
        worker.once('error', reject);
      });
      return [await inWorker(true), await inWorker(false)];
    `);
    assert.equal(stdout, linesOf('getMacDeviceIdentify', 'w') + linesOf('getMacUUID', 'w'));
    const identifiers = [identifierOf('getMacDeviceIdentify', 'w'), identifierOf('getMacUUID', 'w')];
    assert.deepEqual(report, [identifiers, identifiers]);
  });
});

describe('a diagnostics that is not a boolean', { skip }, () => {
  // Values as JavaScript source, with the text Node.js gives for some of them.
  const VALUES = [
    ['0', 'type number (0)'], ['-0', 'type number (-0)'], ['NaN', 'type number (NaN)'],
    ['12345678901234567890n', 'type bigint (12345678901234567890n)'], ['"no"', "type string ('no')"],
    ['""', "type string ('')"], ['"it\'s"', 'type string ("it\'s")'],
    ['"a\\u0000\\b\\t\\n\\u000b\\u001b\\u007f\\u0085\\\\"', "type string ('a\\x00\\b\\t\\n\\x0B\\x1B\\x7F\\...)"],
    ['"a\\ud800b\\udc00😀"', "type string ('a\\ud800b\\udc00😀')"], ['"x".repeat(24) + "😀"', null],
    ['"ab\\n" + "c".repeat(130)', "type string ('ab\\n' +\n  'ccccccccccccc...)"],
    ['`it\'s "x"`', 'type string (`it\'s "x"`)'], ['`it\'s "x" \\`y\\``', null], ['`it\'s "x" \\${y}`', null],
    ['"\'".repeat(20000) + \'"\'', null],
    ['Symbol("s")', 'type symbol (Symbol(s))'], ['Symbol()', 'type symbol (Symbol())'], ['Symbol("a\\nb")', null],
    ['null', 'null'], ['{}', 'an instance of Object'], ['[false]', 'an instance of Array'],
    ['new Boolean(false)', 'an instance of Boolean'], ['{ constructor: { name: "Fake" } }', 'an instance of Fake'],
    ['Object.create(null)', '[Object: null prototype] {}'],
    ['Object.assign(Object.create(null), { a: 1 })', '[Object: null prototype]'],
    ['{ constructor: null }', '[Object]'], ['{ constructor: { name: "" } }', '[Object]'],
    ['[function named() {}][0]', 'function named'], ['[() => {}][0]', 'function <anonymous>'],
    ['class K {}', 'function K'],
  ];
  // util.inspect's own text: a custom inspector.
  const CUSTOM = '{ constructor: null, [Symbol.for("nodejs.util.inspect.custom")]() { return "custom"; } }';

  test('is the same TypeError from the constructor and the promise form, and nothing runs', () => {
    const { stdout, report } = run(`
      const values = [${VALUES.map(([source]) => `() => (${source})`).join(',\n')}, () => (${CUSTOM})];
      const failure = (error) => ({ type: error.constructor.name, code: error.code, message: error.message });
      const outcomes = [];
      for (const value of values) {
        let constructed;
        try { new QuonDriveExtension({ diagnostics: value() }); constructed = 'made'; } catch (error) { constructed = failure(error); }
        const promised = await Promise.allSettled([promises.getMacUUID('bad', { diagnostics: value() }),
          promises.getMacDeviceIdentify('bad', { diagnostics: value(), signal: new AbortController().signal })]);
        outcomes.push({ constructed, promised: promised.map((outcome) => outcome.reason && failure(outcome.reason)) });
      }
      return { outcomes };
    `);
    assert.equal(stdout, '');
    const expected = [...VALUES.map(([, text]) => text), 'custom'];
    assert.equal(report.outcomes.length, expected.length);
    report.outcomes.forEach(({ constructed, promised }, i) => {
      const source = VALUES[i] ? VALUES[i][0] : CUSTOM;
      assert.deepEqual(promised, [constructed, constructed], source);
      assert.equal(constructed.type, 'TypeError', source);
      assert.equal(constructed.code, 'ERR_INVALID_ARG_TYPE', source);
      const prefix = 'The "options.diagnostics" property must be of type boolean. Received ';
      assert.ok(constructed.message.startsWith(prefix), source);
      if (expected[i] !== null) assert.equal(constructed.message, prefix + expected[i], source);
    });
  });

  // The add-on reaches util through process.getBuiltinModule, else through the require of the
  // module object it was loaded with; a host that gives neither gets the value's type alone.
  test('reaches util without process.getBuiltinModule, and names the type where nothing reaches it', () => {
    const { status, stderr } = runNode(`
      process.getBuiltinModule = undefined;
      const messages = [];
      const refusal = (Class, value) => {
        try { new Class({ diagnostics: value }); } catch (error) { return error.message; }
      };
      const required = require(ADDON).QuonDriveExtension;
      const bare = { exports: {} };
      process.dlopen(bare, ADDON);
      for (const value of ['no', { constructor: null }, 7n]) {
        messages.push([refusal(required, value), refusal(bare.exports.QuonDriveExtension, value)]);
      }
      process.stderr.write('\\n@@' + JSON.stringify(messages));
    `);
    assert.equal(status, 0, stderr);
    const prefix = 'The "options.diagnostics" property must be of type boolean. Received ';
    assert.deepEqual(JSON.parse(stderr.slice(stderr.lastIndexOf('\n@@') + 3)), [
      [`${prefix}type string ('no')`, `${prefix}type string`],
      [`${prefix}[Object]`, `${prefix}an object`],
      [`${prefix}type bigint (7n)`, `${prefix}type bigint`],
    ]);
  });

  test('a plain call is refused for want of new first; the option is read once, its throw passes', () => {
    const { stdout, report } = run(`
      const failure = (call) => { try { call(); return 'made'; } catch (error) { return error.message; } };
      let reads = 0;
      const counted = { get diagnostics() { reads++; return false; } };
      const thrown = new Error('from the getter');
      const throwing = { get diagnostics() { throw thrown; } };
      const device = new QuonDriveExtension(counted);
      const readsByConstructor = reads;
      let promiseRejection;
      await promises.getMacUUID('p', throwing).catch((error) => { promiseRejection = error === thrown; });
      return {
        plain: failure(() => QuonDriveExtension({ diagnostics: 5 })),
        readsByConstructor,
        quiet: device.getMacUUID('q'),
        constructorThrow: (() => { try { new QuonDriveExtension(throwing); } catch (error) { return error === thrown; } })(),
        promiseRejection,
      };
    `);
    assert.equal(stdout, '');
    assert.deepEqual(report, { plain: 'Should use the new operator to create an instance.', readsByConstructor: 1,
      quiet: identifierOf('getMacUUID', 'q'), constructorThrow: true, promiseRejection: true });
  });
});
