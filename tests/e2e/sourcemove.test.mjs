// Moving an import's source files away and back on the real binary: a folder of photos is
// imported, and the Import page's History view offers "Move source files…" on its row. A
// folder inside the library is refused with its sentence and nothing is offered to start;
// a folder beside the photos is analysed (what moves, on which drive), the files move into
// it, and "Put them back" returns every one, byte for byte. Dismissing the offer takes the
// button away. Screens are photographed at 1380 × 900 and 940 × 620 and their sentences read.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { SHOTS, SMALL, TIMEOUT_MS, VAULT_ENV, WIDE, catalogSql, importFolder, ok, openPage, readScreen, withOrrerium, withPage, chooseFolderInPicker, noiseJpeg as noiseJpegOfSize } from './harness.mjs';

// Reads the screen's sentences at both sizes (readScreen), then photographs `target` in view
// at each size, where the panel under its row may lie below the window's edge.
async function look(page, name, target) {
  await readScreen(page, name);
  for (const viewport of [WIDE, SMALL]) {
    await page.setViewportSize(viewport);
    await target.evaluate((el) => el.scrollIntoView({ block: 'center' }));
    await page.screenshot({ path: join(SHOTS, `${name}-${viewport.width}.png`) });
  }
  await page.setViewportSize(WIDE);
}

// A JPEG of random noise: each unlike every other, so the import takes all of them in.
const noiseJpeg = (dir, name, seed) => noiseJpegOfSize(dir, name, seed, 280 + seed * 9, 200);

function fixture(home) {
  for (const [folder, seed] of [
    ['Card', 10],
    ['Download', 20],
  ]) {
    const dir = join(home, folder);
    mkdirSync(dir, { recursive: true });
    for (let i = 1; i <= 3; i++) noiseJpeg(dir, `IMG_${seed + i}.JPG`, seed + i);
  }
  mkdirSync(join(home, 'Sorted'), { recursive: true });
}

async function chooseInPicker(page, folder) {
  await page.getByTestId('source-move').getByRole('button', { name: 'Choose a folder…' }).click();
  await chooseFolderInPicker(page, folder);
}

async function openHistory(page) {
  await openPage(page, 'Import');
  const importPage = page.getByTestId('import-page');
  await importPage.getByRole('group', { name: 'Import view' }).getByRole('button', { name: 'History' }).click();
  const table = importPage.getByTestId('history-table');
  await table.waitFor();
  return table;
}

describe('moving source files after an import', { timeout: TIMEOUT_MS * 12 }, () => {
  const run = withOrrerium({ vault: 'Family', env: VAULT_ENV, prepare: fixture });
  let bytes;

  it('imports two folders, each offered for a move', async () => {
    const { app } = run;
    await importFolder(app, join(app.home, 'Card'));
    await importFolder(app, join(app.home, 'Download'));
    const offers = await ok(app, 'source_move_offers');
    assert.deepEqual(
      offers.map((o) => [o.batch_id, o.state]),
      [
        [2, 'offered'],
        [1, 'offered'],
      ],
    );
    bytes = Object.fromEntries(readdirSync(join(app.home, 'Card')).map((n) => [n, readFileSync(join(app.home, 'Card', n))]));
    assert.equal(Object.keys(bytes).length, 3);
  });

  it('refuses a folder inside the library, moves the files into another and puts them back', async () => {
    const { app, browser } = run;
    const card = join(app.home, 'Card');
    const sorted = join(app.home, 'Sorted');
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      const problems = [];
      page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
      const table = await openHistory(page);
      const row = table.locator('tr', { has: page.locator('td[data-label="#"]', { hasText: /^1$/ }) });
      await row.getByRole('button', { name: 'Move source files…' }).click();
      const panel = page.getByTestId('source-move');
      await panel.getByRole('heading', { name: 'Move the source files of import #1' }).waitFor();
      await panel.getByText('No folder chosen yet').waitFor();
      await look(page, 'source-move-open', panel);

      // Inside the library: the sentence says why, and nothing can be started.
      await chooseInPicker(page, app.vault);
      await panel.getByText(`${app.vault} is inside a folder Orrerium manages. This action moves YOUR source files`, { exact: false }).waitFor();
      assert.equal(await panel.getByRole('button', { name: /^Move \d+ files?$/ }).count(), 0);
      await look(page, 'source-move-refused', panel);

      await chooseInPicker(page, sorted);
      const analysis = panel.getByTestId('source-move-analysis');
      await analysis.getByText(new RegExp(`^3 files \\(.*\\) will move into ${sorted}, from 1 folder\\.$`)).waitFor();
      await analysis.getByText('They are on the same drive as that folder, so each one is moved by renaming it: nothing is copied.').waitFor();
      await analysis.getByText(card, { exact: true }).waitFor();
      await look(page, 'source-move-analysis', panel);

      await analysis.getByRole('button', { name: 'Move 3 files' }).click();
      const report = panel.getByTestId('source-move-report');
      await report.getByText(new RegExp(`^Moved 3 files \\(.*\\) to ${sorted}\\.$`)).waitFor({ timeout: TIMEOUT_MS * 2 });
      await look(page, 'source-move-moved', panel);
      for (const name of Object.keys(bytes)) {
        assert.ok(!existsSync(join(card, name)), `${name} left the card`);
        assert.deepEqual(readFileSync(join(sorted, name)), bytes[name]);
      }
      // The row now offers to put the files back.
      await row.getByRole('button', { name: 'Put source files back…' }).waitFor();

      await report.getByRole('button', { name: 'Put them back' }).click();
      await panel.getByTestId('source-move-report').getByText('Put back 3 files where they came from.').waitFor({ timeout: TIMEOUT_MS * 2 });
      await look(page, 'source-move-put-back', panel);
      for (const name of Object.keys(bytes)) assert.deepEqual(readFileSync(join(card, name)), bytes[name]);
      assert.deepEqual(readdirSync(sorted), []);
      await panel.getByText(/^.*: 3 files \(.*\) to .*Sorted — put back$/).waitFor();
      await row.getByRole('button', { name: 'Move source files…' }).waitFor();
      assert.equal(catalogSql(app.vault, 'SELECT state FROM source_move_runs'), 'undone');
      assert.deepEqual(problems, []);
    });
  });

  it('takes the button away once the offer is dismissed', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: SMALL, url: app.link }, async (page) => {
      const table = await openHistory(page);
      const row = table.locator('tr', { has: page.locator('td[data-label="#"]', { hasText: /^2$/ }) });
      await row.getByRole('button', { name: 'Move source files…' }).click();
      const panel = page.getByTestId('source-move');
      await panel.getByRole('heading', { name: 'Move the source files of import #2' }).waitFor();
      await panel.getByRole('button', { name: "Don't offer this again" }).click();
      await panel.waitFor({ state: 'detached' });
      assert.equal(await row.getByRole('button', { name: 'Move source files…' }).count(), 0);
      await look(page, 'source-move-dismissed', row);
      const offers = await ok(app, 'source_move_offers');
      assert.equal(offers.find((o) => o.batch_id === 2).state, 'dismissed');
    });
  });
});
