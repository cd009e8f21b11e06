// What JavaScript sees of the class: its shape, construction rules and receiver checks.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { runNode } = require('./helpers');

// Runs `body` (which sets `report`) in a fresh Node.js process and returns the report.
function observe(body) {
  const { status, stdout, stderr } = runNode(`
    const exportsObject = require(ADDON);
    const { QuonDriveExtension } = exportsObject;
    let report;
    ${body}
    process.stdout.write('\\n@@' + JSON.stringify(report));
  `);
  assert.equal(status, 0, stderr);
  const text = stdout.toString();
  return JSON.parse(text.slice(text.lastIndexOf('\n@@') + 3));
}

test('the exports carry one class with the documented shape', () => {
  const report = observe(`
    const describe = (name) => {
      const d = Object.getOwnPropertyDescriptor(QuonDriveExtension.prototype, name);
      return { type: typeof d.value, writable: d.writable, enumerable: d.enumerable,
               configurable: d.configurable, length: d.value.length, name: d.value.name };
    };
    report = {
      keys: Object.keys(exportsObject),
      type: typeof QuonDriveExtension,
      name: QuonDriveExtension.name,
      length: QuonDriveExtension.length,
      prototypeKeys: Object.keys(QuonDriveExtension.prototype),
      methods: [describe('getMacDeviceIdentify'), describe('getMacUUID')],
      inherited: typeof new QuonDriveExtension().getMacUUID,
      constructorName: new QuonDriveExtension().constructor.name,
    };
  `);
  assert.deepEqual(report, {
    keys: ['QuonDriveExtension'],
    type: 'function',
    name: 'QuonDriveExtension',
    length: 0,
    prototypeKeys: ['getMacDeviceIdentify', 'getMacUUID'],
    methods: [
      { type: 'function', writable: true, enumerable: true, configurable: true, length: 0,
        name: 'getMacDeviceIdentify' },
      { type: 'function', writable: true, enumerable: true, configurable: true, length: 0,
        name: 'getMacUUID' },
    ],
    inherited: 'function',
    constructorName: 'QuonDriveExtension',
  });
});

test('a plain call of the constructor throws the TypeError and makes nothing', () => {
  const report = observe(`
    const outcome = (call) => {
      try { return { returned: String(call()) }; }
      catch (error) { return { error: error.constructor.name, message: error.message }; }
    };
    report = [
      outcome(() => QuonDriveExtension()),
      outcome(() => QuonDriveExtension.call({})),
      outcome(() => QuonDriveExtension.apply(undefined, [1, 2])),
    ];
  `);
  const typeError = { error: 'TypeError', message: 'Should use the new operator to create an instance.' };
  assert.deepEqual(report, [typeError, typeError, typeError]);
});

test('construction through new, a subclass and Reflect.construct', () => {
  const report = observe(`
    class Derived extends QuonDriveExtension { extra() { return 'extra'; } }
    function Other() {}
    const plain = new QuonDriveExtension('ignored', 1, {});
    const derived = new Derived();
    const reflected = Reflect.construct(QuonDriveExtension, [], Other);
    report = {
      plain: plain instanceof QuonDriveExtension,
      derived: [derived instanceof Derived, derived instanceof QuonDriveExtension, derived.extra(),
                derived.getMacDeviceIdentify('x') === plain.getMacDeviceIdentify('x')],
      reflected: [Object.getPrototypeOf(reflected) === Other.prototype,
                  QuonDriveExtension.prototype.getMacUUID.call(reflected, 's') === plain.getMacUUID('s')],
      distinct: new QuonDriveExtension() !== new QuonDriveExtension(),
    };
  `);
  assert.deepEqual(report, {
    plain: true,
    derived: [true, true, 'extra', true],
    reflected: [true, true],
    distinct: true,
  });
});

test('the methods refuse a receiver that is not an instance', () => {
  const report = observe(`
    const { getMacDeviceIdentify, getMacUUID } = QuonDriveExtension.prototype;
    const refusal = (method, receiver) => {
      try { method.call(receiver); return 'accepted'; }
      catch (error) { return error.constructor.name + ': ' + error.message; }
    };
    report = [
      refusal(getMacDeviceIdentify, {}),
      refusal(getMacUUID, {}),
      refusal(getMacDeviceIdentify, Object.create(QuonDriveExtension.prototype)),
      refusal(getMacUUID, undefined),
    ];
  `);
  assert.deepEqual(report, Array(4).fill('TypeError: Illegal invocation'));
});

test('loading the module prints nothing and require gives the same exports twice', () => {
  const { status, stdout } = runNode(`
    const first = require(ADDON);
    const second = require(ADDON);
    if (first !== second || first.QuonDriveExtension !== second.QuonDriveExtension) process.exit(3);
  `);
  assert.equal(status, 0);
  assert.equal(stdout.length, 0);
});

test('a worker thread that loads the module gets a JavaScript error, not a crash', () => {
  // The module registers itself once per process, as the host's non-context-aware modules do.
  const { status, stdout } = runNode(`
    require(ADDON);
    const { Worker } = require('worker_threads');
    const worker = new Worker('require(' + JSON.stringify(ADDON) + ')', { eval: true });
    worker.on('error', (error) => process.stdout.write('error: ' + error.message.split(':')[0]));
    worker.on('exit', () => process.stdout.write(' exit'));
  `);
  assert.equal(status, 0);
  assert.equal(stdout.toString(), 'error: Module did not self-register exit');
});
