/** Options of a promise call. */
export interface IdentifierCallOptions {
  /**
   * Aborting it rejects the call's promise at once with the signal's reason. A call still queued
   * then never runs (and writes no line); a call already running finishes unseen.
   */
  signal?: AbortSignal | undefined;
}

/**
 * Resolves to what `new QuonDriveExtension().getMacDeviceIdentify(salt)` returns: 32 lowercase
 * hex digits, or "" when no adapter has a 6-byte address. With no argument there is no salt; with
 * one, the salt is its text, whatever its value (`undefined` included). `options` is never a salt.
 */
export declare function getMacDeviceIdentify(
  salt?: unknown,
  options?: IdentifierCallOptions,
): Promise<string>;

/**
 * Resolves to what `new QuonDriveExtension().getMacUUID(salt)` returns, the salt taken as by
 * getMacDeviceIdentify.
 */
export declare function getMacUUID(salt?: unknown, options?: IdentifierCallOptions): Promise<string>;
