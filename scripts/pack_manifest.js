#!/usr/bin/env node
// npm pack runs this before (`trim`) and after (`restore`) it makes the tarball. The package's
// manifest names scripts that only work in the source tree (the C++ tests, the benchmarks, the
// cross-build, the prebuilt binaries); an installed package keeps only its install script, which
// works there. `trim` keeps the full manifest in out/, `restore` puts it back; a `trim` after a
// pack that never restored restores first, so the full manifest is never lost.
'use strict';

const fs = require('fs');
const path = require('path');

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
  const text = fs.readFileSync(manifest, 'utf8');
  const full = JSON.parse(text);
  fs.mkdirSync(path.dirname(saved), { recursive: true });
  fs.writeFileSync(saved, text);
  const scripts = Object.fromEntries(Object.entries(full.scripts)
    .filter(([name]) => SHIPPED_SCRIPTS.includes(name)));
  const { devDependencies, ...shipped } = { ...full, scripts };
  fs.writeFileSync(manifest, `${JSON.stringify(shipped, null, 2)}\n`);
}

const action = { trim, restore }[process.argv[2]];
if (!action) {
  console.error('usage: pack_manifest.js trim|restore');
  process.exit(2);
}
action();
