// The Memes page on the real binary: a vault whose router moved three memes and two Unsure
// photos into their folders, with two flagged photos still in the library and the finds of an
// earlier folder scan (one still there, one gone, one inside the library). The review grid
// sends a meme back to the pictures and Undo puts it back; the Unsure ramp files two Unsure
// photos as memes before the recycle of three; a photo goes to the archive; the flagged view
// clears one photo as not a meme and recycles the other; the scans view lets only the file
// that is there be chosen, dismisses the missing one and recycles the other; a folder scan
// runs from the picker. The same views then run in the browser preview, and the preview's
// sheet shows the scope action panel's dry run and typed confirmation.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import {
  TIMEOUT_MS,
  VAULT_ENV,
  catalogSql,
  missingCommandNote,
  openPage,
  readScreen,
  smoothJpeg,
  watchPreview,
  withOrrerium,
  withPage,
  chooseFolderInPicker,
} from './harness.mjs';

const openMemes = (page) => openPage(page, 'Memes', 'Clean up');
const b3 = (path) => execFileSync('b3sum', ['--no-names', path], { encoding: 'utf8' }).trim();

// A small file with a JPEG's first bytes, different for every seed.
function fakeJpeg(path, seed) {
  mkdirSync(join(path, '..'), { recursive: true });
  writeFileSync(path, Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), Buffer.from(`orrerium meme fixture ${seed} `.repeat(40 + seed))]));
}

const HOSTILE = `<img src=x onerror="document.title='pwned'">.png`;
const quote = (s) => `'${String(s).replace(/'/g, "''")}'`;

/** Lays the photos into the vault and the catalog; answers their ids by name. */
function seed(vault, outside) {
  const photos = [
    { name: 'drake.jpg', rel: 'Memes/drake.jpg', home: '2025/06/drake.jpg', kind: 'memes', score: 99 },
    { name: 'fine.png', rel: 'Memes/fine.png', home: '2025/06/fine.png', kind: 'memes', score: 98 },
    { name: 'galaxy.jpg', rel: 'Memes/galaxy.jpg', home: '2025/06/galaxy.jpg', kind: 'memes', score: 97 },
    // A name that is markup: shown as text, never run.
    { name: HOSTILE, rel: `Memes/${HOSTILE}`, home: `2025/06/${HOSTILE}`, kind: 'memes', score: 60 },
    { name: 'IMG_4010.JPG', rel: 'Unsure/IMG_4010.JPG', home: '2025/06/IMG_4010.JPG', kind: 'unsure', score: 91 },
    { name: 'IMG_4011.JPG', rel: 'Unsure/IMG_4011.JPG', home: '2025/06/IMG_4011.JPG', kind: 'unsure', score: 90 },
    { name: 'flag_a.jpg', rel: '2025/06/flag_a.jpg', kind: null, score: 88 },
    { name: 'flag_b.jpg', rel: '2025/06/flag_b.jpg', kind: null, score: 76 },
  ];
  const rows = photos.map((p, i) => {
    const file = join(vault, p.rel);
    fakeJpeg(file, i + 1);
    const routed = p.kind ? `'2026-03-08 09:12:00'` : 'NULL';
    const reasons = p.kind === 'unsure' ? '#unsure,flat_colour' : '#meme,caption_band';
    return `(${quote(b3(file))}, ${statSync(file).size}, '2025-06-1${i} 12:00:00', 2025, 6, ${quote(p.rel)}, ${quote(p.name)}, ${p.score}, ${quote(reasons)}, ${routed}, ${p.kind ? quote(p.kind) : 'NULL'}, ${p.home ? quote(p.home) : 'NULL'})`;
  });
  catalogSql(
    vault,
    `INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, meme_score, meme_reasons, meme_routed_at, routed_kind, meme_home_rel) VALUES ${rows.join(',')};`,
  );
  // Every library file is the photo's original copy, as the importer records it.
  catalogSql(vault, "INSERT INTO artifacts(photo_id, tier, rel_path, bytes) SELECT id, 'original_copy', rel_path, size FROM photos;");
  // The earlier scan: one file still there, one gone since, one that lies in the library.
  mkdirSync(outside, { recursive: true });
  const kept = join(outside, 'wojak.png');
  fakeJpeg(kept, 40);
  const candidates = [
    [kept, 96],
    [join(outside, 'gone.gif'), 90],
    [join(vault, '2025/06/flag_b.jpg'), 80],
  ];
  catalogSql(
    vault,
    // As the scan records each one: the length and hash of the very bytes it judged.
    `INSERT INTO meme_candidates(job_id, path, bytes, score, reasons, hash) VALUES ${candidates.map(([path, score]) => `(1, ${quote(path)}, ${existsSync(path) ? statSync(path).size : 4096}, ${score}, 'caption_band', ${existsSync(path) ? quote(b3(path)) : 'NULL'})`).join(',')};`,
  );
  const ids = {};
  for (const line of catalogSql(vault, 'SELECT original_name, id FROM photos').split('\n')) {
    const [name, id] = line.split('|');
    ids[name] = Number(id);
  }
  return { ids, kept };
}

const inCatalog = (vault, name) => Number(catalogSql(vault, `SELECT COUNT(*) FROM photos WHERE original_name=${quote(name)}`));

describe('the Memes page on the real binary', { timeout: TIMEOUT_MS * 10 }, () => {
  const run = withOrrerium({ vault: 'Memes', env: VAULT_ENV });

  it('reviews, undoes, files Unsure photos before a recycle, clears flagged photos and scanned files', async () => {
    const { app, browser } = run;
    const outside = join(app.home, 'Downloads');
    const { kept } = seed(app.vault, outside);
    const scanFolder = join(app.home, 'Scanned');
    mkdirSync(scanFolder, { recursive: true });
    smoothJpeg(scanFolder, 'a.jpg', 3);
    smoothJpeg(scanFolder, 'b.jpg', 4);

    await withPage(browser, { viewport: { width: 1380, height: 900 } }, async (page) => {
      const problems = [];
      page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
      page.on('console', (m) => m.type() === 'error' && !missingCommandNote(m) && !/status of 4\d\d/.test(m.text()) && problems.push(`console: ${m.text()}`));
      // The page reads the scans' list after its figures and before the grid: held back a
      // little, as on a busy machine, a grid loaded again after it would throw away what was
      // picked in the grid meanwhile.
      await page.route('**/ipc/meme_candidates_list', async (route) => {
        await new Promise((resolve) => setTimeout(resolve, 500));
        await route.continue();
      });
      await page.goto(app.link);
      await openMemes(page);
      const view = page.getByTestId('memes-page');
      const grid = view.getByTestId('memes-grid');
      const info = view.getByTestId('memes-info');
      const tile = (name) => grid.getByRole('button', { name: `Select ${name}` });
      // The grid is busy while the page reads it again: a pick made then would be forgotten.
      const settled = () => view.locator('[data-testid="memes-grid"][aria-busy="false"]').waitFor();

      await view
        .getByText(
          'Orrerium flags a photo at 70 out of 100. New photos are not moved as they come in. A rescan at 98 or more files a meme here, a screenshot in Screenshots and one it cannot tell in Unsure, unless something speaks for a real photograph (camera details, a photo-like picture, a document, too few pixels): then it stays among your photographs, flagged.',
        )
        .waitFor();
      await view.getByRole('button', { name: 'Awaiting review (6)' }).waitFor();
      await tile('IMG_4011.JPG').waitFor();
      await tile(HOSTILE).waitFor();
      // The views' counts come with the lists, after the router's figures.
      await view.getByRole('button', { name: 'Flagged in library (2)' }).waitFor();
      const first = await readScreen(page, 'memes-review');
      await settled();
      assert.match(first, /Awaiting your review/);
      assert.match(first, /Flagged in library \(2\)/);
      assert.match(first, new RegExp(`${app.vault.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}/Memes`));

      // Back to the pictures, and Undo puts it back where it was.
      await tile('galaxy.jpg').click();
      await view.getByRole('button', { name: 'To pictures' }).click();
      await view.getByText('Move 1 back into your pictures and mark them as not memes, for good?', { exact: false }).waitFor();
      await view.getByRole('button', { name: 'Move them back to pictures' }).click();
      await info.getByText('1 moved back into your pictures and marked as "not a meme" for good.').waitFor();
      assert.ok(existsSync(join(app.vault, '2025/06/galaxy.jpg')));
      assert.ok(!existsSync(join(app.vault, 'Memes/galaxy.jpg')));
      await view.getByRole('button', { name: 'Awaiting review (5)' }).waitFor();
      await view.getByRole('button', { name: 'Undo sending 1 back' }).click();
      await info.getByText('Put 1 file back.').waitFor();
      assert.ok(existsSync(join(app.vault, 'Memes/galaxy.jpg')));
      await view.getByRole('button', { name: 'Awaiting review (6)' }).waitFor();
      // The figures come before the grid is read again.
      await settled();

      // Two Unsure photos and a meme: the ramp asks what the Unsure ones are before any recycle.
      await tile('IMG_4010.JPG').click();
      await tile('IMG_4011.JPG').click();
      await tile('fine.png').click();
      const recycle = view.getByRole('button', { name: 'Send 3 to the Trash…' });
      assert.equal(await recycle.getAttribute('title'), '2 of these are in Unsure. Orrerium asks what they are first.');
      await recycle.click();
      const ramp = view.getByTestId('memes-ramp');
      await ramp.getByText('2 of these are in Unsure, where Orrerium puts what it could not judge.', { exact: false }).waitFor();
      await ramp.getByRole('button', { name: 'Send the other 1 to the Trash' }).waitFor();
      await readScreen(page, 'memes-ramp');
      await ramp.getByRole('button', { name: 'They are memes' }).click();
      await view.getByText('2 moved to Memes. Send 3 to the Trash? They leave your catalog too. You can restore them from the Trash.').waitFor();
      const filed = catalogSql(app.vault, "SELECT rel_path FROM photos WHERE original_name='IMG_4010.JPG' AND routed_kind='memes'");
      assert.match(filed, /^Memes\//);
      assert.ok(existsSync(join(app.vault, filed)), 'the Unsure photo was filed into the memes folder');
      assert.equal(catalogSql(app.vault, "SELECT COUNT(*) FROM photos WHERE routed_kind='unsure'"), '0');
      await view.getByRole('button', { name: 'Undo filing 2 as memes' }).waitFor();
      await view.getByRole('button', { name: 'Send them to the Trash' }).click();
      await info.getByText(/^3 files \(.+\) went to the Trash\.$/).waitFor();
      for (const name of ['IMG_4010.JPG', 'IMG_4011.JPG', 'fine.png']) assert.equal(inCatalog(app.vault, name), 0, name);
      assert.ok(!existsSync(join(app.vault, 'Memes/fine.png')));

      // Archive one, and the archived view lists it (once the list has read itself again
      // without the files that went: a pick made before would go with the old list).
      await tile('fine.png').waitFor({ state: 'detached' });
      await tile('drake.jpg').click();
      await view.getByRole('button', { name: 'Archive', exact: true }).click();
      await view.getByRole('button', { name: 'Archive them together' }).click();
      await info.getByText('1 archived together. Clearing that folder out is one step.').waitFor();
      assert.ok(existsSync(join(app.vault, 'Memes Archive/drake.jpg')));
      await view.getByRole('button', { name: 'Archived (1)' }).click();
      await view.getByText('Archived together', { exact: true }).waitFor();
      await tile('drake.jpg').waitFor();
      await view.getByRole('button', { name: 'Undo archiving 1' }).waitFor();

      // Flagged: one is cleared for good, the other goes to the Trash.
      await view.getByRole('button', { name: 'Flagged in library (2)' }).click();
      const flagged = view.getByTestId('memes-flagged');
      await flagged.getByText('flag_a.jpg').waitFor();
      await readScreen(page, 'memes-flagged');
      await flagged.locator('.flag-tile', { hasText: 'flag_b.jpg' }).getByRole('button', { name: 'Tell Orrerium this is not a meme' }).click();
      await view.getByRole('button', { name: 'Flagged in library (1)' }).waitFor();
      await view.getByRole('button', { name: 'Select all' }).click();
      await view.getByRole('button', { name: 'Send 1 selected to the Trash…' }).click();
      // The button gives way to the confirmation; the pointer leaves the help button that slides under it.
      await page.mouse.move(0, 0);
      await flagged.getByText('Send 1 photo to the Trash? Orrerium removes its catalog record too. You can restore it from the Trash.').waitFor();
      await flagged.getByRole('button', { name: 'Send them to the Trash' }).click();
      await info.getByText(/^1 files \(.+\) went to the Trash\.$/).waitFor();
      assert.equal(inCatalog(app.vault, 'flag_a.jpg'), 0);
      await flagged.getByText('Nothing flagged').waitFor();

      // Scans: only the file that is there and outside the library can be chosen.
      await view.getByRole('button', { name: 'Folder scans' }).click();
      const scans = view.getByTestId('memes-scans');
      await scans.getByText(kept).waitFor();
      await readScreen(page, 'memes-scans');
      assert.equal(await scans.getByRole('checkbox', { name: `Select ${join(outside, 'gone.gif')}` }).isDisabled(), true);
      assert.equal(await scans.getByRole('checkbox', { name: `Select ${join(app.vault, '2025/06/flag_b.jpg')}` }).isDisabled(), true);
      await scans.getByText('· missing').waitFor();
      await scans.getByText('· in library · see Duplicates').waitFor();
      await scans.locator('li', { hasText: 'gone.gif' }).getByRole('button', { name: 'Dismiss' }).click();
      await scans.getByText('gone.gif').waitFor({ state: 'detached' });
      await view.getByRole('button', { name: 'Select all' }).click();
      await view.getByRole('button', { name: 'Send 1 selected to the Trash…' }).click();
      // The button gives way to the confirmation; the pointer leaves the help button that slides under it.
      await page.mouse.move(0, 0);
      await scans.getByText('Send 1 file to the Trash? You can restore it from the Trash.').waitFor();
      await scans.getByRole('button', { name: 'Send them to the Trash' }).click();
      // The list is read again once the job has ended: the recycled file has left it.
      await scans.getByText(kept).waitFor({ state: 'detached' });
      await info.getByText(/^1 files \(.+\) went to the Trash\.$/).waitFor();
      assert.ok(!existsSync(kept), 'the scanned file went to the Trash');

      // A folder scan from the picker, with its progress and its sentence.
      await view.getByRole('button', { name: 'Scan a folder…' }).click();
      await chooseFolderInPicker(page, scanFolder);
      await info.getByText(/^Scan finished\. Looked at 2 images and flagged \d+ as possible memes\.$/).waitFor();

      // Process all over the library asks for MOVE, in any case, with blanks around it.
      await view.getByRole('button', { name: 'Process all…' }).click();
      const panel = view.getByTestId('memes-process-all');
      await panel.getByText('Nothing in your library clears the confidence floor right now — Orrerium would leave everything exactly where it is.').waitFor();
      assert.equal(await panel.getByRole('button', { name: 'Process all…' }).isDisabled(), true);
      await readScreen(page, 'memes-process-all');
      await view.getByRole('button', { name: 'Close' }).click();

      // A rescan at a chosen threshold runs as a job and reports what it did.
      await view.getByRole('button', { name: 'Rescan…' }).click();
      await view.getByRole('slider', { name: 'Move threshold' }).fill('95');
      await view.getByTestId('memes-threshold-readout').getByText('95 · higher is safer.', { exact: false }).waitFor();
      await view.getByRole('button', { name: 'Start rescan' }).click();
      await info.getByText(/^Rescan finished\. Scored \d+ photos again and moved \d+ here for review\./).waitFor();
      assert.notEqual(await page.title(), 'pwned');
      assert.deepEqual(problems, []);
    });
  });

  it('shows the same views in the browser preview, and the scope panel on the preview sheet', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: { width: 1380, height: 900 }, url: `${app.origin}/?demo` }, async (page) => {
      const problems = watchPreview(page);
      await openMemes(page);
      const view = page.getByTestId('memes-page');
      const grid = view.getByTestId('memes-grid');
      const tile = (name) => grid.getByRole('button', { name: `Select ${name}` });
      await tile('IMG_4010.JPG').waitFor();
      await readScreen(page, 'memes-preview-review');

      await tile('IMG_4010.JPG').click();
      await tile('IMG_4011.JPG').click();
      await tile('cat_keyboard_4.gif').click();
      await view.getByRole('button', { name: 'Send 3 to the Trash…' }).click();
      await view.getByTestId('memes-ramp').getByRole('button', { name: 'They are screenshots' }).click();
      await view.getByText('2 moved to Screenshots. Send 3 to the Trash?', { exact: false }).waitFor();
      await view.getByRole('button', { name: 'Never mind' }).click();
      await view.getByRole('button', { name: 'Undo filing 2 as screenshots' }).click();
      await view.getByTestId('memes-info').getByText('Put 2 files back.').waitFor();

      await view.getByRole('button', { name: /^Flagged in library/ }).click();
      await view.getByTestId('memes-flagged').getByText('PXL_20251100_1200.jpg').waitFor();
      await readScreen(page, 'memes-preview-flagged');
      await view.getByRole('button', { name: 'Folder scans' }).click();
      await view.getByTestId('memes-scans').getByText('/home/you/Downloads/wojak_v2.png').waitFor();
      await readScreen(page, 'memes-preview-scans');

      await view.getByRole('button', { name: 'Process all…' }).click();
      const panel = view.getByTestId('memes-process-all');
      await panel.getByRole('button', { name: 'Process all…' }).click();
      const fileButton = panel.getByRole('button', { name: 'File 2 photos' });
      await panel.getByPlaceholder('MOVE').fill('MOVED');
      assert.equal(await fileButton.isDisabled(), true);
      await panel.getByPlaceholder('MOVE').fill('  move ');
      await fileButton.click();
      await view.getByTestId('memes-info').getByText('Processed the library. 2 photos filed (2 memes, 0 screenshots). Undo is in the sidebar.').waitFor();
      assert.deepEqual(problems, []);
    });

    await withPage(browser, { viewport: { width: 1380, height: 900 }, url: `${app.origin}/?demo=components` }, async (page) => {
      const problems = watchPreview(page);
      const panel = page.getByTestId('scope-panel');
      const report = panel.getByTestId('scope-report');
      await report.getByText('Only the photos you can see or have selected right now.').waitFor();
      await panel.getByRole('button', { name: 'File 10…' }).waitFor();
      await report.getByText('2 left alone — a RAW file is never a meme e.g. DSC_0412.NEF').waitFor();

      // Quick changes of scope: only the last choice's report is shown.
      await panel.getByRole('button', { name: 'All of Memes' }).click();
      await panel.getByRole('button', { name: 'The whole library' }).click();
      await report.getByText('Every photo in your library, filed or not.').waitFor();
      await panel.getByRole('button', { name: 'File 200…' }).click();
      const typed = panel.getByPlaceholder('MOVE');
      const go = panel.getByRole('button', { name: 'File 200…' });
      for (const word of ['', 'MOV', 'MOVED', 'DELETE']) {
        await typed.fill(word);
        assert.equal(await go.isDisabled(), true, `"${word}" must not confirm`);
      }
      await typed.fill(' Move ');
      await page.getByTestId('scope-panel').scrollIntoViewIfNeeded();
      await readScreen(page, 'memes-scope-confirm');
      await go.click();
      await page.getByTestId('scope-outcome').getByText('Filed 200 photos. Undo is in the sidebar.').waitFor();

      // Recycling the whole library asks for DELETE instead.
      await panel.getByRole('button', { name: 'Recycle', exact: true }).click();
      await report.getByText('Ready to recycle', { exact: false }).waitFor();
      await panel.getByRole('button', { name: 'Recycle 25…' }).click();
      await panel.getByText('This is every filed photo in your library — 25 files (57.2 MB) to the Trash', { exact: false }).waitFor();
      await panel.getByPlaceholder('DELETE').fill('move');
      assert.equal(await panel.getByRole('button', { name: 'Recycle 25…' }).isDisabled(), true);
      await panel.getByPlaceholder('DELETE').fill('delete');
      await panel.getByRole('button', { name: 'Recycle 25…' }).click();
      await page.getByTestId('scope-outcome').getByText('25 files (57.2 MB) sent to the Trash.').waitFor();

      // "File them all as…" on a page asks no word.
      await panel.getByRole('button', { name: 'File them all as…' }).click();
      await panel.getByRole('combobox', { name: 'Which folder to file them into' }).selectOption('screenshots');
      await panel.getByRole('button', { name: 'The 12 on this page' }).click();
      await panel.getByRole('button', { name: 'File 10…' }).click();
      await panel.getByText('10 of the 12 in the 12 photos on this page move to', { exact: false }).waitFor();
      assert.equal(await panel.getByPlaceholder('MOVE').count(), 0);
      assert.deepEqual(problems, []);
    });
  });
});
