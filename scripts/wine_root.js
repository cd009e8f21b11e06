#!/usr/bin/env node
// A Debian 13 (trixie) root with Wine 10, for the Windows Node.js releases that Debian 12's Wine 8
// cannot start (the 64-bit Node.js 24 and 26 stop in V8's SegmentedTable::InitializeTable), and a
// runner that runs a command inside it with the project folder at its own path, so that every
// path of the build tree means the same inside and out.
//
//   node scripts/wine_root.js make [--root=DIR]
//       builds the root (debootstrap --variant=minbase trixie, then wine and wine64 from Debian's
//       mirror), or reuses one that a previous run finished; needs root and the network.
//   node scripts/wine_root.js run [--root=DIR] -- COMMAND [ARGUMENT...]
//       runs COMMAND inside the root, in a mount namespace of its own (and a user namespace when
//       not run as root), with this machine's /proc, /dev and /sys, a fresh /tmp, the machine id
//       files and the project folder.
//
// The default root is out/wine10-root (QUON_WINE_ROOT names another). A test that has already
// made a namespace world of its own (chosen adapters, machine id) calls enterSteps() inside it
// and runs chrooted(): the root then sees that world's network, /sys and machine id, because the
// bind mounts take them from the namespace they are made in.
'use strict';

const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const projectRoot = path.resolve(__dirname, '..');
const DEFAULT_ROOT = process.env.QUON_WINE_ROOT || path.join(projectRoot, 'out', 'wine10-root');
const MIRROR = 'http://deb.debian.org/debian';
const SUITE = 'trixie';
const PACKAGES = ['wine', 'wine64'];
// The 64-bit loader: /usr/bin/wine prefers the 32-bit one, which the root does not have.
const WINE64 = '/usr/lib/wine/wine64';
// Written last by make: a root with this stamp is whole, and one without is begun anew. A change
// of the recipe changes the stamp, so an older root is rebuilt.
const STAMP_NAME = '.quon-wine-root';
const STAMP = `${SUITE} ${PACKAGES.join(' ')} 1\n`;
// What the runner puts in the environment inside: Wine refuses a missing or shared runtime folder
// ("XDG_RUNTIME_DIR is invalid"), and the root's own PATH.
const INSIDE_ENV = {
  PATH: '/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin',
  XDG_RUNTIME_DIR: '/tmp/runtime',
};
// The machine's identity files, bound in when they exist: Wine's WMI and the Linux layer read them.
const IDENTITY_FILES = ['/etc/machine-id', '/var/lib/dbus'];

function shellQuote(text) {
  return `'${String(text).replace(/'/g, "'\\''")}'`;
}

// Whether `root` is a finished root of this recipe.
function rootReady(root = DEFAULT_ROOT) {
  try {
    return fs.readFileSync(path.join(root, STAMP_NAME), 'utf8') === STAMP;
  } catch {
    return false;
  }
}

// Shell commands, run as (namespace) root inside a private mount namespace, that lay out `root`
// for a run: the kernel's file systems of the current namespaces, a fresh /tmp, the identity
// files and every folder of `binds` at its own path.
function enterSteps(root, binds = [projectRoot]) {
  const at = (inside) => shellQuote(path.join(root, inside));
  const steps = [
    `mount --rbind /proc ${at('proc')}`,
    `mount --rbind /dev ${at('dev')}`,
    `mount --rbind /sys ${at('sys')}`,
    `mount -t tmpfs -o mode=1777 none ${at('tmp')}`,
    `mkdir -m 0700 ${at(INSIDE_ENV.XDG_RUNTIME_DIR)}`,
  ];
  for (const file of IDENTITY_FILES) {
    // The targets were made when the root was; a file the machine lacks stays the root's own.
    steps.push(`if [ -e ${shellQuote(file)} ] && [ -e ${at(file)} ]; then mount --bind ${shellQuote(file)} ${at(file)}; fi`);
  }
  for (const folder of binds) {
    steps.push(`mkdir -p ${at(folder)}`, `mount --rbind ${shellQuote(folder)} ${at(folder)}`);
  }
  return steps;
}

// The command line that runs `command` inside a root laid out by enterSteps(), in `cwd` there.
function chrooted(root, command, cwd = '/') {
  const env = Object.entries(INSIDE_ENV).map(([name, value]) => `${name}=${value}`);
  return ['chroot', root, '/usr/bin/env', '-C', cwd, ...env, ...command];
}

// Runs `command` in a new mount namespace laid out for `root` (and a user namespace when not run
// as root: apt's privilege drop inside needs the machine's real users, so make runs as root);
// returns spawnSync's result.
function runInRoot(root, command, options = {}) {
  const script = `set -e; ${enterSteps(root, options.binds).join('; ')}; exec "$@"`;
  const namespaces = process.getuid() === 0 ? '-m' : '-rm';
  return spawnSync('unshare', [namespaces, 'sh', '-c', script, 'wine-root',
    ...chrooted(root, command, options.cwd || process.cwd())], { stdio: 'inherit', ...options.spawn });
}

function runChecked(command, args, what) {
  const result = spawnSync(command, args, { stdio: 'inherit' });
  if (result.error) throw new Error(`${what}: ${result.error.message}`);
  if (result.status !== 0) throw new Error(`${what} failed (exit ${result.status})`);
}

// Builds `root` unless it is finished already. The work goes on in ROOT.partial, which is renamed
// only once the root is whole: a run that is stopped leaves no root that looks finished.
function makeRoot(root = DEFAULT_ROOT) {
  if (rootReady(root)) return { root, made: false };
  if (process.getuid() !== 0) throw new Error('the Wine root is made as root (debootstrap makes device files)');
  for (const tool of ['debootstrap', 'unshare', 'chroot']) {
    if (spawnSync('sh', ['-c', `command -v ${tool}`]).status !== 0) {
      throw new Error(`${tool} is not installed (Debian: debootstrap util-linux coreutils)`);
    }
  }
  const started = Date.now();
  const partial = `${root}.partial`;
  fs.rmSync(partial, { recursive: true, force: true });
  fs.rmSync(root, { recursive: true, force: true });
  fs.mkdirSync(path.dirname(partial), { recursive: true });
  runChecked('debootstrap', ['--variant=minbase', SUITE, partial, MIRROR], `debootstrap ${SUITE}`);
  // apt inside resolves the mirror's name like the machine does.
  fs.copyFileSync('/etc/resolv.conf', path.join(partial, 'etc', 'resolv.conf'));
  // No daemon may start in the root while packages install.
  fs.writeFileSync(path.join(partial, 'usr', 'sbin', 'policy-rc.d'), '#!/bin/sh\nexit 101\n', { mode: 0o755 });
  const install = 'apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q ' +
    `--no-install-recommends ${PACKAGES.join(' ')} && apt-get clean && rm -rf /var/lib/apt/lists/*`;
  const installed = runInRoot(partial, ['sh', '-c', install], { binds: [], cwd: '/' });
  if (installed.status !== 0) throw new Error(`apt-get install ${PACKAGES.join(' ')} in the root failed`);
  // The mount points of the identity files.
  fs.mkdirSync(path.join(partial, 'var', 'lib', 'dbus'), { recursive: true });
  if (!fs.existsSync(path.join(partial, 'etc', 'machine-id'))) fs.writeFileSync(path.join(partial, 'etc', 'machine-id'), '');
  const version = runInRoot(partial, [WINE64, '--version'], { binds: [], cwd: '/', spawn: { encoding: 'utf8', stdio: 'pipe' } });
  if (version.status !== 0) throw new Error(`wine does not run in the root: ${version.stderr}`);
  fs.writeFileSync(path.join(partial, STAMP_NAME), STAMP);
  fs.renameSync(partial, root);
  return { root, made: true, seconds: (Date.now() - started) / 1000, wine: version.stdout.trim() };
}

function main(argv) {
  const separator = argv.indexOf('--');
  const options = separator < 0 ? argv : argv.slice(0, separator);
  const command = separator < 0 ? [] : argv.slice(separator + 1);
  const rootOption = options.find((option) => option.startsWith('--root='));
  const root = path.resolve(rootOption ? rootOption.slice('--root='.length) : DEFAULT_ROOT);
  const action = options.find((option) => !option.startsWith('--'));
  if (action === 'make') {
    const result = makeRoot(root);
    console.log(result.made ? `wine_root: made ${root} (${result.wine}) in ${result.seconds.toFixed(0)} s`
      : `wine_root: ${root} is ready`);
    return 0;
  }
  if (action === 'run' && command.length > 0) {
    if (!rootReady(root)) throw new Error(`${root} is not a finished Wine root: node scripts/wine_root.js make`);
    const result = runInRoot(root, command);
    if (result.error) throw result.error;
    return result.status ?? 1;
  }
  console.error('usage: wine_root.js make [--root=DIR] | run [--root=DIR] -- COMMAND [ARGUMENT...]');
  return 2;
}

if (require.main === module) {
  try {
    process.exitCode = main(process.argv.slice(2));
  } catch (error) {
    console.error(`wine_root: ${error.message}`);
    process.exitCode = 1;
  }
}

module.exports = { DEFAULT_ROOT, WINE64, chrooted, enterSteps, makeRoot, rootReady, runInRoot };
