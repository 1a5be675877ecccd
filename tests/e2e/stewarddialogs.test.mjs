// Steward's review dialogs, its settings and the wizard's sharing step on the real binary.
// Six photos are imported; three carry a meme guess. "Review Steward's guesses" files two of
// the three as Memes with Correct (the third goes back to wait) and "Put them back" undoes
// the batch; "Confirm Steward's photographs" sets one photograph to Screenshots and accepts
// the rest as photographs in one step, then hands over to the review of the other guesses.
// Settings › Steward & AI checks the shelf, goes back to the previous base model, shows what
// was learned, exports and imports the profile and reads the text in the photos with its job.
// The New vault wizard's Sharing step switches lessons on and photos on only after SHARE.
// The same dialogs and sections work in the browser preview. Screens are photographed at
// 1380 × 900 and 940 × 620 and their sentences read.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  TIMEOUT_MS,
  VAULT_ENV,
  WIDE,
  callCommand,
  catalogSql,
  importFolder,
  launchBrowser,
  ok,
  openFoot,
  openPage,
  readScreen,
  smoothJpeg,
  startOrrerium,
  watchPreview,
  withOrrerium,
  withPage,
} from './harness.mjs';

const NAMES = ['Alder.jpg', 'Birch.jpg', 'Cedar.jpg', 'Dogwood.jpg', 'Elm.jpg', 'Fir.jpg'];
const MEMES = NAMES.slice(0, 3);

// A base model as the sorter ships it: its checksum is the BLAKE3 of its canonical text.
function baseModel(version) {
  const canonical = `{"format":"steward-base-model","format_version":1,"domain":"orrerium.sort","version":"${version}","trained_at":"2026-04-01","trained_on_events":12,"axis":[],"restraint":[]}`;
  const checksum = execFileSync('b3sum', ['--no-names'], { input: canonical, encoding: 'utf8' }).trim();
  return JSON.stringify({ ...JSON.parse(canonical), checksum }, null, 2);
}

const baseFolder = (home) => join(home, '.local', 'share', 'Orrerium', 'steward', 'base');

function fixture(home) {
  const card = join(home, 'Card');
  mkdirSync(card, { recursive: true });
  NAMES.forEach((name, i) => smoothJpeg(card, name, 5 + i * 9));
  const base = baseFolder(home);
  mkdirSync(base, { recursive: true });
  writeFileSync(join(base, 'current.json'), baseModel('0.5.0'));
  writeFileSync(join(base, 'previous.json'), baseModel('0.4.0'));
}

// A stat tile: its number, then its label.
const chip = (value, label) => new RegExp(`^${value}\\s*${label}$`);

const kindOf = (vault, name) => catalogSql(vault, `SELECT COALESCE(routed_kind, '') FROM photos WHERE original_name='${name}'`);

async function openStewardSettings(page) {
  await openFoot(page, 'Settings');
  const screens = page.getByRole('navigation', { name: 'Settings screens' });
  const group = screens.getByRole('button', { name: /^Steward & privacy/ });
  if ((await group.getAttribute('aria-expanded')) !== 'true') await group.click();
  await screens.getByRole('button', { name: 'Steward & AI', exact: true }).click();
}

describe("Steward's review dialogs and settings", { timeout: TIMEOUT_MS * 16 }, () => {
  const run = withOrrerium({ vault: 'Steward', env: VAULT_ENV, prepare: fixture });

  it('imports six photos, three of them guessed to be memes', async () => {
    const { app } = run;
    await importFolder(app, join(app.home, 'Card'));
    const list = MEMES.map((n) => `'${n}'`).join(',');
    catalogSql(app.vault, `UPDATE photos SET meme_reasons='#meme,caption_band', meme_score=83 WHERE original_name IN (${list})`);
    assert.equal(catalogSql(app.vault, "SELECT COUNT(*) FROM photos WHERE routed_kind IS NULL"), '6');
  });

  it('corrects a batch in Review, and puts it back as one batch', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      const problems = [];
      page.on('pageerror', (e) => problems.push(e.message));
      await openPage(page, 'Sorting', 'Steward & AI');
      await page.getByRole('button', { name: "Review Steward's guesses" }).click();
      const dialog = page.getByRole('dialog', { name: "Review Steward's guesses" });
      const tabs = dialog.getByRole('group', { name: "Steward's guesses" });
      await tabs.getByRole('button', { name: 'Memes (3)' }).waitFor();
      await tabs.getByRole('button', { name: 'Photographs (3)' }).waitFor();
      assert.equal(await tabs.getByRole('button', { name: 'Memes (3)' }).getAttribute('aria-pressed'), 'true');
      const line = dialog.getByTestId('batch-line');
      await line.getByText('Batch 1 of 1 · 3 photos · 0 ticked').waitFor();
      // Page Down before anything was done only says what to do first.
      await dialog.focus();
      await page.keyboard.press('PageDown');
      await dialog.getByTestId('review-hint').getByText('Press Correct, All approved or Skip this batch first.').waitFor();

      const tiles = dialog.getByRole('checkbox');
      assert.equal(await tiles.count(), 3);
      const label = await tiles.first().getAttribute('aria-label');
      assert.match(label, /, Steward guessed Memes, 83 of 98, not ticked$/);
      await tiles.nth(0).click();
      await tiles.nth(1).click();
      await line.getByText('Batch 1 of 1 · 3 photos · 2 ticked').waitFor();
      // Space ticks the focused photo once: the button under it does not tick it again.
      await page.keyboard.press('Space');
      await line.getByText('Batch 1 of 1 · 3 photos · 1 ticked').waitFor();
      await page.keyboard.press('Space');
      await line.getByText('Batch 1 of 1 · 3 photos · 2 ticked').waitFor();
      await dialog.getByText('Correct files the 2 ticked as Memes and sends the 1 unticked back to Sort the Others.').waitFor();
      await readScreen(page, 'steward-review-ticked');
      await dialog.getByRole('button', { name: 'Correct · 2' }).click();

      const notice = dialog.getByTestId('review-notice');
      await notice.getByText('2 filed as Memes. 1 went back to Sort the Others.').waitFor();
      assert.equal(catalogSql(app.vault, "SELECT COUNT(*) FROM photos WHERE routed_kind='memes'"), '2');
      assert.match(await dialog.getByTestId('review-said').innerText(), /^2 filed as Memes\. 1 back to Sort the Others\. Batch 2 of /);
      // The one left unticked was stepped over: nothing further waits in this round of the tab.
      await dialog.getByText('No Memes guesses left').waitFor();
      await dialog.getByRole('button', { name: "Review Steward's other guesses" }).waitFor();
      await readScreen(page, 'steward-review-corrected');

      await notice.getByRole('button', { name: 'Put them back' }).click();
      await line.getByText('Batch 1 of 1 · 3 photos · 0 ticked').waitFor();
      assert.equal(catalogSql(app.vault, "SELECT COUNT(*) FROM photos WHERE routed_kind IS NOT NULL"), '0');
      await tabs.getByRole('button', { name: 'Memes (3)' }).waitFor();

      // Going back again finds nothing left to undo, and says so.
      await dialog.getByRole('button', { name: 'Back one batch' }).click();
      await dialog.getByText('“Back one batch”: Nothing to go back to yet.').waitFor();
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      assert.deepEqual(problems, []);
    });
  });

  it('confirms the photographs with one set elsewhere, then shows the other guesses', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      await openPage(page, 'Sorting', 'Steward & AI');
      await page.getByRole('button', { name: "Confirm Steward's photographs" }).click();
      const dialog = page.getByRole('dialog', { name: "Confirm Steward's photographs" });
      const subtitle = dialog.getByTestId('confirm-subtitle');
      await subtitle.getByText('3 photos · 3 ticked · 0 changed').waitFor();
      const grid = dialog.getByRole('listbox', { name: "Steward's photographs" });
      const first = grid.getByRole('option').first();

      // Marking a selected photo takes it out of the grid; Ctrl+Z unmarks it and brings it back.
      await grid.getByRole('option').nth(2).click();
      await dialog.getByRole('group', { name: 'Selection' }).getByText('1 selected').waitFor();
      await page.keyboard.press('Delete');
      await dialog.getByTestId('confirm-notice').getByText('1 marked for deletion. 1 marked in all.').waitFor();
      await subtitle.getByText('2 photos · 2 ticked · 0 changed').waitFor();
      assert.equal(catalogSql(app.vault, 'SELECT COUNT(*) FROM steward_marks'), '1');
      await page.keyboard.press('Control+z');
      await subtitle.getByText('3 photos · 3 ticked · 0 changed').waitFor();
      assert.equal(catalogSql(app.vault, 'SELECT COUNT(*) FROM steward_marks'), '0');
      await page.keyboard.press('Control+a');
      await dialog.getByRole('group', { name: 'Selection' }).getByText('3 selected').waitFor();
      await page.keyboard.press('Escape');
      await dialog.getByRole('group', { name: 'Selection' }).waitFor({ state: 'detached' });

      const name = (await first.getAttribute('aria-label')).replace(/, ticked$/, '');
      await first.click({ button: 'right' });
      await readScreen(page, 'steward-confirm-picker');
      await dialog.getByRole('group', { name: 'Set category' }).getByRole('button', { name: /Screenshots$/ }).click();
      await subtitle.getByText('3 photos · 2 ticked · 1 changed').waitFor();
      await dialog.getByTestId('confirm-notice').getByText(`${name} will be filed as Screenshots when you accept.`).waitFor();
      await dialog.getByText('Accept all photograph labels writes “Photographs” for 2 photos and files 1 changed photo where you set them.').waitFor();
      await readScreen(page, 'steward-confirm');

      await dialog.getByRole('button', { name: 'Accept all photograph labels · 3' }).click();
      await dialog.waitFor({ state: 'detached' });
      await page.getByTestId('sorting-message').getByText("2 photographs confirmed. 1 filed where you set it. Now showing Steward's other guesses.").waitFor();
      const review = page.getByRole('dialog', { name: "Review Steward's guesses" });
      await review.getByRole('group', { name: "Steward's guesses" }).getByRole('button', { name: 'Memes (3)' }).waitFor();
      assert.equal(kindOf(app.vault, name), 'screenshots');
      assert.equal(catalogSql(app.vault, 'SELECT COUNT(*) FROM steward_stamps'), '2');
      assert.equal(catalogSql(app.vault, "SELECT count FROM steward_back_stack WHERE kind='accept_all'"), '2');
      assert.equal(catalogSql(app.vault, "SELECT COUNT(*) FROM sort_corrections WHERE source='steward_trainer'") !== '0', true);
      await page.keyboard.press('Escape');
      await review.waitFor({ state: 'detached' });
    });
  });

  it('shows the Steward sections: model check and going back, what was learned, the profile and reading text', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      const problems = [];
      page.on('pageerror', (e) => problems.push(e.message));
      await openStewardSettings(page);
      const model = page.locator('#stewardmodel');
      const facts = model.getByTestId('steward-model-facts');
      await facts.getByText('0.5.0', { exact: true }).waitFor();
      await facts.getByText('12 lessons', { exact: true }).waitFor();
      // This build pins no signing key: the model says so, and the check answers at once
      // without asking anyone.
      await model.getByText(/^No public key pinned: /).waitFor();
      await readScreen(page, 'steward-settings-model');
      await model.getByRole('button', { name: 'Check now' }).click();
      assert.match(await model.getByTestId('steward-model-check').innerText(), /key/i);

      await model.getByRole('button', { name: 'Go back to 0.4.0' }).click();
      await model.getByRole('button', { name: 'Use 0.4.0 again' }).click();
      await model.getByTestId('steward-model-back').getByText(/^The previous base model is in use again\./).waitFor();
      await facts.getByText('0.4.0', { exact: true }).waitFor();
      assert.equal(JSON.parse(readFileSync(join(baseFolder(app.home), 'current.json'), 'utf8')).version, '0.4.0');
      await model.getByRole('button', { name: 'Go back to 0.5.0' }).waitFor();

      const stats = page.locator('#stewardstats').getByTestId('steward-stats');
      const decisions = catalogSql(app.vault, 'SELECT COUNT(*) FROM sort_corrections');
      await stats.getByText(chip(decisions, 'decisions on record')).waitFor();
      await stats.getByText(chip(0, 'lessons sealed for the trainer')).waitFor();

      const profile = page.locator('#steward');
      await profile.getByRole('button', { name: 'Export profile…' }).click();
      const picker = page.getByTestId('picker');
      await picker.getByText('Save your Steward profile').waitFor();
      await picker.locator('ul.entries[aria-busy="false"]').waitFor();
      await picker.getByTestId('picker-path').fill(app.home);
      await picker.getByRole('button', { name: 'Go', exact: true }).click();
      await page.waitForFunction((home) => document.querySelector('[data-testid="picker-path"]')?.value === home, app.home);
      await picker.getByRole('button', { name: 'Save', exact: true }).click();
      const saved = join(app.home, 'Orrerium.stewardprofile');
      await profile.getByTestId('steward-profile-done').getByText(`Steward profile saved to: ${saved}`).waitFor();
      await profile.getByRole('button', { name: 'Import profile…' }).click();
      await picker.getByText('Choose a .stewardprofile file to import').waitFor();
      await picker.locator('ul.entries[aria-busy="false"]').waitFor();
      await picker.getByTestId('picker-path').fill(app.home);
      await picker.getByRole('button', { name: 'Go', exact: true }).click();
      // Go reads the folder again, and a new listing forgets what was ticked in the one before:
      // the file is ticked once the listing asked for is in, and Choose pressed once it shows.
      await picker.locator('ul.entries[aria-busy="false"]').waitFor();
      const profileFile = picker.getByRole('button', { name: /^Orrerium\.stewardprofile/ });
      await profileFile.click();
      await picker.locator('ul.entries[aria-busy="false"] button[aria-pressed="true"]', { hasText: 'Orrerium.stewardprofile' }).waitFor();
      await picker.getByRole('button', { name: 'Choose', exact: true }).click();
      // Importing what this library already knows adds nothing.
      await profile.getByTestId('steward-profile-done').getByText(/^Imported 0 new corrections, \d+ already known\.$/).waitFor();

      const text = page.locator('#text');
      const counts = text.getByTestId('ocr-counts');
      await counts.getByText(chip(6, 'photos readable')).waitFor();
      await counts.getByText(chip(6, 'still to read')).waitFor();
      await readScreen(page, 'steward-settings');
      await text.getByRole('button', { name: 'Read text in 6 photos' }).click();
      await text.getByTestId('ocr-read-done').getByText('Read 6 photos; 0 contained text.').waitFor();
      await text.getByRole('button', { name: 'Every readable photo has been read' }).waitFor();
      await counts.getByText(chip(6, 'already read')).waitFor();
      assert.equal(catalogSql(app.vault, "SELECT state FROM jobs WHERE kind='ocr_scan' ORDER BY id DESC LIMIT 1"), 'done');
      await readScreen(page, 'steward-settings-read');
      assert.deepEqual(problems, []);
    });
  });

  it('works in the browser preview', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: WIDE }, async (page) => {
      const problems = watchPreview(page);
      await page.goto(`${app.origin}/?demo`);
      await openPage(page, 'Sorting', 'Steward & AI');
      await page.getByRole('button', { name: "Review Steward's guesses" }).click();
      const review = page.getByRole('dialog', { name: "Review Steward's guesses" });
      await review.getByTestId('batch-line').getByText(/^Batch 1 of \d+ · 48 photos · 0 ticked$/).waitFor();
      await review.focus();
      await page.keyboard.press('a');
      await review.getByTestId('batch-line').getByText(/· 48 ticked$/).waitFor();
      await page.keyboard.press('Control+Enter');
      await review.getByTestId('review-notice').getByText('48 filed as Memes.').waitFor();
      await review.getByTestId('batch-line').getByText(/^Batch 2 of \d+ · 48 photos · 0 ticked$/).waitFor();
      await readScreen(page, 'steward-review-preview');
      await review.getByTestId('review-notice').getByRole('button', { name: 'Put them back' }).click();
      await review.getByTestId('batch-line').getByText(/^Batch 1 of /).waitFor();
      await page.keyboard.press('Escape');
      await review.waitFor({ state: 'detached' });

      await page.getByRole('button', { name: "Confirm Steward's photographs" }).click();
      const confirm = page.getByRole('dialog', { name: "Confirm Steward's photographs" });
      const subtitle = await confirm.getByTestId('confirm-subtitle').innerText();
      const total = Number(subtitle.match(/^([\d,]+) photos/)[1].replace(/,/g, ''));
      assert.ok(total > 500, subtitle);
      await readScreen(page, 'steward-confirm-preview');
      await confirm.getByRole('button', { name: /^Accept all photograph labels · / }).click();
      await confirm.waitFor({ state: 'detached' });
      await page.getByTestId('sorting-message').getByText(`${total.toLocaleString('en-US')} photographs confirmed. Now showing Steward's other guesses.`).waitFor();
      await page.getByRole('dialog', { name: "Review Steward's guesses" }).waitFor();
      await page.keyboard.press('Escape');

      await openStewardSettings(page);
      await page.locator('#stewardmodel').getByRole('button', { name: 'Go back to 0.4.0' }).click();
      await page.getByRole('button', { name: 'Use 0.4.0 again' }).click();
      await page.getByTestId('steward-model-back').getByText(/^The previous base model is in use again\./).waitFor();
      await page.locator('#stewardstats').getByText('lessons sealed for the trainer').waitFor();
      const text = page.locator('#text');
      await text.getByRole('button', { name: /^Read text in [\d,]+ photos$/ }).click();
      await text.getByTestId('ocr-read-done').getByText(/^Read [\d,]+ photos; [\d,]+ contained text\.$/).waitFor();
      await readScreen(page, 'steward-settings-preview');
      assert.deepEqual(problems, []);
    });
  });
});

describe("the New vault wizard's sharing step", { timeout: TIMEOUT_MS * 6 }, () => {
  let app;
  let browser;

  before(async () => {
    app = await startOrrerium({ env: VAULT_ENV });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  it('switches lessons on, and photos on only after SHARE', async () => {
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      await page.getByRole('button', { name: 'Create my first vault…' }).click();
      const wizard = page.getByTestId('new-vault-wizard');
      await wizard.getByRole('textbox', { name: 'Vault name' }).fill('Shared');
      await wizard.getByRole('button', { name: 'Next: Folders' }).click();
      await wizard.getByRole('button', { name: 'Next: Source files' }).click();
      await wizard.getByRole('button', { name: 'Next: Protected copy' }).click();
      await wizard.getByRole('radio', { name: /^Decide later/ }).check();
      await wizard.getByRole('button', { name: 'Next: Words' }).click();
      await wizard.getByRole('button', { name: 'Next: Categories' }).click();
      await wizard.getByRole('button', { name: 'Next: Sharing' }).click();

      const lessons = wizard.getByTestId('share-lessons');
      await lessons.getByText('What is sent — exactly this, and nothing else:').waitFor();
      await lessons.getByTestId('share-fields').getByText('The install number').waitFor();
      await lessons.getByText('OFF', { exact: true }).waitFor();
      await lessons.getByRole('switch', { name: 'Send my sorting lessons' }).check();
      await lessons.getByText('ON', { exact: true }).waitFor();

      const photos = wizard.getByTestId('share-photos');
      const photoSwitch = photos.getByRole('switch', { name: 'Send a sample of my photos' });
      await photoSwitch.click();
      // The switch springs back until SHARE is typed, in capitals.
      assert.equal(await photoSwitch.isChecked(), false);
      const confirm = photos.getByRole('button', { name: 'Send my photos for training' });
      const typed = photos.getByRole('textbox');
      await typed.fill('share');
      assert.equal(await confirm.isDisabled(), true);
      await readScreen(page, 'wizard-sharing');
      await typed.fill('SHARE');
      await confirm.click();
      assert.equal(await photoSwitch.isChecked(), true);
      await photos.getByText('ON', { exact: true }).waitFor();

      await wizard.getByRole('button', { name: 'Next: Review' }).click();
      await wizard.getByText('Sorting lessons: On · Photos: On', { exact: true }).waitFor();
      await wizard.getByRole('button', { name: 'Create vault' }).click();
      await page.getByRole('navigation', { name: 'Pages' }).waitFor();

      const settings = (await callCommand(app, 'get_settings')).value;
      assert.equal(settings.steward_sharing, true);
      assert.equal(settings.training_photos_opt_in, true);
      assert.equal((await ok(app, 'steward_share_status')).enabled, true);
      assert.notEqual(catalogSql(settings.library_root, "SELECT COUNT(*) FROM steward_meta WHERE key='consent_granted_at'"), '0');
    });
  });
});
