/** Options of a promise call. */
export interface IdentifierCallOptions {
  /**
   * Aborting it rejects the call's promise at once with the signal's reason. A call still queued
   * then never runs (and writes no line); a call already running finishes unseen. An abort from
   * the salt's own conversion rejects the call too, before it is queued.
   */
  signal?: AbortSignal | undefined;
  /**
   * `false`: the call writes nothing to standard output; its identifier is the same. `true` or
   * absent (`undefined` counts as absent): its lines are written. Any other value rejects the call
   * with a `TypeError` whose `code` is `'ERR_INVALID_ARG_TYPE'`, and nothing runs.
   */
  diagnostics?: boolean | undefined;
}

/**
 * Resolves to what `new QuonDriveExtension().getMacDeviceIdentify(salt)` returns: 32 lowercase
 * hex digits, or "" when no adapter has a 6-byte address. With no argument there is no salt; with
 * one, the salt is its text, whatever its value (`undefined` included). `options` is never a salt.
 * A call still queued when the main thread's `exit` event comes never runs; should the process
 * live on (the event emitted by hand), it rejects with an `Error` whose `code` is
 * `'ERR_QUON_STOPPED'`.
 */
export declare function getMacDeviceIdentify(
  salt?: unknown,
  options?: IdentifierCallOptions,
): Promise<string>;

/**
 * Resolves to what `new QuonDriveExtension().getMacUUID(salt)` returns, the salt taken as by
 * getMacDeviceIdentify, and rejects as getMacDeviceIdentify does.
 */
export declare function getMacUUID(salt?: unknown, options?: IdentifierCallOptions): Promise<string>;
