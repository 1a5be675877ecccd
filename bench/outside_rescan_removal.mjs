// What the proofs cost when a card is put in again and when an import is deleted, from outside
// through the bridge as a user meets it: the program started in a fresh home without a window, a
// vault made as the wizard makes it, the card imported once in copy mode (not timed), then
//  - the card scanned again: every file at a path imported from before is hashed to prove it still
//    holds the bytes imported from it (a name is no proof), so the peer is `b3sum` of the card;
//  - the import deleted (every photo sent to the Trash, each proven by its bytes first, its send
//    recorded before it goes and its undo item written): the peer is `gio trash` of a copy of the
//    library's files, then `b3sum` of them, which is the least a removal that proves what it
//    sends can do.
// Prints each time, the peer's, and the ratio (ours ÷ peer: below 1 we are faster).
//   ORRERIUM_BIN=build/orrerium node bench/outside_rescan_removal.mjs <card folder>
// Run it under `taskset -c 0-7` for 8 cores, as the other outside figures are.
import { execFileSync } from 'node:child_process';
import { cpSync, mkdtempSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { catalogSql, idle, ok, startOrrerium } from '../tests/e2e/harness.mjs';

const card = process.argv[2];
if (!card) throw new Error('usage: node bench/outside_rescan_removal.mjs <card folder>');
const cardFiles = readdirSync(card).filter((n) => statSync(join(card, n)).isFile()).map((n) => join(card, n));

function seconds(from) {
  return (performance.now() - from) / 1000;
}

// The page cache is not dropped for either side: both read files the import has just read or
// written, as a user who puts the same card in again minutes later does.
function timed(run) {
  const start = performance.now();
  run();
  return seconds(start);
}

const app = await startOrrerium({ vault: 'Photos' });
const scratch = mkdtempSync(join(tmpdir(), 'orrerium-bench-removal-'));
try {
  const settings = await ok(app, 'get_settings');
  await ok(app, 'set_settings', { newSettings: { ...settings, ocr_on_import: false, originals_transfer_mode: 'copy' } });
  const entry = await ok(app, 'queue_add', { path: card });
  const id = typeof entry === 'number' ? entry : entry.id;
  const planOf = () => Number(catalogSql(app.vault, `SELECT MAX(id) FROM dup_plans WHERE kind='import' AND json_extract(source_json,'$.entry_id')=${id}`));
  await ok(app, 'import_plan_scan', { entryId: id, entryKind: 'folder' });
  await idle(app);
  await ok(app, 'import_plan_go', { planId: planOf(), transferMode: 'copy' });
  await idle(app);
  const placed = Number(catalogSql(app.vault, 'SELECT COUNT(*) FROM photos'));

  // The card again, as the Import page scans a folder still in its queue.
  const rescanStart = performance.now();
  await ok(app, 'import_plan_scan', { entryId: id, entryKind: 'folder' });
  await idle(app);
  const rescan = seconds(rescanStart);
  const plan = planOf();
  const passed = catalogSql(app.vault, `SELECT COUNT(*) FROM dup_plan_files WHERE plan_id=${plan}`);
  const rescanPeer = timed(() => execFileSync('b3sum', ['--', ...cardFiles], { stdio: ['ignore', 'ignore', 'inherit'] }));

  // The peer's removal first, on a copy of the library's own files (the same sizes, the same disk).
  const rels = catalogSql(app.vault, 'SELECT rel_path FROM photos').split('\n').filter(Boolean);
  const copies = rels.map((rel, i) => {
    const to = join(scratch, `${i}-${rel.split('/').pop()}`);
    cpSync(join(app.vault, rel), to);
    return to;
  });
  const removalPeer = timed(() => {
    execFileSync('b3sum', ['--', ...copies], { stdio: ['ignore', 'ignore', 'inherit'] });
    execFileSync('gio', ['trash', '--', ...copies], { env: { ...process.env, HOME: app.home, XDG_DATA_HOME: join(app.home, '.local', 'share') } });
  });
  const batch = Number(catalogSql(app.vault, 'SELECT MIN(batch_id) FROM photos'));
  const removalStart = performance.now();
  await ok(app, 'delete_import', { batchId: batch });
  await idle(app);
  const removal = seconds(removalStart);
  const left = Number(catalogSql(app.vault, 'SELECT COUNT(*) FROM photos'));

  console.log(
    `${cardFiles.length} files on the card, ${placed} placed by the first import\n` +
      `  scan of the card again: ${rescan.toFixed(2)} s (${passed} files in its plan), b3sum of the card ${rescanPeer.toFixed(2)} s, ratio ${(rescan / rescanPeer).toFixed(2)}\n` +
      `  deletion of the import: ${removal.toFixed(2)} s = ${(placed / removal).toFixed(1)} photos/s (${placed - left} sent), ` +
      `b3sum + gio trash of copies ${removalPeer.toFixed(2)} s, ratio ${(removal / removalPeer).toFixed(2)}`,
  );
} finally {
  await app.stop();
  rmSync(scratch, { recursive: true, force: true });
}
