// The library's videos on the real binary. A folder holding two photos and three videos is
// imported with videos taken in; two of the videos are then laid among the photos, as an
// import made before the video folder existed left them. Settings › Import › Videos shows
// what a move into the video folder would do, asks for MOVE, moves them and reports; the
// Videos page counts the videos year by year, refuses a folder inside the library and a
// relative one with their sentences (and moves nothing), moves every video out into a folder
// of the user's and reports, and the undo banner brings every file and row back. Screens are
// photographed at 1380 × 900 and 940 × 620 and their sentences read.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, renameSync, writeFileSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { describe, it } from 'node:test';
import { TIMEOUT_MS, VAULT_ENV, WIDE, catalogSql, frameReady, importFolder, ok, openFoot, openPage, readScreen, withOrrerium, withPage } from './harness.mjs';

// Bytes that differ from one clip to the next; nothing here ever decodes a video.
const clip = (seed, size) => Buffer.from(Array.from({ length: size }, (_, k) => (k * 131 + seed * 17) & 0xff));
const CLIPS = { 'beach.mp4': clip(1, 3000), 'party.mov': clip(2, 5000), 'hike.mkv': clip(3, 4000) };

function fixture(home) {
  const card = join(home, 'Card');
  mkdirSync(card, { recursive: true });
  for (const [name, bytes] of Object.entries(CLIPS)) writeFileSync(join(card, name), bytes);
  for (const [name, seed] of [
    ['IMG_1.JPG', 1],
    ['IMG_2.JPG', 2],
  ]) {
    const noise = join(card, `${name}.v`);
    execFileSync('vips', ['gaussnoise', noise, String(300 + seed * 7), '200', '--seed', String(seed)]);
    execFileSync('vips', ['cast', noise, join(card, name), 'uchar']);
    execFileSync('rm', [noise]);
  }
  mkdirSync(join(home, 'Kept'), { recursive: true });
}

// Every file under a folder, as paths relative to it.
function filesUnder(root) {
  if (!existsSync(root)) return [];
  return readdirSync(root, { recursive: true, withFileTypes: true })
    .filter((e) => e.isFile())
    .map((e) => relative(root, join(e.parentPath ?? e.path, e.name)))
    .sort();
}

async function look(page, name, target) {
  await target.scrollIntoViewIfNeeded();
  const text = await readScreen(page, name);
  return text;
}

// Settings › Your library › Import, opened at its Videos section; answers the screen.
async function openVideosSection(page) {
  await openFoot(page, 'Settings');
  const settings = page.getByTestId('settings-page');
  const screens = settings.getByRole('navigation', { name: 'Settings screens' });
  const libraryGroup = screens.getByRole('button', { name: /^Your library/ });
  if ((await libraryGroup.getAttribute('aria-expanded')) !== 'true') await libraryGroup.click();
  await screens.getByRole('button', { name: 'Import', exact: true }).click();
  const screen = settings.getByTestId('screen-import');
  await screen.getByRole('button', { name: 'Videos', exact: true }).first().click();
  return screen;
}

describe('videos: into the video folder, and out of Orrerium', { timeout: TIMEOUT_MS * 12 }, () => {
  const run = withOrrerium({ vault: 'Family', env: VAULT_ENV, prepare: fixture });
  const sql = (statement) => catalogSql(run.app.vault, statement);

  it('imports the photos and the videos, and two videos end up among the photos', async () => {
    const { app } = run;
    const settings = await ok(app, 'get_settings');
    await ok(app, 'set_settings', { newSettings: { ...settings, video_import_policy: 'move_videos_to_folder', include_videos: true } });
    await importFolder(app, join(app.home, 'Card'));
    assert.equal(sql('SELECT COUNT(*) FROM photos WHERE is_video=1'), '3');
    assert.equal(sql('SELECT COUNT(*) FROM photos WHERE is_video=0'), '2');
    // As an import made before the video folder existed filed them: beside the photos.
    for (const name of ['beach.mp4', 'party.mov']) {
      const rel = sql(`SELECT rel_path FROM photos WHERE original_name='${name}'`);
      const among = join('2019', '05', name);
      mkdirSync(join(app.vault, dirname(among)), { recursive: true });
      renameSync(join(app.vault, rel), join(app.vault, among));
      sql(`UPDATE photos SET rel_path='${among}' WHERE original_name='${name}'; UPDATE artifacts SET rel_path='${among}' WHERE tier='original_copy' AND photo_id=(SELECT id FROM photos WHERE original_name='${name}')`);
    }
  });

  it('Settings › Import › Videos shows what would move, asks for MOVE and files them into the video folder', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      const problems = [];
      page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
      const screen = await openVideosSection(page);
      const section = screen.getByTestId('videos-section');
      await section.getByText('No videos are sitting among your photographs.').waitFor();
      await section.getByText(join(app.vault, 'Videos'), { exact: true }).waitFor();

      await section.getByRole('button', { name: 'Show me what would move' }).click();
      const plan = section.getByTestId('videos-plan');
      await plan.getByRole('row', { name: /^Already in the video folder 1 video/ }).waitFor();
      await plan.getByRole('row', { name: /^To move out of the photo library 2 videos 7\.8 KB$/ }).waitFor();
      await plan.getByRole('row', { name: /^Space needed at the destination same drive, so no extra room is needed 0 B$/ }).waitFor();
      await section.getByText('Nothing above has happened.', { exact: false }).waitFor();
      const text = await look(page, 'videos-folder-preview', section);
      assert.match(text, /Videos\s+Where videos go, never among your photos\./);

      await section.getByRole('button', { name: 'Move them…' }).click();
      await section.getByText(`This moves 2 videos into ${join(app.vault, 'Videos')}. On the same drive that is an instant rename.`, { exact: false }).waitFor();
      const confirm = section.getByRole('button', { name: 'Move the videos' });
      await section.getByRole('textbox', { name: /Type/ }).fill('move');
      assert.equal(await confirm.isDisabled(), true, 'lower-case "move" must not confirm');
      await look(page, 'videos-folder-confirm', section);
      await section.getByRole('textbox', { name: /Type/ }).fill('MOVE');
      await confirm.click();

      await section.getByTestId('videos-report').getByText('Moved 2 videos (7.8 KB).').waitFor({ timeout: TIMEOUT_MS * 2 });
      await plan.getByRole('row', { name: /^Already in the video folder 3 videos/ }).waitFor();
      await look(page, 'videos-folder-report', section);
      assert.deepEqual(problems, []);
    });
    // Every video is in the video folder's dated folders, byte for byte, and the catalog says so.
    const videos = join(app.vault, 'Videos');
    const filed = filesUnder(videos).filter((f) => !f.startsWith('.'));
    assert.equal(filed.length, 3, filed.join(', '));
    for (const name of ['beach.mp4', 'party.mov']) {
      const rel = sql(`SELECT rel_path FROM photos WHERE original_name='${name}'`);
      assert.ok(rel.startsWith(`Videos${'/'}`), rel);
      assert.deepEqual(readFileSync(join(app.vault, rel)), CLIPS[name]);
      assert.equal(sql(`SELECT rel_path FROM artifacts WHERE tier='original_copy' AND photo_id=(SELECT id FROM photos WHERE original_name='${name}')`), rel);
    }
    assert.deepEqual(filesUnder(join(app.vault, '2019')), []);
  });

  it('the Videos page counts the videos, refuses folders it must not use and moves every video out; undo brings them back', async () => {
    const { app, browser } = run;
    const kept = join(app.home, 'Kept', 'Old Videos');
    const before = Object.fromEntries(
      sql("SELECT original_name || '|' || rel_path FROM photos WHERE is_video=1 ORDER BY id")
        .split('\n')
        .map((l) => l.split('|')),
    );
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      const problems = [];
      page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
      await frameReady(page);
      await openPage(page, 'Videos', 'Library');
      const stats = page.getByTestId('video-stats');
      await stats.getByRole('strong').filter({ hasText: /^11\.7 KB$/ }).waitFor();
      const years = stats.getByRole('table', { name: 'Videos by year' });
      const yearRows = await years.locator('tbody tr').allInnerTexts();
      assert.equal(yearRows.length, 1, yearRows.join(' / '));
      assert.match(yearRows[0], /^\d{4}\s+3\s+11\.7 KB$/);
      await look(page, 'videos-page', page.getByTestId('videos-page'));

      const moveout = page.getByTestId('video-moveout');
      const field = moveout.getByRole('textbox', { name: 'Move them to' });
      const check = moveout.getByRole('button', { name: 'Check this folder' });
      // Inside the library: the managed-folder sentence, and nothing to start.
      await field.fill(join(app.vault, 'Spare'));
      await check.click();
      const analysis = moveout.getByTestId('moveout-analysis');
      await analysis.getByText(`${join(app.vault, 'Spare')} is inside a folder Orrerium already manages (${app.vault}). This action moves videos OUT of Orrerium`, { exact: false }).waitFor();
      assert.equal(await analysis.getByRole('button', { name: 'Move them out…' }).count(), 0);
      await look(page, 'videos-moveout-refused', moveout);
      // A relative folder: its sentence.
      await field.fill('Old Videos');
      await check.click();
      await analysis.getByText('Old Videos is not a full path.', { exact: false }).waitFor();
      // The root of the file system: its sentence.
      await field.fill('/');
      await check.click();
      await analysis.getByText('/ is the root of a drive. Choose a folder ON a drive, not the drive itself.').waitFor();
      assert.equal(sql('SELECT COUNT(*) FROM photos WHERE is_video=1'), '3');

      await field.fill(`  ${kept}  `);
      await check.click();
      await analysis.getByText(`3 videos would move to ${kept}.`).waitFor();
      await analysis.getByText('That folder is on the library’s drive, so each video is renamed and no extra room is needed.').waitFor();
      await look(page, 'videos-moveout-analysis', moveout);
      await analysis.getByRole('button', { name: 'Move them out…' }).click();
      await moveout.getByRole('textbox', { name: /Type/ }).fill('MOVE');
      await moveout.getByRole('button', { name: 'Move the videos out' }).click();

      const report = moveout.getByTestId('moveout-report');
      await report.getByText(`Moved 3 videos (11.7 KB) out of Orrerium to ${kept}.`).waitFor({ timeout: TIMEOUT_MS * 2 });
      await stats.getByText('This library holds no videos.').waitFor();
      await look(page, 'videos-moveout-report', moveout);
      assert.deepEqual(filesUnder(kept), Object.keys(CLIPS).sort());
      for (const [name, bytes] of Object.entries(CLIPS)) assert.deepEqual(readFileSync(join(kept, name)), bytes);
      assert.equal(sql('SELECT COUNT(*) FROM photos WHERE is_video=1'), '0');
      assert.equal(sql('SELECT COUNT(*) FROM photos WHERE is_video=0'), '2');

      // The undo banner offers the move-out and puts every video back where it was.
      const banner = page.getByTestId('undo-banner');
      await banner.getByRole('button', { name: /Undo available/ }).click();
      await banner.getByRole('button', { name: 'Restore', exact: true }).click();
      await banner.getByText(/^Restored 3 items?\./).waitFor({ timeout: TIMEOUT_MS * 2 });
      assert.deepEqual(problems, []);
    });
    assert.equal(sql('SELECT COUNT(*) FROM photos WHERE is_video=1'), '3');
    for (const [name, rel] of Object.entries(before)) {
      assert.equal(sql(`SELECT rel_path FROM photos WHERE original_name='${name}'`), rel);
      assert.deepEqual(readFileSync(join(app.vault, rel)), CLIPS[name]);
    }
    assert.deepEqual(filesUnder(kept), []);
  });
});
