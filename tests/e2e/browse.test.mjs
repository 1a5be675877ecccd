// Browsing on the real binary: a vault whose catalog holds a library of 12,406 photos
// (written with the sqlite3 program, as any other writer would). The Photos page pages
// through it keeping at most 24 pages, a filter drops the pages of the view before it, a
// photo's details show its facts, description and a way to its history; albums are made,
// renamed and deleted, and a blank name changes nothing; the Home page shows its cards and
// measures the library again. The same pages are then checked in the preview.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { TIMEOUT_MS, callCommand, frameReady, launchBrowser, startOrrerium } from './harness.mjs';

const STILLS = 12_400;

// Photos one hour apart, the newest last by id; six RAW files among the newest, one of them
// with an extension only the program's long RAW list knows.
function seedLibrary(vault) {
  const sql = `
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${STILLS}),
    t(i, at) AS (SELECT i, datetime('2022-01-01 08:00:00', '+' || i || ' hours') FROM n)
    INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, batch_id)
      SELECT i, printf('%064x', i), 100000 + i, at, CAST(strftime('%Y', at) AS INTEGER), CAST(strftime('%m', at) AS INTEGER),
             strftime('%Y/%m/', at) || printf('IMG_%05d.JPG', i), printf('IMG_%05d.JPG', i), 1 FROM t;
    INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, batch_id) VALUES
      (20001, printf('%064x', 20001), 25000000, '2021-06-01 10:00:00', 2021, 6, '2021/06/DSC_1.NEF', 'DSC_1.NEF', 1),
      (20002, printf('%064x', 20002), 25000000, '2021-06-01 10:00:01', 2021, 6, '2021/06/DSC_2.nef', 'DSC_2.nef', 1),
      (20003, printf('%064x', 20003), 25000000, '2021-06-01 10:00:02', 2021, 6, '2021/06/IMG_3.CR3', 'IMG_3.CR3', 1),
      (20004, printf('%064x', 20004), 25000000, '2021-06-01 10:00:03', 2021, 6, '2021/06/IMG_4.dng', 'IMG_4.dng', 1),
      (20005, printf('%064x', 20005), 25000000, '2021-06-01 10:00:04', 2021, 6, '2021/06/P_5.ARW', 'P_5.ARW', 1),
      (20006, printf('%064x', 20006), 25000000, '2021-06-01 10:00:05', 2021, 6, '2021/06/H_6.3fr', 'H_6.3fr', 1);
    INSERT INTO photo_events(photo_id, hash, kind, from_path, to_path, reason, batch_id, at) VALUES
      (${STILLS}, printf('%064x', ${STILLS}), 'imported', '/media/card/IMG_${STILLS}.JPG', 'IMG_${STILLS}.JPG',
       'imported into the library', 1, '2026-03-07 10:00:00');`;
  execFileSync('sqlite3', [join(vault, '.orrerium', 'catalog.db'), sql]);
}

async function openPage(page, name, group = 'Library') {
  const nav = page.getByRole('navigation', { name: 'Pages' });
  const heading = page.getByRole('heading', { name, level: 1 });
  if (await heading.count()) return;
  const toggle = nav.getByRole('button', { name: new RegExp(`^${group}`) });
  if ((await toggle.count()) && (await toggle.getAttribute('aria-expanded')) !== 'true') await toggle.click();
  await nav.getByRole('button', { name, exact: true }).click();
  await heading.waitFor();
}

// A tile's tooltip is the photo's name, then why it has no thumbnail when it has none.
const tileName = async (page, index) => (await page.locator(`.tile[data-position="${index}"]`).getAttribute('title')).split('\n')[0];

const gridPages = (page) => page.getByTestId('grid').evaluate((el) => Number(el.dataset.pages));

// Scrolls the page so that grid position `index` is in view.
async function scrollToPosition(page, index) {
  await page.getByTestId('grid').evaluate((grid, at) => {
    const body = grid.closest('[data-frame="body"]');
    const row = Math.floor(at / Number(grid.dataset.columns));
    const top = grid.getBoundingClientRect().top - body.getBoundingClientRect().top + body.scrollTop;
    body.scrollTop = top + 16 + row * Number(grid.dataset.row);
    body.dispatchEvent(new Event('scroll'));
  }, index);
  await page.locator(`[data-testid="grid"] .tile[data-position="${index}"]`).waitFor();
}

describe('browsing', { timeout: 12 * TIMEOUT_MS }, () => {
  let app;
  let browser;

  before(async () => {
    app = await startOrrerium({ vault: 'Browse' });
    browser = await launchBrowser();
    const none = await callCommand(app, 'gallery_count');
    assert.ok(none.ok, JSON.stringify(none.value));
    assert.equal(none.value, 0);
    seedLibrary(app.vault);
    const counted = await callCommand(app, 'gallery_count');
    assert.equal(counted.value, STILLS + 6);
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  it('pages through the library with at most 24 pages held, and a filter drops the pages before it', async () => {
    const context = await browser.newContext({ viewport: { width: 1380, height: 900 } });
    try {
      const page = await context.newPage();
      page.setDefaultTimeout(TIMEOUT_MS);
      await page.goto(app.link);
      await frameReady(page);
      await openPage(page, 'Photos');
      await page.getByText(`${(STILLS + 6).toLocaleString('en-US')} photos`).waitFor();
      // Newest first: the first tile is the last photo written.
      await page.locator('.tile[data-position="0"]').waitFor();
      assert.equal(await tileName(page, 0), `IMG_${STILLS}.JPG`);

      let most = 0;
      for (let p = 0; p < 30; p += 1) {
        await scrollToPosition(page, p * 400 + 200);
        most = Math.max(most, await gridPages(page));
        assert.ok(most <= 24, `the grid held ${most} pages after page ${p}`);
      }
      assert.equal(await gridPages(page), 24);
      // Each tile is the photo at its place in the newest-first order.
      assert.equal(await tileName(page, 11800), `IMG_${String(STILLS - 11800).padStart(5, '0')}.JPG`);

      // "RAW only": the six RAW photos, by the program's own list (3fr included).
      await page.getByRole('button', { name: /^Filters/ }).click();
      await page.getByLabel('RAW', { exact: true }).selectOption({ label: 'RAW only' });
      await page.getByTestId('matching').getByText('6', { exact: true }).waitFor();
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="grid"] .tile[data-position]').length === 6);
      assert.equal(await gridPages(page), 1);
      const names = await page.locator('[data-testid="grid"] .tile[data-position]').evaluateAll((tiles) => tiles.map((t) => t.getAttribute('title').split('\n')[0]));
      assert.deepEqual(names.sort(), ['DSC_1.NEF', 'DSC_2.nef', 'H_6.3fr', 'IMG_3.CR3', 'IMG_4.dng', 'P_5.ARW']);
      assert.match(await page.getByRole('button', { name: /^Filters/ }).innerText(), /1/);

      await page.getByRole('button', { name: 'Clear filters' }).click();
      await page.locator('.tile[data-position="0"]').waitFor();
      assert.equal(await tileName(page, 0), `IMG_${STILLS}.JPG`);
      assert.equal(await page.getByTestId('matching').count(), 0);
    } finally {
      await context.close();
    }
  });

  it("shows a photo's facts and description, and leads to its history", async () => {
    const context = await browser.newContext({ viewport: { width: 1380, height: 900 } });
    try {
      const page = await context.newPage();
      page.setDefaultTimeout(TIMEOUT_MS);
      await page.goto(app.link);
      await frameReady(page);
      await openPage(page, 'Photos');
      await page.locator('.tile[data-position="0"]').click();
      const panel = page.getByRole('dialog', { name: `Photo details — IMG_${STILLS}.JPG` });
      await panel.waitFor();
      const text = await panel.innerText();
      assert.match(text, /Kind\s+JPG/);
      assert.match(text, /Dimensions\s+Not available/);
      assert.match(text, new RegExp(`Path\\s+${app.vault.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}/`));
      // The back end's own description of a photo it knows only the time of, and its write-back note.
      await panel.getByTestId('photo-description').getByText(/^Orrerium cannot describe this file\./).waitFor();
      await panel.getByTestId('photo-description').getByText('Nothing to write.', { exact: true }).waitFor();
      assert.match(await panel.getByTestId('photo-description').innerText(), /AI description/);
      assert.match(await panel.getByTestId('photo-albums').innerText(), /Not in any album yet\./);

      await panel.getByRole('button', { name: "This photo's full history" }).click();
      await page.getByRole('heading', { name: 'Activity', level: 1 }).waitFor();
      await page.getByText(`IMG_${STILLS}.JPG`).first().waitFor();
      assert.match(await page.locator('main, body').first().innerText(), /imported into the library|Imported/);
    } finally {
      await context.close();
    }
  });

  it('makes, renames and deletes an album, and a blank name changes nothing', async () => {
    const context = await browser.newContext({ viewport: { width: 1380, height: 900 } });
    try {
      const page = await context.newPage();
      page.setDefaultTimeout(TIMEOUT_MS);
      await page.goto(app.link);
      await frameReady(page);
      await openPage(page, 'Albums');
      await page.getByText('No albums yet').waitFor();

      const field = page.getByRole('textbox', { name: 'New album name' });
      const create = page.getByRole('button', { name: 'Create the album' });
      await field.fill('   ');
      assert.equal(await create.isDisabled(), true);
      await field.press('Enter');
      await page.waitForTimeout(300);
      assert.deepEqual((await callCommand(app, 'album_list')).value, []);
      await page.getByText('No albums yet').waitFor();

      await field.fill('  Trips  ');
      await create.click();
      await page.getByText('This album is empty').waitFor();
      let albums = (await callCommand(app, 'album_list')).value;
      assert.deepEqual(albums.map((a) => a.name), ['Trips']);

      // A blank new name leaves the form open and the album as it was.
      await page.getByRole('button', { name: 'Rename "Trips"' }).click();
      const rename = page.getByRole('textbox', { name: 'New name for "Trips"' });
      await rename.fill('  ');
      await page.getByRole('button', { name: 'Save the new album name' }).click();
      await page.waitForTimeout(300);
      assert.equal(await rename.isVisible(), true);
      assert.deepEqual((await callCommand(app, 'album_list')).value.map((a) => a.name), ['Trips']);
      await rename.fill('Trips 2026');
      await rename.press('Enter');
      await page.getByRole('button', { name: 'Rename "Trips 2026"' }).waitFor();
      assert.deepEqual((await callCommand(app, 'album_list')).value.map((a) => a.name), ['Trips 2026']);

      await page.getByRole('button', { name: 'Delete the album "Trips 2026"' }).click();
      await page.getByText('Delete the album "Trips 2026"? Its 0 photos and every file stay exactly where they are. Only the album itself goes away.').waitFor();
      await page.getByRole('button', { name: 'Delete the album', exact: true }).click();
      await page.getByText('No albums yet').waitFor();
      await page.getByText('No album chosen').waitFor();
      assert.deepEqual((await callCommand(app, 'album_list')).value, []);
    } finally {
      await context.close();
    }
  });

  it('shows the Home cards and measures the library again on Recheck', async () => {
    const settings = await callCommand(app, 'get_settings');
    const saved = await callCommand(app, 'set_settings', { newSettings: { ...settings.value, home_dashboard: true } });
    assert.ok(saved.ok, JSON.stringify(saved.value));
    const context = await browser.newContext({ viewport: { width: 1380, height: 900 } });
    try {
      const page = await context.newPage();
      page.setDefaultTimeout(TIMEOUT_MS);
      await page.goto(app.link);
      await frameReady(page);
      await openPage(page, 'Home');
      await page.getByText('This vault, by the numbers.').waitFor();
      const ever = page.getByTestId('ever');
      await ever.waitFor();
      for (const label of ['Photos ever added', 'Duplicates ever removed', 'Space ever reclaimed', 'Imports ever run']) await ever.getByText(label).waitFor();
      await page.getByText('No timed run yet. The next import sets the first record.').waitFor();
      await page.getByTestId('in-library').getByText('Not measured yet.').waitFor();

      await page.getByRole('button', { name: 'Recheck' }).click();
      const rows = page.getByTestId('in-library');
      await rows.getByText('Everything').waitFor();
      const measured = await rows.innerText();
      assert.match(measured, /Photos/);
      assert.match(measured, /RAW/);
      assert.match(measured, new RegExp(`${(STILLS + 6).toLocaleString('en-US')} files|Images`));
      await page.getByRole('heading', { name: /In the library · measured / }).waitFor();
    } finally {
      await context.close();
    }
  });

  it('shows the same pages in the preview', async () => {
    const context = await browser.newContext({ viewport: { width: 1380, height: 900 } });
    try {
      const page = await context.newPage();
      page.setDefaultTimeout(TIMEOUT_MS);
      await page.goto(`${app.origin}/?demo`);
      await frameReady(page);
      await openPage(page, 'Photos');
      await page.locator('.tile[data-position="0"]').waitFor();
      const total = await page.getByTestId('grid').evaluate((g) => g.style.height);
      assert.ok(parseFloat(total) > 1000);
      await page.getByRole('button', { name: /^Filters/ }).click();
      await page.getByLabel('RAW', { exact: true }).selectOption({ label: 'RAW only' });
      await page.getByTestId('matching').waitFor();
      await page.locator('.tile[data-position="0"]').click();
      const panel = page.getByRole('dialog', { name: /^Photo details — / });
      await panel.waitFor();
      await panel.getByText(/RAW · (linked file|library copy)/).waitFor();
      await panel.getByRole('button', { name: 'Close details' }).click();
      await panel.waitFor({ state: 'detached' });

      await openPage(page, 'Albums');
      await page.getByRole('button', { name: /^Family/ }).waitFor();
      await page.getByRole('textbox', { name: 'New album name' }).fill('Preview trip');
      await page.getByRole('button', { name: 'Create the album' }).click();
      await page.getByText('This album is empty').waitFor();
      await page.getByRole('button', { name: 'Rename "Preview trip"' }).click();
      await page.getByRole('textbox', { name: 'New name for "Preview trip"' }).fill('Preview trips');
      await page.getByRole('button', { name: 'Save the new album name' }).click();
      await page.getByRole('button', { name: 'Delete the album "Preview trips"' }).click();
      await page.getByRole('button', { name: 'Delete the album', exact: true }).click();
      await page.getByRole('button', { name: 'Rename "Preview trips"' }).waitFor({ state: 'detached' });
    } finally {
      await context.close();
    }
  });
});
