// The promise form of the two identifier methods, and describeSources(), where each identifier
// would come from: require('quon_drive_extension/promises').
//
// Each identifier call returns a promise of exactly the string the synchronous method returns for the same
// salt, and writes the same lines (none with { diagnostics: false }); the work runs on the
// module's own thread, one call after another in the order they were made, so the event loop
// stays free meanwhile. The salt is taken at once, on the calling thread, as the synchronous
// method takes its one argument; the options that follow it are never a salt.
//
// The functions every first call runs are compiled with the file (the parentheses around each
// tell V8 so), not parsed once at the load and again at that call; those of refusals and aborts
// are compiled only when they run.
'use strict';

// The binary index.js loads, so the library and its exports object are the same. util is needed
// only to word a refused option, so it is asked for then, not by the first call.
const { addon } = require('./index.js')[Symbol.for('quon_drive_extension.internals')];
const inspect = (value, options) => require('util').inspect(value, options);

let queue; // this environment's native side, opened at its first call
let lastId = 0;
// The calls whose promises are still pending, by id, in the order they were made.
const pending = new Map(); // id -> { resolve, reject, signal, described }
// AbortSignal -> { ids: its pending calls, in order, listener: its abort listener }. A signal
// is here only while a call of it is pending: its listener goes with its last call, since Node
// keeps an AbortSignal.timeout() signal that has a listener alive until its timer fires.
const signalCalls = new WeakMap();

// AbortSignal's abort listener that another listener's stopImmediatePropagation cannot skip
// (Node.js 18.18 and 20.5 on); before those, a plain listener. events is asked for at the first
// signal, not at the load: a first use of `require` for a built-in module costs more than all of
// this file.
function addAbortListener(signal, listener) {
  const events = process.getBuiltinModule ? process.getBuiltinModule('events') : require('events');
  if (events.addAbortListener) events.addAbortListener(signal, listener);
  else signal.addEventListener('abort', listener, { once: true });
}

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

// A call the main thread's exit event dropped before it ran (when the process lives on, as
// when the event is emitted by hand).
function stoppedError() {
  const error = new Error('quon_drive_extension: the call was dropped: the process is exiting.');
  error.code = 'ERR_QUON_STOPPED';
  return error;
}

const forget = (function forget(id, call) {
  pending.delete(id);
  if (call.signal === undefined) return;
  const calls = signalCalls.get(call.signal);
  calls.ids.delete(id);
  if (calls.ids.size > 0) return;
  signalCalls.delete(call.signal);
  call.signal.removeEventListener('abort', calls.listener);
});

// A description the native side could not make (no memory for it).
function noDescriptionError() {
  const error = new Error('quon_drive_extension: the sources could not be described.');
  error.code = 'ERR_QUON_NO_DESCRIPTION';
  return error;
}

// The native side's delivery: the call `id` ran and gave `identifier` (a description's JSON for
// describeSources), or was dropped unrun.
const settle = (function settle(id, identifier, dropped) {
  const call = pending.get(id);
  if (call === undefined) return; // rejected by its signal meanwhile
  forget(id, call);
  if (pending.size === 0) queue.release();
  if (dropped) call.reject(stoppedError());
  else if (!call.described) call.resolve(identifier);
  else if (identifier) call.resolve(JSON.parse(identifier));
  else call.reject(noDescriptionError());
});

// The ids of `signal`'s pending calls: made at the first of them, with the signal's one
// listener, which rejects every call of it still pending at the abort and drops those not yet
// started.
function callsOf(signal) {
  let calls = signalCalls.get(signal);
  if (calls === undefined) {
    const ids = new Set();
    const listener = () => {
      const rejected = [...ids].map((id) => [id, pending.get(id)]);
      for (const [id, call] of rejected) forget(id, call);
      queue.drop(rejected.map(([id]) => id));
      if (pending.size === 0) queue.release();
      for (const [, call] of rejected) call.reject(signal.reason);
    };
    calls = { ids, listener };
    signalCalls.set(signal, calls);
    addAbortListener(signal, listener);
  }
  return calls.ids;
}

// The salt's text, taken as the synchronous method takes its argument: String(salt), except that
// a toString that throws, or a symbol, gives the empty text.
const saltText = (function saltText(salt) {
  if (typeof salt === 'string') return salt;
  try {
    return `${salt}`;
  } catch {
    return '';
  }
});

// The call that runs at process.exit() writes all its lines and the queued ones never start: the
// thread is stopped while it can still finish, before the host ends it (on Windows, exit ends
// every other thread before the library's own cleanup runs). Should the process live on (the
// event emitted by hand), the dropped calls reject with ERR_QUON_STOPPED and later calls run. A
// worker's exit event ends only that worker, whose calls its cleanup drops. worker_threads is
// asked only here: loading it takes about a millisecond, which the first call would otherwise pay.
function stopBeforeProcessExit() {
  if (require('worker_threads').isMainThread) queue.stopBeforeExit();
}

const call = (function call(method, argumentCount, salt, options) {
  try {
    let signal;
    let diagnostics;
    if (options !== undefined) {
      if (options === null || typeof options !== 'object' || Array.isArray(options)) {
        throw invalidArgType('options', 'of type object', options);
      }
      signal = options.signal;
      if (signal !== undefined && !isAbortSignal(signal)) {
        throw invalidArgType('options.signal', 'an instance of AbortSignal', signal);
      }
      // As with signal, a property that reads undefined is no choice: the lines are written.
      diagnostics = options.diagnostics;
      if (diagnostics !== undefined && typeof diagnostics !== 'boolean') {
        throw invalidArgType('options.diagnostics', 'of type boolean', diagnostics);
      }
      // Nothing runs and no line is written: not even the salt is looked at.
      if (signal !== undefined && signal.aborted) return Promise.reject(signal.reason);
    }
    const text = argumentCount === 0 ? undefined : saltText(salt);
    // The salt's own conversion may have aborted the signal: then the call never starts.
    if (signal !== undefined && signal.aborted) return Promise.reject(signal.reason);
    if (queue === undefined) {
      queue = addon.openPromiseQueue(settle);
      process.on('exit', stopBeforeProcessExit);
    }
    const id = ++lastId;
    const written = diagnostics !== false;
    const described = method === 'describeSources';
    if (described) queue.describeSources(id);
    else if (argumentCount === 0) queue[method](id, written);
    else queue[method](id, written, text);
    // Nothing runs between the queueing and this: a result comes on a later turn of the loop.
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject, signal, described });
      if (signal !== undefined) callsOf(signal).add(id);
    });
  } catch (error) {
    return Promise.reject(error);
  }
});

/**
 * Resolves to getMacDeviceIdentify(salt) of the class: with no argument, no salt (and no salt
 * line); with one, its text, whatever its value (undefined included).
 */
const getMacDeviceIdentify = (function getMacDeviceIdentify(salt, options) {
  return call('getMacDeviceIdentify', arguments.length, salt, options);
});

/** Resolves to getMacUUID(salt) of the class, with the salt taken as getMacDeviceIdentify does. */
const getMacUUID = (function getMacUUID(salt, options) {
  return call('getMacUUID', arguments.length, salt, options);
});

/**
 * Resolves to where each identifier would come from now, from the same choice the methods make:
 * { adapter: null or { interface, address, bus, parent, hardware }, uuid: { source, passedOver } },
 * with no address, UUID or machine id in it. Writes no line; takes { signal } as the others do.
 */
function describeSources(options) {
  return call('describeSources', 0, undefined, options);
}

module.exports = { getMacDeviceIdentify, getMacUUID, describeSources };
