// The promise form of the two identifier methods: require('quon_drive_extension/promises').
//
// Each call returns a promise of exactly the string the synchronous method returns for the same
// salt, and writes the same lines; the work runs on the module's own thread, one call after
// another in the order they were made, so the event loop stays free meanwhile. The salt is taken
// at once, on the calling thread, as the synchronous method takes its one argument; the options
// that follow it are never a salt.
'use strict';

const events = require('events');
const { inspect } = require('util');

// The binary index.js loads, so the library and its exports object are the same.
const addon = require('./lib/addon');

let queue; // this environment's, opened at its first call
const signalGroups = new WeakMap(); // AbortSignal -> the number of its calls' group
let lastGroup = 0;

// AbortSignal's abort listener that another listener's stopImmediatePropagation cannot skip
// (Node.js 18.18 and 20.5 on); before those, a plain listener.
const addAbortListener = events.addAbortListener ||
  ((signal, listener) => signal.addEventListener('abort', listener, { once: true }));

function received(value) {
  if (value === null || value === undefined) return ` Received ${value}`;
  if (typeof value === 'function') return ` Received function ${value.name || '<anonymous>'}`;
  if (typeof value === 'object') {
    const name = value.constructor && value.constructor.name;
    return name ? ` Received an instance of ${name}` : ` Received ${inspect(value, { depth: -1 })}`;
  }
  let shown = inspect(value, { colors: false });
  if (shown.length > 28) shown = `${shown.slice(0, 25)}...`;
  return ` Received type ${typeof value} (${shown})`;
}

function invalidArgType(name, expected, value) {
  const what = name.includes('.') ? 'property' : 'argument';
  const error = new TypeError(`The "${name}" ${what} must be ${expected}.${received(value)}`);
  error.code = 'ERR_INVALID_ARG_TYPE';
  return error;
}

const isAbortSignal = (value) => value !== null && typeof value === 'object' &&
  'aborted' in value && typeof value.addEventListener === 'function';

// The group of `signal`'s calls: made at its first call, with the signal's one listener, which
// cancels every call of the group that is still pending at the abort.
function groupOf(signal) {
  let group = signalGroups.get(signal);
  if (group === undefined) {
    group = ++lastGroup;
    signalGroups.set(signal, group);
    const calls = queue;
    addAbortListener(signal, () => calls.cancel(group, signal.reason));
  }
  return group;
}

// The call that runs at process.exit() writes all its lines and the queued ones never start: the
// thread is stopped while it can still finish, before the host ends it (on Windows, exit ends
// every other thread before the library's own cleanup runs). A worker's exit event ends only that
// worker, whose calls its cleanup drops. worker_threads is asked only here: loading it takes about
// a millisecond, which the first call would otherwise pay.
function stopBeforeProcessExit() {
  if (require('worker_threads').isMainThread) queue.stopBeforeExit();
}

function call(method, argumentCount, salt, options) {
  try {
    let signal;
    if (options !== undefined) {
      if (options === null || typeof options !== 'object' || Array.isArray(options)) {
        throw invalidArgType('options', 'of type object', options);
      }
      signal = options.signal;
      if (signal !== undefined && !isAbortSignal(signal)) {
        throw invalidArgType('options.signal', 'an instance of AbortSignal', signal);
      }
      // Nothing runs and no line is written: not even the salt is looked at.
      if (signal !== undefined && signal.aborted) return Promise.reject(signal.reason);
    }
    if (queue === undefined) {
      queue = addon.openPromiseQueue();
      process.on('exit', stopBeforeProcessExit);
    }
    const group = signal === undefined ? 0 : groupOf(signal);
    return argumentCount === 0 ? queue[method](group) : queue[method](group, salt);
  } catch (error) {
    return Promise.reject(error);
  }
}

/**
 * Resolves to getMacDeviceIdentify(salt) of the class: with no argument, no salt (and no salt
 * line); with one, its text, whatever its value (undefined included).
 */
function getMacDeviceIdentify(salt, options) {
  return call('getMacDeviceIdentify', arguments.length, salt, options);
}

/** Resolves to getMacUUID(salt) of the class, with the salt taken as getMacDeviceIdentify does. */
function getMacUUID(salt, options) {
  return call('getMacUUID', arguments.length, salt, options);
}

module.exports = { getMacDeviceIdentify, getMacUUID };
