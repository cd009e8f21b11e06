// An application bundled with esbuild and with webpack (the project's pinned dev dependencies) and
// with @vercel/ncc (from the npm registry),
// the package installed in its node_modules from the release tarball (out/release) as a user's
// install has it. With the README's settings (test/install/bundler_settings.js, run as written)
// each bundle, shipped with that node_modules in a folder of its own, writes byte for byte what
// the unbundled application writes, in a network and mount namespace with a known adapter and
// product UUID. Without them the bundle fails with ERR_QUON_NO_BINARY and a message that names
// those settings instead of a rebuild.
'use strict';

const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { after, before, describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { KNOWN, md5Hex, namespaceUnavailableReason, unavailable, worldPrefix } = require('../js/helpers');
const { fetchPackage, npmCommand } = require('../../scripts/support');
const { APP_CJS, APP_ESM, ESBUILD_API, ESBUILD_CLI, NCC_CLI, WEBPACK_CONFIG } = require('./bundler_settings');
const { tarball, tarballMissing } = require('./install_helpers');

const root = path.resolve(__dirname, '..', '..');
const workspace = path.join(root, 'out', 'bundler-test');
const template = path.join(workspace, 'template');
const BUNDLERS = ['esbuild', 'webpack'];

const bundlersMissing = unavailable(
  !BUNDLERS.every((name) => fs.existsSync(path.join(root, 'node_modules', name, 'package.json'))) &&
  `${BUNDLERS.join(' and ')} are not installed (node scripts/build_all.js installs them from package-lock.json)`);
const missing = tarballMissing || bundlersMissing;
const worldMissing = missing || namespaceUnavailableReason();

// @vercel/ncc from the npm registry (one package, its own dependencies compiled in), fetched once
// into out/; its command `ncc` is a script in the workspace's bin folder.
const NCC = '@vercel/ncc@0.38.4';
const nccPackage = path.join(root, 'out', 'package-managers', NCC.replace('/', '+'));
const workspaceBin = path.join(workspace, 'bin');
let nccMissing;

// The bundlers' commands first; nothing of the machine's own node or npm.
const PATH = [path.join(root, 'node_modules', '.bin'), workspaceBin, path.dirname(process.execPath), '/usr/bin', '/bin']
  .join(':');

// Runs webpack's API on the configuration file named by the argument, as webpack's command line
// would; writes the errors and warnings as JSON.
const WEBPACK_RUN = `
const webpack = require('webpack');
webpack(require(require('path').resolve(process.argv[1])), (error, stats) => {
  if (error) throw error;
  const { errors, warnings } = stats.toJson({ all: false, errors: true, warnings: true });
  process.stdout.write(JSON.stringify({ errors: errors.map((e) => e.message), warnings: warnings.map((w) => w.message) }));
});
`;

function run(directory, command, args, prefix = []) {
  const full = [...prefix, command, ...args];
  const result = spawnSync(full[0], full.slice(1), { cwd: directory, env: { PATH }, encoding: 'latin1' });
  if (result.error) throw result.error;
  return result;
}

// The bundler's run in `directory`; fails the test unless it succeeds. Returns webpack's
// warnings (none for esbuild, which writes its own to standard error).
function bundle(directory, [command, ...args]) {
  const result = run(directory, command, args);
  assert.equal(result.status, 0, `${command} ${args.join(' ')}:\n${result.stdout}${result.stderr}`);
  if (args[0] !== '-e') return [];
  const { errors, warnings } = JSON.parse(result.stdout);
  assert.deepEqual(errors, []);
  return warnings;
}

// A copy of the application with the installed package, and `files` beside it.
function appWith(name, files = {}) {
  const directory = path.join(workspace, name);
  fs.rmSync(directory, { recursive: true, force: true });
  fs.cpSync(template, directory, { recursive: true });
  for (const [file, text] of Object.entries(files)) fs.writeFileSync(path.join(directory, file), text);
  return directory;
}

let world;
const references = new Map();
const inWorld = () => (world = world || worldPrefix(KNOWN.WORLD));
const EXPECTED_LINE = (() => {
  const pair = [md5Hex(`${KNOWN.ADDRESS}salt`), md5Hex(`${KNOWN.UUID}salt`)];
  return `${JSON.stringify({ sync: pair, promised: pair })}\n`;
})();

// What the unbundled application `source` writes in the world.
function reference(source) {
  if (!references.has(source)) {
    const result = run(template, process.execPath, [path.join(template, source)], inWorld());
    assert.equal(result.status, 0, result.stderr);
    assert.ok(result.stdout.endsWith(EXPECTED_LINE), result.stdout);
    references.set(source, result.stdout);
  }
  return references.get(source);
}

before(async () => {
  if (missing) return;
  fs.rmSync(workspace, { recursive: true, force: true });
  fs.mkdirSync(template, { recursive: true });
  const { directory, reason } = await fetchPackage(NCC, nccPackage);
  nccMissing = unavailable(reason);
  fs.mkdirSync(workspaceBin);
  if (directory) {
    fs.writeFileSync(path.join(workspaceBin, 'ncc'),
      `#!/bin/sh\nexec ${JSON.stringify(process.execPath)} ${JSON.stringify(path.join(directory, 'dist', 'ncc', 'cli.js'))} "$@"\n`,
      { mode: 0o755 });
  }
  fs.writeFileSync(path.join(template, 'package.json'), JSON.stringify({ name: 'app', version: '1.0.0', private: true }));
  fs.writeFileSync(path.join(template, 'app.js'), APP_CJS);
  fs.writeFileSync(path.join(template, 'app.mjs'), APP_ESM);
  // As install.test.js installs it: offline, without the machine's npm configuration.
  fs.writeFileSync(path.join(workspace, 'npmrc'), '');
  const [npm, ...npmArgs] = npmCommand();
  const installed = spawnSync(npm, [...npmArgs, 'install', '--offline', '--ignore-scripts', tarball], {
    cwd: template,
    encoding: 'utf8',
    env: { ...process.env, HOME: workspace, npm_config_userconfig: path.join(workspace, 'npmrc'),
      npm_config_cache: path.join(workspace, 'npm-cache'), npm_config_audit: 'false', npm_config_fund: 'false',
      npm_config_update_notifier: 'false' },
  });
  assert.equal(installed.status, 0, installed.stderr);
});
after(() => fs.rmSync(workspace, { recursive: true, force: true }));

const NODE = process.execPath;
const webpackWith = (config) => [NODE, '-e', WEBPACK_RUN, config];

// Each build: its files, its command, and the bundles it makes with the application each one
// holds.
const WITH_SETTINGS = [
  {
    name: 'esbuild, command line (CommonJS and an ES module bundle)',
    build: ['sh', '-ec', ESBUILD_CLI],
    bundles: [['dist/app.js', 'app.js'], ['dist/app.mjs', 'app.mjs']],
  },
  {
    name: 'esbuild, JavaScript API',
    files: { 'build.js': ESBUILD_API },
    build: [NODE, 'build.js'],
    bundles: [['dist/app.js', 'app.js']],
  },
  {
    name: 'webpack',
    files: { 'webpack.config.js': WEBPACK_CONFIG },
    build: webpackWith('webpack.config.js'),
    bundles: [['dist/main.js', 'app.js']],
  },
  {
    name: '@vercel/ncc',
    build: ['sh', '-ec', NCC_CLI],
    bundles: [['dist/index.js', 'app.js']],
    ncc: true,
  },
  {
    name: 'webpack, the ES module application, into a CommonJS bundle',
    files: {
      'webpack.config.js': WEBPACK_CONFIG,
      'webpack.esm.js': "module.exports = { ...require('./webpack.config.js'), entry: './app.mjs' };\n",
    },
    build: webpackWith('webpack.esm.js'),
    bundles: [['dist/main.js', 'app.mjs']],
  },
];

// The settings run below are the README's own, as it stands.
test('the README gives these settings word for word', () => {
  const readme = fs.readFileSync(path.join(__dirname, '..', '..', 'README.md'), 'utf8');
  for (const [name, text] of Object.entries({ ESBUILD_API, ESBUILD_CLI, NCC_CLI, WEBPACK_CONFIG })) {
    assert.ok(readme.includes(text), `README.md does not hold ${name} as bundler_settings.js has it`);
  }
});

describe("bundled with the README's settings, shipped with the package in node_modules", { skip: worldMissing }, () => {
  for (const { name, files, build, bundles, ncc } of WITH_SETTINGS) {
    test(name, () => {
      assert.ok(!(ncc && nccMissing), nccMissing);
      const directory = appWith(name, files);
      assert.deepEqual(bundle(directory, build), []);
      // What ships: the bundle, the manifest and node_modules as npm installed it, in a folder of
      // their own, without the application's sources.
      for (const [output, source] of bundles) {
        const shipped = path.join(workspace, `${name} shipped`);
        fs.rmSync(shipped, { recursive: true, force: true });
        fs.mkdirSync(shipped);
        fs.copyFileSync(path.join(directory, output), path.join(shipped, path.basename(output)));
        fs.copyFileSync(path.join(directory, 'package.json'), path.join(shipped, 'package.json'));
        fs.cpSync(path.join(directory, 'node_modules'), path.join(shipped, 'node_modules'), { recursive: true });
        const result = run(shipped, NODE, [path.join(shipped, path.basename(output))], inWorld());
        assert.equal(result.status, 0, `${output}: ${result.stderr}`);
        assert.equal(result.stdout, reference(source), output);
      }
    });
  }
});

// The README's settings less the part that keeps the package out of the bundle.
function without(text, part) {
  assert.ok(text.includes(part), `the settings no longer hold ${part}`);
  return text.replace(part, '');
}
const ESBUILD_LINES = ESBUILD_CLI.split('\n');
const ESBUILD_EXTERNAL = ' --external:quon_drive_extension';
const WEBPACK_EXTERNALS = WEBPACK_CONFIG.slice(WEBPACK_CONFIG.indexOf('  externals: {'), WEBPACK_CONFIG.indexOf('};'));
const WEBPACK_PROMISES_EXTERNAL = "    'quon_drive_extension/promises': 'commonjs quon_drive_extension/promises',\n";
// esbuild's ES module output has no `require` of its own; this recipe of esbuild's users gives it
// one, and so reaches the package's code.
const ESM_REQUIRE = " '--banner:js=import { createRequire } from \"module\"; const require = createRequire(import.meta.url);'";

// `folder`: the bundle's, where a copy of the package's prebuilds/ would be found; none for an
// ES module bundle.
const bundledMessage = (where, folder) => `quon_drive_extension: no binary of the add-on can be found: this code runs from ${where}, ` +
  'not from the package, which holds the binary. Leave the package out of the bundle and ship it beside it: mark ' +
  'both entry points external (esbuild: `--external:quon_drive_extension`, which covers ' +
  '`quon_drive_extension/promises` too; webpack: `externals: { quon_drive_extension: ' +
  "'commonjs quon_drive_extension', 'quon_drive_extension/promises': 'commonjs quon_drive_extension/promises' }`; " +
  '@vercel/ncc: `-e quon_drive_extension -e quon_drive_extension/promises`; rollup: ' +
  "`external: ['quon_drive_extension', 'quon_drive_extension/promises']`), " +
  'and install the package in a node_modules folder beside the bundle (see the README, Bundlers).' +
  (folder ? ` Or copy the package's prebuilds folder beside the bundle (${folder}/prebuilds/${process.platform}-${process.arch}/).` : '');

const WITHOUT_SETTINGS = [
  {
    name: 'esbuild without --external',
    build: ['sh', '-ec', without(ESBUILD_LINES[0], ESBUILD_EXTERNAL)],
    output: 'dist/app.js',
  },
  // Where the bundle's folder is called lib, the package.json above it is the application's.
  {
    name: 'esbuild without --external, into a lib folder',
    build: ['sh', '-ec', without(ESBUILD_LINES[0], ESBUILD_EXTERNAL).replace('dist/', 'lib/')],
    output: 'lib/app.js',
  },
  // esbuild's own error comes first there, before any of the package's code runs.
  {
    name: 'esbuild, an ES module bundle without --external',
    build: ['sh', '-ec', without(ESBUILD_LINES[1], ESBUILD_EXTERNAL)],
    output: 'dist/app.mjs',
    says: 'Error: Dynamic require of "fs" is not supported',
  },
  {
    name: 'esbuild, an ES module bundle with a require, without --external',
    build: ['sh', '-ec', without(ESBUILD_LINES[1], ESBUILD_EXTERNAL) + ESM_REQUIRE],
    output: 'dist/app.mjs',
    esm: true,
  },
  // esbuild cannot follow promises.mjs's createRequire: the bundle holds no promises.js.
  {
    name: 'esbuild, an ES module bundle of the promise form alone without --external',
    files: { 'promises-only.mjs': "import { getMacUUID } from 'quon_drive_extension/promises';\nawait getMacUUID('salt');\n" },
    build: ['sh', '-ec', without(ESBUILD_LINES[1], ESBUILD_EXTERNAL).replace(/app\.mjs/g, 'promises-only.mjs')],
    output: 'dist/promises-only.mjs',
    says: 'Error: quon_drive_extension: the promise form runs from an ES module bundle, without the package beside ' +
      'it. Leave the package out of the bundle and ship it beside it: mark both entry points external (see the ' +
      'README, Bundlers).',
  },
  {
    name: 'webpack without externals',
    files: { 'webpack.config.js': without(WEBPACK_CONFIG, WEBPACK_EXTERNALS) },
    build: webpackWith('webpack.config.js'),
    output: 'dist/main.js',
  },
  // The class loads from node_modules; the promise form, bundled, does not.
  {
    name: 'webpack with the main entry point external only',
    files: { 'webpack.config.js': without(WEBPACK_CONFIG, WEBPACK_PROMISES_EXTERNAL) },
    build: webpackWith('webpack.config.js'),
    output: 'dist/main.js',
  },
];

describe('bundled without them, the bundle names the settings', { skip: missing }, () => {
  for (const { name, files, build, output, esm, says } of WITHOUT_SETTINGS) {
    test(name, () => {
      const directory = appWith(name, files);
      bundle(directory, build);
      const result = run(directory, NODE, [path.join(directory, output)]);
      assert.equal(result.status, 1, result.stdout);
      if (says) {
        assert.ok(result.stderr.includes(`${says}\n`), result.stderr);
        return;
      }
      const folder = path.dirname(path.join(directory, output));
      const where = esm ? 'an ES module bundle' : `a bundle (in ${folder})`;
      assert.ok(result.stderr.includes(`Error: ${bundledMessage(where, !esm && folder)}\n`), result.stderr);
      assert.match(result.stderr, /code: 'ERR_QUON_NO_BINARY'/);
    });
  }
});

// A bundle that holds the package's code (esbuild without --external, webpack without externals),
// shipped with no node_modules but with a copy of the package's prebuilds/ folder beside it: the
// entry point looks there, in the bundle's own folder, and the bundle writes what the application
// writes.
describe('bundled whole, the package\'s prebuilds/ copied beside the bundle', { skip: worldMissing }, () => {
  const WHOLE = [
    { name: 'esbuild without --external, CommonJS', build: ['sh', '-ec', without(ESBUILD_LINES[0], ESBUILD_EXTERNAL)],
      output: 'dist/app.js' },
    { name: 'webpack without externals', files: { 'webpack.config.js': without(WEBPACK_CONFIG, WEBPACK_EXTERNALS) },
      build: webpackWith('webpack.config.js'), output: 'dist/main.js' },
  ];
  for (const { name, files, build, output } of WHOLE) {
    test(name, () => {
      const directory = appWith(`whole ${name}`, files);
      bundle(directory, build);
      const shipped = path.join(workspace, `whole ${name} shipped`);
      fs.rmSync(shipped, { recursive: true, force: true });
      fs.mkdirSync(shipped);
      fs.copyFileSync(path.join(directory, output), path.join(shipped, 'app.js'));
      fs.cpSync(path.join(directory, 'node_modules', 'quon_drive_extension', 'prebuilds'), path.join(shipped, 'prebuilds'),
        { recursive: true });
      const result = run(shipped, NODE, [path.join(shipped, 'app.js')], inWorld());
      assert.equal(result.status, 0, result.stderr);
      assert.equal(result.stdout, reference('app.js'));
    });
  }
});
