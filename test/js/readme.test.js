// Every snippet of README.md runs as written, in an application folder that has the package under
// node_modules, as a user who copies it would run it.
//
// The README's conventions, which this test reads:
//   ```js   a CommonJS file; ```mjs an ES module. Any other language with code in it needs a
//           runner here, or the test fails (sh and plain blocks are text, not run).
//   <!-- not run: <reason> -->  on the line before a block that cannot run here (Electron's main
//           process): it is only checked to parse, and listed with its reason.
//   <!-- file: <name> -->  on the line before a block: it is saved under that name, so that later
//           snippets can require it, and also run like any other.
//   A closing comment "// Output:" or "// Output on the machine of the worked values:", followed
//           by "//   <line>" for each line (a bare "//" for an empty one), is what the snippet must
//           write on standard output, byte for byte; the second form runs in a network and mount
//           namespace whose first adapter is 00-11-22-33-44-55 and whose product UUID is
//           00112233-4455-6677-8899-AABBCCDDEEFF.
// In sh blocks, each `npm run <name>` and `npm test` must name a script of the package. The
// loader's refusals quoted in plain blocks are the messages it gives, up to paths and versions.
'use strict';

const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { after, before, describe, test } = require('node:test');
const assert = require('node:assert/strict');
const {
  AS_NOBODY, KNOWN, addonPath, namespaceUnavailableReason, nobodyReason, otherNodeHeaders, root, sourceRoot, worldPrefix,
} = require('./helpers');

// The tree the README belongs to. A copy of the package for the sanitizer run has no README, but
// its extend/ is a link into the source tree.
function sourceTree() {
  if (fs.existsSync(path.join(root, 'README.md'))) return root;
  return path.dirname(fs.realpathSync(path.join(root, 'extend')));
}
const tree = sourceTree();
const README = fs.readFileSync(path.join(tree, 'README.md'), 'utf8');

const RUNNERS = { js: '.js', mjs: '.mjs' };
const TEXT_LANGUAGES = new Set(['', 'sh', 'text']);
const OUTPUT_HEADER = /^\/\/ Output( on the machine of the worked values)?:$/;
const OUTPUT_LINE = /^\/\/(?: {3}(.*))?$/;
const ANNOTATION = /^<!-- (not run|file): (.+?) -->$/;

// The fenced blocks of `text`: { line (of the opening fence, from 1), language, code, notRun,
// file, output: { text, world } | undefined, fault (a malformed output comment) }.
function fencedBlocks(text) {
  const lines = text.split('\n');
  const blocks = [];
  for (let i = 0; i < lines.length; i++) {
    const open = lines[i].match(/^```(\S*)$/);
    if (!open) continue;
    const end = lines.indexOf('```', i + 1);
    assert.ok(end > i, `README.md line ${i + 1}: a code block is never closed`);
    const body = lines.slice(i + 1, end);
    const annotation = i > 0 ? lines[i - 1].match(ANNOTATION) : null;
    const block = {
      line: i + 1,
      language: open[1],
      code: body.length > 0 ? `${body.join('\n')}\n` : '',
      notRun: annotation && annotation[1] === 'not run' ? annotation[2] : undefined,
      file: annotation && annotation[1] === 'file' ? annotation[2] : undefined,
    };
    const header = body.findIndex((line) => OUTPUT_HEADER.test(line));
    if (header >= 0) {
      const shown = body.slice(header + 1).map((line) => line.match(OUTPUT_LINE));
      if (shown.some((match) => !match)) {
        block.fault = 'its output comment must end the block, one "//   " line per line written';
      }
      block.output = {
        text: shown.map((match) => `${(match && match[1]) || ''}\n`).join(''),
        world: Boolean(body[header].match(OUTPUT_HEADER)[1]),
      };
    }
    blocks.push(block);
    i = end;
  }
  return blocks;
}

const blocks = fencedBlocks(README);
const runnable = blocks.filter((block) => RUNNERS[block.language] && !block.notRun);
const notRun = blocks.filter((block) => block.notRun);
const worldMissing = runnable.some((block) => block.output && block.output.world) && namespaceUnavailableReason();

// The application: its own package.json (CommonJS), the package under node_modules as a link to
// this tree, so that its name and its exports map resolve as in an install, and the named files.
let app;
before(() => {
  app = fs.mkdtempSync(path.join(os.tmpdir(), 'quon-readme-'));
  fs.writeFileSync(path.join(app, 'package.json'), '{ "name": "readme-snippets", "private": true }\n');
  fs.mkdirSync(path.join(app, 'node_modules'));
  fs.symlinkSync(root, path.join(app, 'node_modules', 'quon_drive_extension'), 'dir');
  for (const block of blocks.filter((candidate) => candidate.file)) {
    fs.writeFileSync(path.join(app, block.file), block.code);
  }
});
after(() => fs.rmSync(app, { recursive: true, force: true }));

function snippetFile(block) {
  const file = path.join(app, block.file || `snippet-line-${block.line}${RUNNERS[block.language]}`);
  if (!block.file) fs.writeFileSync(file, block.code);
  return file;
}

test('README.md has snippets, each in a language this test runs or marked with why it is not run', () => {
  assert.ok(runnable.length > 0, 'no ```js or ```mjs block was found');
  const unknown = blocks.filter((block) =>
    !block.notRun && !RUNNERS[block.language] && !TEXT_LANGUAGES.has(block.language));
  assert.deepEqual(unknown.map((block) => `line ${block.line}: \`\`\`${block.language}`), [],
    'a block in a language with no runner here: add one, or mark it <!-- not run: <reason> -->');
  const malformed = blocks.filter((block) => block.fault);
  assert.deepEqual(malformed.map((block) => `line ${block.line}: ${block.fault}`), []);
  const unnamed = blocks.filter((block) => block.file && !RUNNERS[block.language]);
  assert.deepEqual(unnamed.map((block) => `line ${block.line}`), [], 'only a snippet can be saved as a file');
});

describe('every snippet of README.md runs as written', () => {
  for (const block of runnable) {
    const name = `line ${block.line}: \`\`\`${block.language}${block.file ? ` (${block.file})` : ''}` +
      `${block.output ? ', output checked' : ''}`;
    const inWorld = block.output && block.output.world;
    test(name, { skip: inWorld && worldMissing, timeout: 60000 }, () => {
      const prefix = inWorld ? worldPrefix(KNOWN.WORLD) : [];
      const command = [...prefix, process.execPath, snippetFile(block)];
      const result = spawnSync(command[0], command.slice(1), { cwd: app, encoding: 'latin1', timeout: 30000 });
      if (result.error) throw result.error;
      assert.equal(result.signal, null, `ended by ${result.signal}: ${result.stderr}`);
      assert.equal(result.status, 0, result.stderr);
      if (block.output) assert.equal(result.stdout, block.output.text);
    });
  }
});

// They cannot run here, but a typo in one is still a fault a user copies.
test('the snippets marked not run parse, and are listed with their reasons', (t) => {
  for (const block of notRun) {
    assert.ok(RUNNERS[block.language], `line ${block.line}: \`\`\`${block.language} cannot be parsed here`);
    const checked = spawnSync(process.execPath, ['--check', snippetFile(block)], { encoding: 'utf8' });
    assert.equal(checked.status, 0, `line ${block.line}: ${checked.stderr}`);
    t.diagnostic(`README.md line ${block.line} is not run: ${block.notRun}`);
  }
});

// The installed package's manifest keeps only its install script (npm pack trims the others), so
// the names are checked against the source tree's manifest, where the README's commands are run.
test('each npm script that a shell block of README.md runs is in the package manifest', (t) => {
  const { scripts } = JSON.parse(fs.readFileSync(path.join(tree, 'package.json'), 'utf8'));
  const named = blocks.filter((block) => block.language === 'sh').flatMap((block) =>
    [...block.code.matchAll(/\bnpm (?:run(?:-script)? ([\w:.-]+)|(test)\b)/g)].map((match) =>
      ({ line: block.line, script: match[1] || match[2] })));
  assert.ok(named.some(({ script }) => script === 'test'), 'the README no longer gives `npm test`');
  if (!fs.existsSync(path.join(tree, 'scripts', 'run_tests.js'))) {
    t.diagnostic('an installed package: its manifest holds only the install script; names not checked here');
    return;
  }
  const missing = named.filter(({ script }) => !Object.hasOwn(scripts, script));
  assert.deepEqual(missing.map(({ line, script }) => `line ${line}: npm run ${script}`), []);
});

// The prebuilt releases and their ABIs, as README.md (Install) and DEVELOPING.md (Releases) list
// them, are the pins of scripts/releases.js.
test('the prebuilt releases that README.md and DEVELOPING.md list are the pinned ones', (t) => {
  const releases = path.join(tree, 'scripts', 'releases.js');
  if (!fs.existsSync(releases)) {
    t.diagnostic('an installed package: it ships neither the pins nor DEVELOPING.md; not checked here');
    return;
  }
  const prebuilt = require(releases).LINUX.filter((release) => release.prebuilt);
  const abis = prebuilt.map((release) => release.abi).join(', ');
  const lines = prebuilt.map((release) => release.version.split('.')[0]);
  const majors = `${lines.slice(0, -1).join(', ')} and ${lines[lines.length - 1]}`;
  const flat = (text) => text.replace(/\s+/g, ' ');
  assert.match(flat(README), new RegExp(`Node\\.js ${majors} \\(ABIs ${abis}\\)`));
  const guide = flat(fs.readFileSync(path.join(tree, 'DEVELOPING.md'), 'utf8'));
  assert.deepEqual([...guide.matchAll(/\(ABIs ([\d, ]+)\)/g)].map((match) => match[1]), [abis]);
});

// The loader's messages as the README quotes them, with what differs between machines (paths,
// Node.js versions and ABIs, platforms) made into placeholders.
function messageShape(message) {
  return message
    .replace(/\((?:[A-Z]:)?[\\/][^\s()]*\)/g, '(<path>)')
    .replace(/(?:[A-Z]:)?[\\/][^\s(),;]*[\\/][^\s(),;]*?(?=\)|\.? |\.?$)/g, '<path>')
    .replace(/\bv\d+\.\d+\.\d+\b/g, '<version>')
    .replace(/\bABI \d+/g, 'ABI <abi>')
    .replace(/\b(?:linux|win32)-(?:x64|ia32|arm64)\b/g, '<platform>');
}

const canBeNobody = !nobodyReason();

// A copy of the entry point at `directory` (with its package.json unless `bundled`, as a bundle's
// folder has none of the package) with `binary` (bytes, or none) in build/Release; the message of
// the error its require gives, as "Error: " and the message, like an uncaught one.
function refusal(directory, binary, { bundled = false, mode, prefix = [] } = {}) {
  fs.mkdirSync(directory, { recursive: true });
  for (const file of bundled ? ['index.js'] : ['index.js', 'package.json']) {
    fs.copyFileSync(path.join(root, file), path.join(directory, file));
  }
  fs.cpSync(path.join(root, 'lib'), path.join(directory, 'lib'), { recursive: true });
  if (binary) {
    fs.mkdirSync(path.join(directory, 'build', 'Release'), { recursive: true });
    fs.writeFileSync(path.join(directory, 'build', 'Release', 'quon_drive_extension.node'), binary, { mode });
  }
  const command = [...prefix, process.execPath, '-e', `
    try { require(process.argv[1]); } catch (error) { process.stdout.write(JSON.stringify([error.code, error.message])); }
  `, directory];
  const result = spawnSync(command[0], command.slice(1), { encoding: 'utf8', env: { ...process.env, NODE_PATH: '' } });
  assert.equal(result.status, 0, result.stderr);
  assert.notEqual(result.stdout, '', 'the copy loaded');
  const [code, message] = JSON.parse(result.stdout);
  return { code, text: `Error: ${message}` };
}

// What the ES-module promise form says where a bundler left promises.js behind.
function bundledPromises(directory) {
  fs.mkdirSync(directory, { recursive: true });
  fs.copyFileSync(path.join(root, 'promises.mjs'), path.join(directory, 'promises.mjs'));
  const result = spawnSync(process.execPath, ['--input-type=module', '-e', `
    try { await import(process.argv[1]); } catch (error) { process.stdout.write(JSON.stringify([error.code, error.message])); }
  `, `file://${path.join(directory, 'promises.mjs')}`], { encoding: 'utf8' });
  assert.equal(result.status, 0, result.stderr);
  const [code, message] = JSON.parse(result.stdout);
  return { code, text: `Error: ${message}` };
}

// Real builds that are not for this Node.js: another pinned ABI's, and this ABI's for the other
// architecture (npm test makes them in prebuilds/).
function prebuilt(arch, abi) {
  const folder = path.join(sourceRoot, 'prebuilds', `linux-${arch}`);
  const names = fs.existsSync(folder) ? fs.readdirSync(folder) : [];
  const name = names.find((file) => (abi ? file.includes(`.abi${abi}.`) : !file.includes(`.abi${process.versions.modules}.`)));
  return name && fs.readFileSync(path.join(folder, name));
}

test("the loader's refusals that README.md quotes are the messages it gives", () => {
  const quoted = blocks.filter((block) => block.language === '' && block.code.startsWith('Error: quon_drive_extension:'))
    .map((block) => block.code.trim());
  const built = fs.readFileSync(addonPath);
  const otherArch = process.arch === 'arm64' ? 'x64' : 'arm64';
  const otherAbi = prebuilt(process.arch);
  // The other machine's build of any ABI: the machine is told before the ABI.
  const otherMachine = prebuilt(otherArch, process.versions.modules) || prebuilt(otherArch);
  assert.ok(otherAbi && otherMachine, 'prebuilds/ lacks a build for another ABI or machine (npm test builds them)');
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'quon-readme-refusals-'));
  fs.chmodSync(directory, 0o755);
  try {
    const given = [
      ['ERR_QUON_ABI_MISMATCH', refusal(path.join(directory, 'another-abi'), otherAbi)],
      ['ERR_QUON_ABI_MISMATCH', refusal(path.join(directory, 'another-machine'), otherMachine)],
      ['ERR_QUON_NO_BINARY', refusal(path.join(directory, 'none'), undefined)],
      ['ERR_QUON_NO_BINARY', refusal(path.join(directory, 'node_modules', '.pnpm', 'quon_drive_extension@1.0.0',
        'node_modules', 'quon_drive_extension'), undefined)],
      ['ERR_QUON_NO_BINARY', refusal(path.join(directory, 'dist'), undefined, { bundled: true })],
      ['ERR_QUON_NO_BINARY', bundledPromises(path.join(directory, 'esm-bundle'))],
      ['ERR_QUON_DAMAGED_BINARY', refusal(path.join(directory, 'cut-short'), built.subarray(0, 4096))],
    ];
    if (canBeNobody) {
      given.push(['ERR_QUON_DAMAGED_BINARY', refusal(path.join(directory, 'unreadable'), built, { mode: 0o600, prefix: AS_NOBODY })]);
    }
    for (const [expected, { code, text }] of given) {
      assert.equal(code, expected, text);
      assert.ok(README.includes(`\`${code}\``), `README.md does not name ${code}`);
      assert.ok(quoted.map(messageShape).includes(messageShape(text)),
        `README.md does not quote ${code} as the loader gives it:\n${text}\n(shape: ${messageShape(text)})`);
    }
  } finally {
    fs.rmSync(directory, { recursive: true, force: true });
  }
});

// The install script's one-line failures that README.md quotes: a read-only package folder, one
// this user may not change, and npm's nodedir at another Node.js.
test("the install script's failures that README.md quotes are the lines it gives", () => {
  const quoted = blocks.filter((block) => block.language === '' && block.code.startsWith('quon_drive_extension:'))
    .map((block) => block.code.trim());
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'quon-readme-install-'));
  fs.chmodSync(directory, 0o755);
  try {
    for (const file of ['index.js', 'package.json', 'scripts/install.js', 'scripts/support.js']) {
      fs.cpSync(path.join(root, file), path.join(directory, file));
    }
    fs.cpSync(path.join(root, 'lib'), path.join(directory, 'lib'), { recursive: true });
    const install = (prefix, env = {}) => {
      const command = [...prefix, process.execPath, path.join(directory, 'scripts', 'install.js')];
      const result = spawnSync(command[0], command.slice(1), { cwd: directory, encoding: 'utf8',
        env: { ...process.env, npm_config_nodedir: '', npm_config_build_from_source: '', ...env } });
      assert.equal(result.status, 1, result.stderr);
      return result.stderr.trim().split('\n').pop();
    };
    const lines = [install(['unshare', '-rm', 'sh', '-c', 'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@"',
      directory])];
    if (canBeNobody) lines.push(install(AS_NOBODY));
    const other = otherNodeHeaders();
    if (other) lines.push(install([], { npm_config_nodedir: other.nodedir }));
    for (const line of lines) {
      assert.ok(quoted.map(messageShape).includes(messageShape(line)),
        `README.md does not quote the install's line as it gives it:\n${line}\n(shape: ${messageShape(line)})`);
    }
  } finally {
    fs.rmSync(directory, { recursive: true, force: true });
  }
});
