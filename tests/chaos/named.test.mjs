// The photos an undo entry's items name, by each item's shape: the bytes a removal's item brings
// back, a pair's photo, the held file a kept copy's item puts back on hold (the photo it had
// become leaves the library with that undo), a moved photo by its row. Bytes no item of the
// entries asked about names are not among them.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { namedByEntries } from './chaos.mjs';

const h = (c) => c.repeat(64);

test('the photos undo entries name are read from every shape of item', () => {
  const root = mkdtempSync(join(tmpdir(), 'orrerium-named-test-'));
  try {
    const w = { root, library: join(root, 'library') };
    mkdirSync(join(w.library, '.orrerium'), { recursive: true });
    const items = [
      [1, { kind: 'photo', hash: h('a'), rel_path: 'A.JPG' }],
      [1, { kind: 'pair_archived', photo: { hash: h('b') } }],
      [1, { kind: 'held_kept', review: { hash: h('c'), held_rel_path: '.orrerium/held/C.JPG' }, photo_id: 9, filed_rel: 'C.JPG' }],
      [1, { kind: 'file_relocated', photo_id: 7, from_rel: 'D.JPG', to_rel: 'Unsure/D.JPG' }],
      [2, { kind: 'photo', hash: h('e'), rel_path: 'E.JPG' }],
    ];
    const values = items.map(([j, row]) => `(${j}, '${JSON.stringify(row)}')`).join(', ');
    execFileSync('sqlite3', [
      join(w.library, '.orrerium', 'catalog.db'),
      'CREATE TABLE undo_items(journal_id INTEGER, row_json TEXT); CREATE TABLE photos(id INTEGER, hash TEXT); ' +
        'CREATE TABLE dup_members(id INTEGER, photo_id INTEGER); ' +
        `INSERT INTO undo_items VALUES ${values}; INSERT INTO photos VALUES (7, '${h('d')}');`,
    ]);
    assert.deepEqual([...namedByEntries(w, [1])].sort(), [h('a'), h('b'), h('c'), h('d')]);
    assert.deepEqual([...namedByEntries(w, [2])], [h('e')]);
    assert.equal(namedByEntries(w, []).size, 0);
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});
