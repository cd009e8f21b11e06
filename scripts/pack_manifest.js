#!/usr/bin/env node
// npm pack runs this before (`trim`) and after (`restore`) it makes the tarball. The package's
// manifest names scripts that only work in the source tree (the C++ tests, the benchmarks, the
// cross-build, the prebuilt binaries); an installed package keeps only its install script, which
// works there. `trim` keeps the full manifest in out/, `restore` puts it back; a `trim` after a
// pack that never restored restores first, so the full manifest is never lost. `trim` first
// refuses a package that is not ready for a release (scripts/release_check.js).
'use strict';

const fs = require('fs');
const path = require('path');
const { ARCHES, releaseProblems } = require('./release_check');
const { PREBUILT, WINDOWS_PREBUILT } = require('./releases');

const root = path.resolve(__dirname, '..');
const manifest = path.join(root, 'package.json');
const saved = path.join(root, 'out', 'package.json.full');
const SHIPPED_SCRIPTS = ['install'];

function restore() {
  if (!fs.existsSync(saved)) return;
  fs.copyFileSync(saved, manifest);
  fs.rmSync(saved);
}

function trim() {
  restore();
  const problems = releaseProblems();
  if (problems.length > 0) {
    console.error('npm pack: the package is not ready for a release, no tarball is made:\n' +
      `  ${problems.join('\n  ')}\n` +
      'Run `npm run prebuild` first: it installs node_modules from package-lock.json and builds ' +
      `a binary for each of Node.js ${PREBUILT.join(', ')} on ${ARCHES.join(' and ')}, and for Windows ` +
      `${WINDOWS_PREBUILT.map(({ arch, version }) => `${version} (${arch})`).join(', ')}.`);
    process.exit(1);
  }
  // npm writes the tarball after this step and does not make a missing --pack-destination: it
  // would fail there, and a failed pack never runs `restore`, leaving the manifest trimmed.
  const destination = process.env.npm_config_pack_destination;
  if (destination && process.env.npm_config_dry_run !== 'true') fs.mkdirSync(destination, { recursive: true });
  const text = fs.readFileSync(manifest, 'utf8');
  fs.mkdirSync(path.dirname(saved), { recursive: true });
  fs.writeFileSync(saved, text);
  fs.writeFileSync(manifest, shippedManifest(text));
}

// The text of the manifest the tarball ships, from the full one's `text`.
function shippedManifest(text) {
  const full = JSON.parse(text);
  const scripts = Object.fromEntries(Object.entries(full.scripts)
    .filter(([name]) => SHIPPED_SCRIPTS.includes(name)));
  const { devDependencies, ...shipped } = { ...full, scripts };
  return `${JSON.stringify(shipped, null, 2)}\n`;
}

module.exports = { shippedManifest };

if (require.main === module) {
  const action = { trim, restore }[process.argv[2]];
  if (!action) {
    console.error('usage: pack_manifest.js trim|restore');
    process.exit(2);
  }
  action();
}
