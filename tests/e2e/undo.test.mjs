// The undo banner on the real binary: a photo whose removal was journalled (rows written with
// the sqlite3 program, its file sent to the Trash with trash-cli, as another desktop tool
// would) is offered for undo, and the banner's Restore brings back its file and its row.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { TIMEOUT_MS, callCommand, frameReady, launchBrowser, startOrrerium } from './harness.mjs';

const REL = '2024/05/IMG_0001.JPG';
const BYTES = 'the photo bytes';
// The photo's recorded content: undo brings back only a file that holds it.
const HASH = execFileSync('b3sum', ['--no-names'], { input: BYTES, encoding: 'utf8' }).trim();

function sql(vault, statement) {
  const db = join(vault, '.orrerium', 'catalog.db');
  return execFileSync('sqlite3', ['-cmd', '.timeout 10000', db, statement], { encoding: 'utf8' }).trim();
}

// The entry and item a deletion writes, then the file gone to the Trash.
function removePhoto(app) {
  const file = join(app.vault, REL);
  mkdirSync(join(app.vault, '2024', '05'), { recursive: true });
  writeFileSync(file, BYTES);
  const snapshot =
    `{"kind":"photo","hash":"${HASH}","size":15,"taken_at":"2024-05-01 10:00:00","year":2024,"month":5,` +
    `"rel_path":"${REL}","original_name":"IMG_0001.JPG","source_path":null,"is_video":0,"has_thumb":0,` +
    `"batch_id":null,"phash":null,"folder_id":null,"raw_linked":0,"original_abs_path":null,"gps_lat":null,` +
    `"gps_lon":null,"width":null,"height":null,"meme_score":null,"meme_reasons":null,` +
    `"artifacts":[{"tier":"original_copy","rel_path":"${REL}","bytes":15}]}`;
  sql(
    app.vault,
    `INSERT INTO undo_journal(id, action, summary, started_at, finished_at, state) VALUES
       (1, 'delete_photo', 'Deleted IMG_0001.JPG', strftime('%s','now'), strftime('%s','now'), 'restorable');
     INSERT INTO undo_items(journal_id, seq, row_json, file_real_path, file_bytes, recycle_mode, quarantine_name)
       VALUES (1, 0, '${snapshot}', '${file}', 15, 'direct', 'IMG_0001.JPG');`,
  );
  execFileSync('trash-put', [file], {
    env: { ...process.env, HOME: app.home, XDG_DATA_HOME: join(app.home, '.local', 'share') },
  });
  assert.equal(existsSync(file), false);
}

describe('undo banner', { timeout: 4 * TIMEOUT_MS }, () => {
  let app;
  let browser;

  before(async () => {
    app = await startOrrerium({ vault: 'Undo' });
    browser = await launchBrowser();
    const none = await callCommand(app, 'undo_status');
    assert.ok(none.ok, JSON.stringify(none.value));
    assert.equal(none.value, null);
    removePhoto(app);
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  it('offers the last action and puts its photo back', async () => {
    const page = await browser.newPage();
    await page.goto(app.link);
    await frameReady(page);
    const banner = page.getByTestId('undo-banner');
    await banner.getByRole('button', { name: /Undo available/ }).click();
    await banner.getByText('Restore 1 item?').waitFor();
    await banner.getByRole('button', { name: 'Restore', exact: true }).click();
    await banner.getByText('Restored 1 item.').waitFor({ timeout: TIMEOUT_MS });

    assert.equal(readFileSync(join(app.vault, REL), 'utf8'), BYTES);
    assert.equal(sql(app.vault, `SELECT rel_path || '|' || hash FROM photos`), `${REL}|${HASH}`);
    assert.equal(sql(app.vault, `SELECT state FROM undo_journal WHERE id=1`), 'restored');
    const status = await callCommand(app, 'undo_status');
    assert.equal(status.value, null);
    // Nothing left to undo: the start says so.
    const again = await callCommand(app, 'undo_last_action_start');
    assert.equal(again.ok, false);
    assert.match(JSON.stringify(again.value), /There is nothing to undo right now\./);
    await page.close();
  });
});
