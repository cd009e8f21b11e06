// The package's type declarations as a TypeScript user meets them: through the exports map, with
// `module` `nodenext` and `strict`, from an ES module and from CommonJS. Right uses check cleanly;
// each wrong use fails at its own line. TypeScript comes from npm into out/typescript (npm test's
// build installs it there).
'use strict';

const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { root, unavailable } = require('./helpers');

// QUON_TYPESCRIPT: where the build installed it, for a copy of the package (the sanitizer run's).
const tsc = path.join(process.env.QUON_TYPESCRIPT || path.join(root, 'out', 'typescript'),
  'node_modules', 'typescript', 'bin', 'tsc');
const missing = unavailable(!fs.existsSync(tsc) &&
  `TypeScript is not installed in ${path.dirname(tsc)} (npm test's build installs it)`);

const RIGHT_ESM = `
import { getMacDeviceIdentify, getMacUUID, describeSources, type IdentifierCallOptions, type SourceDescription,
  type PassedOverReason } from 'quon_drive_extension/promises';
import promises from 'quon_drive_extension/promises';
import { QuonDriveExtension } from 'quon_drive_extension';

const pending: Promise<string> = getMacDeviceIdentify();
const controller = new AbortController();
const options: IdentifierCallOptions = { signal: controller.signal };
const uuid: string = await getMacUUID('salt', options);
const viaDefault: string = await promises.getMacUUID(undefined, {});
const sync: string = new QuonDriveExtension().getMacUUID(42);
const quiet: string = new QuonDriveExtension({ diagnostics: false }).getMacDeviceIdentify('salt');
const quietPromise: string = await getMacUUID('salt', { diagnostics: false, signal: controller.signal });
const described: SourceDescription = await describeSources({ signal: controller.signal });
const source: 'smbios' | 'machine-id' | 'wmi' | 'fallback' | null = described.uuid.source;
const bus: string | null | undefined = described.adapter?.bus;
const reasons: PassedOverReason[] = (await describeSources()).uuid.passedOver.map((entry) => entry.reason);
export { pending, uuid, viaDefault, sync, quiet, quietPromise, source, bus, reasons };
`;
const RIGHT_CJS = `
import promises = require('quon_drive_extension/promises');
const result: Promise<string> = promises.getMacDeviceIdentify({ toString: () => 'x' }, { signal: undefined });
export = result;
`;
// Each line a use that must not check.
const WRONG = [
  "const n: number = await getMacUUID();",
  "getMacUUID('x', { signal: 5 });",
  "getMacUUID('x', 5);",
  "getMacDeviceIdentify('x', {}, 'third');",
  "getMacDeviceIdentify('x', { signal: 'abort' });",
  "const s: string = getMacDeviceIdentify();",
  "getMacUUID('x', { diagnostics: 'no' });",
  "new QuonDriveExtension({ diagnostics: 0 });",
  "const d: string = await describeSources();",
  "describeSources({ signal: 1 });",
  "const h: boolean = (await describeSources()).adapter.hardware;",
];

function check(files) {
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'quon-types-'));
  try {
    fs.mkdirSync(path.join(directory, 'node_modules'));
    fs.symlinkSync(root, path.join(directory, 'node_modules', 'quon_drive_extension'), 'dir');
    for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(directory, name), text);
    fs.writeFileSync(path.join(directory, 'tsconfig.json'), JSON.stringify({
      compilerOptions: { strict: true, module: 'nodenext', moduleResolution: 'nodenext', target: 'es2022',
        noEmit: true, types: [] },
      files: Object.keys(files),
    }));
    const result = spawnSync(process.execPath, [tsc, '-p', '.', '--pretty', 'false'], { cwd: directory, encoding: 'utf8' });
    if (result.error) throw result.error;
    return result;
  } finally {
    fs.rmSync(directory, { recursive: true, force: true });
  }
}

test('right uses check under strict and nodenext', { skip: missing }, () => {
  const result = check({ 'right.mts': RIGHT_ESM, 'right.cts': RIGHT_CJS });
  assert.equal(result.status, 0, result.stdout + result.stderr);
});

test('each wrong use fails at its own line', { skip: missing }, () => {
  const header = "import { getMacDeviceIdentify, getMacUUID, describeSources } from 'quon_drive_extension/promises'; " +
    "import { QuonDriveExtension } from 'quon_drive_extension';\n";
  const result = check({ 'wrong.mts': header + WRONG.join('\n') + '\nexport {};\n' });
  assert.notEqual(result.status, 0);
  const lines = new Set([...result.stdout.matchAll(/^wrong\.mts\((\d+),\d+\): error TS\d+/gm)].map((match) => Number(match[1])));
  assert.deepEqual([...lines].sort((a, b) => a - b), WRONG.map((_, i) => i + 2), result.stdout);
});
