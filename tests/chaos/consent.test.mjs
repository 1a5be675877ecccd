// A file of the neighbour's that the user let go to the Trash counts as gone with the user's
// consent only while its bytes are in the Trash and its name is free, or holds a file of the
// program's own that a row records there with the very bytes there. A file at that name no row
// accounts for, or the program's file standing over bytes that never reached the Trash, is still
// the program's change to the neighbour's file.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { letGoWithConsent } from './chaos.mjs';
import { b3 } from './neighbour.mjs';

const PLANTED = 'planted by another program at step 4\n';
const THUMB = 'the thumbnail the import made';
const OTHER = 'a thumbnail of other bytes';
const REL = '.orrerium/thumbs/7a/7a5a.jpg';

function world() {
  const root = mkdtempSync(join(tmpdir(), 'orrerium-consent-test-'));
  const w = { root, home: join(root, 'home'), step: 0, log: () => {} };
  w.library = join(root, 'library');
  w.src = { sources: join(root, 'sources') };
  w.neighbour = { consented: new Set(), behindLink: () => false, aside: join(root, 'aside') };
  mkdirSync(join(w.library, '.orrerium'), { recursive: true });
  execFileSync('sqlite3', [join(w.library, '.orrerium', 'catalog.db'), 'CREATE TABLE photos(hash TEXT, content_hash TEXT, rel_path TEXT); CREATE TABLE artifacts(rel_path TEXT, content_hash TEXT); CREATE TABLE photo_companions(path TEXT, hash TEXT);']);
  return w;
}

function put(path, bytes) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, bytes);
  return b3(path);
}

test("a file the user let go to the Trash is gone only when its name is free or holds the program's recorded file", async (t) => {
  const cases = [
    { name: 'its bytes in the Trash, its name free', consented: true, trashed: true, standing: null, excused: true },
    { name: "its bytes in the Trash, the program's thumbnail recorded at its name", consented: true, trashed: true, standing: THUMB, row: THUMB, excused: true },
    { name: 'its bytes in the Trash, a file no row records at its name', consented: true, trashed: true, standing: THUMB, row: null, excused: false },
    { name: 'its bytes in the Trash, a row at its name recording other bytes', consented: true, trashed: true, standing: THUMB, row: OTHER, excused: false },
    { name: "the program's recorded thumbnail written over it, its bytes never in the Trash", consented: true, trashed: false, standing: THUMB, row: THUMB, excused: false },
    { name: 'never let go by the user, its bytes in the Trash, its name free', consented: false, trashed: true, standing: null, excused: false },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const w = world();
      try {
        const path = join(w.library, REL);
        const at = new Map();
        const hashAt = new Map();
        const was = { kind: 'file', act: 'plant', step: 4, size: PLANTED.length, hash: put(join(w.root, 'planted'), PLANTED) };
        const inTrash = join(w.home, '.local', 'share', 'Trash', 'files', '7a5a.jpg');
        if (c.trashed) at.set(put(inTrash, PLANTED), [inTrash]);
        if (c.standing) hashAt.set(path, put(path, c.standing));
        if (c.row) {
          const recorded = put(join(w.root, 'recorded'), c.row);
          execFileSync('sqlite3', [join(w.library, '.orrerium', 'catalog.db'), `INSERT INTO artifacts VALUES ('${REL}', '${recorded}')`]);
        }
        if (c.consented) w.neighbour.consented.add(path);
        assert.equal(letGoWithConsent(w, { path, was }, at, hashAt), c.excused);
      } finally {
        rmSync(w.root, { recursive: true, force: true });
      }
    });
  }
});
