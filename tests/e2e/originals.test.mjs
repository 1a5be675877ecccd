// The Protected copy page on the real binary: a library whose catalog holds a few photos
// (rows written with the sqlite3 program, files written beside them), a folder chosen with
// the page's picker, a start refused while another copying run holds the work gate, and a
// run started from the page, followed to its report and checked on disk. The same walk in
// the browser preview, where the page's made-up answers stand in for the back end.

import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { before, describe, it } from 'node:test';
import { TIMEOUT_MS, VAULT_ENV, callCommand, catalogSql, describeFiles, missingCommandNote, openPage, watchPreview, withOrrerium } from './harness.mjs';

const shots = process.env.ORRERIUM_SHOTS ?? join(tmpdir(), 'orrerium-shots');
mkdirSync(shots, { recursive: true });

const openProtectedCopy = (page) => openPage(page, 'Protected copy', 'Safety & storage');

const PHOTOS = 30;

describe('the Protected copy page', { timeout: TIMEOUT_MS * 8 }, () => {
  const run = withOrrerium({ vault: 'Copies', env: VAULT_ENV });

  before(async () => {
    const { app } = run;
    // The library: photos of March 2024, and one whose file has gone. The import hashes are
    // made up; each row records the content its file holds, which every copy is proven against.
    app.skipLibraryCheck('one photo row names a file that is gone on purpose');
    mkdirSync(join(app.vault, '2024', '03'), { recursive: true });
    const rows = [];
    for (let i = 1; i <= PHOTOS; i++) {
      const name = `IMG_${String(1000 + i)}.JPG`;
      const bytes = randomBytes(48 * 1024);
      writeFileSync(join(app.vault, '2024', '03', name), bytes);
      rows.push(`('${'0'.repeat(60)}${String(1000 + i)}', ${bytes.length}, '2024-03-07 10:00:00', 2024, 3, '2024/03/${name}', '${name}')`);
    }
    rows.push(`('${'f'.repeat(64)}', 10, '2024-03-08 10:00:00', 2024, 3, '2024/03/GONE.JPG', 'GONE.JPG')`);
    catalogSql(app.vault, `INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES ${rows.join(',')};`);
    describeFiles(app.vault, catalogSql(app.vault, "SELECT id FROM photos WHERE original_name <> 'GONE.JPG'").split('\n'));
    mkdirSync(join(app.home, 'Backup'), { recursive: true });
  });

  it('picks a folder, shows a refusal, then copies with progress and reports', async () => {
    const { app, browser } = run;
    const page = await browser.newPage({ viewport: { width: 1380, height: 900 } });
    page.setDefaultTimeout(TIMEOUT_MS);
    const problems = [];
    page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
    // The browser notes the refused start (answered 400) on its console; that one is expected.
    const refusedStart = (m) => m.location().url.endsWith('/ipc/vault_relocate_start') && m.text().includes('status of 400');
    page.on('console', (m) => m.type() === 'error' && !missingCommandNote(m) && !refusedStart(m) && problems.push(`console: ${m.text()}`));
    await page.goto(app.link);
    await openProtectedCopy(page);
    const copyPage = page.getByTestId('protected-copy-page');

    // Not set up yet: the page offers to choose a drive.
    await copyPage.getByRole('heading', { name: 'Set up the protected copy' }).waitFor();
    await copyPage.getByText(/^No protected copy yet\./).waitFor();
    await page.screenshot({ path: join(shots, 'originals-not-set-up.png') });
    await copyPage.getByRole('button', { name: 'Choose a drive…' }).click();
    const picker = page.getByTestId('picker');
    await picker.getByRole('heading', { name: 'Choose a drive or folder for your protected copy' }).waitFor();
    await picker.getByRole('button', { name: 'Backup' }).click();
    await picker.getByRole('button', { name: 'Choose this folder' }).click();

    const root = join(app.home, 'Backup', 'orrerium', 'pictures', 'originals');
    await copyPage.getByRole('heading', { name: 'Your protected copy' }).waitFor();
    await copyPage.getByRole('button', { name: root }).waitFor();
    await copyPage.getByRole('button', { name: `Copy ${PHOTOS} best copies` }).waitFor();
    await copyPage.getByText(/The file is not on disk at the location the catalog records/).waitFor();
    await copyPage.getByText(join(app.vault, '2024', '03', 'GONE.JPG')).waitFor();
    assert.ok(existsSync(root), 'choosing the folder made the copy folder');

    // Another run holds the work gate: the page's start is refused with the gate's sentence.
    const other = await callCommand(app, 'vault_relocate_start', { speedLimitMbps: 0.02 });
    assert.ok(other.ok, JSON.stringify(other.value));
    await copyPage.getByRole('button', { name: `Copy ${PHOTOS} best copies` }).click();
    await copyPage
      .getByText(`Copy ${PHOTOS} best copies to ${root}. Nothing is deleted or moved. Every file is read back and checked byte for byte before it counts. You can pause and resume.`)
      .waitFor();
    await copyPage.getByRole('button', { name: 'Copy best copies' }).click();
    const refusal = copyPage.getByTestId('copy-failure');
    await refusal.waitFor();
    assert.equal(await refusal.innerText(), 'Writing the protected copy is running — pause or finish it on the Protected copy page first.');
    await page.screenshot({ path: join(shots, 'originals-refused.png') });
    assert.ok((await callCommand(app, 'job_cancel')).ok);
    for (let i = 0; i < 200 && (await callCommand(app, 'gate_status')).value.held; i++) await page.waitForTimeout(50);
    // The refusal stays until the next action.
    await copyPage.getByRole('button', { name: 'Check again' }).click();
    await refusal.waitFor({ state: 'detached' });

    // The run from the page: a speed limit slow enough to watch it go.
    await copyPage.getByRole('spinbutton').fill('0.25');
    await copyPage.getByRole('button', { name: /^Copy \d+ best cop(y|ies)$/ }).click();
    await copyPage.getByRole('button', { name: 'Copy best copies' }).click();
    const card = copyPage.getByRole('region', { name: 'Writing the protected copy' });
    await card.waitFor();
    await card.getByText(/^IMG_\d{4}\.JPG$/).waitFor();
    await card.getByRole('button', { name: 'Pause' }).waitFor();
    await page.screenshot({ path: join(shots, 'originals-running.png') });

    const report = copyPage.getByRole('region', { name: 'The last copy' });
    await report.waitFor({ timeout: TIMEOUT_MS * 2 });
    await copyPage.getByRole('button', { name: 'Everything is protected' }).waitFor();
    assert.equal(await copyPage.getByRole('button', { name: 'Everything is protected' }).isDisabled(), true);
    await report.getByText(/^Manifest:/).waitFor();
    await report.getByText(`GONE.JPG: not on disk at ${join(app.vault, '2024', '03', 'GONE.JPG')} — nothing to protect`).waitFor();
    await page.screenshot({ path: join(shots, 'originals-report.png') });

    // On disk: every photo in its dated folder, the rows and the manifest agree.
    const march = join(root, '2024', 'MAR');
    assert.equal(readdirSync(march).length, PHOTOS);
    assert.equal(catalogSql(app.vault, 'SELECT COUNT(*) FROM originals_files'), String(PHOTOS));
    const manifests = readdirSync(join(app.home, 'Backup', 'orrerium', 'manifests'));
    const last = manifests.sort().at(-1);
    const lines = readFileSync(join(app.home, 'Backup', 'orrerium', 'manifests', last), 'utf8').split('\r\n');
    assert.equal(lines[0], 'photo_id,name,bytes,hash,vault_path');
    for (const line of lines.slice(1)) assert.ok(line.endsWith(`,${march}`), line);

    // The smallest window still shows the report and the start button.
    await page.setViewportSize({ width: 940, height: 620 });
    await page.screenshot({ path: join(shots, 'originals-report-small.png') });
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe('the Protected copy page in the browser preview', { timeout: TIMEOUT_MS * 4 }, () => {
  const run = withOrrerium();

  it('picks a made-up folder, runs a made-up copy and is refused while other work runs', async () => {
    const page = await run.browser.newPage({ viewport: { width: 940, height: 620 } });
    page.setDefaultTimeout(TIMEOUT_MS);
    const problems = watchPreview(page);
    await page.goto(`${run.app.origin}/?demo`);
    await openProtectedCopy(page);
    const copyPage = page.getByTestId('protected-copy-page');

    await copyPage.getByRole('button', { name: 'Choose a drive…' }).click();
    const picker = page.getByTestId('picker');
    await picker.getByRole('button', { name: 'Photos', exact: true }).click();
    await picker.getByRole('button', { name: 'Camera Dump' }).click();
    await picker.getByRole('button', { name: 'Choose this folder' }).click();
    await copyPage.getByRole('heading', { name: 'Your protected copy' }).waitFor();
    await copyPage.getByRole('button', { name: '/media/you/Photos/Camera Dump/orrerium/pictures/originals' }).waitFor();

    const start = copyPage.getByRole('button', { name: /^Copy [\d,.\s]+ best copies$/ });
    await start.click();
    await copyPage.getByRole('button', { name: 'Copy best copies' }).click();
    const card = copyPage.getByRole('region', { name: 'Writing the protected copy' });
    await card.waitFor();
    await card.getByText(/^IMG_\d{4}\.JPG$/).waitFor();
    await page.screenshot({ path: join(shots, 'originals-preview-running.png') });
    await copyPage.getByRole('region', { name: 'The last copy' }).waitFor();
    await copyPage.getByRole('button', { name: 'Everything is protected' }).waitFor();
    await copyPage.getByText(/^IMG_2231\.JPG: not on disk at /).waitFor();
    await page.screenshot({ path: join(shots, 'originals-preview-report.png') });
    assert.deepEqual(problems, []);
    await page.close();

    // While the made-up rescan of the `busy` switch runs, a start is refused in the gate's words.
    const busy = await run.browser.newPage({ viewport: { width: 1380, height: 900 } });
    busy.setDefaultTimeout(TIMEOUT_MS);
    await busy.goto(`${run.app.origin}/?demo=busy`);
    await openProtectedCopy(busy);
    const busyPage = busy.getByTestId('protected-copy-page');
    await busyPage.getByRole('button', { name: 'Choose a drive…' }).click();
    await busy.getByTestId('picker').getByRole('button', { name: 'Choose this folder' }).click();
    await busyPage.getByRole('button', { name: /^Copy [\d,.\s]+ best copies$/ }).click();
    await busyPage.getByRole('button', { name: 'Copy best copies' }).click();
    await busyPage.getByTestId('copy-failure').getByText('An import or background job is running — pause or finish it first.').waitFor();
    await busy.screenshot({ path: join(shots, 'originals-preview-refused.png') });
    await busy.close();
  });
});
