// What the project's scripts and tests share: the CI rule, where npm and node-gyp are, a child's
// output collected, packages of the npm registry fetched into the build tree, and a fresh
// clone's dependencies installed from its lockfile. It ships with the package (scripts/build.js
// needs it in a user's from-source install), so it needs nothing but Node.js itself.
'use strict';

const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

// Under CI=true every build and test must run: what is skipped elsewhere fails there, so that a
// CI machine that lost a capability cannot pass with the checks that need it unrun.
function inCi() {
  return process.env.CI === 'true';
}

// A requirement that is missing here: under CI=true `failure` goes to standard error and the
// process ends with status 1; elsewhere `skip` goes there and the caller leaves its part out.
function skipOrFail({ skip, failure }) {
  if (inCi()) {
    console.error(failure);
    process.exit(1);
  }
  console.error(skip);
}

// A file of the npm that came with the running Node.js (<prefix>/lib/node_modules/npm, or beside
// node.exe on Windows), or undefined.
function bundledNpmFile(...parts) {
  const executableDirectory = path.dirname(process.execPath);
  return [path.join(executableDirectory, '..', 'lib', 'node_modules', 'npm', ...parts),
    path.join(executableDirectory, 'node_modules', 'npm', ...parts)]
    .map((candidate) => path.resolve(candidate)).find((candidate) => fs.existsSync(candidate));
}

// npm as [command, ...arguments]: the one that runs this npm script, else the one that came with
// the running Node.js, else the one on PATH.
function npmCommand() {
  const { npm_execpath: running } = process.env;
  const cli = running && fs.existsSync(running) ? running : bundledNpmFile('bin', 'npm-cli.js');
  return cli ? [process.execPath, cli] : ['npm'];
}

// node-gyp's script as npm provides it: the one npm names inside npm scripts, else the copy that
// came with the running Node.js's npm; null when there is neither.
function nodeGypScript() {
  return process.env.npm_config_node_gyp || bundledNpmFile('node_modules', 'node-gyp', 'bin', 'node-gyp.js') || null;
}

function nodeGypCommand() {
  const script = nodeGypScript();
  return script ? [process.execPath, script] : ['node-gyp'];
}

// Runs a command to its end with its standard output and error collected together; resolves to
// { status, output }, status null when the command could not be started.
function collect(command, args, options = {}) {
  return new Promise((resolve) => {
    const child = spawn(command, args, { ...options, stdio: ['ignore', 'pipe', 'pipe'] });
    const chunks = [];
    child.stdout.on('data', (chunk) => chunks.push(chunk));
    child.stderr.on('data', (chunk) => chunks.push(chunk));
    child.on('error', (error) => resolve({ status: null, output: `${command}: ${error.message}\n` }));
    child.on('close', (status) => resolve({ status, output: Buffer.concat(chunks).toString() }));
  });
}

// Resolves to { directory } once the package `wanted` ("name@version") is unpacked there (only its
// `members`, paths inside the tarball's package/ folder, when given), or to { reason } when it
// cannot be fetched. Fetched with `npm pack` the first time and kept after; the folder appears
// only whole: it is unpacked beside it and renamed.
async function fetchPackage(wanted, directory, members = []) {
  if (fs.existsSync(directory)) return { directory };
  const unpacking = `${directory}.partial`;
  fs.rmSync(unpacking, { recursive: true, force: true });
  fs.mkdirSync(unpacking, { recursive: true });
  const failed = (reason) => {
    fs.rmSync(unpacking, { recursive: true, force: true });
    return { reason };
  };
  const [npm, ...npmArgs] = npmCommand();
  const packed = await collect(npm, [...npmArgs, 'pack', wanted, '--pack-destination', unpacking], { cwd: unpacking });
  const tarball = fs.readdirSync(unpacking).find((name) => name.endsWith('.tgz'));
  if (packed.status !== 0 || !tarball) {
    // npm's own reason, without its pointer to a log.
    const why = packed.output.split('\n').filter((line) => /^npm error (?!code |A complete log)/.test(line))
      .map((line) => line.slice('npm error '.length)).join(' ') || packed.output.trim();
    return failed(`npm pack ${wanted} failed: ${why}`);
  }
  const unpacked = await collect('tar', ['-xzf', tarball, '--strip-components=1',
    ...members.map((member) => path.posix.join('package', member))], { cwd: unpacking });
  fs.rmSync(path.join(unpacking, tarball), { force: true });
  if (unpacked.status !== 0) return failed(`unpacking ${tarball} failed: ${unpacked.output}`);
  fs.renameSync(unpacking, directory);
  return { directory };
}

// The NODE_MODULE_VERSION (a string) of the Node.js headers in `nodedir`, or undefined where they
// cannot be read.
function headersAbi(nodedir) {
  try {
    const header = fs.readFileSync(path.join(nodedir, 'include', 'node', 'node_version.h'), 'utf8');
    return (header.match(/^#define NODE_MODULE_VERSION (\d+)/m) || [])[1];
  } catch {
    return undefined;
  }
}

// A count from the summary that `node --test` ends its `output` with ("# pass 12", or "ℹ pass 12"
// from the spec reporter): `name` is tests, pass, fail, skipped...; NaN where there is none.
function testSummaryCount(output, name) {
  return Number((output.match(new RegExp(`^(?:ℹ|#) ${name} (\\d+)$`, 'm')) || [])[1]);
}

// In a source tree (`root` holds package-lock.json) where one of the packages `names` is not in
// node_modules (a fresh clone), installs the JavaScript dependencies from the lockfile with
// `npm ci`; elsewhere does nothing. Throws when npm fails. Without scripts: the package's own
// install script would build the add-on a second time.
function installFromLockfile(root, names) {
  const missing = names.some((name) => !fs.existsSync(path.join(root, 'node_modules', name, 'package.json')));
  if (!missing || !fs.existsSync(path.join(root, 'package-lock.json'))) return;
  const [npm, ...npmArgs] = npmCommand();
  const result = spawnSync(npm, [...npmArgs, 'ci', '--ignore-scripts', '--no-audit', '--no-fund'],
    { cwd: root, stdio: 'inherit' });
  if (result.error) throw new Error(`${npm}: ${result.error.message}`);
  if (result.status !== 0) throw new Error(`npm ci in ${root} failed with status ${result.status}`);
}

module.exports = {
  collect, fetchPackage, headersAbi, inCi, installFromLockfile, nodeGypCommand, nodeGypScript, npmCommand, skipOrFail, testSummaryCount,
};
