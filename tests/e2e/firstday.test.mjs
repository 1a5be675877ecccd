// A new user's first day on the real binary, read page by page: a card of camera photos with a
// phone's HEIC (its EXIF and XMP inside the container) and a photo under a screenshot's name is
// imported; a second folder holds only a smaller copy of one of them that carries a place. The HEIC is filed by its capture date with its camera, and its details show its EXIF.
// The second folder's card offers the step that adds the copy's details (its place, and the
// caption of its EXIF ImageDescription) to the photo already there, the step adds them, and
// search finds the photo by its caption. Then the figures two pages show of one thing agree: the
// history's photos in the library and the processed folder's, the Photos filter's import and
// folder, the export's size and the storage figures, Home's screenshots and the Screenshots
// folder, and an ordinary delete is no duplicate removed.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import {
  TIMEOUT_MS,
  VAULT_ENV,
  WIDE,
  catalogSql,
  chooseFolderInPicker,
  idle,
  importFolder,
  ok,
  openFoot,
  openPage,
  readScreen,
  smoothJpeg,
  waitUntil,
  withOrrerium,
  withPage,
} from './harness.mjs';

function fixture(home) {
  const card = join(home, 'Card');
  const later = join(home, 'Later');
  mkdirSync(card, { recursive: true });
  mkdirSync(later, { recursive: true });
  for (let seed = 1; seed <= 3; seed += 1) {
    smoothJpeg(card, `P${seed}.jpg`, seed);
    execFileSync('exiftool', ['-q', '-overwrite_original', '-Make=Canon', `-DateTimeOriginal=2022:06:0${seed} 10:00:00`, join(card, `P${seed}.jpg`)]);
  }
  // Plain pictures under screenshots' names: the names alone file nothing.
  smoothJpeg(card, 'Screenshot_20230404-120303.jpg', 4);
  smoothJpeg(card, 'Screen Shot 2023-05-01 at 10.00.00.jpg', 6);
  // A phone's HEIC: libvips carries the JPEG's EXIF and XMP into the container's own blocks.
  smoothJpeg(card, 'phone.jpg', 5);
  execFileSync('exiftool', ['-q', '-overwrite_original', '-Make=Apple', '-Model=iPhone 12', '-DateTimeOriginal=2023:05:06 07:08:09', '-XMP-dc:Title=Pier at noon', join(card, 'phone.jpg')]);
  execFileSync('vips', ['copy', join(card, 'phone.jpg'), join(card, 'IMG_0001.HEIC')]);
  rmSync(join(card, 'phone.jpg'));
  // P1 again, smaller, with a place and a caption the library's P1 lacks.
  smoothJpeg(later, 'P1-small.jpg', 1, 400);
  execFileSync('exiftool', [
    '-q',
    '-overwrite_original',
    '-GPSLatitude=51.5',
    '-GPSLatitudeRef=N',
    '-GPSLongitude=0.12',
    '-GPSLongitudeRef=W',
    '-ImageDescription=Harbour at dusk',
    join(later, 'P1-small.jpg'),
  ]);
}

// The figure shown above `label` in a stat chip or a Home figure inside `within`.
const figure = async (within, label) =>
  (await within.locator('.chip, .figure', { has: within.page().getByText(label, { exact: true }) }).first().locator('strong').innerText()).trim();

describe("a new user's first day, read page by page", { timeout: TIMEOUT_MS * 20 }, () => {
  const run = withOrrerium({ vault: 'Family', env: VAULT_ENV, prepare: fixture });

  it("files the HEIC by its EXIF, adds the declined copy's details, and shows one figure for one thing", async () => {
    const { app, browser } = run;
    const settings = await ok(app, 'get_settings');
    // Copies two steps of the perceptual hash apart count as alike from 95% on.
    await ok(app, 'set_settings', { newSettings: { ...settings, home_dashboard: true, likeness_threshold: 95 } });
    await importFolder(app, join(app.home, 'Card'));

    // The HEIC: dated and filed by its own EXIF, with its camera.
    assert.equal(
      catalogSql(app.vault, "SELECT year || '/' || month || '|' || camera_make || '|' || rel_path FROM photos WHERE original_name='IMG_0001.HEIC'"),
      '2023/5|Apple|Photographs/Originals/2023/05 MAY/IMG_0001.HEIC',
    );

    // The second folder: nothing new, but a copy's details for a photo already there.
    const entry = await ok(app, 'queue_add', { path: join(app.home, 'Later') });
    await ok(app, 'import_plan_scan', { entryId: typeof entry === 'number' ? entry : entry.id, entryKind: 'folder' });
    await idle(app);
    const placed = () => catalogSql(app.vault, "SELECT (gps_lat IS NOT NULL) || '|' || round(COALESCE(gps_lat, 0), 2) FROM photos WHERE original_name='P1.jpg'");
    assert.equal(placed(), '0|0.0');

    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      await openPage(page, 'Import');
      const add = page.getByTestId('add-details');
      await add.waitFor();
      // The copy's caption is in its EXIF ImageDescription: it is a caption to add, too.
      assert.equal(await add.innerText(), 'Add places and captions to 1 photo you already have');
      await add.scrollIntoViewIfNeeded();
      const said = await readScreen(page, 'firstday-details-to-add');
      assert.match(said, /Orrerium will add places and captions to 1 photo you already have\. Nothing is lost\./);
      assert.match(said, /No file comes into your library: the photos you already have get these details\. The files in this folder stay where they are\./);
      await add.click();
      await waitUntil(() => placed().startsWith('1|'), 'the place in P1.jpg');
      await idle(app);
      assert.equal(placed(), '1|51.5');
      assert.equal(catalogSql(app.vault, "SELECT COALESCE(description, '-') FROM photos WHERE original_name='P1.jpg'"), 'Harbour at dusk');
      assert.equal(await ok(app, 'count_matching', { filter: { text: 'Harbour' } }), 1, 'search finds the caption');
      assert.equal(catalogSql(app.vault, "SELECT COUNT(*) FROM photos WHERE original_name='P1-small.jpg'"), '0', 'no file came in');
      await page.getByText('Later', { exact: true }).first().scrollIntoViewIfNeeded();
      await readScreen(page, 'firstday-details-added');

      // The HEIC's details show what its EXIF says.
      await openPage(page, 'Photos', 'Library');
      await page.locator('.tile[title^="IMG_0001.HEIC"]').first().click();
      const panel = page.getByRole('dialog', { name: /^Photo details — / });
      await panel.getByRole('button', { name: 'All metadata' }).click();
      const sheet = page.getByTestId('all-metadata');
      await page.waitForFunction(() => !document.querySelector('[data-testid="all-metadata"]')?.textContent?.includes('Reading…'));
      const sheetText = await sheet.innerText();
      assert.match(sheetText, /Apple/);
      assert.match(sheetText, /iPhone 12/);
      assert.doesNotMatch(sheetText, /carried no EXIF/);
      await readScreen(page, 'firstday-heic-metadata');
      await page.keyboard.press('Escape');
      await page.keyboard.press('Escape');
    });

    // A photo filed in Screenshots by the user, and an ordinary delete.
    const shot = Number(catalogSql(app.vault, "SELECT id FROM photos WHERE original_name='P2.jpg'"));
    await ok(app, 'sorting_decide', { photoIds: [shot], kind: 'screenshot' });
    await idle(app);
    const gone = catalogSql(app.vault, "SELECT id || '|' || hash FROM photos WHERE original_name='P3.jpg'").split('|');
    await ok(app, 'delete_photo', { photoId: Number(gone[0]), expectedHash: gone[1] });
    await idle(app);
    await ok(app, 'refresh_library_stats');

    const out = join(app.home, 'Out');
    mkdirSync(out, { recursive: true });
    {
      await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
        // The import's row in the history and its processed folder.
        await openPage(page, 'Import');
        await page.getByRole('group', { name: 'Import view' }).getByRole('button', { name: 'History' }).click();
        const history = page.getByTestId('history-table');
        const row = history.locator('tr', { hasText: join(app.home, 'Card') }).first();
        const inLibrary = (await row.locator('td[data-label="In the library"]').innerText()).trim();
        const folderLine = (await page.locator('ul.folders li', { hasText: join(app.home, 'Card') }).locator('.dim').innerText()).split(' · imported')[0];
        assert.equal(inLibrary, folderLine, 'the history and the processed folder count the same photos alike');
        assert.match(inLibrary, /^5 photos · /);
        await readScreen(page, 'firstday-history');

        // The Photos filter: the import and the folder name the same count.
        await openPage(page, 'Photos', 'Library');
        await page.getByRole('button', { name: /^Filters/ }).click();
        const folderOption = await page.getByRole('combobox', { name: 'Folder' }).locator('option', { hasText: 'Card' }).innerText();
        const importOption = await page.getByRole('combobox', { name: 'Import' }).locator('option', { hasText: 'Card' }).first().innerText();
        assert.equal(/\((\d+)\)$/.exec(importOption)?.[1], /\((\d+)\)$/.exec(folderOption)?.[1], `${importOption} | ${folderOption}`);
        await readScreen(page, 'firstday-filters');

        // The export's size and the storage figure of the library copies.
        await page.getByRole('button', { name: 'Export…' }).click();
        const exportPanel = page.getByTestId('export-panel');
        await exportPanel.getByRole('button', { name: 'Choose a folder…' }).click();
        await chooseFolderInPicker(page, out);
        const question = await exportPanel.getByText(/^Copy \d+ photos \(/).innerText();
        const exportSize = /^Copy (\d+) photos \(([^)]+)\)/.exec(question);
        assert.ok(exportSize, question);
        assert.equal(exportSize[1], '5');
        await readScreen(page, 'firstday-export');
        await page.keyboard.press('Escape');

        await openFoot(page, 'Settings');
        const screens = page.getByRole('navigation', { name: 'Settings screens' });
        const yours = screens.getByRole('button', { name: /^Your library/ });
        if ((await yours.getAttribute('aria-expanded')) !== 'true') await yours.click();
        await screens.getByRole('button', { name: 'Vault & folders' }).click();
        const where = page.getByRole('button', { name: /^Where everything is/ }).first();
        if ((await where.getAttribute('aria-expanded')) !== 'true') await where.click();
        await page.getByTestId('storage-chips').waitFor();
        assert.equal(await figure(page.getByTestId('storage-chips'), 'Library copies'), exportSize[2]);
        await readScreen(page, 'firstday-storage');

        // Home: the screenshots are the Screenshots folder's, and a delete is no duplicate removed.
        await openPage(page, 'Home', 'Library');
        const buckets = await page.getByTestId('in-library').innerText();
        const screenshots = /Screenshots\s+(\d+) files?/.exec(buckets)?.[1];
        assert.equal(await figure(page.getByTestId('ever'), 'Duplicates ever removed'), '0');
        await readScreen(page, 'firstday-home');
        await openPage(page, 'Sorting', 'Steward & AI');
        // The chips show a dash until the sorting status has been read.
        await page.locator('.chip', { hasText: 'Screenshots' }).first().locator('strong').getByText(/^\d/).waitFor();
        assert.equal(await figure(page.locator('main'), 'Screenshots'), screenshots, buckets);
        assert.equal(screenshots, '1');
        await readScreen(page, 'firstday-sorting');
      });
    }
  });
});
