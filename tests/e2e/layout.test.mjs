// The three folder-layout cards of the Protected copy page on the real binary: a library of a
// few photos filed by year and month name, what a move into another shape would do, the
// reorganisation typed MOVE and followed to its report (the setting follows), the check that
// every photograph is in its category's folder, and the reorganisation through the holding
// area: undone once, then applied with DELETE. Every sentence is read at both window sizes.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, renameSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { before, describe, it } from 'node:test';
import { SHOTS, SMALL, TIMEOUT_MS, VAULT_ENV, WIDE, catalogSql, describeFiles, idle, missingCommandNote, ok, openPage, withOrrerium } from './harness.mjs';

const PHOTOS = 6;

// Photographs the card at both window sizes, scrolled to its top, and reads the page's text
// for words that do not belong on Linux and values never filled in.
async function look(page, card, name) {
  mkdirSync(SHOTS, { recursive: true });
  for (const viewport of [WIDE, SMALL]) {
    await page.setViewportSize(viewport);
    // The page's own scroller brings the card up.
    await card.evaluate((el) => {
      let scroller = el.parentElement;
      while (scroller && !/(auto|scroll)/.test(getComputedStyle(scroller).overflowY)) scroller = scroller.parentElement;
      if (scroller) scroller.scrollTop += el.getBoundingClientRect().top - scroller.getBoundingClientRect().top - 8;
    });
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    await page.screenshot({ path: join(SHOTS, `${name}-${viewport.width}.png`) });
  }
  await page.setViewportSize(WIDE);
  const text = await page.locator('body').innerText();
  assert.doesNotMatch(text, /Recycle Bin|Explorer|undefined|NaN|\[object Object\]/, `${name}:\n${text}`);
}

describe('the folder layout cards', { timeout: TIMEOUT_MS * 10 }, () => {
  const run = withOrrerium({ vault: 'Layouts', env: VAULT_ENV });

  before(async () => {
    const { app } = run;
    const folder = join(app.vault, 'Photographs', 'Originals', '2024', '07 JUL');
    mkdirSync(folder, { recursive: true });
    const rows = [];
    for (let i = 1; i <= PHOTOS; i++) {
      const name = `IMG_${1000 + i}.JPG`;
      writeFileSync(join(folder, name), `photo ${i}`.repeat(200));
      rows.push(
        `('${String(i).padStart(64, '0')}', ${`photo ${i}`.length * 200}, '2024-07-${String(i).padStart(2, '0')} 10:00:00', 2024, 7, 'Photographs/Originals/2024/07 JUL/${name}', '${name}')`,
      );
    }
    writeFileSync(join(folder, 'IMG_1001.JPG.xmp'), '<x:xmpmeta/>');
    catalogSql(app.vault, `INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES ${rows.join(',')};`);
    // Every move proves the photo's file first: the rows describe the files written for them.
    describeFiles(app.vault, catalogSql(app.vault, 'SELECT id FROM photos ORDER BY id').split('\n'));
    // The sidecar is the photo's as an import records it: a reorganisation carries only a side
    // file a row names.
    const side = join(folder, 'IMG_1001.JPG.xmp');
    const sideHash = execFileSync('b3sum', ['--no-names', side], { encoding: 'utf8' }).trim();
    catalogSql(
      app.vault,
      `INSERT INTO photo_companions(photo_id, kind, source_name, path, staged, bytes, hash)
       SELECT id, 'xside', 'IMG_1001.JPG.xmp', '${side}', 0, ${statSync(side).size}, '${sideHash}' FROM photos WHERE original_name='IMG_1001.JPG';`,
    );
  });

  it('shows what would move, reorganises with MOVE, checks the folders and reorganises through the holding area', async () => {
    const { app, browser } = run;
    const page = await browser.newPage({ viewport: { width: 1380, height: 900 } });
    page.setDefaultTimeout(TIMEOUT_MS);
    const problems = [];
    page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
    // The browser notes the refused mark (answered 400) on its console; that one is expected.
    const refusedMark = (m) => m.location().url.endsWith('/ipc/restructure_mark') && m.text().includes('status of 400');
    page.on('console', (m) => m.type() === 'error' && !missingCommandNote(m) && !refusedMark(m) && problems.push(`console: ${m.text()}`));
    await page.goto(app.link);
    await openPage(page, 'Protected copy', 'Safety & storage');
    const copyPage = page.getByTestId('protected-copy-page');

    // The first card: the layout in force and the six to choose from.
    const first = copyPage.locator('#library-folder-structure');
    await first.getByRole('heading', { name: 'Library folder structure' }).waitFor();
    await first.getByText('2024/07 JUL', { exact: true }).first().waitFor();
    const analyse = first.getByRole('button', { name: 'Show me what would move' });
    assert.equal(await analyse.isDisabled(), true, 'the layout in force has nothing to show');
    const staged = copyPage.locator('#reorganise-with-an-undo');
    await staged.getByText('Pick a different folder structure above first.').waitFor();
    assert.equal(await staged.getByRole('button', { name: 'Reorganise, with an undo…' }).isDisabled(), true);
    await look(page, first, 'layout-cards');

    await first.getByRole('radio', { name: '2024/07', exact: true }).check();
    await analyse.click();
    const analysis = first.getByRole('region', { name: 'What would move' });
    await analysis.waitFor();
    await analysis.getByText(`Files move within: ${join(app.vault, 'Photographs', 'Originals')}`).waitFor();
    assert.match(await analysis.innerText(), new RegExp(`${PHOTOS}\\s+Would move`, "i"));
    await first.getByRole('button', { name: 'Reorganise library…' }).click();
    await first.getByText(`Move ${PHOTOS} photos from 2024/07 JUL into 2024/07. Every move is recorded, so the whole reorganisation can be undone.`).waitFor();
    const word = first.getByPlaceholder('MOVE');
    const go = first.getByRole('button', { name: 'Reorganise library', exact: true });
    await word.fill('move');
    assert.equal(await go.isDisabled(), true, 'the typed word counts its letter case');
    await word.fill('MOVE');
    await look(page, first, 'layout-confirm');
    await go.click();
    const report = first.getByRole('region', { name: 'The last reorganisation' });
    await report.waitFor({ timeout: TIMEOUT_MS * 2 });
    assert.match(await report.innerText(), new RegExp(`${PHOTOS}\\s+Moved`, "i"));
    await look(page, first, 'layout-report');

    // The photos and the sidecar moved, and the setting now names the new shape.
    const moved = join(app.vault, 'Photographs', 'Originals', '2024', '07');
    assert.equal(readdirSync(moved).length, PHOTOS + 1);
    assert.ok(existsSync(join(moved, 'IMG_1001.JPG.xmp')));
    for (let i = 0; i < 50 && (await ok(app, 'get_settings')).library_layout !== 'yyyy_mm'; i++) await page.waitForTimeout(100);
    assert.equal((await ok(app, 'get_settings')).library_layout, 'yyyy_mm');
    await first.getByRole('radio', { name: '2024/07 Current' }).waitFor();

    // The second card: every photograph is already where its category and date say.
    const second = copyPage.locator('#move-everything-into-its-folder');
    await second.getByRole('button', { name: 'Show me what would move' }).click();
    await second.getByText('Every photograph is already in the folder the rules name.').waitFor();
    await second.getByText(`Dated folders stay as they are: 2024/07. Files only ever move within ${app.vault}.`).waitFor();
    await look(page, second, 'layout-conform');

    // The third card: through the holding area into year and month name, then undone.
    await first.getByRole('radio', { name: '2024/JUL', exact: true }).check();
    await staged.getByRole('button', { name: 'Reorganise, with an undo…' }).click();
    await staged
      .getByText('Move every photograph from 2024/07 into 2024/JUL through the holding area. Nothing is deleted. At the end you choose whether to apply or undo.')
      .waitFor();
    await staged.getByPlaceholder('MOVE').fill('MOVE');
    await staged.getByRole('button', { name: 'Start the reorganisation' }).click();
    await staged.getByRole('button', { name: 'Apply the updates…' }).waitFor({ timeout: TIMEOUT_MS * 2 });
    await staged.getByText('Every photograph is at its new place. Nothing has been deleted — apply the updates, or undo it.').waitFor();
    await staged.getByText(/^Undoing this would take about \d+\.\ds — 6 photographs, two moves each, on a /).waitFor();
    await look(page, staged, 'layout-staged');
    assert.equal(readdirSync(join(app.vault, 'Photographs', 'Originals', '2024', 'JUL')).length, PHOTOS + 1);

    await staged.getByRole('button', { name: 'Undo it…' }).click();
    await staged.getByText(`Put all ${PHOTOS} photographs back exactly where they started. Nothing is deleted.`).waitFor();
    await staged.getByRole('button', { name: 'Undo it', exact: true }).click();
    await staged.getByText('Last job: Every photograph is back where it started. Nothing was deleted.').waitFor({ timeout: TIMEOUT_MS * 2 });
    assert.equal(readdirSync(moved).length, PHOTOS + 1);
    await look(page, staged, 'layout-undone');

    // Again, and this time applied: the emptied folders go to the Trash after DELETE.
    await staged.getByRole('button', { name: 'Reorganise, with an undo…' }).click();
    await staged.getByPlaceholder('MOVE').fill('MOVE');
    await staged.getByRole('button', { name: 'Start the reorganisation' }).click();
    await staged.getByRole('button', { name: 'Apply the updates…' }).click({ timeout: TIMEOUT_MS * 2 });
    await staged.getByText(/^Apply the updates\. 6 photographs stay where they are now\. The empty folders they came out of go to the Trash/).waitFor();
    const apply = staged.getByRole('button', { name: 'Apply the updates', exact: true });
    await staged.getByPlaceholder('DELETE').fill('delete');
    assert.equal(await apply.isDisabled(), true);
    await staged.getByPlaceholder('DELETE').fill('DELETE');
    await apply.click();
    const applied = staged.getByRole('region', { name: 'The updates applied' });
    await applied.waitFor({ timeout: TIMEOUT_MS * 2 });
    await applied.getByText(/^Applied\. 2 empty folder\(s\) went to the Trash; every photograph is at its new place\./).waitFor();
    await look(page, staged, 'layout-applied');
    assert.equal(existsSync(moved), false, 'the emptied month folder went to the Trash');
    for (let i = 0; i < 50 && (await ok(app, 'get_settings')).library_layout !== 'yyyy_mmm'; i++) await page.waitForTimeout(100);
    assert.equal((await ok(app, 'get_settings')).library_layout, 'yyyy_mmm');

    // A refusal is shown as its sentence and moves nothing: with the files gone from where
    // the catalog says, no photograph needs to move.
    const july = join(app.vault, 'Photographs', 'Originals', '2024', 'JUL');
    renameSync(july, `${july} away`);
    await first.getByRole('radio', { name: '2024', exact: true }).check();
    await staged.getByRole('button', { name: 'Reorganise, with an undo…' }).click();
    await staged.getByPlaceholder('MOVE').fill('MOVE');
    await staged.getByRole('button', { name: 'Start the reorganisation' }).click();
    await staged.getByTestId('staged-failure').getByText('No photograph needs to move to file the library as 2024.').waitFor();
    await look(page, staged, 'layout-refused');
    renameSync(`${july} away`, july);
    assert.equal(readdirSync(july).length, PHOTOS + 1);
    await idle(app);
    assert.deepEqual(problems, []);
    await page.close();
  });
});
