// The exports on the real binary: the Photos page's "Export photos" panel checks a folder,
// refuses one inside the library with its sentence, copies the filtered photos with their
// manifest and, run again, finds them all already there; in convert mode it writes PNGs. The
// Albums page's catalog card writes the catalog and says how many rows it wrote. Both are
// looked at in a wide and a small window.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { before, describe, it } from 'node:test';
import { TIMEOUT_MS, callCommand, catalogSql, colourJpeg, describeFiles, openPage, withOrrerium, withPage, chooseFolderInPicker } from './harness.mjs';

const WIDE = { width: 1380, height: 900 };
const SMALL = { width: 940, height: 620 };
const shots = process.env.ORRERIUM_SHOTS ?? join(tmpdir(), 'orrerium-shots');
mkdirSync(shots, { recursive: true });

async function chooseInPicker(page, button, folder) {
  await page.getByRole('button', { name: button }).click();
  await chooseFolderInPicker(page, folder);
}

describe('exports', { timeout: 8 * TIMEOUT_MS }, () => {
  const run = withOrrerium({ vault: 'Exports' });
  let out;

  before(async () => {
    const vault = run.app.vault;
    mkdirSync(join(vault, '2023', '05'), { recursive: true });
    colourJpeg(join(vault, '2023', '05'), 'IMG_0001.JPG');
    colourJpeg(join(vault, '2023', '05'), 'IMG_0002.JPG');
    catalogSql(
      vault,
      `INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, batch_id) VALUES
        (1, printf('%064x', 1), 1000, '2023-05-01 10:00:00', 2023, 5, '2023/05/IMG_0001.JPG', 'IMG_0001.JPG', 1),
        (2, printf('%064x', 2), 1000, '2023-05-02 10:00:00', 2023, 5, '2023/05/IMG_0002.JPG', 'IMG_0002.JPG', 1);
       INSERT INTO albums(name) VALUES ('Holiday');
       INSERT INTO album_photos(album_id, photo_id) VALUES (1, 1);`,
    );
    // An export copies only a file that holds the bytes its row records.
    describeFiles(vault, [1, 2]);
    out = join(run.app.vault, '..', 'export-out');
    for (const sub of ['', 'png', 'catalog']) mkdirSync(join(out, sub), { recursive: true });
    const counted = await callCommand(run.app, 'gallery_count');
    assert.equal(counted.value, 2);
  });

  it('copies the filtered photos out, and a second run finds them there', async () => {
    await withPage(run.browser, { viewport: WIDE, url: run.app.link }, async (page) => {
      await openPage(page, 'Photos', 'Library');
      await page.getByRole('button', { name: 'Export…' }).click();
      const panel = page.getByTestId('export-panel');
      await panel.getByText('No folder chosen yet').waitFor();

      // A folder inside the library is refused with its sentence, and no start is offered.
      await chooseInPicker(page, 'Choose a folder…', join(run.app.vault, '2023'));
      await panel.getByText("That folder is inside Orrerium's own library.", { exact: false }).waitFor();
      assert.equal(await panel.getByRole('button', { name: 'Start export' }).count(), 0);

      await chooseInPicker(page, 'Choose a folder…', out);
      await panel.getByText('Free at destination').waitFor();
      await panel.getByText(/^Copy 2 photos \(.*\) to .*export-out\? Orrerium also writes a CSV list/).waitFor();
      await page.screenshot({ path: join(shots, 'export-panel-wide.png') });
      await panel.getByRole('button', { name: 'Start export' }).click();
      const report = panel.getByTestId('export-report');
      await report.waitFor();
      assert.match(await report.innerText(), /^Finished\. 2 copied \(.*\)\. File list: .*orrerium-export-\d+\.csv$/);
      assert.ok(existsSync(join(out, '2023', '05 MAY', 'IMG_0001.JPG')));
      const manifest = readdirSync(out).find((n) => n.startsWith('orrerium-export-'));
      assert.ok(readFileSync(join(out, manifest), 'utf8').startsWith('exported_path,source_photo_id,original_name,hash,bytes,status\r\n'));

      // The panel keeps nothing between openings; exporting again finds everything there.
      await page.getByRole('button', { name: 'Export…' }).click();
      await panel.waitFor({ state: 'detached' });
      await page.getByRole('button', { name: 'Export…' }).click();
      await chooseInPicker(page, 'Choose a folder…', out);
      await panel.getByRole('button', { name: 'Start export' }).click();
      await panel.getByText(/^Finished\. 0 copied \(0 B\), 2 already there and left alone\./).waitFor();
    });
  });

  it('converts to PNG, showing the format note, and fits a small window', async () => {
    await withPage(run.browser, { viewport: SMALL, url: run.app.link }, async (page) => {
      await openPage(page, 'Photos', 'Library');
      await page.getByRole('button', { name: 'Export…' }).click();
      const panel = page.getByTestId('export-panel');
      await panel.getByRole('button', { name: 'Convert the format' }).click();
      await panel.getByRole('button', { name: 'PNG', exact: true }).click();
      await panel.getByText('Lossless. Keeps transparency and full bit depth.').first().waitFor();
      assert.equal(await panel.getByText(/^Quality · /).count(), 0);
      await panel.getByRole('button', { name: 'JPEG', exact: true }).click();
      await panel.getByText('Quality · 90').waitFor();
      await panel.getByRole('button', { name: 'PNG', exact: true }).click();
      await chooseInPicker(page, 'Choose a folder…', join(out, 'png'));
      await panel.getByText(/^Convert 2 photos \(.* of source files\) to PNG in .*png\? Lossless\./).waitFor();
      await page.screenshot({ path: join(shots, 'export-panel-small.png'), fullPage: true });
      await panel.getByRole('button', { name: 'Start export' }).click();
      await panel.getByText(/^Finished\. 2 converted/).waitFor();
      const png = readFileSync(join(out, 'png', '2023', '05 MAY', 'IMG_0002.png'));
      assert.equal(png.subarray(1, 4).toString('latin1'), 'PNG');
    });
  });

  it('writes the catalog from the Albums page', async () => {
    for (const [viewport, name] of [
      [WIDE, 'catalog-export-wide.png'],
      [SMALL, 'catalog-export-small.png'],
    ]) {
      await withPage(run.browser, { viewport, url: run.app.link }, async (page) => {
        await openPage(page, 'Albums', 'Library');
        await page.getByRole('button', { name: 'Export…' }).click();
        const card = page.getByTestId('catalog-export');
        const write = card.getByRole('button', { name: 'Write the export' });
        assert.equal(await write.isDisabled(), true);
        await chooseInPicker(page, 'Choose a folder…', join(out, 'catalog'));
        await card.getByRole('button', { name: 'CSV', exact: true }).click();
        await write.click();
        const result = page.getByTestId('catalog-export-result');
        await result.waitFor();
        const text = await result.innerText();
        assert.match(text, /^Wrote 2 of 2 rows\.\n.*orrerium-catalog-\d+\.csv$/);
        const csv = readFileSync(text.split('\n')[1], 'utf8');
        assert.ok(csv.startsWith('photo_id,name,current_location,'));
        assert.match(csv, /,Holiday\n/);
        await page.screenshot({ path: join(shots, name), fullPage: true });
      });
    }
  });
});
