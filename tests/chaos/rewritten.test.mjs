// A side file's own bytes the user put back by hand are that side file again only where its row
// recorded those very bytes as they were put back: the program may then rewrite it (a turn
// written into it) as long as its row records what it wrote. Bytes the row did not record then,
// a side file no row records, or a rewrite the row does not follow stay the program's change to
// a file of the neighbour's.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { rowsNamingNow, sideFileRewrittenByItsRow } from './chaos.mjs';
import { b3, Neighbour } from './neighbour.mjs';

const PLACED = '<x:xmpmeta>as the import placed it</x:xmpmeta>';
const EDITED = '<x:xmpmeta>edited by a sync tool</x:xmpmeta>';
const TURNED = '<x:xmpmeta><tiff:Orientation>6</tiff:Orientation></x:xmpmeta>';
const OTHER = '<x:xmpmeta>bytes some other write left</x:xmpmeta>';

function world() {
  const root = mkdtempSync(join(tmpdir(), 'orrerium-rewritten-test-'));
  const w = { root, step: 3, log: () => {}, seenRows: new Map() };
  w.library = join(root, 'library');
  mkdirSync(join(w.library, '.orrerium'), { recursive: true });
  execFileSync('sqlite3', [
    join(w.library, '.orrerium', 'catalog.db'),
    'CREATE TABLE photos(hash TEXT, content_hash TEXT, rel_path TEXT); CREATE TABLE artifacts(rel_path TEXT, content_hash TEXT); ' +
      "CREATE TABLE photo_companions(photo_id INTEGER, path TEXT, hash TEXT NOT NULL DEFAULT '');",
  ]);
  w.rowsNamingNow = (path) => rowsNamingNow(w, path);
  w.rowsNaming = (path) => rowsNamingNow(w, path);
  return w;
}

function put(path, bytes) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, bytes);
  return b3(path);
}

function recordRow(w, path, hash) {
  execFileSync('sqlite3', [
    join(w.library, '.orrerium', 'catalog.db'),
    `DELETE FROM photo_companions WHERE path='${path}'; INSERT INTO photo_companions(photo_id, path, hash) VALUES (1, '${path}', '${hash}');`,
  ]);
}

test("a side file put back by hand and rewritten is the program's to rewrite only by the row that recorded it", async (t) => {
  const cases = [
    { name: 'its row recorded the bytes put back, and records the rewrite', rowAtPutBack: PLACED, rowAfter: TURNED, excused: true },
    { name: 'its row recorded the bytes put back, and not the rewrite', rowAtPutBack: PLACED, rowAfter: PLACED, excused: false },
    { name: 'its row recorded other bytes as they were put back', rowAtPutBack: OTHER, rowAfter: TURNED, excused: false },
    { name: 'no row recorded it as it was put back', rowAtPutBack: null, rowAfter: TURNED, excused: false },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const w = world();
      try {
        const side = join(w.library, 'Photographs', 'Originals', '2023', '03 MAR', 'IMG_7009.xmp');
        const placed = put(side, PLACED);
        if (c.rowAtPutBack) recordRow(w, side, put(join(w.root, 'hash-me'), c.rowAtPutBack));
        const nb = new Neighbour(w);
        // A sync tool's edit, then the side file's own bytes put back from the copy kept aside.
        put(side, EDITED);
        nb.wrote(side, 'editSidecar');
        put(side, PLACED);
        nb.wrote(side, 'putBack', true, { hash: placed, size: statSync(side).size });
        // The program's rewrite, and what its row records after it.
        put(side, TURNED);
        recordRow(w, side, put(join(w.root, 'hash-me'), c.rowAfter));
        const changed = nb.changedBehind().find((x) => x.path === side);
        assert.ok(changed, 'the rewrite is a change to what the neighbour wrote');
        assert.equal(sideFileRewrittenByItsRow(w, changed), c.excused);
      } finally {
        rmSync(w.root, { recursive: true, force: true });
      }
    });
  }
});
