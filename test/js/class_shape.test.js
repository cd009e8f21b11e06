// What JavaScript sees of the class: its shape, construction rules and receiver checks.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { runNode } = require('./helpers');

// Where the class is observed: the environment that takes the library's record (the main
// thread, or a worker that loads the library first) and one that comes in through the exported
// initializer (a worker after the main thread). Each must see the same class.
const ENVIRONMENTS = [
  { name: 'the main thread', mainLoads: false, inWorker: false },
  { name: 'a worker after the main thread', mainLoads: true, inWorker: true },
  { name: 'a worker that loads the library first', mainLoads: false, inWorker: true },
];

// Runs `body` (which sets `report`) in a fresh Node.js process, in the given environment, and
// returns the report.
function observe(body, { mainLoads, inWorker }) {
  const observation = `
    const exportsObject = require(ADDON);
    const { QuonDriveExtension } = exportsObject;
    let report;
    ${body}
  `;
  const inWorkerSource = `const ADDON = require('worker_threads').workerData;\n${observation}\n` +
    `require('worker_threads').parentPort.postMessage(JSON.stringify(report));`;
  const { status, stdout, stderr } = runNode(inWorker ? `
    ${mainLoads ? 'require(ADDON);' : ''}
    const { Worker } = require('worker_threads');
    const worker = new Worker(${JSON.stringify(inWorkerSource)}, { eval: true, workerData: ADDON });
    worker.on('message', (message) => process.stdout.write('\\n@@' + message));
    worker.on('error', (error) => { console.error(error); process.exitCode = 2; });
  ` : `${observation}\nprocess.stdout.write('\\n@@' + JSON.stringify(report));`);
  assert.equal(status, 0, stderr);
  const text = stdout.toString();
  return JSON.parse(text.slice(text.lastIndexOf('\n@@') + 3));
}

// Declares one test per environment.
function testEverywhere(name, check) {
  for (const environment of ENVIRONMENTS) {
    test(`${name}: ${environment.name}`, () => check((body) => observe(body, environment)));
  }
}

testEverywhere('the exports carry one class with the documented shape', (observe) => {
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

testEverywhere('a plain call of the constructor throws the TypeError and makes nothing', (observe) => {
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

testEverywhere('construction through new, a subclass and Reflect.construct', (observe) => {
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

testEverywhere('the methods refuse a receiver that is not an instance', (observe) => {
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
