// The Lightroom Classic decision on the real binary: a queued folder holding a catalog, its
// preview store and an "Image Files" folder of years waits with the decision card (both
// explanation popovers read); the answer with everything brought in is kept, changed and
// kept again; the scan reads only the photographs and harvests the catalog, matching its
// images to the files by name and capture time, and keeps a note of a catalog it could not
// read; Go freezes the decision, and Processing Accepted Images offers the Lightroom
// option, puts the details into the photos and says how many; the History line tells the
// decision. Screens are photographed at 1380 × 900 and 940 × 620 and their sentences read.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { SHOTS, SMALL, TIMEOUT_MS, VAULT_ENV, WIDE, catalogSql, colourJpeg, idle, ok, openPage, readScreen, smoothJpeg, withOrrerium, withPage } from './harness.mjs';

// An XMP packet as Lightroom keeps it in its catalog: a title and one develop setting.
const packet = (title) =>
  `<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">` +
  `<rdf:Description rdf:about="" xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:crs="http://ns.adobe.com/camera-raw-settings/1.0/" ` +
  `crs:Exposure2012="+0.50"><dc:title><rdf:Alt><rdf:li xml:lang="x-default">${title}</rdf:li></rdf:Alt></dc:title>` +
  `</rdf:Description></rdf:RDF></x:xmpmeta>`;

// A folder as Lightroom Classic leaves it: the catalog (made here from SQL, with the tables
// and columns a real one has), its preview store, and the photographs in "Main Image Files"
// by year, each with the capture time the catalog knows it by.
function fixture(home) {
  const shoot = join(home, 'Lightroom');
  const year = join(shoot, 'Main Image Files', '2019');
  mkdirSync(year, { recursive: true });
  // The picture tools take no blank in a path: the photos are made beside and moved in.
  const made = join(home, 'made');
  mkdirSync(made);
  colourJpeg(made, 'Paris.jpg');
  smoothJpeg(made, 'Lyon.jpg', 7);
  const taken = { 'Paris.jpg': '2019:07:14 21:03:00', 'Lyon.jpg': '2019:07:15 09:30:00' };
  for (const [name, at] of Object.entries(taken)) {
    execFileSync('exiftool', ['-q', '-overwrite_original', `-DateTimeOriginal=${at}`, join(made, name)]);
    renameSync(join(made, name), join(year, name));
  }
  // An old catalog that is not one any more: a note of the scan, never its failure.
  writeFileSync(join(shoot, 'Old.lrcat'), 'this is no database at all, only words');
  mkdirSync(join(shoot, 'Main Previews.lrdata', '0'), { recursive: true });
  writeFileSync(join(shoot, 'Main Previews.lrdata', '0', 'A1.lrprev'), 'preview');
  execFileSync('sqlite3', [
    join(shoot, 'Main.lrcat'),
    'CREATE TABLE Adobe_variablesTable(id_local INTEGER PRIMARY KEY, name, value);' +
      "INSERT INTO Adobe_variablesTable(name, value) VALUES ('Adobe_DBVersion', '1300025');" +
      'CREATE TABLE AgLibraryRootFolder(id_local INTEGER PRIMARY KEY, absolutePath, name);' +
      "INSERT INTO AgLibraryRootFolder VALUES (1, '/home/ann/Lightroom/Main Image Files/', 'Main Image Files');" +
      'CREATE TABLE AgLibraryFolder(id_local INTEGER PRIMARY KEY, pathFromRoot, rootFolder);' +
      "INSERT INTO AgLibraryFolder VALUES (2, '2019/', 1);" +
      'CREATE TABLE AgLibraryFile(id_local INTEGER PRIMARY KEY, baseName, extension, idx_filename, originalFilename, folder);' +
      "INSERT INTO AgLibraryFile VALUES (11, 'Paris', 'jpg', 'Paris.jpg', 'Paris.jpg', 2), (12, 'Lyon', 'jpg', 'Lyon.jpg', 'Lyon.jpg', 2);" +
      'CREATE TABLE Adobe_images(id_local INTEGER PRIMARY KEY, rootFile, rating, pick, colorLabels, captureTime, orientation, copyName);' +
      "INSERT INTO Adobe_images VALUES (1, 11, 4, 1, 'Red', '2019-07-14T21:03:00', 'AB', NULL), (2, 12, 4, 0, NULL, '2019-07-15T09:30:00', 'AB', NULL);" +
      'CREATE TABLE AgLibraryIPTC(id_local INTEGER PRIMARY KEY, image, caption, copyright);' +
      "INSERT INTO AgLibraryIPTC VALUES (1, 1, 'The tower lit up', '(c) Ann'), (2, 2, 'Morning on the hill', '(c) Ann');" +
      'CREATE TABLE Adobe_AdditionalMetadata(id_local INTEGER PRIMARY KEY, image, xmp);' +
      `INSERT INTO Adobe_AdditionalMetadata VALUES (1, 1, '${packet('Eiffel at dusk')}'), (2, 2, '${packet('Fourvière')}');`,
  ]);
}

// The screen at both sizes with `part` scrolled into view, then read as every screen is.
async function readPart(page, part, name) {
  mkdirSync(SHOTS, { recursive: true });
  for (const viewport of [SMALL, WIDE]) {
    await page.setViewportSize(viewport);
    await part.scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(SHOTS, `${name}-part-${viewport.width}.png`) });
  }
  return readScreen(page, name);
}

describe('the Lightroom Classic decision and its details after import', { timeout: TIMEOUT_MS * 10 }, () => {
  const run = withOrrerium({ vault: 'Family', env: VAULT_ENV, prepare: fixture });

  it('asks, keeps the answer, and puts the catalog’s details into the imported photos', async () => {
    const { app, browser } = run;
    const folder = join(app.home, 'Lightroom');
    const entry = await ok(app, 'queue_add', { path: folder });
    const id = typeof entry === 'number' ? entry : entry.id;
    await ok(app, 'scan_all_start');
    await idle(app);
    const [notice] = await ok(app, 'lrc_notices');
    assert.equal(notice.choice, 'pending');

    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      const problems = [];
      page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
      await openPage(page, 'Import', 'Library');
      const card = page.locator(`[data-entry="folder:${id}"]`);
      const ask = card.getByTestId('lrc-chooser');
      await ask.getByText('User decision needed to continue:').waitFor({ timeout: TIMEOUT_MS });
      await ask.getByRole('heading', { name: 'Lightroom Classic catalog found' }).waitFor();
      await ask
        .getByText(
          `This folder holds a Lightroom Classic catalog. The photographs are in ${join(folder, 'Main Image Files')}. The rest is previews and thumbnails, often hundreds of thousands of files.`,
        )
        .waitFor();
      await ask.getByText('Orrerium copies and changes nothing until you choose.').waitFor();
      await card.getByText('The scan is waiting for your answer. Orrerium has copied nothing.').waitFor();
      await ask.getByRole('button', { name: /^Scan only the photographs Skips the previews and thumbnails\.$/ }).waitFor();
      await ask.getByRole('button', { name: /^Scan the entire folder Reads everything, previews included\./ }).waitFor();
      await readPart(page, ask, 'lightroom-decision');

      // The catalog popover names what was found here.
      await ask.getByRole('button', { name: 'More about what a Lightroom Classic catalog holds' }).click();
      const tip = page.getByRole('dialog');
      await tip.getByText(/^Here Orrerium found a "Main Image Files" folder with year folders inside it; a Lightroom catalogue file \((Main|Old)\.lrcat\); a preview store/).waitFor();
      await readScreen(page, 'lightroom-decision-catalog-tip');
      await page.keyboard.press('Escape');
      await tip.waitFor({ state: 'detached' });
      await ask.getByRole('button', { name: 'More about what bringing in everything means' }).click();
      await page.getByRole('dialog').getByText('It fills only what a photo does not already say. It never overwrites anything.').waitFor();
      await page.getByRole('dialog').getByRole('button', { name: '→ More in Help › Importing from Lightroom Classic' }).waitFor();
      await page.keyboard.press('Escape');

      // Everything the catalog knows, and only the photographs.
      await ask.getByRole('checkbox', { name: 'Also bring in everything the Lightroom catalog knows' }).check();
      await ask.getByRole('button', { name: /^Scan only the photographs/ }).click();
      const decided = card.getByTestId('lrc-decision');
      await decided.getByText('Your Lightroom Classic decision:').waitFor();
      await decided.getByText('You chose: scan only the photographs.').waitFor();
      await decided.getByText('You chose: also bring in everything the Lightroom catalog knows.').waitFor();
      await card.getByText(`Orrerium will scan only the photographs in ${join(folder, 'Main Image Files')}. It will skip the previews and thumbnails.`).waitFor();
      assert.equal(catalogSql(app.vault, 'SELECT choice || bring_all FROM import_lrc'), 'photos_only1');
      await idle(app);

      // Changing the choice opens the question again; keeping it sends nothing.
      await decided.getByRole('button', { name: 'Change my choice' }).click();
      const again = card.getByTestId('lrc-chooser');
      await again.getByText('Choosing again scans again. Orrerium has copied nothing.').waitFor();
      assert.equal(await again.getByRole('checkbox').isChecked(), true);
      await readPart(page, again, 'lightroom-change');
      await again.getByRole('button', { name: 'Keep my choice' }).click();
      await decided.getByText('You chose: scan only the photographs.').waitFor();

      // The switch saves on its own, and says so.
      const box = decided.getByRole('checkbox', { name: 'Also bring in everything the Lightroom catalog knows' });
      await box.uncheck();
      await decided.getByText('Saved. Orrerium will bring in the usual details only.').waitFor();
      await decided.getByText('Orrerium brings in the usual details: keywords, ratings, colour labels, titles, captions and GPS.').waitFor();
      await box.check();
      await decided.getByText('Saved. Orrerium will bring in everything the Lightroom catalog knows.').waitFor();
      assert.equal(catalogSql(app.vault, 'SELECT bring_all FROM import_lrc'), '1');
      await readPart(page, decided, 'lightroom-decided');

      // The scan reads only the photographs, and what the catalog says of each of them.
      await card.getByTestId('start-scan').click();
      await idle(app);
      const plan = Number(catalogSql(app.vault, `SELECT id FROM dup_plans WHERE kind='import' AND json_extract(source_json,'$.entry_id')=${id}`));
      assert.equal(catalogSql(app.vault, `SELECT COUNT(*) FROM dup_plan_files WHERE plan_id=${plan} AND action='import_new'`), '2');
      assert.equal(
        catalogSql(
          app.vault,
          `SELECT (SELECT COUNT(*) FROM lr_catalogs WHERE plan_id=${plan}) || ' ' || (SELECT COUNT(*) FROM lr_harvest WHERE plan_id=${plan}) ` +
            `|| ' ' || (SELECT COUNT(*) FROM lr_harvest WHERE plan_id=${plan} AND plan_file_id IS NOT NULL)`,
        ),
        '2 2 2',
      );
      // A change sent once the import has started is refused: the page says so, and the card
      // keeps asking.
      await decided.getByRole('button', { name: 'Change my choice' }).click();
      await ok(app, 'import_plan_go', { planId: plan, transferMode: 'copy' });
      await idle(app);
      await again.getByRole('button', { name: /^Scan the entire folder/ }).click();
      await page
        .getByTestId('import-error')
        .getByText(
          'Orrerium could not save that answer. Orrerium has already started importing from here, so your Lightroom choice is now part of this import\'s record. It cannot change. Try again, or open Help › Import if it keeps happening.',
        )
        .waitFor();
      await again.getByText('Choosing again scans again. Orrerium has copied nothing.').waitFor();
      assert.equal(catalogSql(app.vault, 'SELECT choice FROM import_lrc'), 'photos_only');
      await page.reload();
      await openPage(page, 'Import', 'Library');

      // The scan's record keeps what it noted about the catalog it could not read.
      const scanStep = card.locator('[data-step="scan"]');
      await scanStep.getByRole('button', { name: 'Show details' }).click();
      await scanStep
        .getByTestId('lightroom-note')
        .getByText(`Orrerium opened ${join(folder, 'Old.lrcat')} but it is not shaped like a Lightroom Classic catalog, so there was nothing to read.`)
        .waitFor();
      await readPart(page, scanStep, 'lightroom-scan-record');

      // After Go the answer is part of the import's record.
      await decided.getByText('The import has started, so this choice is part of its record now. You can see it in History.').waitFor({ timeout: TIMEOUT_MS });
      assert.equal(await decided.getByRole('button', { name: 'Change my choice' }).count(), 0);
      assert.equal(await decided.getByRole('checkbox').isDisabled(), true);

      const step = card.getByTestId('process-step');
      const lightroom = step.getByRole('checkbox', { name: 'Bring in everything the Lightroom catalog knows' });
      await lightroom.waitFor();
      assert.equal(await lightroom.isChecked(), true);
      await step.getByRole('checkbox', { name: /Read the text in each photo/ }).uncheck();
      await readPart(page, step, 'lightroom-process-offer');
      await step.getByRole('button', { name: 'Start processing' }).click();
      await idle(app);
      await step.getByTestId('process-outcome').getByText('Worked through 2 steps for 2 photos · Lightroom details added to 2.').waitFor({ timeout: TIMEOUT_MS });
      assert.equal(catalogSql(app.vault, "SELECT group_concat(title, '|') FROM (SELECT title FROM photos ORDER BY original_name)"), 'Fourvière|Eiffel at dusk');
      assert.equal(catalogSql(app.vault, "SELECT COUNT(*) FROM meta_provenance WHERE from_kind='lightroom' AND field='rating'"), '2');
      assert.equal(
        catalogSql(app.vault, "SELECT group_concat(description || ' ' || copyright, '|') FROM (SELECT * FROM photos ORDER BY original_name)"),
        'Morning on the hill (c) Ann|The tower lit up (c) Ann',
      );
      assert.equal(catalogSql(app.vault, 'SELECT COUNT(*) FROM photo_lightroom WHERE develop_json IS NOT NULL'), '2');
      await readPart(page, step, 'lightroom-process-done');

      await page.getByRole('group', { name: 'Import view' }).getByRole('button', { name: 'History' }).click();
      const line = page.getByTestId('history-lightroom');
      await line.getByText('Lightroom Classic · scanned only the photographs · brought in everything the catalog knows · no XMP sidecar files').waitFor();
      await readPart(page, line, 'lightroom-history');
      assert.deepEqual(problems, []);
    });
  });
});
