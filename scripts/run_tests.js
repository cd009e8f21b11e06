#!/usr/bin/env node
// Runs the lint (scripts/lint.js), then every test that scripts/build_all.js built, through CTest
// where the tests are registered:
//   out/linux   C++ tests, JavaScript tests, the Windows build under Wine;
//   out/asan    the C++ tests under AddressSanitizer + UBSan, then the JavaScript tests on the
//               sanitizer build of the add-on (out/asan/package), its runtime preloaded into node;
//   out/nodes   the JavaScript tests on each pinned Node.js release (scripts/release_matrix.js);
//   out/fuzz    a bounded smoke run of each fuzz target.
// The sanitizer and fuzz trees are required under CI=true; elsewhere they run when built.
//
// A sanitizer report fails the run even where a test would not look: in the sanitizer runs every
// report goes to a file under out/asan/reports, and any file there is a failure.
'use strict';

const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { testFiles, testNodeVersions } = require('./release_matrix');
const { inCi } = require('./support');

const root = path.resolve(__dirname, '..');
const jobs = String(Math.max(2, Math.min(os.cpus().length, 8)));
const failures = [];

function run(name, command, args, options = {}) {
  console.log(`\n==== ${name}`);
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit', ...options });
  if (result.error) throw result.error;
  if (result.status !== 0) failures.push(name);
}

function ctest(tree, options) {
  run(`ctest ${tree}`, 'ctest',
    ['--test-dir', path.join('out', tree), '--output-on-failure', '--parallel', jobs], options);
}

function built(tree, file) {
  const present = fs.existsSync(path.join(root, 'out', tree, file));
  if (!present && inCi()) failures.push(`out/${tree} was not built`);
  return present;
}

function compilerRuntime(name) {
  const compiler = process.env.CXX || 'c++';
  const result = spawnSync(compiler, [`-print-file-name=${name}`], { encoding: 'utf8' });
  return result.status === 0 ? result.stdout.trim() : name;
}

const reports = path.join(root, 'out', 'asan', 'reports');

// Where every sanitizer report of a run goes, whichever process makes it: a test that runs a
// child and does not look at its standard error cannot pass over one.
function sanitizerOptions(extra = '') {
  return {
    ASAN_OPTIONS: `${extra}log_path=${path.join(reports, 'asan')}`,
    UBSAN_OPTIONS: `print_stacktrace=1:halt_on_error=1:log_path=${path.join(reports, 'ubsan')}`,
  };
}

function sanitizerReports() {
  const found = fs.existsSync(reports) ? fs.readdirSync(reports) : [];
  for (const file of found) {
    console.error(`\n---- sanitizer report ${file}\n${fs.readFileSync(path.join(reports, file), 'utf8')}`);
  }
  if (found.length > 0) failures.push(`${found.length} sanitizer report(s) in ${reports}`);
}

function sanitizedJavaScriptTests() {
  const env = {
    ...process.env,
    // The runtime must come first in the process. V8 keeps memory to the end on purpose: no
    // leak detection. Freed blocks wait in a quarantine of 16 MB instead of 256, so that a test
    // of flat memory over a million calls measures the module rather than the quarantine.
    LD_PRELOAD: compilerRuntime('libasan.so'),
    ...sanitizerOptions('detect_leaks=0:quarantine_size_mb=16:'),
    QUON_DEVICE_ID: path.join(root, 'out', 'asan', 'quon-device-id'),
    QUON_TYPESCRIPT: path.join(root, 'out', 'typescript'),
  };
  run('JavaScript tests, sanitizer build of the add-on', process.execPath,
    ['--test', ...testFiles(path.join(root, 'out', 'asan', 'package', 'test', 'js'))], { env });
}

async function main() {
  run('lint', process.execPath, [path.join(__dirname, 'lint.js')]);
  ctest('linux');
  console.log('\n==== JavaScript tests on other Node.js releases');
  failures.push(...await testNodeVersions());
  fs.rmSync(reports, { recursive: true, force: true });
  fs.mkdirSync(reports, { recursive: true });
  if (built('asan', 'CTestTestfile.cmake')) {
    ctest('asan', { env: { ...process.env, ...sanitizerOptions() } });
  }
  if (built('asan', path.join('package', 'build', 'Release', 'quon_drive_extension.node'))) {
    sanitizedJavaScriptTests();
  }
  sanitizerReports();
  if (built('fuzz', 'CTestTestfile.cmake')) ctest('fuzz');

  if (failures.length > 0) {
    console.error(`\nFAILED: ${failures.join('; ')}`);
    process.exit(1);
  }
}

main();
