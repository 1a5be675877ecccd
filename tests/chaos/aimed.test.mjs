// A new sequence's removal of its own is aimed at its batch's send only where it will send
// something: a photo's removal while its file holds the bytes its row records, a folder's or an
// import's removal, never the removal of the files no photo names (most libraries have none);
// and a kept sequence, drawn without that aim, draws no such arm at all.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { drawnAimedArm, rng } from './chaos.mjs';
import { b3 } from './neighbour.mjs';

function library(changed) {
  const root = mkdtempSync(join(tmpdir(), 'orrerium-aimed-test-'));
  const lib = join(root, 'library');
  mkdirSync(join(lib, '.orrerium'), { recursive: true });
  mkdirSync(join(lib, 'Photographs'));
  const file = join(lib, 'Photographs', 'IMG_1001.JPG');
  writeFileSync(file, 'the photo as imported');
  const hash = b3(file);
  if (changed) writeFileSync(file, 'the photo as another program left it');
  execFileSync('sqlite3', [
    join(lib, '.orrerium', 'catalog.db'),
    `CREATE TABLE photos(id INTEGER PRIMARY KEY, hash TEXT, content_hash TEXT, rel_path TEXT); INSERT INTO photos VALUES (1, '${hash}', NULL, 'Photographs/IMG_1001.JPG');`,
  ]);
  return { root, lib };
}

// The seeds of a step whose removal of many takes the files no photo names (its first draw).
const orphans = (seed) => rng(seed).int(3) === 2;

test("a removal is aimed at its batch's send only where it sends, and only in a sequence drawn so", (t) => {
  const sound = library(false);
  const changed = library(true);
  t.after(() => [sound, changed].forEach((l) => rmSync(l.root, { recursive: true, force: true })));
  const cases = [
    { name: "a photo's removal, its file as recorded", action: 'deletePhoto', lib: sound.lib, aimed: true },
    { name: "a photo's removal, its file changed by another program", action: 'deletePhoto', lib: changed.lib, aimed: false },
    { name: "a folder's or an import's removal", action: 'massDelete', lib: sound.lib, aimed: true, seeds: (s) => !orphans(s) },
    { name: 'a removal of the files no photo names', action: 'massDelete', lib: sound.lib, aimed: false, seeds: orphans },
    { name: 'a kept sequence (drawn without the aim)', action: 'deletePhoto', lib: sound.lib, aimed: false, kept: true },
    { name: 'another step', action: 'importCard', lib: sound.lib, aimed: false },
  ];
  for (const c of cases) {
    const seeds = Array.from({ length: 600 }, (_, i) => 9001 + 7 * i).filter(c.seeds ?? (() => true)).slice(0, 150);
    const arms = seeds.map((seed) => {
      const s = { action: c.action, seed };
      return drawnAimedArm({ library: c.lib, aimAtSend: !c.kept, huge: false, step: 1, steps: [{ action: 'importCard', seed: 1 }, s] }, s);
    });
    const drawn = arms.filter(Boolean);
    if (!c.aimed) {
      assert.deepEqual(drawn, [], `${c.name}: armed`);
      continue;
    }
    for (const arm of drawn) assert.match(arm, /^removal\.(sent|committed):1(:stall)?$/, `${c.name}: armed at ${arm}`);
    // More often than not, and most of those at the send.
    const share = drawn.length / arms.length;
    const atSend = drawn.filter((a) => a.startsWith('removal.sent:')).length / drawn.length;
    assert.ok(share > 0.45 && share < 0.75, `${c.name}: ${drawn.length} of ${arms.length} aimed`);
    assert.ok(atSend > 0.6, `${c.name}: ${Math.round(atSend * 100)} % of the arms at the send`);
  }
});
