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

/** Why a UUID source gave nothing. */
export type PassedOverReason = 'absent' | 'not permitted' | 'placeholder' | 'empty' | 'unreadable';

/** Where a product UUID can come from. */
export type UuidSourceName = 'smbios' | 'machine-id' | 'wmi';

/** Where each identifier would come from now. No field holds an address, a UUID or a machine id. */
export interface SourceDescription {
  /** The adapter `getMacDeviceIdentify` digests; null when it gives "". */
  adapter: {
    /** The link's name (Linux) or the adapter's friendly name (Windows); 12 or more hex digits in
     * a row (a name made from the address) read "<address>". */
    interface: string | null;
    /** Which of its addresses is digested; null where the platform cannot tell. */
    address: 'permanent' | 'current' | null;
    /** The parent device's bus ("pci", "usb", "virtio"...); null for none, or on Windows. */
    bus: string | null;
    /** The parent device's name ("0000:00:1f.6"); null for none, or on Windows. */
    parent: string | null;
    /** false: a link of a kind (veth, bridge, tun...) taken for want of hardware; null on Windows. */
    hardware: boolean | null;
  } | null;
  uuid: {
    /** What `getMacUUID` digests: a source's UUID, 'fallback' for "11111", null when it gives "". */
    source: UuidSourceName | 'fallback' | null;
    /** The sources tried first, in order, and why each gave nothing (for 'fallback', the one that
     * failed, as 'unreadable'). */
    passedOver: Array<{ source: UuidSourceName; reason: PassedOverReason }>;
  };
}

/**
 * Resolves to where each identifier would come from now, from the same choice the identifier
 * methods make; it runs on the module's thread in the order of the other calls and writes no line.
 * A signal aborts it as it aborts the other calls.
 */
export declare function describeSources(options?: { signal?: AbortSignal | undefined }): Promise<SourceDescription>;
