// A photo missing from the library is the user's loss, not the program's, only when the file the
// user threw away from the Trash was the photo's own: sent from its place (or parked by its undo
// item) and holding its bytes. Equal bytes thrown away from elsewhere excuse nothing.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { ownPlace, thrownAwayOwn } from './chaos.mjs';
import { b3, Neighbour } from './neighbour.mjs';

function world() {
  const root = mkdtempSync(join(tmpdir(), 'orrerium-thrown-test-'));
  const w = { root, home: join(root, 'home'), drive: join(root, 'drive'), step: 0, log: () => {}, pastLibraries: new Set(), lastContent: new Map() };
  w.library = join(w.drive, 'library');
  w.sources = join(root, 'sources');
  return w;
}

// An item in the home's Trash or the drive's (whose records name places below the drive's top
// folder); `parked` makes it a folder sent whole holding files under those names.
function sendToTrash(w, { from, bytes, on = 'home', parked = null }) {
  const t = on === 'home' ? join(w.home, '.local', 'share', 'Trash') : join(w.drive, `.Trash-${process.getuid()}`);
  mkdirSync(join(t, 'files'), { recursive: true });
  mkdirSync(join(t, 'info'), { recursive: true });
  let name = from.split('/').at(-1);
  for (let i = 2; ; i++) {
    try {
      writeFileSync(join(t, 'info', `${name}.trashinfo`), `[Trash Info]\nPath=${encodeURI(on === 'home' ? from : from.slice(w.drive.length + 1))}\nDeletionDate=2027-01-02T10:00:00\n`, { flag: 'wx' });
      break;
    } catch {
      name = `${from.split('/').at(-1)}.${i}`;
    }
  }
  if (parked) {
    mkdirSync(join(t, 'files', name));
    for (const [n, b] of Object.entries(parked)) writeFileSync(join(t, 'files', name, n), b);
  } else writeFileSync(join(t, 'files', name), bytes);
}

const A = 'the bytes of photograph A';
const hashOf = (w, bytes) => {
  const p = join(w.root, 'hash-me');
  writeFileSync(p, bytes);
  return b3(p);
};

test('a missing photo is excused by a Trash emptying only when the file thrown away was its own', async (t) => {
  const cases = [
    {
      name: 'its own file, sent from its place',
      trash: (w) => [{ from: join(w.library, 'Photographs/A.JPG'), bytes: A }],
      excused: true,
    },
    {
      name: 'only a Move import source with the same bytes',
      trash: (w) => [{ from: join(w.sources, 'card/DCIM/A.JPG'), bytes: A }],
      excused: false,
    },
    {
      name: 'the same bytes from another photo of the library',
      trash: (w) => [{ from: join(w.library, 'Photographs/A (2).JPG'), bytes: A }],
      excused: false,
    },
    {
      name: 'another file later sent from its place',
      trash: (w) => [{ from: join(w.library, 'Photographs/A.JPG'), bytes: 'the bytes of another photograph' }],
      excused: false,
    },
    {
      name: 'its own file in the drive Trash, which records the place below the drive',
      trash: (w) => [{ from: join(w.library, 'Photographs/A.JPG'), bytes: A, on: 'drive' }],
      excused: true,
    },
    {
      name: 'its own file sent before the library moved to where it stands now',
      trash: (w) => [{ from: join(w.root, 'old-library', 'Photographs/A.JPG'), bytes: A }],
      moved: true,
      excused: true,
    },
    {
      name: 'parked by its removal in a staging folder sent whole',
      trash: (w) => [{ from: join(w.library, '.orrerium/staging/r1'), parked: { '0007_A.JPG': A } }],
      items: (w) => [{ real: join(w.library, 'Photographs/A.JPG'), qdir: join(w.library, '.orrerium/staging/r1'), qname: 'A.JPG' }],
      excused: true,
    },
    {
      name: 'another photo parked in the same staging folder with the same bytes',
      trash: (w) => [{ from: join(w.library, '.orrerium/staging/r1'), parked: { '0008_B.JPG': A } }],
      items: (w) => [{ real: join(w.library, 'Photographs/A.JPG'), qdir: join(w.library, '.orrerium/staging/r1'), qname: 'A.JPG' }],
      excused: false,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const w = world();
      try {
        const nb = new Neighbour(w);
        for (const item of c.trash(w)) sendToTrash(w, item);
        assert.ok(nb.emptyTrash() > 0);
        if (c.moved) w.pastLibraries.add(join(w.root, 'old-library'));
        const own = ownPlace(w, ['Photographs/A.JPG'], c.items?.(w) ?? []);
        assert.equal(nb.threwAwayOwn(own, new Set([hashOf(w, A)])), c.excused);
      } finally {
        rmSync(w.root, { recursive: true, force: true });
      }
    });
  }
});

// The run's own act throws away one item by the place it came from: a source's copy thrown away
// that way leaves the photo's own file in the Trash, and excuses nothing until it goes too.
test('one Trash item thrown away by its place is told apart from another with the same bytes', () => {
  const w = world();
  try {
    const nb = new Neighbour(w);
    const source = join(w.sources, 'card/DCIM/A.JPG');
    const own = join(w.library, 'Photographs/A.JPG');
    sendToTrash(w, { from: source, bytes: A });
    sendToTrash(w, { from: own, bytes: A });
    const bytes = new Set([hashOf(w, A)]);
    const isOwn = ownPlace(w, ['Photographs/A.JPG']);
    assert.ok(nb.throwAwayFromTrash(source));
    assert.equal(nb.threwAwayOwn(isOwn, bytes), false);
    assert.ok(nb.throwAwayFromTrash(own));
    assert.equal(nb.threwAwayOwn(isOwn, bytes), true);
  } finally {
    rmSync(w.root, { recursive: true, force: true });
  }
});

// Told by its bytes alone (an imported photograph no row names any more, a file the run began
// with), a photo's own places are those the checks saw rows with its bytes name: its file, or
// the copy its RAW took it in as (an adopted camera JPEG), or its source for a file the run began with.
test('a photograph told by its bytes is excused only by its own file thrown away', async (t) => {
  const cases = [
    { name: 'its file where its row named it', from: (w) => join(w.library, 'Photographs/A.JPG'), excused: true },
    { name: 'a Move import source holding its bytes', from: (w) => join(w.sources, 'card/DCIM/A.JPG'), excused: false },
    { name: 'the camera copy its RAW adopted it as', from: (w) => join(w.library, '.orrerium/derived/full/r1.camera.jpg'), excused: true },
    { name: 'its source, for a file the run began with', from: (w) => join(w.sources, 'card/DCIM/A.JPG'), source: true, excused: true },
    // The RAW's removal parks that copy in its staging folder with the RAW's other derived copies
    // (no undo item names it there) and sends the folder whole.
    {
      name: 'the camera copy parked by its RAW\'s removal',
      from: (w) => join(w.library, '.orrerium/staging/r1'),
      parked: { '00000012.0123_r1.camera.jpg': A },
      excused: true,
    },
    { name: 'a file of another name parked there', from: (w) => join(w.library, '.orrerium/staging/r1'), parked: { '00000012_B.JPG': A }, excused: false },
    { name: 'the copy\'s name in a folder that is no staging folder', from: (w) => join(w.library, 'Photographs/r1'), parked: { '00000012_r1.camera.jpg': A }, excused: false },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const w = world();
      try {
        w.neighbour = new Neighbour(w);
        const h = hashOf(w, A);
        w.photoPlaces = new Map([[join(w.library, 'Photographs/A.JPG'), new Set([h])]]);
        w.seenRows = new Map([[join(w.library, '.orrerium/derived/full/r1.camera.jpg'), new Set([`artifact ${h}`])]]);
        sendToTrash(w, { from: c.from(w), bytes: A, parked: c.parked ?? null });
        w.neighbour.emptyTrash();
        assert.equal(thrownAwayOwn(w, h, c.source ? { source: join(w.sources, 'card/DCIM/A.JPG') } : {}), c.excused);
      } finally {
        rmSync(w.root, { recursive: true, force: true });
      }
    });
  }
});

// Remove all data takes the catalog, and its undo items with it: a photo its removal had parked in
// a staging folder, thrown away with the Trash before, is told as its own by the items the run
// read just before that removal, and by nothing else once the catalog is gone.
test('a parked photo thrown away is its own after Remove all data only by the items read before it', async (t) => {
  for (const c of [
    { name: 'the items read before', seen: true, excused: true },
    { name: 'no items read', seen: false, excused: false },
  ]) {
    await t.test(c.name, () => {
      const w = world();
      try {
        w.neighbour = new Neighbour(w);
        const h = hashOf(w, A);
        w.photoPlaces = new Map();
        w.seenRows = new Map();
        const qdir = join(w.library, '.orrerium/staging/r1');
        sendToTrash(w, { from: qdir, parked: { '0007_A.JPG': A } });
        w.neighbour.emptyTrash();
        w.allRemoved = true;
        if (c.seen) w.itemsBeforeRemoval = [{ real: join(w.library, 'Photographs/A.JPG'), qdir, qname: 'A.JPG', hashes: [h] }];
        assert.equal(thrownAwayOwn(w, h), c.excused);
      } finally {
        rmSync(w.root, { recursive: true, force: true });
      }
    });
  }
});
