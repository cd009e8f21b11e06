#!/usr/bin/env node
// Measures both methods against named baselines in the same run and prints the ratios:
// getMacDeviceIdentify against os.networkInterfaces() (one kernel query for the addresses), and
// getMacUUID against reading /etc/machine-id with fs.readFileSync (its cheapest source).
// Diagnostic lines go to standard output, so run it with that sent away: the ratios go to stderr.
'use strict';

const fs = require('fs');
const os = require('os');
const { QuonDriveExtension } = require('..');

function callsPerSecond(call, seconds = 1) {
  for (let i = 0; i < 100; i++) call();  // warm-up
  let calls = 0;
  const start = process.hrtime.bigint();
  const limit = start + BigInt(Math.round(seconds * 1e9));
  let now = start;
  while (now < limit) {
    for (let i = 0; i < 100; i++) call();
    calls += 100;
    now = process.hrtime.bigint();
  }
  return calls / (Number(now - start) / 1e9);
}

const device = new QuonDriveExtension();
const rows = [
  ['getMacDeviceIdentify', () => device.getMacDeviceIdentify('salt'),
    'os.networkInterfaces()', () => os.networkInterfaces()],
  ['getMacUUID', () => device.getMacUUID('salt'),
    'fs.readFileSync(/etc/machine-id)', () => fs.readFileSync('/etc/machine-id')],
];
for (const [name, call, baselineName, baseline] of rows) {
  const rate = callsPerSecond(call);
  const baselineRate = callsPerSecond(baseline);
  process.stderr.write(`${name}: ${rate.toFixed(0)} calls/s, ${(rate / baselineRate).toFixed(2)}x ` +
    `the rate of ${baselineName} (${baselineRate.toFixed(0)} calls/s)\n`);
}
