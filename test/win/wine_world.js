// Runs the planned runs of a Windows test (msvc_addon.test.js, windows_build.test.js) inside one
// world (network and mount namespaces that the test has set up with chosen adapters and machine
// id), so that the Linux programs and the Windows ones under Wine see the same adapters and UUID.
//
//   node wine_world.js PLAN_JSON
//
// A plan: { output, scratch, binds, groups: [{ name, prefixBase?, wineRoot?, env?, runs: [{ id,
// command, env?, timeoutSeconds? }] }] }.
//
// Each Wine prefix is an overlay of a prepared one on a tmpfs of this world: Wine's server
// remembers adapters for as long as it runs and answers from the namespace it started in, so
// every world needs servers of its own. Each run's stdout, stderr and exit status are written to
// files in the plan's output folder (stdout to a file, not a pipe: under Wine a pipe makes
// process.stdout fail). Groups run at the same time, each on its own server. A group with a
// Wine root runs its commands chrooted there (scripts/wine_root.js), with the root laid out once
// inside this world, so that it sees the world's adapters, SMBIOS files and machine id.
'use strict';

const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const wineRoot = require('../../scripts/wine_root');

const plan = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));

function mountChecked(args) {
  const result = spawnSync('mount', args, { encoding: 'utf8' });
  if (result.status !== 0) throw new Error(`mount ${args.join(' ')}: ${result.stderr}`);
}

// A writable copy of the prepared prefix, private to this world.
function worldPrefix(base, directory) {
  fs.mkdirSync(directory, { recursive: true });
  mountChecked(['-t', 'tmpfs', 'none', directory]);
  for (const part of ['upper', 'work', 'prefix']) fs.mkdirSync(path.join(directory, part));
  const prefix = path.join(directory, 'prefix');
  const overlay = spawnSync('mount', ['-t', 'overlay', 'overlay', '-o',
    `lowerdir=${base},upperdir=${directory}/upper,workdir=${directory}/work`, prefix]);
  if (overlay.status !== 0) fs.cpSync(base, prefix, { recursive: true });
  return prefix;
}

// Lays out each Wine root of the plan inside this world's mount namespace.
function enterRoots() {
  for (const root of new Set(plan.groups.map((group) => group.wineRoot).filter(Boolean))) {
    const entered = spawnSync('sh', ['-c', `set -e; ${wineRoot.enterSteps(root, plan.binds).join('; ')}`], { encoding: 'utf8' });
    if (entered.status !== 0) throw new Error(`${root} could not be laid out: ${entered.stderr}`);
  }
}

function runOne(run, env, wrap) {
  return new Promise((resolve) => {
    const stdout = fs.openSync(path.join(plan.output, `${run.id}.out`), 'w');
    const stderr = fs.openSync(path.join(plan.output, `${run.id}.err`), 'w');
    const started = Date.now();
    const command = wrap(run.command);
    const child = spawn(command[0], command.slice(1), {
      cwd: plan.output, env: { ...process.env, ...env, ...run.env }, stdio: ['ignore', stdout, stderr],
    });
    const finish = (status, signal) => {
      fs.closeSync(stdout);
      fs.closeSync(stderr);
      fs.writeFileSync(path.join(plan.output, `${run.id}.status`),
        JSON.stringify({ status, signal, seconds: (Date.now() - started) / 1000 }));
      resolve();
    };
    // A host that does not end by itself is stopped and shows as killed; the others run on.
    const timer = run.timeoutSeconds &&
      setTimeout(() => child.kill('SIGKILL'), run.timeoutSeconds * 1000);
    child.on('error', (error) => { clearTimeout(timer); fs.writeSync(stderr, String(error)); finish(-1, null); });
    child.on('exit', (status, signal) => { clearTimeout(timer); finish(status, signal); });
  });
}

async function runGroup(group) {
  const env = { ...group.env };
  const wrap = (command) => (group.wineRoot ? wineRoot.chrooted(group.wineRoot, command, plan.output) : command);
  if (group.prefixBase) {
    env.WINEPREFIX = worldPrefix(group.prefixBase, path.join(plan.scratch, group.name));
    env.WINEDEBUG = '-all';
    // The host refuses to start unless Windows 10 or later is reported; Wine reports an older one.
    env.NODE_SKIP_PLATFORM_CHECK = '1';
  }
  for (const run of group.runs) await runOne(run, env, wrap);
  if (group.prefixBase) {
    const [command, ...args] = wrap(['wineserver', '-k']);
    spawnSync(command, args, { env: { ...process.env, ...env } });
  }
}

new Promise((resolve) => { enterRoots(); resolve(); }).then(() => Promise.all(plan.groups.map(runGroup))).catch((error) => {
  console.error(error.stack);
  process.exitCode = 1;
});
