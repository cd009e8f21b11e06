// The Linux releases of scripts/releases.js as hosts to build for, each a real `bin/node` with its
// headers (`include/node`). The running Node.js serves for its own version; every other one is
// the registry's package of that version, fetched once into out/nodes/.
'use strict';

const fs = require('fs');
const path = require('path');
const { LINUX_PACKAGE } = require('./releases');
const { fetchPackage } = require('./support');

const base = path.resolve(__dirname, '..', 'out', 'nodes');

// The release's unpacked package (bin/node, include/node).
const releaseDirectory = (version) => path.join(base, `${LINUX_PACKAGE}-${version}`);

// Resolves to { directory } once the release is there, fetched the first time; or { reason }.
function fetchRelease(version) {
  return fetchPackage(`${LINUX_PACKAGE}@${version}`, releaseDirectory(version));
}

function headerModuleVersion(nodedir) {
  const header = fs.readFileSync(path.join(nodedir, 'include', 'node', 'node_version.h'), 'utf8');
  return header.match(/^#define NODE_MODULE_VERSION (\d+)/m)[1];
}

function host(version, nodedir) {
  return { version, abi: headerModuleVersion(nodedir), node: path.join(nodedir, 'bin', 'node'), nodedir };
}

// { version, abi, node, nodedir } for `version` as it stands here, fetching nothing: the running
// Node.js, or a release fetched before; else { version, reason }.
function localNodeHost(version) {
  const prefix = path.resolve(path.dirname(process.execPath), '..');
  if (`v${version}` === process.version && fs.existsSync(path.join(prefix, 'include', 'node', 'node_version.h'))) {
    return { ...host(version, prefix), node: process.execPath };
  }
  const directory = releaseDirectory(version);
  if (fs.existsSync(path.join(directory, 'bin', 'node'))) return host(version, directory);
  return { version, reason: `Node.js ${version} is not in ${directory} (npm run prebuild fetches it)` };
}

// The same, fetching the release when it is not here yet.
async function nodeHost(version) {
  const local = localNodeHost(version);
  if (!local.reason) return local;
  const { directory, reason } = await fetchRelease(version);
  return reason ? { version, reason } : host(version, directory);
}

module.exports = { fetchRelease, localNodeHost, nodeHost };
