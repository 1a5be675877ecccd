// The xside screens on the real binary: the Xsides card of the Protected copy page looks for
// the sidecars of a small library, moves one photo's rating and keywords into Orrerium's own
// copy and puts the file back byte for byte; Settings › Health & tools shows what one photo's
// sidecar holds; a photo's details open the All metadata sheet. Screenshots at both sizes.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { before, describe, it } from 'node:test';
import { TIMEOUT_MS, VAULT_ENV, catalogSql, colourJpeg, describeFiles, missingCommandNote, openFoot, openMaintenanceScreen, openPage, withOrrerium, withPage } from './harness.mjs';

const shots = process.env.ORRERIUM_SHOTS ?? join(tmpdir(), 'orrerium-shots');
mkdirSync(shots, { recursive: true });

const WIDE = { width: 1380, height: 900 };
const NARROW = { width: 940, height: 620 };

const xmp = (attrs, body = '') =>
  '<?xpacket begin="\uFEFF" id="W5M0MpCehiHzreSzNTczkc9d"?><x:xmpmeta xmlns:x="adobe:ns:meta/">' +
  '<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description rdf:about="" ' +
  'xmlns:xmp="http://ns.adobe.com/xap/1.0/" xmlns:dc="http://purl.org/dc/elements/1.1/" ' +
  `xmlns:crs="http://ns.adobe.com/camera-raw-settings/1.0/" ${attrs}>${body}</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end="w"?>`;


function watch(page) {
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (m) => m.type() === 'error' && !missingCommandNote(m) && problems.push(`console: ${m.text()}`));
  return problems;
}

describe('the xside screens', { timeout: TIMEOUT_MS * 10 }, () => {
  const run = withOrrerium({ vault: 'Sides', env: VAULT_ENV });
  let beach;
  let beachBytes;

  before(() => {
    const { app } = run;
    const folder = join(app.vault, '2024', '05');
    mkdirSync(folder, { recursive: true });
    for (const name of ['beach.jpg', 'portrait.jpg']) {
      colourJpeg(folder, name);
      execFileSync('exiftool', ['-q', '-overwrite_original', '-Make=Canon', join(folder, name)]);
    }
    writeFileSync(join(folder, 'beach.xmp'), xmp('xmp:Rating="4"', '<dc:subject><rdf:Bag><rdf:li>sea</rdf:li><rdf:li>family</rdf:li></rdf:Bag></dc:subject>'));
    writeFileSync(join(folder, 'portrait.xmp'), xmp('crs:Exposure2012="+0.50" crs:HasSettings="True"'));
    catalogSql(
      app.vault,
      "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES " +
        "('" + 'a'.repeat(64) + "', 1, '2024-05-01 10:00:00', 2024, 5, '2024/05/beach.jpg', 'beach.jpg')," +
        "('" + 'b'.repeat(64) + "', 1, '2024-05-02 10:00:00', 2024, 5, '2024/05/portrait.jpg', 'portrait.jpg');",
    );
    // Written into only once proven to be the files the rows mean.
    describeFiles(app.vault, catalogSql(app.vault, 'SELECT group_concat(id) FROM photos').split(',').map(Number));
    beach = join(folder, 'beach.jpg');
    beachBytes = readFileSync(beach);
  });

  it('looks for xsides, moves metadata in and undoes it on the Protected copy page', async () => {
    for (const viewport of [WIDE, NARROW]) {
      await withPage(run.browser, { viewport, url: run.app.link }, async (page) => {
        const problems = watch(page);
        await openPage(page, 'Protected copy', 'Safety & storage');
        const card = page.locator('#xsides');
        await card.getByRole('heading', { name: 'Xsides' }).waitFor();
        const size = `${viewport.width}x${viewport.height}`;
        if (viewport === WIDE) {
          await card.getByText('Nothing looked at yet.').waitFor();
          await page.screenshot({ path: join(shots, `xsides-before-${size}.png`), });
          await card.getByRole('button', { name: 'Look for xsides' }).click();
          await card
            .getByText('2 xsides beside 2 photos · 1 hold something that can move into the photo · 1 hold edits that never can')
            .waitFor();
          await card.getByText('Xsides found', { exact: true }).waitFor();
          await card.getByText('1 keywords (2 in total)').waitFor();
          await card.getByText('Only the xside can hold these').waitFor();
          await card.getByText('Xsides found', { exact: true }).scrollIntoViewIfNeeded();
          await page.screenshot({ path: join(shots, `xsides-scanned-${size}.png`) });

          await card.getByRole('button', { name: 'Move metadata into 1 photos' }).click();
          await card.getByText(/^Move the ratings, labels, keywords, captions, dates and locations from 1 xsides/).waitFor();
          await card.getByRole('button', { name: 'Move metadata in' }).click();
          await card.getByText('Moved in', { exact: true }).waitFor();
          await card.getByText('1 photos already carry everything their xside holds.').waitFor();
          const after = readFileSync(beach);
          assert.notDeepEqual(after, beachBytes, 'the library copy received the metadata');
          const tags = execFileSync('exiftool', ['-s3', '-XMP:Rating', '-XMP:Subject', '-EXIF:Make', beach], { encoding: 'utf8' });
          assert.match(tags, /^4\nsea, family\nCanon\n$/);
          await card.getByText('Moved in', { exact: true }).scrollIntoViewIfNeeded();
          await page.screenshot({ path: join(shots, `xsides-moved-${size}.png`) });
        } else {
          await card.getByRole('button', { name: 'Undo the last move' }).scrollIntoViewIfNeeded();
          await page.screenshot({ path: join(shots, `xsides-moved-${size}.png`), });
          await card.getByRole('button', { name: 'Undo the last move' }).click();
          await card.getByText(/^Put every file from the last move back to the exact bytes it had\./).waitFor();
          await card.getByRole('button', { name: 'Undo the last move' }).click();
          await card.getByText('Put back', { exact: true }).waitFor();
          await card.getByText('Put back', { exact: true }).scrollIntoViewIfNeeded();
          await card.getByRole('button', { name: 'Move metadata into 1 photos' }).waitFor();
          assert.deepEqual(readFileSync(beach), beachBytes, 'the undo put back every byte');
          await page.screenshot({ path: join(shots, `xsides-undone-${size}.png`), });
        }
        assert.deepEqual(problems, []);
      });
    }
  });

  it("shows what one photo's sidecar holds in Settings › Health & tools", async () => {
    for (const viewport of [WIDE, NARROW]) {
      await withPage(run.browser, { viewport, url: run.app.link }, async (page) => {
        const problems = watch(page);
        await openFoot(page, 'Settings');
        await openMaintenanceScreen(page, 'Health & tools');
        const viewer = page.getByTestId('sidecar-viewer');
        await viewer.scrollIntoViewIfNeeded();
        await viewer.getByText('Choose a photo above to inspect its sidecar.').waitFor();
        await viewer.getByRole('option', { name: 'beach.jpg' }).click();
        const result = page.getByTestId('sidecar-result');
        await result.getByRole('heading', { name: 'Sidecar for beach.jpg' }).waitFor();
        await result.getByText('★★★★☆ (4/5)').waitFor();
        await result.getByText('sea, family').waitFor();
        await result.getByText('not present').first().waitFor();
        await viewer.getByRole('button', { name: 'Why sidecars exist' }).click();
        await viewer.getByRole('heading', { name: 'Why sidecar files exist' }).waitFor();
        await viewer.getByRole('option', { name: 'portrait.jpg' }).click();
        await result.getByText(/^This sidecar also holds develop settings/).waitFor();
        await result.getByText('sidecar-only').first().waitFor();
        await viewer.scrollIntoViewIfNeeded();
        await page.screenshot({ path: join(shots, `sidecar-viewer-${viewport.width}x${viewport.height}.png`) });
        assert.deepEqual(problems, []);
      });
    }
  });

  it("opens the All metadata sheet from a photo's details", async () => {
    for (const viewport of [WIDE, NARROW]) {
      await withPage(run.browser, { viewport, url: run.app.link }, async (page) => {
        const problems = watch(page);
        page.context().grantPermissions(['clipboard-read', 'clipboard-write']).catch(() => {});
        await openPage(page, 'Photos', 'Library');
        await page.locator('.tile[data-position="0"]').click();
        const panel = page.getByRole('dialog', { name: /^Photo details — / });
        await panel.getByRole('button', { name: 'All metadata' }).click();
        const sheet = page.getByTestId('all-metadata');
        await sheet.getByRole('heading', { name: 'All metadata' }).waitFor();
        await sheet.getByText('What is not shown').waitFor();
        await page.waitForFunction(() => !document.querySelector('[data-testid="all-metadata"]')?.textContent?.includes('Reading…'));
        await page.screenshot({ path: join(shots, `all-metadata-${viewport.width}x${viewport.height}.png`) });
        await page.keyboard.press('Escape');
        await sheet.waitFor({ state: 'detached' });
        await panel.waitFor();  // Escape closed the sheet only
        assert.deepEqual(problems, []);
      });
    }
  });
});
