// The camera's original an unpacking took out of a DNG and its undo put back in the Trash is got
// back while the DNG that carries it is: under a row, held by an undo item, or standing in the
// library under a name the user gave it. A DNG left only in the Trash with no undo item, or only
// in a copy the user exported, keeps nothing. A DNG the user threw away with the Trash, sent
// from its own place, takes the original with it by the user's act.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { carriedByKept, carrierThrownAway } from './chaos.mjs';
import { b3, Neighbour } from './neighbour.mjs';

const ROOT = '/tmp/orrerium-carried-test';
const ORIGINAL = '66ba'.padEnd(64, '0');
const DNG = '475f'.padEnd(64, '0');

function world() {
  const w = { root: ROOT, home: join(ROOT, 'home'), library: join(ROOT, 'Drive', 'Orrerium', 'Chaos') };
  w.src = { sources: join(w.home, 'Sources') };
  w.neighbour = { behindLink: () => false, aside: join(ROOT, 'neighbour-aside') };
  w.carriedBy = new Map([[ORIGINAL, DNG]]);
  return w;
}

test('an original put back in the Trash is kept only while the DNG that carries it is', async (t) => {
  const w = world();
  const renamed = join(w.library, 'Photographs/Originals/2023/03 MAR/renamed by hand 5 DSC_3001.dng');
  const cases = [
    { name: 'the DNG under a row', bytes: ORIGINAL, inRows: [DNG], kept: true },
    { name: 'the DNG held by an undo item', bytes: ORIGINAL, held: [DNG], kept: true },
    { name: 'the DNG row deleted, its file renamed by hand in the library', bytes: ORIGINAL, at: [renamed], kept: true },
    { name: 'the DNG row deleted, its file moved by the user elsewhere', bytes: ORIGINAL, at: [join(ROOT, 'Desktop', 'DSC_3001.dng')], kept: true },
    { name: 'the DNG only in the Trash, no undo item holding it', bytes: ORIGINAL, at: [join(ROOT, 'Drive', '.Trash-0', 'files', 'DSC_3001.dng')], kept: false },
    { name: 'the DNG only in a copy the user exported', bytes: ORIGINAL, at: [join(ROOT, 'export-3', 'DSC_3001.dng')], kept: false },
    { name: 'the DNG nowhere', bytes: ORIGINAL, kept: false },
    { name: 'bytes no DNG carries, though the DNG stands', bytes: 'aaaa'.padEnd(64, '0'), inRows: [DNG], at: [renamed], kept: false },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const at = new Map(c.at ? [[DNG, c.at]] : []);
      assert.equal(carriedByKept(w, c.bytes, { inRows: new Set(c.inRows ?? []), heldByUndo: new Set(c.held ?? []), at }), c.kept);
    });
  }
});

test("an original goes with its DNG by the user's act only when the DNG thrown away was sent from its own place", async (t) => {
  const DNG_BYTES = 'the DNG that carries the original';
  const cases = [
    { name: 'the DNG sent from its place in the library', from: (w) => join(w.library, 'Photographs/Originals/2023/03 MAR/DSC_3001.dng'), excused: true },
    { name: "the DNG's bytes sent from a copy the user made", from: (w) => join(w.home, 'Desktop', 'DSC_3001.dng'), excused: false },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const root = mkdtempSync(join(tmpdir(), 'orrerium-carried-test-'));
      try {
        const w = { root, home: join(root, 'home'), step: 4, log: () => {}, pastLibraries: new Set(), lastContent: new Map(), photoPlaces: new Map(), seenRows: new Map() };
        w.library = join(root, 'library');
        w.src = { sources: join(root, 'sources') };
        const probe = join(root, 'hash-me');
        writeFileSync(probe, DNG_BYTES);
        const dng = b3(probe);
        w.carriedBy = new Map([[ORIGINAL, dng]]);
        w.photoPlaces.set(join(w.library, 'Photographs/Originals/2023/03 MAR/DSC_3001.dng'), new Set([dng]));
        w.neighbour = new Neighbour(w);
        const trash = join(w.home, '.local', 'share', 'Trash');
        mkdirSync(join(trash, 'files'), { recursive: true });
        mkdirSync(join(trash, 'info'), { recursive: true });
        writeFileSync(join(trash, 'info', 'DSC_3001.dng.trashinfo'), `[Trash Info]\nPath=${encodeURI(c.from(w))}\nDeletionDate=2027-01-03T05:08:00\n`);
        writeFileSync(join(trash, 'files', 'DSC_3001.dng'), DNG_BYTES);
        assert.equal(carrierThrownAway(w, ORIGINAL), false, 'nothing thrown away yet');
        assert.ok(w.neighbour.emptyTrash() > 0);
        assert.equal(carrierThrownAway(w, ORIGINAL), c.excused);
        assert.equal(carrierThrownAway(w, 'aaaa'.padEnd(64, '0')), false, 'bytes no DNG carries');
      } finally {
        rmSync(root, { recursive: true, force: true });
      }
    });
  }
});
