// The Lightroom Classic decision on the real binary: a queued folder holding a catalog, its
// preview store and an "Image Files" folder of years waits with the decision card (both
// explanation popovers read); the answer with everything brought in is kept, changed and
// kept again; after the scan the catalog's images are harvested (written here as the scan
// stores them), Go freezes the decision, and Processing Accepted Images offers the Lightroom
// option, puts the details into the photos and says how many; the History line tells the
// decision. Screens are photographed at 1380 × 900 and 940 × 620 and their sentences read.

import assert from 'node:assert/strict';
import { mkdirSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { SHOTS, SMALL, TIMEOUT_MS, VAULT_ENV, WIDE, catalogSql, colourJpeg, idle, ok, openPage, readScreen, smoothJpeg, withOrrerium, withPage } from './harness.mjs';

function fixture(home) {
  const shoot = join(home, 'Lightroom');
  const year = join(shoot, 'Main Image Files', '2019');
  mkdirSync(year, { recursive: true });
  // The picture tools take no blank in a path: the photos are made beside and moved in.
  const made = join(home, 'made');
  mkdirSync(made);
  colourJpeg(made, 'Paris.jpg');
  smoothJpeg(made, 'Lyon.jpg', 7);
  for (const name of ['Paris.jpg', 'Lyon.jpg']) renameSync(join(made, name), join(year, name));
  writeFileSync(join(shoot, 'Main.lrcat'), 'not read by this test');
  mkdirSync(join(shoot, 'Main Previews.lrdata', '0'), { recursive: true });
  writeFileSync(join(shoot, 'Main Previews.lrdata', '0', 'A1.lrprev'), 'preview');
}

// The facts of one catalog image, written as the scan stores them.
function facts(name, title) {
  return JSON.stringify({
    catalog_path: '/home/ann/Lightroom/Main.lrcat',
    catalog_version: '1300025',
    lr_path: `/home/ann/Lightroom/Main Image Files/2019/${name}`,
    file_name: name,
    rating: 4,
    keywords: ['France'],
    keyword_paths: ['Places > France'],
    collections: ['Best'],
    title,
    edited: true,
  });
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
      await tip.getByText(/^Here Orrerium found a "Main Image Files" folder with year folders inside it; a Lightroom catalogue file \(Main\.lrcat\); a preview store/).waitFor();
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

      // The scan reads only the photographs; what the catalog said is harvested with it.
      await card.getByTestId('start-scan').click();
      await idle(app);
      const plan = Number(catalogSql(app.vault, `SELECT id FROM dup_plans WHERE kind='import' AND json_extract(source_json,'$.entry_id')=${id}`));
      assert.equal(catalogSql(app.vault, `SELECT COUNT(*) FROM dup_plan_files WHERE plan_id=${plan} AND action='import_new'`), '2');
      catalogSql(
        app.vault,
        `INSERT INTO lr_catalogs(id, plan_id, catalog_path) VALUES (1, ${plan}, '/home/ann/Lightroom/Main.lrcat');` +
          `INSERT INTO lr_harvest(plan_id, catalog_id, lr_image_id, facts_json, xmp, plan_file_id) ` +
          `SELECT ${plan}, 1, id, CASE name WHEN 'Paris.jpg' THEN '${facts('Paris.jpg', 'Eiffel at dusk')}' ` +
          `ELSE '${facts('Lyon.jpg', 'Fourvière')}' END, '<x crs:Exposure2012="+0.50"/>', id FROM dup_plan_files ` +
          `WHERE plan_id=${plan} AND action='import_new';`,
      );
      await ok(app, 'import_plan_go', { planId: plan, transferMode: 'copy' });
      await idle(app);
      await page.reload();
      await openPage(page, 'Import', 'Library');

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
