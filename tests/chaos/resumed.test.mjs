// The photos an import of an earlier step brought in when the restart after an undo's own kill
// resumed it are that import's, not the undo's: whichever step undoes (the plain undo, or the one
// the user stops partway after its resolve), they are neither gained by the undo nor strays. A
// photo the library held before the step, one an older undo entry names, or one a resumed job
// other than an import's Go brought, is still the undo's to answer for.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { resumedByUndoRestart } from './chaos.mjs';

const BROUGHT = 'a'.repeat(64);
const HELD = 'b'.repeat(64);
const NAMED = 'c'.repeat(64);

function world(action, resumed) {
  const root = mkdtempSync(join(tmpdir(), 'orrerium-resumed-test-'));
  const library = join(root, 'library');
  mkdirSync(join(library, '.orrerium'), { recursive: true });
  execFileSync('sqlite3', [
    join(library, '.orrerium', 'catalog.db'),
    `CREATE TABLE undo_items(journal_id INTEGER, row_json TEXT); INSERT INTO undo_items VALUES (1, '{"hash":"${NAMED}"}');`,
  ]);
  return { root, library, action, resumedEarlier: resumed, log: () => {} };
}

test("photos an import resumed by the restart after an undo's kill brought in are the import's", async (t) => {
  const go = ['2 import_plan go'];
  const cases = [
    { name: 'the plain undo', action: 'undoLast', resumed: go, photo: BROUGHT, imports: true },
    { name: 'an undo the user stopped partway after its resolve', action: 'stoppedUndo', resumed: go, photo: BROUGHT, imports: true },
    { name: 'a photo the library held before the step', action: 'stoppedUndo', resumed: go, photo: HELD, imports: false },
    { name: 'a photo an older undo entry names', action: 'stoppedUndo', resumed: go, photo: NAMED, imports: false },
    { name: "a resumed job that is not an import's Go", action: 'stoppedUndo', resumed: ['7 resolve_pairs '], photo: BROUGHT, imports: false },
    { name: 'nothing resumed', action: 'stoppedUndo', resumed: [], photo: BROUGHT, imports: false },
    { name: 'a step that does not undo', action: 'massDelete', resumed: go, photo: BROUGHT, imports: false },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const w = world(c.action, c.resumed);
      try {
        const expected = { snapshot: [`${HELD} Photographs/IMG_1.JPG`], marks: { job: 5, entry: 1 }, resumedEarlier: [] };
        assert.equal(resumedByUndoRestart(w, expected, `${c.photo} Photographs/IMG_2.JPG`), c.imports);
      } finally {
        rmSync(w.root, { recursive: true, force: true });
      }
    });
  }
});
