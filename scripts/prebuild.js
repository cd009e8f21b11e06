#!/usr/bin/env node
// npm run prebuild: the prebuilt binaries that the package ships, one per Node.js ABI of the
// releases scripts/releases.js marks prebuilt, for this platform and architecture, into
// prebuilds/<platform>-<arch>/quon_drive_extension.abi<ABI>.<libc>.node (prebuildify's names,
// which node-gyp-build matches). Each is a node-gyp build against that release's own headers,
// portable (binding.gyp's quon_portable=1: it brings its own C++ runtime and loads on every glibc
// from 2.28 on, as the official Node.js binaries do), stripped, and checked to carry the ABI of
// its name and to be portable (scripts/pack_manifest.js, whose check npm pack runs too). In a
// fresh clone it first installs the dependencies from package-lock.json, so that
// `npm run prebuild && npm pack` is the whole release recipe.
//
// The builds run in a copy of the package under out/prebuild, so that build/ keeps the
// developer's own add-on. Warnings are errors, as in every build of the project (QUON_WERROR=0
// turns them off).
//
//   node scripts/prebuild.js [--available] [version ...]
//     version ...   only those of the pinned versions
//     --available   leave out a version that cannot be fetched here, with the reason
'use strict';

const fs = require('fs');
const path = require('path');
const { moduleVersion } = require('../lib/module_version');
const { nodeHost } = require('./node_hosts');
const { portabilityFaults } = require('./pack_manifest');
const { PREBUILT } = require('./releases');
const { installFromLockfile, nodeGypScript } = require('./support');
const { warningsAreErrors } = require('./warnings');

const root = path.resolve(__dirname, '..');
const stage = path.join(root, 'out', 'prebuild', 'package');
const output = path.join(root, 'prebuilds', `${process.platform}-${process.arch}`);
const werror = warningsAreErrors();

// The package's own files through links, beside a build/ of the stage's own.
function stagePackage() {
  fs.rmSync(stage, { recursive: true, force: true });
  fs.mkdirSync(stage, { recursive: true });
  const own = ['.git', 'build', 'node_modules', 'out', 'prebuilds'];
  for (const entry of fs.readdirSync(root).filter((name) => !own.includes(name))) {
    fs.symlinkSync(path.join(root, entry), path.join(stage, entry));
  }
}

function build(prebuildify, host) {
  // node-gyp takes the headers from npm_config_nodedir (the user's npm config may name another
  // Node.js's), and gyp its variables from GYP_DEFINES.
  process.env.npm_config_nodedir = host.nodedir;
  process.env.GYP_DEFINES = `quon_werror=${werror ? 1 : 0} quon_portable=1`;
  process.env.npm_config_jobs = 'max';
  return new Promise((resolve, reject) => {
    prebuildify({
      cwd: stage,
      out: root,
      targets: [`node@${host.version}`],
      napi: false,
      strip: true,
      tagLibc: true,
      nodeGyp: nodeGypScript() || 'node-gyp',
    }, (error) => (error ? reject(error) : resolve()));
  });
}

async function main() {
  const options = process.argv.slice(2);
  const available = options.includes('--available');
  const named = options.filter((option) => option !== '--available');
  const versions = named.length > 0 ? named : PREBUILT;
  const unknown = versions.filter((version) => !PREBUILT.includes(version));
  if (unknown.length > 0) throw new Error(`not a pinned Node.js version: ${unknown.join(', ')}`);
  if (process.platform !== 'linux') throw new Error('the prebuilt binaries are made on Linux');
  // A fresh clone has no node_modules yet: prebuildify, and node-gyp-build, which npm pack
  // bundles beside the binaries, come from the lockfile.
  installFromLockfile(root, ['prebuildify', 'node-gyp-build']);
  const prebuildify = require('prebuildify');
  stagePackage();
  // A full run leaves exactly the pinned ABIs.
  if (versions === PREBUILT) fs.rmSync(output, { recursive: true, force: true });
  fs.mkdirSync(output, { recursive: true });
  for (const version of versions) {
    const host = await nodeHost(version);
    if (host.reason && available) {
      console.error(`prebuild: Node.js ${version} is left out: ${host.reason} ` +
        '(npm pack refuses a package without its binary)');
      continue;
    }
    if (host.reason) throw new Error(`Node.js ${version}: ${host.reason}`);
    console.log(`\n==== prebuild for Node.js ${version} (ABI ${host.abi})`);
    await build(prebuildify, host);
    const binary = path.join(output, `quon_drive_extension.abi${host.abi}.glibc.node`);
    const builtFor = moduleVersion(binary);
    if (String(builtFor) !== host.abi) {
      throw new Error(`${binary} exports the initializer of ABI ${builtFor}, not ${host.abi}`);
    }
    const faults = portabilityFaults(binary, host.abi);
    if (faults.length > 0) throw new Error(`${binary} is not portable: it ${faults.join('; ')}`);
  }
  fs.rmSync(path.join(root, 'out', 'prebuild'), { recursive: true, force: true });
}

main().catch((error) => {
  console.error(`prebuild: ${error.message}`);
  process.exit(1);
});
