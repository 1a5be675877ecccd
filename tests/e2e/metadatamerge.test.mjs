// The metadata merge among the Duplicates page's library tools, on the real binary: the
// "Merge duplicate metadata" card counts a small archive of duplicates and merges their
// details into the photos they lost to; the "Copy merged details into the photo files" panel
// shows what is owed, copies it into one JPEG itself and beside another that already carries
// an XMP packet, and its undo puts every byte back. Then the refusals: another job holds the
// work gate, and no library is chosen. Screenshots at both sizes are read for words that do
// not belong on Linux and for values never filled in.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { before, describe, it } from 'node:test';
import { TIMEOUT_MS, VAULT_ENV, callCommand, catalogSql, colourJpeg, describeFiles, frameReady, missingCommandNote, openDuplicates, watchPreview, withOrrerium, withPage } from './harness.mjs';

const shots = process.env.ORRERIUM_SHOTS ?? join(tmpdir(), 'orrerium-shots');
mkdirSync(shots, { recursive: true });

const WIDE = { width: 1380, height: 900 };
const NARROW = { width: 940, height: 620 };
const WINDOWS_WORDS = /Recycle Bin|Explorer|[A-Z]:\\/;
const GATE = 'Writing the protected copy is running — pause or finish it on the Protected copy page first.';

const titleSidecar = (title, keywords = []) =>
  '<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">' +
  '<rdf:Description rdf:about="" xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title><rdf:Alt>' +
  `<rdf:li xml:lang="x-default">${title}</rdf:li></rdf:Alt></dc:title>` +
  (keywords.length ? `<dc:subject><rdf:Bag>${keywords.map((k) => `<rdf:li>${k}</rdf:li>`).join('')}</rdf:Bag></dc:subject>` : '') +
  '</rdf:Description></rdf:RDF></x:xmpmeta>';

async function openMergeCard(page) {
  await openDuplicates(page);
  const tools = page.getByRole('region', { name: 'Library tools' });
  await tools.getByRole('button', { name: /^Show the library tools: .*metadata merge/ }).click();
  await tools.getByRole('heading', { name: 'Merge duplicate metadata' }).waitFor();
  return tools;
}

// Screenshots at both sizes of what `target` shows, and its words read.
async function readScreen(page, target, name) {
  for (const viewport of [WIDE, NARROW]) {
    await page.setViewportSize(viewport);
    await target.scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(shots, `${name}-${viewport.width}x${viewport.height}.png`) });
  }
  await page.setViewportSize(WIDE);
  const text = await page.locator('body').innerText();
  assert.doesNotMatch(text, WINDOWS_WORDS, `${name} shows a Windows word:\n${text}`);
  assert.doesNotMatch(text, /undefined|NaN|\[object Object\]/, `${name} shows a value that was never filled in:\n${text}`);
  return text;
}

/** The value of the stat chip labelled `label` inside `within`. */
async function chip(within, label) {
  const box = within.locator('.chip', { has: within.page().getByText(label, { exact: true }) });
  return (await box.locator('strong').innerText()).trim();
}

// `expectedRefusals` names the commands whose refusals the test provokes; while
// `expectedRefusals.any` is set (no library chosen), every command may refuse.
function watch(page, expectedRefusals = []) {
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (m) => {
    if (m.type() !== 'error' || missingCommandNote(m)) return;
    // The browser notes a refused command (answered 400) on its console; the expected ones are fine.
    if (m.text().includes('status of 400') && (expectedRefusals.any || expectedRefusals.some((name) => m.location().url.endsWith(`/ipc/${name}`)))) return;
    problems.push(`console: ${m.text()} (${m.location().url})`);
  });
  return problems;
}

describe('the metadata merge on the Duplicates page', { timeout: TIMEOUT_MS * 12 }, () => {
  const run = withOrrerium({ vault: 'Merges', env: VAULT_ENV });
  let harbour;
  let quay;
  let harbourBytes;
  let quayBytes;

  before(() => {
    const { app } = run;
    const folder = join(app.vault, '2024', '06');
    const archive = join(app.vault, '.orrerium', 'duplicates');
    mkdirSync(folder, { recursive: true });
    mkdirSync(archive, { recursive: true });
    // The library: one plain JPEG, and one that already carries an XMP packet with a title.
    colourJpeg(folder, 'harbour.jpg');
    colourJpeg(folder, 'quay.jpg');
    execFileSync('exiftool', ['-q', '-overwrite_original', '-XMP-dc:Title=Quay at dusk', join(folder, 'quay.jpg')]);
    harbour = join(folder, 'harbour.jpg');
    quay = join(folder, 'quay.jpg');
    harbourBytes = readFileSync(harbour);
    quayBytes = readFileSync(quay);
    // The archive: a copy of harbour.jpg with the photographer's name and rights in its EXIF and
    // a title in its xside; a copy of quay.jpg with a title and keywords in its xside; one copy
    // whose file has gone; one whose photo is not in the library.
    const copies = [
      ['IMG_1.jpg', ['-EXIF:Artist=Ann Example', '-EXIF:Copyright=© Ann Example'], titleSidecar('Harbour')],
      ['IMG_2.jpg', [], titleSidecar('Quay', ['boats', 'evening'])],
      ['IMG_4.jpg', ['-EXIF:Artist=Nobody'], titleSidecar('Nobody')],
    ];
    for (const [name, exif, sidecar] of copies) {
      colourJpeg(archive, name);
      if (exif.length) execFileSync('exiftool', ['-q', '-overwrite_original', ...exif, join(archive, name)]);
      writeFileSync(join(archive, name.replace('.jpg', '.xmp')), sidecar);
    }
    // Filler photos for the protected copy run that holds the work gate later on.
    // The filler rows record made-up hashes for files of random bytes.
    app.skipLibraryCheck('its filler rows record made-up hashes');
    const filler = [];
    for (let i = 1; i <= 20; i++) {
      const name = `FILL_${i}.JPG`;
      writeFileSync(join(folder, name), randomBytes(32 * 1024));
      filler.push(`('${'0'.repeat(62)}${String(i).padStart(2, '0')}', ${32 * 1024}, '2024-06-03 10:00:00', 2024, 6, '2024/06/${name}', '${name}')`);
    }
    catalogSql(
      app.vault,
      'INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES ' +
        `(1, '${'a'.repeat(64)}', 1, '2024-06-01 10:00:00', 2024, 6, '2024/06/harbour.jpg', 'harbour.jpg'),` +
        `(2, '${'b'.repeat(64)}', 1, '2024-06-02 10:00:00', 2024, 6, '2024/06/quay.jpg', 'quay.jpg');` +
        `INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES ${filler.join(',')};` +
        'INSERT INTO duplicates(id, hash, size, original_name, source_path, archive_path, matched_photo_id) VALUES ' +
        `(1, 'd1', 1, 'IMG_1.jpg', '/card/IMG_1.jpg', '${join(archive, 'IMG_1.jpg')}', 1),` +
        `(2, 'd2', 1, 'IMG_2.jpg', '/card/IMG_2.jpg', '${join(archive, 'IMG_2.jpg')}', 2),` +
        `(3, 'd3', 1, 'IMG_3.jpg', '/card/IMG_3.jpg', '${join(archive, 'IMG_3.jpg')}', 1),` +
        `(4, 'd4', 1, 'IMG_4.jpg', '/card/IMG_4.jpg', '${join(archive, 'IMG_4.jpg')}', NULL);`,
    );
    // The copy rewrites harbour.jpg and quay.jpg, which it proves by what their rows record;
    // an archived copy gives its details only while it holds the bytes its row records.
    describeFiles(app.vault, [1, 2]);
    for (const [id, name] of [[1, 'IMG_1.jpg'], [2, 'IMG_2.jpg'], [4, 'IMG_4.jpg']]) {
      const file = join(archive, name);
      const hash = execFileSync('b3sum', ['--no-names', file], { encoding: 'utf8' }).trim();
      catalogSql(app.vault, `UPDATE duplicates SET size=${statSync(file).size}, hash='${hash}' WHERE id=${id}`);
    }
  });

  it('merges the archive, copies the details into the files and undoes the copy', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      const problems = watch(page);
      const tools = await openMergeCard(page);
      const card = tools.locator('#merge-metadata');
      const panel = tools.locator('#copy-merged-details');
      await card.getByText('Moves nothing, deletes nothing, overwrites nothing.').waitFor();
      await panel.getByText('Nothing is waiting. Merge some duplicates above and this will have work to do.').waitFor();
      assert.equal(await chip(panel, 'Details waiting'), '0');
      assert.equal(await panel.getByRole('button', { name: 'Copy the details into the photo files' }).isDisabled(), true);
      assert.equal(await card.getByRole('button', { name: 'Merge metadata', exact: true }).isDisabled(), true, 'no merge before an analysis');
      await readScreen(page, card, 'merge-before');

      // The analysis: two copies to read, one file missing, one without a photo.
      await card.getByRole('button', { name: 'Analyse my archive' }).click();
      await card.getByRole('button', { name: 'Analyse again' }).waitFor();
      assert.equal(await chip(card, 'Archived copies to read'), '2');
      assert.equal(await chip(card, 'File missing'), '1');
      assert.equal(await chip(card, 'No photo to fill'), '1');

      // The merge: both photos gain the name, the rights and the title their copies held.
      await card.getByRole('button', { name: 'Merge metadata', exact: true }).click();
      const finished = card.getByTestId('merge-finished');
      await finished.waitFor();
      const filled = Number(catalogSql(app.vault, 'SELECT COUNT(*) FROM meta_provenance'));
      assert.equal(await finished.innerText(), `Finished. 2 photos gained ${filled} details.`);
      assert.equal(catalogSql(app.vault, 'SELECT artist, copyright, title FROM photos WHERE id=1'), 'Ann Example|© Ann Example|Harbour');
      assert.equal(catalogSql(app.vault, 'SELECT title, keywords FROM photos WHERE id=2'), 'Quay|["boats","evening"]');
      // The analysis is read again, and the panel now has details to carry.
      await card.getByRole('button', { name: 'Analyse again' }).waitFor();
      await panel.getByText('Nothing is waiting.', { exact: false }).waitFor({ state: 'detached' });
      assert.equal(await chip(panel, 'Photos with details to carry'), '2');
      assert.equal(await chip(panel, 'Details waiting'), '5');
      await readScreen(page, card, 'merge-finished');

      // The copy: harbour.jpg gets its three details in the file and an xside. quay.jpg carries
      // its own XMP packet and is owed only what lives in XMP: its keywords go to an xside, its
      // own title stays, and the file is not rewritten.
      await panel.getByRole('button', { name: 'Copy the details into the photo files' }).click();
      const report = panel.getByTestId('copy-report');
      await report.waitFor();
      const said = await report.innerText();
      assert.match(said, /^Looked at 2 photo\(s\) · wrote 4 detail\(s\) — 3 into the file itself, 1 into an xside\.$/m, said);
      assert.match(said, /^0 detail\(s\) were already in the file and were left exactly as they were\.$/m, said);
      await report.getByText(/^What happened, file by file \(\d+ shown\)$/).click();
      assert.equal(await chip(panel, 'Details waiting'), '0');
      assert.equal(await chip(panel, 'Written into the file'), '3');
      assert.equal(await chip(panel, 'Xside only'), '1');
      assert.equal(await chip(panel, 'Left alone'), '1');
      const tags = execFileSync('exiftool', ['-s3', '-EXIF:Artist', '-XMP-dc:Title', harbour], { encoding: 'utf8' });
      assert.equal(tags, 'Ann Example\nHarbour\n');
      assert.deepEqual(readFileSync(quay), quayBytes, 'a JPEG that carries an XMP packet is not rewritten');
      const sidecars = readdirSync(join(app.vault, '2024', '06')).filter((f) => f.toLowerCase().endsWith('.xmp'));
      assert.equal(sidecars.length, 2, `an xside beside each photo: ${sidecars}`);
      await readScreen(page, report, 'copy-details-report');

      // The undo: every byte of harbour.jpg back, the xsides the run made taken away, the details owed again.
      await panel.getByRole('button', { name: 'Undo the last run' }).click();
      const undone = panel.getByTestId('copy-undone');
      await undone.waitFor();
      assert.match(await undone.innerText(), /^[1-9]\d* file\(s\) put back exactly as they were\.$/);
      assert.deepEqual(readFileSync(harbour), harbourBytes, 'the undo put back every byte');
      assert.deepEqual(readFileSync(quay), quayBytes);
      assert.deepEqual(
        readdirSync(join(app.vault, '2024', '06')).filter((f) => f.toLowerCase().endsWith('.xmp')),
        [],
        'the xsides the run made are gone',
      );
      // The figures are read again after the undo's answer: wait for the five details owed.
      await panel
        .locator('.chip', { has: page.getByText('Details waiting', { exact: true }) })
        .locator('strong')
        .getByText('5', { exact: true })
        .waitFor();
      assert.equal(await chip(panel, 'Details waiting'), '5');
      await readScreen(page, undone, 'copy-details-undone');
      assert.deepEqual(problems, []);
    });
  });

  it('refuses while another job holds the work gate, and without a library', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      const refusals = ['original_meta_apply', 'original_meta_status'];
      const problems = watch(page, refusals);
      const tools = await openMergeCard(page);
      const card = tools.locator('#merge-metadata');
      const panel = tools.locator('#copy-merged-details');
      await card.getByRole('button', { name: 'Analyse my archive' }).click();
      await card.getByRole('button', { name: 'Analyse again' }).waitFor();
      assert.equal(await chip(panel, 'Details waiting'), '5');

      // A protected copy run, slowed down, holds the work gate.
      const settings = await callCommand(app, 'get_settings');
      mkdirSync(join(app.home, 'Backup'), { recursive: true });
      assert.ok((await callCommand(app, 'set_settings', { newSettings: { ...settings.value, originals_vault_dir: join(app.home, 'Backup') } })).ok);
      const other = await callCommand(app, 'vault_relocate_start', { speedLimitMbps: 0.001 });
      assert.ok(other.ok, JSON.stringify(other.value));
      const mergeRefusal = await callCommand(app, 'merge_sweep_start');
      assert.equal(mergeRefusal.ok, false);
      assert.match(JSON.stringify(mergeRefusal.value), /An import is running — pause it before deleting\./);
      // The page knows a job runs: the merge waits for it.
      await page.waitForFunction(() => document.querySelector('#merge-metadata button.primary')?.hasAttribute('disabled'));
      await panel.getByRole('button', { name: 'Copy the details into the photo files' }).click();
      const failure = panel.getByTestId('copy-failure');
      await failure.waitFor();
      assert.equal(await failure.innerText(), GATE);
      assert.equal(await chip(panel, 'Details waiting'), '5', 'nothing was written');
      await readScreen(page, failure, 'copy-details-gate');
      assert.ok((await callCommand(app, 'job_cancel')).ok);
      for (let i = 0; i < 200 && (await callCommand(app, 'gate_status')).value.held; i++) await page.waitForTimeout(50);

      // No library chosen: the panel says so in the back end's words and keeps its counts.
      const now = await callCommand(app, 'get_settings');
      refusals.any = true;
      assert.ok((await callCommand(app, 'set_settings', { newSettings: { ...now.value, library_root: null } })).ok);
      try {
        await panel.getByRole('button', { name: 'Check again' }).click();
        const problem = panel.getByTestId('copy-status-problem');
        await problem.waitFor();
        assert.equal(await problem.innerText(), 'Choose a library folder first.');
        assert.equal(await chip(panel, 'Details waiting'), '5');
        await readScreen(page, problem, 'copy-details-no-library');
      } finally {
        assert.ok((await callCommand(app, 'set_settings', { newSettings: now.value })).ok);
        refusals.any = false;
      }
      assert.ok(existsSync(harbour));
      assert.deepEqual(problems, []);
    });
  });
});

describe('the metadata merge in the browser preview', { timeout: TIMEOUT_MS * 6 }, () => {
  const run = withOrrerium();

  it('merges, copies and undoes on made-up data', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: WIDE, url: `${app.origin}/?demo=duplicates` }, async (page) => {
      const problems = watchPreview(page);
      const tools = await openMergeCard(page);
      const card = tools.locator('#merge-metadata');
      const panel = tools.locator('#copy-merged-details');
      await card.getByRole('button', { name: 'Analyse my archive' }).click();
      await card.getByRole('button', { name: 'Merge metadata', exact: true }).click();
      await card.getByRole('progressbar', { name: 'Merging metadata' }).waitFor();
      await card.getByText(/^\d+ to go · \d+ details filled in$/).waitFor();
      await card.getByTestId('merge-finished').getByText('Finished. 27 photos gained 63 details.').waitFor();
      await panel.getByRole('button', { name: 'Copy the details into the photo files' }).click();
      await panel.getByTestId('copy-report').getByText('What happened, file by file (27 shown)').click();
      await readScreen(page, panel, 'preview-copy-details-report');
      await panel.getByRole('button', { name: 'Undo the last run' }).click();
      await panel.getByTestId('copy-undone').waitFor();
      assert.equal(await chip(panel, 'Details waiting'), '63');
      assert.deepEqual(problems, []);
    });
  });
});
