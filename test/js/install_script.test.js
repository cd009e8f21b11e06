// The install script (scripts/install.js) in a copy of the package: what it reports must be what
// the entry point then loads. The entry point takes build/Release before the prebuilt binary, so
// a build there that does not load here, of the right ABI (as in a node_modules copied from a
// machine with newer libraries), must go, the prebuilt binary be taken, or the install fail.
'use strict';

const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { AS_NOBODY, addonPath, nobodyReason, otherNodeHeaders, unavailable } = require('./helpers');

const root = path.resolve(__dirname, '..', '..');
const ABI = process.versions.modules;
const BUILT = path.join('build', 'Release', 'quon_drive_extension.node');
const PREBUILT = path.join('prebuilds', `${process.platform}-${process.arch}`, `quon_drive_extension.abi${ABI}.glibc.node`);

// The add-on built here with one needed library renamed to one no system has (same length): a
// file of the running ABI, sound to read, that the dynamic loader refuses.
function unloadableBuild() {
  const bytes = fs.readFileSync(addonPath);
  const needed = Buffer.from('libgcc_s.so.1\0');
  const at = bytes.indexOf(needed);
  assert.ok(at >= 0, `${addonPath} does not need libgcc_s.so.1`);
  Buffer.from('libquon_nx.so\0').copy(bytes, at);
  return bytes;
}

const BINARIES = { real: () => fs.readFileSync(addonPath), unloadable: unloadableBuild };

// A copy of the package's entry point and install script with the given binaries ({ relative
// path: 'real' | 'unloadable' }), and, when given, a scripts/build.js of `buildScript`.
function packageWith(binaries, buildScript) {
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'quon-install-'));
  fs.chmodSync(directory, 0o755);
  for (const file of ['index.js', 'package.json', path.join('scripts', 'install.js'), path.join('scripts', 'support.js')]) {
    fs.mkdirSync(path.dirname(path.join(directory, file)), { recursive: true });
    fs.copyFileSync(path.join(root, file), path.join(directory, file));
  }
  fs.cpSync(path.join(root, 'lib'), path.join(directory, 'lib'), { recursive: true });
  fs.mkdirSync(path.join(directory, 'node_modules'));
  fs.symlinkSync(path.dirname(require.resolve('node-gyp-build/package.json', { paths: [root] })),
    path.join(directory, 'node_modules', 'node-gyp-build'));
  for (const [file, kind] of Object.entries(binaries)) {
    fs.mkdirSync(path.dirname(path.join(directory, file)), { recursive: true });
    fs.writeFileSync(path.join(directory, file), BINARIES[kind]());
  }
  if (buildScript) fs.writeFileSync(path.join(directory, 'scripts', 'build.js'), buildScript);
  return directory;
}

// What `require` of the package in `directory` gives: the binary loaded, or the error's code.
function requirePackage(directory) {
  const result = spawnSync(process.execPath, ['-e', `
    try { require(process.argv[1]); } catch (error) { process.stdout.write('error ' + error.code); process.exit(); }
    process.stdout.write(Object.keys(require.cache).find((file) => file.endsWith('.node')));
  `, directory], { encoding: 'utf8' });
  assert.equal(result.status, 0, result.stderr);
  return result.stdout.startsWith(directory) ? path.relative(directory, result.stdout) : result.stdout;
}

// Runs the install script of the package in `directory`, after the command `prefix` (a user or
// a mount namespace), with `env` added.
function install(directory, { prefix = [], env: added = {} } = {}) {
  const env = { ...process.env };
  delete env.npm_config_build_from_source;
  delete env.npm_config_nodedir;
  Object.assign(env, added);
  const command = [...prefix, process.execPath, path.join(directory, 'scripts', 'install.js')];
  return spawnSync(command[0], command.slice(1), { cwd: directory, env, encoding: 'utf8' });
}

function inPackage(binaries, buildScript, check) {
  const directory = packageWith(binaries, buildScript);
  try {
    check(directory);
  } finally {
    fs.rmSync(directory, { recursive: true, force: true });
  }
}

test('a build in build/Release that does not load is removed, and the prebuilt binary taken', () => {
  inPackage({ [BUILT]: 'unloadable', [PREBUILT]: 'real' }, undefined, (directory) => {
    assert.equal(requirePackage(directory), 'error ERR_DLOPEN_FAILED');
    const installed = install(directory);
    assert.equal(installed.status, 0, installed.stderr);
    assert.match(installed.stderr, new RegExp(`quon_drive_extension: ${BUILT.replace(/\./g, '\\.')} does not load here ` +
      '\\(.*libquon_nx\\.so.*\\); removing it'));
    assert.equal(installed.stdout, `quon_drive_extension: using the prebuilt binary ${PREBUILT}\n`);
    assert.equal(fs.existsSync(path.join(directory, BUILT)), false);
    assert.equal(requirePackage(directory), PREBUILT);
  });
});

test('a build in build/Release that loads stays, and is what the install names', () => {
  inPackage({ [BUILT]: 'real', [PREBUILT]: 'real' }, undefined, (directory) => {
    const installed = install(directory);
    assert.equal(installed.status, 0, installed.stderr);
    assert.equal(installed.stdout, `quon_drive_extension: using the build ${BUILT}\n`);
    assert.equal(requirePackage(directory), BUILT);
  });
});

// Where no prebuilt binary fits, the source build's result is what the entry point must load: a
// build that ends well but leaves a binary that does not load (the stand-in build script writes
// one) fails the install.
test('a source build whose binary does not load fails the install', () => {
  const buildScript = `require('fs').mkdirSync(${JSON.stringify(path.dirname(BUILT))}, { recursive: true });
require('fs').writeFileSync(${JSON.stringify(BUILT)}, Buffer.from(${JSON.stringify(unloadableBuild().toString('base64'))}, 'base64'));
`;
  inPackage({}, buildScript, (directory) => {
    const installed = install(directory);
    assert.equal(installed.status, 1, installed.stderr);
    assert.match(installed.stderr, /quon_drive_extension: no usable prebuilt binary \(none for .+\); building from source/);
    assert.match(installed.stderr, /quon_drive_extension: the add-on was built, but the entry point does not load it: .*libquon_nx\.so/);
  });
});

// A user who may not change the package's folder (installed by root, rebuilt by another user), and
// a package on a read-only file system (a read-only bind mount in a mount namespace): the install
// ends with one line that names the file, the reason and the fix, and status 1, whether it had to
// remove a build that does not load or write build/ for a source build.
describe('a package folder the install cannot change', () => {
  const asNobody = unavailable(nobodyReason());
  const readOnly = unavailable(spawnSync('unshare', ['-rm', 'true']).status !== 0 && 'unshare -rm is not available');
  const ONLY_LINE = (installed) => installed.stderr.trim().split('\n').pop();
  const CASES = [
    { name: 'EACCES, a build that does not load to remove', skip: asNobody, binaries: { [BUILT]: 'unloadable', [PREBUILT]: 'real' },
      user: true, what: 'remove', file: BUILT, code: 'EACCES' },
    { name: 'EACCES, build/ to write for a source build', skip: asNobody, binaries: {}, user: true, what: 'write', file: '', code: 'EACCES' },
    { name: 'EROFS, a build that does not load to remove', skip: readOnly, binaries: { [BUILT]: 'unloadable', [PREBUILT]: 'real' },
      what: 'remove', file: BUILT, code: 'EROFS' },
    { name: 'EROFS, build/ to write for a source build', skip: readOnly, binaries: {}, what: 'write', file: '', code: 'EROFS' },
  ];
  const FIXES = {
    EACCES: 'this user may not change the package\'s folder (was it installed with sudo?): run the install as the user ' +
      'that owns the folder, or give this user the folder.',
    EROFS: 'the package lies on a read-only file system: install or rebuild it where its folder can be written.',
  };
  for (const { name, skip, binaries, user, what, file, code } of CASES) {
    test(name, { skip }, () => {
      inPackage(binaries, undefined, (directory) => {
        const prefix = user ? AS_NOBODY
          : ['unshare', '-rm', 'sh', '-c', 'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@"', directory];
        const installed = install(directory, { prefix });
        assert.equal(installed.status, 1, installed.stderr);
        assert.doesNotMatch(installed.stderr, /^\s+at /m);
        assert.equal(ONLY_LINE(installed), `quon_drive_extension: cannot ${what} ${path.join(directory, file).replace(/\/$/, '')} ` +
          `(${code}): ${FIXES[code]}`);
      });
    });
  }
});

// npm's nodedir setting pointing at the headers of another pinned Node.js: node-gyp would build
// for its ABI, and the entry point would refuse the build again after every rebuild.
describe('npm\'s nodedir at another Node.js', () => {
  const other = otherNodeHeaders();
  const skip = unavailable(!other && 'no Node.js of another ABI is here (npm run prebuild fetches the pinned ones)');
  test('the install says so before it builds', { skip }, () => {
    inPackage({}, "throw new Error('built');\n", (directory) => {
      const installed = install(directory, { env: { npm_config_nodedir: other.nodedir } });
      assert.equal(installed.status, 1, installed.stderr);
      assert.equal(installed.stderr.trim().split('\n').pop(), `quon_drive_extension: npm's nodedir setting (${other.nodedir}) ` +
        `holds the headers of another Node.js (ABI ${other.abi}), and node-gyp builds against them; this Node.js ` +
        `${process.version} needs ABI ${ABI}. Remove the setting (\`npm config delete nodedir\`, or unset ` +
        `npm_config_nodedir) or point it at this Node.js (${path.resolve(path.dirname(process.execPath), '..')}), then run ` +
        '`npm rebuild quon_drive_extension`.');
    });
  });
});
