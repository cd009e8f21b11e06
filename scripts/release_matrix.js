// The release test matrix: the add-on on every maintained Node.js, as a user gets it. For each
// release that scripts/releases.js pins other than the running Node.js (the official Linux x64
// binaries: bin/node and include/node), the package as `npm pack` makes it is installed with
// that node first on PATH and its headers as npm_config_nodedir, into a folder whose path has a
// space, and the JavaScript tests run on the installed copy with that node. The running Node.js runs the same tests from out/linux.
//
// Everything lives under out/nodes: the releases are fetched once and kept. A release that
// cannot be fetched is skipped with the reason, except under CI=true, where it fails the run.
// A compiler warning in a release's build fails it when warnings are errors, as in the project's
// other builds (scripts/warnings.js); under CI=true a skipped test fails it too.
'use strict';

const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { fetchRelease } = require('./node_hosts');
const { LINUX } = require('./releases');
const { collect, inCi, npmCommand, testSummaryCount } = require('./support');

const root = path.resolve(__dirname, '..');
const warningsAreErrors = require('./warnings').warningsAreErrors();

const base = path.join(root, 'out', 'nodes');

// Every pin but the one out/linux already tests: a machine whose Node.js is another release (or
// none of the pins) still gets each pin tested once.
const MATRIX = LINUX.map((release) => release.version).filter((version) => `v${version}` !== process.version);

// The churn test stays with the running Node.js (CTest's js.adapter_churn): it measures the
// kernel's link dumps under constant change beside 2000 links, which no V8 touches, and six
// copies of it at once would load the machine far past what its bounded retries are meant to meet.
const SYSTEM_NODE_ONLY = new Set(['adapter_churn.test.js']);

function testFiles(directory, { everyFile = true } = {}) {
  return fs.readdirSync(directory)
    .filter((name) => name.endsWith('.test.js') && (everyFile || !SYSTEM_NODE_ONLY.has(name)))
    .sort().map((name) => path.join(directory, name));
}

// The package as npm publishes it: a tarball of what package.json's "files" names.
function packPackage() {
  const destination = path.join(base, 'package');
  fs.rmSync(destination, { recursive: true, force: true });
  fs.mkdirSync(destination, { recursive: true });
  const [npm, ...npmArgs] = npmCommand();
  const packed = spawnSync(npm, [...npmArgs, 'pack', '--pack-destination', destination],
    { cwd: root, encoding: 'utf8' });
  const tarball = fs.readdirSync(destination).find((name) => name.endsWith('.tgz'));
  if (packed.status !== 0 || !tarball) throw new Error(`npm pack failed: ${packed.stderr}`);
  return path.join(destination, tarball);
}

const compilerWarnings = (output) => output.split('\n').filter((line) => /\bwarning:/.test(line));

// Installs the package for the release in `node` and runs the JavaScript tests there.
async function testRelease(version, node, tarball, log) {
  const application = path.join(base, version, 'an application');
  fs.rmSync(path.join(base, version), { recursive: true, force: true });
  fs.mkdirSync(application, { recursive: true });
  fs.writeFileSync(path.join(application, 'package.json'), '{ "private": true }\n');
  const env = {
    ...process.env,
    PATH: `${path.join(node, 'bin')}${path.delimiter}${process.env.PATH}`,
    npm_config_nodedir: node,
  };
  // npm itself runs on the Node.js that runs this script; the install script and node-gyp run on
  // the release's node, which PATH finds first. From source even where the tarball carries a
  // prebuilt binary for the release: the build itself is what is tested here (and the tests use
  // build/Release); the install tests cover the prebuilt binaries.
  const [npm, ...npmArgs] = npmCommand();
  const installed = await collect(npm,
    [...npmArgs, 'install', '--build-from-source', '--foreground-scripts', '--no-audit', '--no-fund', tarball],
    { cwd: application, env });
  log.push(`---- npm install with Node.js ${version}\n${installed.output}`);
  const warnings = compilerWarnings(installed.output);
  const result = { version, built: installed.status === 0, warnings: warnings.length };
  if (!result.built) return result;

  const packageDirectory = path.join(application, 'node_modules', 'quon_drive_extension');
  const tests = path.join(packageDirectory, 'test', 'js');
  fs.cpSync(path.join(root, 'test', 'js'), tests, { recursive: true });
  // The one test helper of scripts/ that the package does not ship.
  fs.cpSync(path.join(root, 'scripts', 'elf_hardening.js'), path.join(packageDirectory, 'scripts', 'elf_hardening.js'));
  const files = testFiles(tests, { everyFile: false });
  const ran = await collect(path.join(node, 'bin', 'node'), ['--test', ...files], {
    cwd: packageDirectory,
    // The type check runs the TypeScript of the build tree (it does not depend on the release).
    env: { ...env, QUON_DEVICE_ID: path.join(root, 'out', 'linux', 'quon-device-id'),
      QUON_TYPESCRIPT: process.env.QUON_TYPESCRIPT || path.join(root, 'out', 'typescript') },
  });
  log.push(`---- JavaScript tests with Node.js ${version}\n${ran.output}`);
  const count = (name) => testSummaryCount(ran.output, name);
  Object.assign(result, { passed: ran.status === 0, tests: count('tests'), pass: count('pass'),
    fail: count('fail'), skipped: count('skipped') });
  return result;
}

// Runs every release at once; returns the names of the failures (empty when all passed).
async function testNodeVersions() {
  const failures = [];
  const releases = [];
  fs.mkdirSync(base, { recursive: true });
  const fetched = await Promise.all(MATRIX.map(fetchRelease));
  for (const [i, { directory, reason }] of fetched.entries()) {
    const version = MATRIX[i];
    if (directory) releases.push({ version, directory });
    else if (inCi()) failures.push(reason);
    else console.log(`Node.js ${version}: skipped (${reason})`);
  }
  if (releases.length === 0) return failures;

  const tarball = packPackage();
  const started = Date.now();
  const results = await Promise.all(releases.map(async ({ version, directory }) => {
    const log = [];
    const result = await testRelease(version, directory, tarball, log);
    return { ...result, log: log.join('\n') };
  }));
  for (const result of results) {
    const warnings = result.warnings > 0 ? `, ${result.warnings} compiler warning(s)` : '';
    const fault = !result.built || !result.passed || (warningsAreErrors && result.warnings > 0) ||
      (inCi() && result.skipped > 0);
    if (fault) console.log(result.log);
    const tests = result.built
      ? `tests: ${result.pass} passed, ${result.fail} failed, ${result.skipped} skipped of ${result.tests}`
      : 'the install failed';
    console.log(`Node.js ${result.version}: ${fault ? 'FAILED' : 'ok'} (${tests}${warnings})`);
    if (fault) failures.push(`Node.js ${result.version}`);
  }
  console.log(`Node.js releases: ${((Date.now() - started) / 1000).toFixed(1)} s`);
  return failures;
}

module.exports = { testFiles, testNodeVersions };

if (require.main === module) {
  testNodeVersions().then((failures) => {
    if (failures.length > 0) {
      console.error(`FAILED: ${failures.join('; ')}`);
      process.exitCode = 1;
    }
  });
}
