// describeSources() of the promise form in the worlds the identifier tests build: a real Node.js
// in network and mount namespaces with chosen links and identity files, on this machine's own
// links, and on an older kernel's answers. In each, the description names the source whose bytes
// the identifier digests (the named link's address, the named file's UUID), and its serialised
// form holds no address, UUID or machine id of the world, nor any digest of one.
'use strict';

const path = require('path');
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { asLine, asUuid, checkNothingRaw, olderKernelLibrary, md5Hex, namespaceUnavailableReason, runNode,
  sanitizerReason, unavailable, worldPrefix } = require('./helpers');

const skip = namespaceUnavailableReason();
const SALT = 'salt';
const DMI = '4c4c4544-0042-3510-8052-b4c04f384d32';
const MACHINE_ID = '00112233445566778899aabbccddeeff';
const DBUS_ID = 'ffeeddccbbaa99887766554433221100';

// In the world: the description, both identifiers (quiet), this namespace's links as iproute2
// lists them, and the identity files' contents, as JSON on stdout.
const SCRIPT = `
  const { spawnSync } = require('child_process');
  const fs = require('fs');
  const { QuonDriveExtension } = require(ADDON);
  const promises = require(PROMISES);
  const read = (file) => { try { return fs.readFileSync(file, 'utf8'); } catch { return null; } };
  (async () => {
    const description = await promises.describeSources();
    const device = new QuonDriveExtension({ diagnostics: false });
    // The detailed listing: each link's name and address, and its permanent address where it has one.
    const links = JSON.parse(spawnSync('ip', ['-j', '-d', 'link', 'show'], { encoding: 'utf8' }).stdout || '[]');
    process.stdout.write(JSON.stringify({
      serialised: JSON.stringify(description),
      description,
      address: device.getMacDeviceIdentify(${JSON.stringify(SALT)}),
      uuid: device.getMacUUID(${JSON.stringify(SALT)}),
      links: links.map((link) => ({ name: link.ifname, address: link.address, permanent: link.permaddr })),
      files: { smbios: read('/sys/class/dmi/id/product_uuid'), etc: read('/etc/machine-id'),
        dbus: read('/var/lib/dbus/machine-id') },
    }));
  })();
`;

function inWorld(prefix, environment = []) {
  const result = runNode(SCRIPT, { prefix: [...prefix, ...(environment.length ? ['env', ...environment] : [])] });
  assert.equal(result.status, 0, result.stderr);
  return JSON.parse(result.stdout.toString());
}

// The description explains both identifiers: the named link's digested address gives the first,
// the named source's UUID the second; and nothing raw is in it.
function checkExplains(report) {
  const { description, address, uuid, links, files } = report;
  if (description.adapter === null) {
    assert.equal(address, '');
  } else {
    // A name made from an address is shown masked.
    const link = links.find((entry) => entry.name.replace(/[0-9a-f]{12,}/gi, '<address>') === description.adapter.interface);
    assert.ok(link, `no link named ${description.adapter.interface}`);
    // iproute2 shows a permanent address only where it differs from the current one.
    const digested = description.adapter.address === 'permanent' ? link.permanent || link.address : link.address;
    assert.equal(address, md5Hex(asLine(digested) + SALT));
  }
  const source = description.uuid.source;
  const uuidOf = {
    smbios: () => files.smbios.trim().toUpperCase(),
    'machine-id': () => [files.etc, files.dbus].map((id) => (id || '').trim())
      .filter((id) => /^[0-9a-f]{32}$/i.test(id) && !/^(0+|f+)$/i.test(id)).map(asUuid)[0],
    fallback: () => '11111',
  };
  assert.equal(uuid, source === null ? '' : md5Hex(uuidOf[source]() + SALT));
  checkNothingRaw(report);
}

const noKindLink = (name, index, address) => [{ name, index, address }, { name: `peer${index}`, index: index + 1 }];

describe('describeSources() names the source each identifier digests', { skip }, () => {
  const cases = [
    { name: 'a veth and a readable SMBIOS UUID',
      world: { vethPairs: [noKindLink('v0', 10, '0a:1b:2c:3d:4e:5f')], productUuid: `${DMI}\n`, machineId: `${MACHINE_ID}\n` },
      expected: { adapter: { interface: 'v0', address: 'current', bus: null, parent: null, hardware: false },
        uuid: { source: 'smbios', passedOver: [] } } },
    { name: 'no links at all, a placeholder SMBIOS UUID',
      world: { productUuid: '03000200-0400-0500-0006-000700080009\n', machineId: `${MACHINE_ID}\n` },
      expected: { adapter: null,
        uuid: { source: 'machine-id', passedOver: [{ source: 'smbios', reason: 'placeholder' }] } } },
    { name: 'a zeroed machine id: the D-Bus one',
      world: { machineId: `${'0'.repeat(32)}\n`, dbusMachineId: `${DBUS_ID}\n` },
      expected: { adapter: null, uuid: { source: 'machine-id', passedOver: [
        { source: 'smbios', reason: 'absent' }, { source: 'machine-id', reason: 'placeholder' }] } } },
    { name: 'no identity file holds a value',
      world: { machineId: 'uninitialized\n' },
      expected: { adapter: null, uuid: { source: null, passedOver: [{ source: 'smbios', reason: 'absent' },
        { source: 'machine-id', reason: 'placeholder' }, { source: 'machine-id', reason: 'empty' }] } } },
    { name: 'a link named after its address',
      world: { vethPairs: [noKindLink('enx0a1b2c3d4e5f', 10, '0a:1b:2c:3d:4e:5f')], machineId: `${MACHINE_ID}\n` },
      expected: { adapter: { interface: 'enx<address>', address: 'current', bus: null, parent: null, hardware: false },
        uuid: { source: 'machine-id', passedOver: [{ source: 'smbios', reason: 'absent' }] } } },
  ];
  for (const { name, world, expected } of cases) {
    test(name, () => {
      const report = inWorld(worldPrefix(world));
      assert.deepEqual(report.description, expected);
      checkExplains(report);
    });
  }

  test('root, then another user, with a root-only SMBIOS file: the SMBIOS UUID, then the machine id', () => {
    const world = { vethPairs: [noKindLink('v0', 10, '0a:1b:2c:3d:4e:5f')], productUuid: `${DMI}\n`, machineId: `${MACHINE_ID}\n` };
    const rootOnly = ['sh', '-c', 'chmod 000 /sys/class/dmi/id/product_uuid && exec "$@"', 'root-only'];
    const asRoot = inWorld([...worldPrefix(world), ...rootOnly]);
    assert.deepEqual(asRoot.description.uuid, { source: 'smbios', passedOver: [] });
    checkExplains(asRoot);
    // Root of the namespace without its capabilities meets the file's mode, as another user does.
    const notRoot = inWorld([...worldPrefix(world), ...rootOnly,
      'setpriv', '--securebits', '+noroot,+noroot_locked', '--bounding-set', '-all', '--inh-caps', '-all']);
    assert.deepEqual(notRoot.description.uuid,
      { source: 'machine-id', passedOver: [{ source: 'smbios', reason: 'not permitted' }] });
    assert.notEqual(notRoot.uuid, asRoot.uuid);
    // The files as root read them, for the check of what the description explains.
    checkExplains({ ...notRoot, files: { ...notRoot.files, smbios: `${DMI}\n` } });
  });

  test('a failed read: the fallback, and the source that failed', () => {
    const world = { machineId: `${MACHINE_ID}\n` };
    const eio = ['sh', '-c', 'mkdir -p /sys/class/dmi/id && ln -s /proc/self/mem /sys/class/dmi/id/product_uuid && exec "$@"', 'eio'];
    const report = inWorld([...worldPrefix(world), ...eio]);
    assert.deepEqual(report.description.uuid, { source: 'fallback', passedOver: [{ source: 'smbios', reason: 'unreadable' }] });
    checkExplains({ ...report, files: { ...report.files, smbios: null } });
  });
});

// This machine's own links, on its kernel's answers and on an older kernel's (older_kernel.c).
const sanitizerPreloaded = sanitizerReason('it must come first in the process');
const { library, reason } = sanitizerPreloaded ? {} : olderKernelLibrary();

describe('describeSources() on this machine\'s links', { skip: sanitizerPreloaded || unavailable(reason) }, () => {
  test('the same description on an older kernel\'s answers through the ioctl and sysfs', () => {
    const current = inWorld([]);
    const older = inWorld([], [`LD_PRELOAD=${library}`]);
    assert.deepEqual(older.description, current.description);
    checkExplains(current);
    checkExplains(older);
  });

  test('without the ioctl and sysfs: the current address, no parent device', () => {
    const hidden = ['unshare', '-rm', 'sh', '-c', 'mount -t tmpfs none /sys/class && exec "$@"', 'hidden'];
    const report = inWorld(hidden, [`LD_PRELOAD=${library}`, 'QUON_TEST_ETHTOOL=refuse']);
    if (report.description.adapter && report.description.adapter.hardware) {
      assert.equal(report.description.adapter.address, 'current');
      assert.equal(report.description.adapter.bus, null);
      assert.equal(report.description.adapter.parent, null);
    }
    checkExplains(report);
  });
});

describe('describeSources() as a promise call', { skip }, () => {
  test('from the ES module too, in the queue\'s order, writing no line; a signal aborts it', () => {
    const result = runNode(`
      import(${JSON.stringify(path.join(__dirname, '..', '..', 'promises.mjs'))}).then(async (esm) => {
        const promises = require(PROMISES);
        const order = [];
        const calls = [promises.getMacUUID('a').then(() => order.push('uuid')),
          esm.describeSources().then(() => order.push('described')),
          promises.getMacDeviceIdentify('b').then(() => order.push('address'))];
        await Promise.all(calls);
        const aborted = await promises.describeSources({ signal: AbortSignal.abort(new Error('no')) })
          .then(() => 'resolved', (error) => error.message);
        const refused = await promises.describeSources({ signal: 'x' }).then(() => 'resolved', (error) => error.code);
        writeMarker('=' + JSON.stringify({ same: esm.describeSources === promises.describeSources, order, aborted, refused }));
      });
    `, { prefix: worldPrefix({ vethPairs: [noKindLink('v0', 10, '0a:1b:2c:3d:4e:5f')], machineId: `${MACHINE_ID}\n` }) });
    assert.equal(result.status, 0, result.stderr);
    const stdout = result.stdout.toString();
    const [lines, report] = stdout.split('=');
    assert.deepEqual(JSON.parse(report), { same: true, order: ['uuid', 'described', 'address'], aborted: 'no', refused: 'ERR_INVALID_ARG_TYPE' });
    // Only the identifier calls' lines.
    assert.equal(lines, `a\ns6\n1\n${asUuid(MACHINE_ID)}\nb\n0A-1B-2C-3D-4E-5F\n`);
  });
});
