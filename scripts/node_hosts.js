// The Linux releases of scripts/releases.js as hosts to build for, each a real `bin/node` with its
// headers (`include/node`), for each architecture of LINUX_PACKAGES (x64 unless told). The running
// Node.js serves for its own version and architecture; every other one is the registry's package
// of that version and architecture, fetched once into out/nodes/ (or QUON_NODES_DIR).
'use strict';

const fs = require('fs');
const path = require('path');
const { LINUX, LINUX_PACKAGES } = require('./releases');
const { fetchPackage, headersAbi } = require('./support');

// QUON_NODES_DIR names another folder of fetched releases, so that a second checkout (the
// release recipe's fresh clone) can share one that already holds them.
const base = process.env.QUON_NODES_DIR ? path.resolve(process.env.QUON_NODES_DIR)
  : path.resolve(__dirname, '..', 'out', 'nodes');

// The options are an object so that `versions.map(localNodeHost)` (an index as the second
// argument) still means x64.
function packageName({ arch = 'x64' } = {}) {
  const name = LINUX_PACKAGES[arch];
  if (!name) throw new Error(`no Node.js package for the architecture ${arch}`);
  return name;
}

// The release's unpacked package (bin/node, include/node).
const releaseDirectory = (version, options) => path.join(base, `${packageName(options)}-${version}`);

// Resolves to { directory } once the release is there, fetched the first time; or { reason }.
function fetchRelease(version, options) {
  return fetchPackage(`${packageName(options)}@${version}`, releaseDirectory(version, options));
}

function headerModuleVersion(nodedir) {
  const abi = headersAbi(nodedir);
  if (abi === undefined) throw new Error(`${nodedir} holds no readable include/node/node_version.h with a NODE_MODULE_VERSION`);
  return abi;
}

// A pin whose ABI is not the one its headers give would name its prebuilt binary wrongly.
function host(version, nodedir, arch) {
  const abi = headerModuleVersion(nodedir);
  const pinned = LINUX.find((release) => release.version === version);
  if (pinned && String(pinned.abi) !== abi) {
    throw new Error(`Node.js ${version}'s headers give ABI ${abi}; scripts/releases.js pins ${pinned.abi}`);
  }
  return { version, arch, abi, node: path.join(nodedir, 'bin', 'node'), nodedir };
}

// { version, arch, abi, node, nodedir } for `version` (on `options.arch`) as it stands here,
// fetching nothing: the running Node.js, or a release fetched before; else { version, reason }.
function localNodeHost(version, options) {
  const { arch = 'x64' } = options || {};
  const directory = releaseDirectory(version, options);
  const prefix = path.resolve(path.dirname(process.execPath), '..');
  if (`v${version}` === process.version && arch === process.arch &&
    fs.existsSync(path.join(prefix, 'include', 'node', 'node_version.h'))) {
    return { ...host(version, prefix, arch), node: process.execPath };
  }
  if (fs.existsSync(path.join(directory, 'bin', 'node'))) return host(version, directory, arch);
  return { version, arch, reason: `Node.js ${version} (${arch}) is not in ${directory} (npm run prebuild fetches it)` };
}

// The same, fetching the release when it is not here yet.
async function nodeHost(version, options) {
  const local = localNodeHost(version, options);
  if (!local.reason) return local;
  const { directory, reason } = await fetchRelease(version, options);
  const { arch = 'x64' } = options || {};
  return reason ? { version, arch, reason } : host(version, directory, arch);
}

module.exports = { fetchRelease, localNodeHost, nodeHost };
