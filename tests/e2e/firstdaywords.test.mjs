// What a new user reads on the first day, where the figures and words used to disagree with
// what the program does, on the real binary: a declined copy the import cleared out to the
// Trash is brought back and imported from the Declined files screen; the AI question
// recommends an answer; the Import page says memes stay among the photographs; a search of
// photo text that finds nothing says no text was ever read; the detail panel sends a photo
// to the Trash behind the question that says what each way back brings back; the
// import history fits a window 1380 px wide; an export by year and month lands in the
// vault's own dated folders; Rapid classify's count of what Steward learned is the Sorting
// page's; and Home counts an Undo import among the undos, in the singular for one.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, copyFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import {
  SMALL,
  TIMEOUT_MS,
  VAULT_ENV,
  WIDE,
  catalogSql,
  idle,
  importFolder,
  ok,
  openFoot,
  openPage,
  readScreen,
  smoothJpeg,
  withOrrerium,
  withPage,
} from './harness.mjs';

function fixture(home) {
  const card = join(home, 'Card');
  const copies = join(home, 'Copies');
  const more = join(home, 'More');
  for (const d of [card, copies, more]) mkdirSync(d, { recursive: true });
  for (let seed = 1; seed <= 4; seed += 1) smoothJpeg(card, `P${seed}.jpg`, seed);
  execFileSync('exiftool', ['-q', '-overwrite_original', '-Make=Canon', '-Model=EOS R6', '-DateTimeOriginal=2022:06:01 10:00:00', card]);
  // A byte copy of P1 beside a new photo: the copy is declined, and Go in move mode clears it out.
  copyFileSync(join(card, 'P1.jpg'), join(copies, 'P1 again.jpg'));
  smoothJpeg(copies, 'P5.jpg', 5);
  smoothJpeg(more, 'P6.jpg', 6);
}

const planOf = (app, entry) =>
  Number(catalogSql(app.vault, `SELECT id FROM dup_plans WHERE kind='import' AND json_extract(source_json,'$.entry_id')=${entry}`));

async function scanAndGo(app, folder, transferMode) {
  const entry = await ok(app, 'queue_add', { path: folder });
  const id = typeof entry === 'number' ? entry : entry.id;
  await ok(app, 'import_plan_scan', { entryId: id, entryKind: 'folder' });
  await idle(app);
  await ok(app, 'import_plan_go', { planId: planOf(app, id), transferMode });
  await idle(app);
}

async function openHistory(page) {
  await openPage(page, 'Import');
  await page.getByRole('group', { name: 'Import view' }).getByRole('button', { name: 'History' }).click();
  await page.getByTestId('history-table').waitFor();
}

async function openSteward(page) {
  await openFoot(page, 'Settings');
  const screens = page.getByRole('navigation', { name: 'Settings screens' });
  const goTo = page.getByLabel('Go to');
  await Promise.race([screens.waitFor().catch(() => {}), goTo.waitFor().catch(() => {})]);
  if (await goTo.isVisible()) return goTo.selectOption({ label: 'Steward & AI' });
  const group = screens.getByRole('button', { name: /^Steward & privacy/ });
  if ((await group.getAttribute('aria-expanded')) !== 'true') await group.click();
  await screens.getByRole('button', { name: 'Steward & AI', exact: true }).click();
}

describe("a new user's first day: the words and figures agree with what happens", { timeout: TIMEOUT_MS * 30 }, () => {
  const run = withOrrerium({ vault: 'Family', env: VAULT_ENV, prepare: fixture });

  it('brings a declined copy back from the Trash and imports it, saying why its box is off', async () => {
    const { app, browser } = run;
    const settings = await ok(app, 'get_settings');
    await ok(app, 'set_settings', { newSettings: { ...settings, home_dashboard: true } });
    await importFolder(app, join(app.home, 'Card'));
    const source = join(app.home, 'Copies', 'P1 again.jpg');
    await scanAndGo(app, join(app.home, 'Copies'), 'move');
    assert.equal(catalogSql(app.vault, 'SELECT disposition FROM import_declined'), 'recycled');
    assert.equal(existsSync(source), false, 'the clear-out sent the declined copy to the Trash');

    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      await openHistory(page);
      await page.getByTestId('history-table').getByRole('button', { name: '1 declined' }).click();
      const screen = page.getByTestId('declined-screen');
      await screen.getByText('In the Trash', { exact: true }).waitFor();
      const box = screen.getByRole('checkbox', { name: 'Import P1 again.jpg anyway' });
      assert.equal(await box.isDisabled(), true);
      assert.match(await box.getAttribute('title'), /^This file is in the Trash, so it cannot be ticked with the others\./);
      await screen.getByTestId('in-trash-why').getByText('It cannot be ticked with the others while it is in the Trash.').waitFor();
      await readScreen(page, 'firstdaywords-declined-in-trash');

      await screen.getByTestId('rescue').click();
      await screen.getByText(/^Bring “P1 again\.jpg” back from the Trash and import it\? It goes back to .*\/Copies first/).waitFor();
      await readScreen(page, 'firstdaywords-declined-rescue-asked');
      await screen.getByRole('button', { name: 'Bring it back and import it', exact: true }).click();
      await screen.getByTestId('declined-result').getByText('1 file is now in your library.').waitFor();
      await screen.getByText(/^Imported anyway on /).waitFor();
      await readScreen(page, 'firstdaywords-declined-rescued');
    });
    assert.equal(existsSync(source), true, 'back where it was declined');
    assert.equal(catalogSql(app.vault, `SELECT COUNT(*) FROM photos WHERE source_path='${source}'`), '1');
    assert.equal(catalogSql(app.vault, 'SELECT disposition FROM import_declined'), 'left_in_place');
  });

  it('recommends an answer to the AI question and says at import that memes stay among the photographs', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      await openSteward(page);
      const card = page.getByTestId('ai-features-card');
      await card.waitFor();
      await card.getByText('Recommended', { exact: true }).waitFor();
      assert.match(await card.getByTestId('ai-recommended').innerText(), /^Recommended for most people: everything runs on this computer/);
      await card.scrollIntoViewIfNeeded();
      await readScreen(page, 'firstdaywords-ai-recommended');

      await openPage(page, 'Import');
      const line = page.getByTestId('memes-at-import');
      assert.match(await line.innerText(), /^Memes and screenshots stay among your photographs: Steward's filing is off/);
      await readScreen(page, 'firstdaywords-import-memes');
    });
  });

  it('says no photo text was ever read, and sends a photo to the Trash from its details', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      await openPage(page, 'Photos', 'Library');
      await page.getByRole('button', { name: /^Filters/ }).click();
      await page.getByRole('textbox', { name: 'Photo text' }).fill('EDISON');
      await page.getByText('No matches', { exact: true }).waitFor();
      await page.getByText(/^Orrerium has not read the words inside any photo yet, so a search of photo text cannot find anything\./).waitFor();
      assert.equal(await page.getByText('Try widening the date range, or clear a filter.').count(), 0);
      await readScreen(page, 'firstdaywords-no-text-read');
      await page.getByRole('button', { name: 'Clear filters' }).first().click();

      // The details offer the removal where the photo is met, with the viewer's question.
      await page.locator('.tile[title^="P3.jpg"]').first().click();
      const panel = page.getByRole('dialog', { name: /^Photo details — / });
      assert.equal(await panel.getByTestId('where-remove').count(), 0);
      await panel.getByRole('button', { name: 'Send to the Trash…' }).click();
      const question =
        /^Send this photo to the Trash\? Undo, in the side bar, brings it back with everything Orrerium knew about it\. Restoring it from your desktop's Trash brings back only the file/;
      await panel.getByText(question).waitFor();
      await readScreen(page, 'firstdaywords-remove-question');
      await panel.getByRole('button', { name: 'Keep it' }).click();
      assert.equal(await panel.getByText(question).count(), 0);
      assert.equal(catalogSql(app.vault, "SELECT COUNT(*) FROM photos WHERE original_name='P3.jpg'"), '1');

      await panel.getByRole('button', { name: 'Send to the Trash…' }).click();
      await panel.getByRole('button', { name: 'Send it to the Trash' }).click();
      await page.getByRole('status').filter({ hasText: 'The photo went to the Trash.' }).waitFor();
      await panel.waitFor({ state: 'hidden' });
      assert.equal(catalogSql(app.vault, "SELECT COUNT(*) FROM photos WHERE original_name='P3.jpg'"), '0');
      assert.equal(await page.locator('.tile[title^="P3.jpg"]').count(), 0);
      await readScreen(page, 'firstdaywords-removed-from-details');
    });
  });

  it('fits the import history into a window 1380 px wide and exports into the vault’s own dated folders', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      await openHistory(page);
      const wrap = page.locator('.table-wrap');
      const [scroll, client] = await wrap.evaluate((el) => [el.scrollWidth, el.clientWidth]);
      assert.ok(scroll <= client, `the history is ${scroll} px wide in ${client} px`);
      const last = page.getByTestId('history-table').getByRole('button', { name: /^Undo import #\d+$/ }).first();
      const [button, box] = [await last.boundingBox(), await wrap.boundingBox()];
      assert.ok(button.x + button.width <= box.x + box.width + 0.5, 'the row’s last button is in sight');
      await readScreen(page, 'firstdaywords-history');

      await openPage(page, 'Photos', 'Library');
      await page.getByRole('button', { name: 'Export…' }).click();
      const panel = page.getByTestId('export-panel');
      const structure = panel.getByRole('group', { name: 'Export folder structure' });
      assert.equal(await structure.getByRole('button', { name: 'Year / month, as in your library' }).getAttribute('aria-pressed'), 'true');
      await readScreen(page, 'firstdaywords-export');
      await page.keyboard.press('Escape');
    });
    const out = join(app.home, 'Out');
    mkdirSync(out, { recursive: true });
    await ok(app, 'export_start', { filter: {}, dest: out, structure: 'year_month' });
    await idle(app);
    const rel = catalogSql(app.vault, "SELECT rel_path FROM photos WHERE original_name='P2.jpg'");
    assert.equal(rel, 'Photographs/Originals/2022/06 JUN/P2.jpg');
    assert.equal(existsSync(join(out, '2022', '06 JUN', 'P2.jpg')), true, 'the export has the vault’s 2022/06 JUN');
  });

  it('counts what Steward learned as the Sorting page does, and an Undo import among the undos', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      await openPage(page, 'Sorting', 'Steward & AI');
      await page.getByRole('button', { name: 'Rapid classify…' }).first().click();
      const dialog = page.getByRole('dialog', { name: 'File photos quickly' });
      await dialog.getByTestId('rapid-stage').locator('img').first().waitFor();
      // Into Unknown (it teaches nothing), then into Memes (it does).
      await dialog.getByRole('button', { name: /Unknown$/ }).click();
      await dialog.getByTestId('rapid-progress').getByText(/1 filed/).waitFor();
      await dialog.getByRole('button', { name: /Memes$/ }).click();
      await dialog.getByTestId('rapid-progress').getByText(/2 filed/).waitFor();
      await dialog.getByText(/^Steward has learned from 1 correction\.$/).waitFor();
      await dialog.getByTestId('rapid-teaches-nothing').waitFor();
      await readScreen(page, 'firstdaywords-rapid');
      await dialog.getByRole('button', { name: 'Close' }).click();
      const decisions = page.locator('.chip', { has: page.getByText('Your decisions', { exact: true }) }).first().locator('strong');
      await page.waitForFunction((el) => el.textContent?.trim() === '1', await decisions.elementHandle());
      await readScreen(page, 'firstdaywords-sorting');
    });

    await scanAndGo(app, join(app.home, 'More'), 'copy');
    const batch = Number(catalogSql(app.vault, "SELECT batch_id FROM photos WHERE original_name='P6.jpg'"));
    await ok(app, 'delete_import', { batchId: batch });
    await idle(app);
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      await openPage(page, 'Home', 'Library');
      const undos = page.getByTestId('undos-ever');
      assert.equal((await undos.innerText()).replace(/\s+/g, ' ').trim(), '1 Undo ever run');
      await readScreen(page, 'firstdaywords-home-undos');
    });
    await ok(app, 'undo_last_action_start');
    await idle(app);
    await withPage(browser, { viewport: SMALL, url: app.link }, async (page) => {
      await openPage(page, 'Home', 'Library');
      assert.equal((await page.getByTestId('undos-ever').innerText()).replace(/\s+/g, ' ').trim(), '2 Undos ever run');
    });
  });
});
