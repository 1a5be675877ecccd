// The camera's original an unpacking took out of a DNG and its undo put back in the Trash is got
// back while the DNG that carries it is: under a row, held by an undo item, or standing in the
// library under a name the user gave it. A DNG left only in the Trash with no undo item, or only
// in a copy the user exported, keeps nothing.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test } from 'node:test';
import { carriedByKept } from './chaos.mjs';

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
