// Runs node:test files as one CTest entry, so that CTest can tell a skip from a pass: a run that
// skipped a test (the machine lacks what it needs) exits with SKIP_STATUS, which CTest reports as
// "Skipped"; a failure keeps its own status, even beside a skip. Under CI=true every test must
// run, so a skip fails the entry instead.
//
// The summary line node:test ends with names the skips: "# skipped N" in TAP (Node.js up to 22
// on a pipe), "ℹ skipped N" in the human-readable reporter that Node.js 24
// and later choose there.
'use strict';

const { spawnSync } = require('child_process');
const { inCi, testSummaryCount } = require('../scripts/support');

const SKIP_STATUS = 77;
const files = process.argv.slice(2);

// Inside another node:test run the child would report to that run instead of printing a summary.
const env = { ...process.env };
delete env.NODE_TEST_CONTEXT;
const result = spawnSync(process.execPath, ['--test', ...files],
  { env, stdio: ['inherit', 'pipe', 'inherit'], maxBuffer: 1 << 30 });
if (result.error) throw result.error;
process.stdout.write(result.stdout);

const skipped = testSummaryCount(result.stdout.toString(), 'skipped') || 0;
if (result.status !== 0) {
  process.exitCode = result.status === null ? 1 : result.status;
} else if (skipped > 0 && inCi()) {
  console.error(`${skipped} test(s) skipped (CI=true: every test must run)`);
  process.exitCode = 1;
} else if (skipped > 0) {
  process.exitCode = SKIP_STATUS;
}
