/** Options of an instance. */
export interface QuonDriveExtensionOptions {
  /**
   * `false`: the instance's calls write nothing to standard output (no salt, address, marker,
   * result-code or UUID line); their identifiers are the same. `true` or absent (`undefined`
   * counts as absent): the lines are written, as by default. Any other value is a `TypeError`
   * whose `code` is `'ERR_INVALID_ARG_TYPE'`.
   */
  diagnostics?: boolean | undefined;
}

/** Gives an application two stable device identifiers, each 32 lowercase hex digits or "". */
export declare class QuonDriveExtension {
  /**
   * Must be called with `new`. Only an object (not an array) is read as options; any other
   * argument, and any further one, is ignored.
   */
  constructor(options?: QuonDriveExtensionOptions);
  /**
   * MD5 of the first network adapter's 6-byte hardware address ("00-11-22-33-44-55") followed by
   * the salt; "" when no such adapter exists. The salt is the text of the one argument (any value,
   * converted as by String()); with no argument, or with two or more, it is empty.
   */
  getMacDeviceIdentify(salt?: unknown): string;
  /**
   * MD5 of the system product UUID followed by the salt; the MD5 of "11111" followed by the salt
   * when the product UUID cannot be queried; "" when the system reports none.
   */
  getMacUUID(salt?: unknown): string;
}
