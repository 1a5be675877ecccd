// RAW files after import, on the real binary: the "RAW + JPEG pairs" card among the
// Duplicates page's library tools analyses a small library (a camera JPEG, a smaller preview
// whose RAW no developer here can read, an edit and a pair it cannot judge), resolves it and
// closes with one sentence and the reason for the pair it left, and Undo gives the camera
// JPEG its own photo back; then Settings › Vault &
// folders shows the old RAW vault's files, moves them back and forgets the emptied folder.
// Screenshots at both sizes are read for Windows words and values never filled in.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { TIMEOUT_MS, callCommand, catalogSql, colourJpeg, describeFiles, idle, missingCommandNote, ok, openDuplicates, openFoot, readScreen, withOrrerium, withPage, WIDE } from './harness.mjs';

function watch(page) {
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (m) => m.type() === 'error' && !missingCommandNote(m) && problems.push(`console: ${m.text()} (${m.location().url})`));
  return problems;
}

async function chip(within, label) {
  const box = within.locator('.chip', { has: within.page().getByText(label, { exact: true }) });
  return (await box.locator('strong').innerText()).trim();
}

// A TIFF renamed as a camera RAW whose EXIF gives its sensor as 640 × 480.
function sensorRaw(dir, name) {
  const tif = join(dir, `${name}.tif`);
  execFileSync('vips', ['black', tif, '640', '480']);
  execFileSync('exiftool', ['-q', '-overwrite_original', '-ExifIFD:ExifImageWidth=640', '-ExifIFD:ExifImageHeight=480', tif]);
  writeFileSync(join(dir, name), readFileSync(tif));
  execFileSync('rm', [tif]);
}

const hash = (i) => String(i).padStart(2, '0').repeat(32);

describe('the RAW + JPEG pairs card', { timeout: TIMEOUT_MS * 8 }, () => {
  const run = withOrrerium({ vault: 'Pairs' });

  it('analyses the pairs, resolves them and says how it went', async () => {
    const { app, browser } = run;
    const folder = join(app.vault, '2024', '03');
    mkdirSync(folder, { recursive: true });
    const rows = [];
    const row = (i, name, { w = 'NULL', h = 'NULL', software = 'NULL' } = {}) =>
      rows.push(`(${i}, '${hash(i)}', 10, '2024-03-07 10:00:00', 2024, 3, '2024/03/${name}', '${name}', ${w}, ${h}, ${software})`);
    for (const [i, stem] of [[1, 'DSC_1'], [3, 'DSC_2'], [5, 'DSC_3'], [7, 'DSC_4']]) {
      sensorRaw(folder, `${stem}.NEF`);
      row(i, `${stem}.NEF`);
    }
    for (const stem of ['DSC_1', 'DSC_2', 'DSC_3', 'DSC_4']) colourJpeg(folder, `${stem}.JPG`);
    row(2, 'DSC_1.JPG', { w: 640, h: 480, software: "'Ver.1.10'" }); // the camera's own full-size JPEG
    row(4, 'DSC_2.JPG', { w: 100, h: 75 }); // a smaller preview
    row(6, 'DSC_3.JPG', { w: 640, h: 480, software: "'GIMP 2.10'" }); // an edit
    row(8, 'DSC_4.JPG', { w: 640 }); // its height was never read
    catalogSql(
      app.vault,
      `INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, width, height, software) VALUES ${rows.join(',')};`,
    );
    // A JPEG is adopted or archived only once proven to be the file its row means.
    describeFiles(app.vault, [1, 2, 3, 4, 5, 6, 7, 8]);

    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      const problems = watch(page);
      await openDuplicates(page);
      const tools = page.getByRole('region', { name: 'Library tools' });
      await tools.getByRole('button', { name: 'Show the library tools: RAW + JPEG pairs, metadata merge' }).click();
      const card = tools.locator('#raw-jpeg-pairs');
      await card.getByRole('heading', { name: 'RAW + JPEG pairs' }).waitFor();
      assert.equal(await card.getByRole('button', { name: 'Resolve pairs' }).isDisabled(), true, 'no run before an analysis');

      await card.getByRole('button', { name: 'Analyse my library' }).click();
      await card.getByRole('button', { name: 'Analyse again' }).waitFor();
      assert.equal(await chip(card, 'Photos looked at'), '8');
      assert.equal(await chip(card, 'Pairs found'), '4');
      assert.equal(await chip(card, 'Camera JPEGs to adopt'), '1');
      assert.equal(await chip(card, 'Smaller previews to archive'), '1');
      assert.equal(await chip(card, 'Edits kept'), '1');
      assert.equal(await chip(card, 'Left as they are'), '1');
      const lines = await card.getByTestId('pairs-analysis').innerText();
      assert.match(lines, /^4 pairs among 8 photos\.$/m, lines);
      assert.match(lines, /^1 smaller preview goes to the duplicates archive \([0-9.]+ KB\)\. Its RAW gets a Quick-View Copy first\.$/m, lines);
      await card.getByText('Edits that stay').click();
      await card.getByText(/^DSC_3\.NEF and DSC_3\.JPG: the JPEG \(or the RAW's own XMP sidecar\) names an image editor/).waitFor();
      await readScreen(page, 'pairs-analysed');

      await card.getByRole('button', { name: 'Resolve pairs' }).click();
      const finished = card.getByTestId('pairs-finished');
      await finished.waitFor();
      assert.equal(
        await finished.innerText(),
        'Finished. 1 camera JPEG became a Quick-View Copy, 0 smaller previews went to the duplicates archive, 1 edit was kept for review. 2 pairs were left as they were, 1 of them because something went wrong; the reasons are below. The Undo card in the sidebar turns the adopted JPEG back into a photo.',
      );
      assert.match(await card.getByTestId('pairs-errors').innerText(), /^DSC_2\.JPG was left in place — DSC_2\.NEF has no Quick-View Copy yet: /);
      // The camera JPEG is no longer a photo of its own; the preview, the edit and the last pair are.
      assert.equal(catalogSql(app.vault, 'SELECT group_concat(id) FROM photos WHERE id IN (2,4,6,8)'), '4,6,8');
      assert.ok(existsSync(join(app.vault, '.orrerium', 'derived', 'full', '01', `${hash(1)}.camera.jpg`)));
      assert.ok(existsSync(join(folder, 'DSC_2.JPG')), 'the preview stays where it was');
      assert.equal(catalogSql(app.vault, "SELECT COUNT(*) FROM dup_groups WHERE note='edited_derivative'"), '1');
      // The analysis is read again: only the pairs left remain.
      await card.getByRole('button', { name: 'Analyse again' }).waitFor();
      assert.equal(await chip(card, 'Pairs found'), '3');
      await readScreen(page, 'pairs-resolved');

      // As the closing sentence says, Undo gives the adopted camera JPEG its own photo back.
      const undo = page.getByTestId('undo-banner');
      await undo.getByRole('button', { name: /Undo available/ }).click();
      await undo.getByRole('button', { name: 'Restore' }).click();
      await undo.getByText(/^Restored \d+ items?\./).waitFor({ timeout: TIMEOUT_MS * 2 });
      assert.equal(catalogSql(app.vault, "SELECT rel_path FROM photos WHERE original_name='DSC_1.JPG'"), '2024/03/DSC_1.JPG');
      assert.ok(existsSync(join(folder, 'DSC_1.JPG')), 'the camera JPEG is back in its folder');
      assert.deepEqual(problems, []);
    });
  });
});

describe('moving RAW files back into the library', { timeout: TIMEOUT_MS * 8 }, () => {
  const run = withOrrerium({ vault: 'Raw Return' });

  it('shows the old vault, moves its files back and forgets the emptied folder', async () => {
    const { app, browser } = run;
    const vault = join(app.vault, 'RAW Vault');
    mkdirSync(join(vault, '2024', '03'), { recursive: true });
    writeFileSync(join(vault, '2024', '03', 'IMG_1.CR2'), 'a raw file');
    writeFileSync(join(vault, '2024', '03', 'IMG_1.xmp'), "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>");
    writeFileSync(join(vault, '2024', '03', 'IMG_2.CR2'), 'another raw');
    catalogSql(
      app.vault,
      'INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES ' +
        `('${hash(11)}', 10, '2024-03-07 10:00:00', 2024, 3, 'RAW Vault/2024/03/IMG_1.CR2', 'IMG_1.CR2'),` +
        `('${hash(12)}', 11, '2024-03-08 10:00:00', 2024, 3, 'RAW Vault/2024/03/IMG_2.CR2', 'IMG_2.CR2');`,
    );
    // Each RAW file goes home only once proven to be the file its row means.
    describeFiles(app.vault, catalogSql(app.vault, 'SELECT group_concat(id) FROM photos').split(',').map(Number));
    const settings = await ok(app, 'get_settings');
    await ok(app, 'set_settings', { newSettings: { ...settings, raw_vault_enabled: true } });

    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      const problems = watch(page);
      await openFoot(page, 'Settings');
      const screens = page.getByRole('navigation', { name: 'Settings screens' });
      const group = screens.getByRole('button', { name: /^Your library/ });
      if ((await group.getAttribute('aria-expanded')) !== 'true') await group.click();
      await screens.getByRole('button', { name: 'Vault & folders' }).click();
      const section = page.locator('#rawreturn');
      await section.getByText('That folder still holds files.', { exact: false }).waitFor();
      const plan = await section.getByTestId('raw-plan').innerText();
      assert.match(plan, /RAW files to move\s+2 files\s+21 B/, plan);
      assert.match(plan, /xsides going with them\s+1 file\s/, plan);
      await section.scrollIntoViewIfNeeded();
      await readScreen(page, 'raw-return-plan');

      await section.getByRole('button', { name: 'Move them back' }).click();
      await section.getByText(/^Orrerium will move 2 RAW files out of .*RAW Vault and into their dated folders in the library\./).waitFor();
      await section.getByRole('button', { name: 'Move them back' }).last().click();
      const report = section.getByTestId('raw-report');
      await report.waitFor();
      const said = await report.innerText();
      assert.match(said, /^Moved 2 RAW files and 1 xside back into the library \(21 B\)\. 0 thumbnails and copies came with them\.$/m, said);
      assert.match(said, /^The old folder is empty, so Orrerium removed it\.$/m, said);
      assert.equal(await section.getByText('That folder still holds files.', { exact: false }).count(), 0, 'the emptied folder is not said to hold files');
      await idle(app);
      assert.equal(existsSync(vault), false);
      assert.equal(catalogSql(app.vault, "SELECT COUNT(*) FROM photos WHERE rel_path LIKE 'Photographs/Originals/2024/03 MAR/IMG_%'"), '2');
      assert.ok(existsSync(join(app.vault, 'Photographs', 'Originals', '2024', '03 MAR', 'IMG_1.xmp')));
      const after = await ok(app, 'get_settings');
      assert.equal(after.raw_vault_enabled, false, 'the emptied vault is forgotten');
      await readScreen(page, 'raw-return-report');
      assert.deepEqual(problems, []);
    });

    // Asked again with nothing left, the finish has nothing to refuse.
    const again = await callCommand(app, 'raw_return_finish');
    assert.equal(again.ok, true, JSON.stringify(again.value));
  });
});
