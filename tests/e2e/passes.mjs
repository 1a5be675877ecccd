// Boarding passes and tickets on the Sorting page, on the real binary. Three photos are
// imported and their text laid into the catalog as the text scan leaves it (a boarding pass, a
// concert ticket, a lake). The panel's look through the library finds the two; a ticket answered
// from the list is saved while filing into Tickets is off and its file stays; in the one-by-one
// dialog B files the boarding pass, Ctrl+Z takes it back and moves the file home, 1 files it
// again; switching Tickets on and filing the confirmed ones moves the ticket. The panel and the
// dialog are photographed at 1380 × 900 and 940 × 620 and their sentences read; the same
// panel then works in the browser preview.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync } from 'node:fs';
import { join, relative } from 'node:path';
import { describe, it } from 'node:test';
import { TIMEOUT_MS, VAULT_ENV, WIDE, catalogSql, frameReady, importFolder, readScreen, smoothJpeg, watchPreview, withOrrerium, withPage } from './harness.mjs';

const TEXTS = {
  'pass.jpg': 'BOARDING PASS\nFLIGHT BA 117\nLHR JFK\nGATE 22 SEAT 14C\nGROUP 3',
  'concert.jpg': 'ADMIT ONE\nDOORS 19:30\nSECTION B ROW 4\n12 MAY 2025\nNO REFUND',
  'lake.jpg': 'a quiet lake at dawn with two boats and a dog on the shore',
};

function fixture(home) {
  const card = join(home, 'Card');
  mkdirSync(card, { recursive: true });
  Object.keys(TEXTS).forEach((name, k) => smoothJpeg(card, name, 11 + k));
}

function filesUnder(root) {
  if (!existsSync(root)) return [];
  return readdirSync(root, { recursive: true, withFileTypes: true })
    .filter((e) => e.isFile())
    .map((e) => relative(root, join(e.parentPath ?? e.path, e.name)))
    .sort();
}

// The Sorting page, from the rail's Steward & AI group.
async function openSorting(page) {
  await frameReady(page);
  const nav = page.getByRole('navigation', { name: 'Pages' });
  const group = nav.getByRole('button', { name: /^Steward & AI/ });
  if ((await group.getAttribute('aria-expanded')) !== 'true') await group.click();
  await nav.getByRole('button', { name: 'Sorting', exact: true }).click();
  await page.getByRole('heading', { name: 'Sorting', level: 1 }).waitFor();
  const panel = page.getByTestId('passes-panel');
  await panel.scrollIntoViewIfNeeded();
  return panel;
}

const row = (panel, name) => panel.getByTestId('passes-row').filter({ hasText: name });

describe('boarding passes and tickets', { timeout: TIMEOUT_MS * 12 }, () => {
  const run = withOrrerium({ vault: 'Trips', env: VAULT_ENV, prepare: fixture });
  const sql = (statement) => catalogSql(run.app.vault, statement);

  it('imports three photos whose text was read', async () => {
    const { app } = run;
    await importFolder(app, join(app.home, 'Card'));
    for (const [name, text] of Object.entries(TEXTS)) {
      const words = text.split(/\s+/).filter(Boolean).length;
      sql(
        `INSERT INTO photo_text(photo_id, text, word_count, line_count, engine) SELECT id, '${text.replace(/'/g, "''")}', ${words}, 5, 'tesseract' FROM photos WHERE original_name='${name}'`,
      );
    }
    assert.equal(sql('SELECT COUNT(*) FROM photo_text'), '3');
    assert.equal(sql('SELECT COUNT(*) FROM photo_passes'), '0');
  });

  it('finds them, files a boarding pass, keeps a ticket while its filing is off, and takes an answer back', async () => {
    const { app, browser } = run;
    const home = (name) => sql(`SELECT rel_path FROM photos WHERE original_name='${name}'`);
    const passHome = home('pass.jpg');
    const concertHome = home('concert.jpg');
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      const problems = [];
      page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
      const panel = await openSorting(page);
      await panel.getByText('Nothing is waiting. New imports are checked as they come in.').waitFor();

      await panel.getByRole('button', { name: 'Look through the library' }).click();
      await panel.getByText('Finished looking. 2 photos are waiting for you.').waitFor({ timeout: TIMEOUT_MS * 2 });
      await row(panel, 'pass.jpg').waitFor();
      await row(panel, 'concert.jpg').getByText('Looks like a ticket').waitFor();
      const found = await readScreen(page, 'passes-found');
      assert.match(found, /Boarding passes & tickets/);
      assert.match(found, /Waiting for you\s*2|2\s*Waiting for you/i);

      // Tickets ship with filing off: the answer is saved and the file stays.
      await row(panel, 'concert.jpg').getByRole('button', { name: 'Ticket', exact: true }).click();
      await panel
        .getByText('Filing into “Tickets” is switched off, so your choice was saved and nothing moved. Turn filing on and these will go to their folder.', { exact: false })
        .waitFor();
      assert.equal(home('concert.jpg'), concertHome);
      assert.equal(sql("SELECT verdict||'|'||(filed_at IS NULL) FROM photo_passes WHERE photo_id=(SELECT id FROM photos WHERE original_name='concert.jpg')"), 'tickets|1');

      // One by one: B files the pass, Ctrl+Z takes it back and moves it home, 1 files it again.
      await panel.getByRole('button', { name: 'Sort these one by one' }).first().click();
      const dialog = page.getByTestId('pass-sorter');
      await dialog.getByRole('heading', { name: 'Sort boarding passes and tickets' }).waitFor();
      await dialog.getByTestId('pass-sorter-card').filter({ hasText: 'pass.jpg' }).waitFor();
      await dialog.getByText('Press a key to answer. The next photo appears at once.').waitFor();
      await dialog.getByText('Filing into Boarding passes is on. Filing into Tickets is off, so those answers are saved and the file stays where it is.').waitFor();
      const deck = await readScreen(page, 'passes-dialog');
      assert.match(deck, /1 of 1 · 1 left/);
      await page.keyboard.press('b');
      await dialog.getByText('Orrerium filed “pass.jpg” in Boarding passes.').waitFor();
      await dialog.getByTestId('pass-sorter-summary').getByText('All 1 sorted').waitFor();
      assert.match(home('pass.jpg'), /^Boarding Passes\/Originals\//);
      await page.keyboard.press('Control+z');
      await dialog.getByText('Took back “pass.jpg”. Orrerium moved the file back where it was, and the photo is back on screen.').waitFor();
      assert.equal(home('pass.jpg'), passHome);
      assert.ok(existsSync(join(app.vault, passHome)));
      await page.keyboard.press('1');
      await dialog.getByText('Orrerium filed “pass.jpg” in Boarding passes.').waitFor();
      await readScreen(page, 'passes-dialog-done');
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      await panel.getByText('Nothing is waiting. New imports are checked as they come in.').waitFor();

      // Filing into Tickets switched on, the confirmed ticket is filed.
      const tickets = panel.getByTestId('passes-folder-tickets');
      await tickets.getByRole('switch').check();
      await panel.getByText('Filing into Tickets is on. Anything you confirm from now on goes there.').waitFor();
      await tickets.getByRole('button', { name: 'File the ones I already confirmed' }).click();
      await panel.getByText('Filed 1 into Tickets.').waitFor();
      await readScreen(page, 'passes-filed');
      assert.deepEqual(problems, []);
    });
    assert.match(home('concert.jpg'), /^Tickets\/Originals\//);
    const files = filesUnder(app.vault).filter((f) => !f.startsWith('.orrerium'));
    assert.ok(files.some((f) => f.startsWith('Boarding Passes/Originals/') && f.endsWith('pass.jpg')), files.join('\n'));
    assert.ok(files.some((f) => f.startsWith('Tickets/Originals/') && f.endsWith('concert.jpg')), files.join('\n'));
    assert.equal(sql("SELECT group_concat(guessed_kind||'>'||chosen_kind, ' ') FROM (SELECT * FROM pass_corrections ORDER BY id)"), 'tickets>tickets boarding_passes>boarding_passes');
  });

  it('works in the browser preview on made-up detections', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: WIDE, url: `${app.origin}/?demo` }, async (page) => {
      const problems = watchPreview(page);
      const panel = await openSorting(page);
      await row(panel, 'IMG_4410.jpg').waitFor();
      await row(panel, 'museum.jpg').getByRole('button', { name: 'Neither' }).click();
      await panel.getByText('Kept 1 where it is').waitFor();
      await panel.getByRole('button', { name: 'Sort these one by one' }).first().click();
      const dialog = page.getByTestId('pass-sorter');
      await dialog.getByTestId('pass-sorter-card').filter({ hasText: 'IMG_4410.jpg' }).waitFor();
      await page.keyboard.press('b');
      await dialog.getByText('Orrerium filed “IMG_4410.jpg” in Boarding passes.').waitFor();
      await page.keyboard.press('Space');
      await dialog.getByTestId('pass-sorter-progress').getByText('· 1 skipped', { exact: false }).waitFor();
      await page.keyboard.press('u');
      await dialog.getByText('Took back “IMG_4410.jpg”. Orrerium moved the file back where it was, and the photo is back on screen.').waitFor();
      await readScreen(page, 'passes-preview-dialog');
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      await panel.getByRole('button', { name: 'Look through the library' }).click();
      await panel.getByText('Finished looking. 4 photos are waiting for you.').waitFor();
      await readScreen(page, 'passes-preview');
      assert.deepEqual(problems, []);
    });
  });
});
