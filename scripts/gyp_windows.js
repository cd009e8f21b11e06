// Reads binding.gyp's Windows build of the add-on (its sources, defines, libraries and MSVC
// settings) as gyp itself merges it for OS=win, so that the MSVC-ABI test build
// (scripts/build_win32_msvc.js) compiles exactly what node-gyp would on Windows.
//
// gyp runs from the copy node-gyp carries, on binding.gyp and its includes alone: node-gyp's own
// includes would bring this Linux host's defines and flags into the Windows settings. What they
// give every Windows add-on is passed in as `base`, gyp's target defaults. gyp's debugging
// generator (gypd) holds the merged target; it would write it beside binding.gyp, so it is handed
// to this script on standard output instead.
'use strict';

const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { nodeGypScript } = require('./support');

// gyp's own entry point with the gypd generator's output redirected to standard output, as JSON.
const DRIVER = `
import json, sys
sys.path.insert(0, sys.argv[1])
import gyp
import gyp.generator.gypd as gypd
def print_target(target_list, target_dicts, data, params):
    json.dump({name: target_dicts[name] for name in target_list}, sys.stdout)
gypd.GenerateOutput = print_target
sys.exit(gyp.main(sys.argv[2:]))
`;

function gypLibrary() {
  const script = nodeGypScript();
  const library = script && path.join(path.dirname(script), '..', 'gyp', 'pylib');
  if (!library || !fs.existsSync(path.join(library, 'gyp', '__init__.py'))) {
    throw new Error('gyp_windows: node-gyp\'s gyp is not found (npm ships it with Node.js)');
  }
  return library;
}

// The target's settings for OS=win: gyp's merge of `base` (what node-gyp's own includes give every
// add-on) and the target, with the variables of the file and of the files it includes, and
// `overrides`; configuration settings are folded in beside the target's own.
function windowsTarget(gypFile, targetName, { base = {}, overrides = {} } = {}) {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'gyp-windows-'));
  try {
    const defaults = path.join(scratch, 'defaults.gypi');
    fs.writeFileSync(defaults, JSON.stringify({ target_defaults: base }));
    const directory = path.dirname(gypFile);
    const defines = Object.entries({ ...overrides, OS: 'win' }).map(([name, value]) => `-D${name}=${value}`);
    const result = spawnSync('python3', ['-c', DRIVER, gypLibrary(), path.basename(gypFile), '-f', 'gypd',
      '--depth=.', '-I', defaults, ...defines], { cwd: directory, encoding: 'utf8', maxBuffer: 16 * 1024 * 1024 });
    if (result.error) throw new Error(`gyp_windows: python3 cannot run gyp: ${result.error.message}`);
    if (result.status !== 0) throw new Error(`gyp_windows: gyp refused ${gypFile}:\n${result.stderr}`);
    const targets = JSON.parse(result.stdout);
    const target = Object.entries(targets)
      .find(([name]) => name.replace(/#.*$/, '').endsWith(`:${targetName}`));
    if (!target) throw new Error(`${path.basename(gypFile)} has no target ${targetName}`);
    const { configurations, default_configuration: configuration, ...settings } = target[1];
    return { ...settings, ...configurations[configuration] };
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
}

module.exports = { windowsTarget };
