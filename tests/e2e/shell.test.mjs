// The shell around every page: the navigation rail and its remembered open groups, the
// vault chooser at launch, the running strip while a job runs, the page work panel and
// the undo banner; in the browser preview and served by the real binary. Each test
// leaves a screenshot in ORRERIUM_SHOTS (or the system's temporary folder) for a person
// to look at; what the screenshot must show is asserted through text and roles.

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { TIMEOUT_MS, VAULT_ENV, missingCommandNote, withOrrerium } from './harness.mjs';

const shots = process.env.ORRERIUM_SHOTS ?? join(tmpdir(), 'orrerium-shots');
mkdirSync(shots, { recursive: true });

describe('shell', { timeout: 8 * TIMEOUT_MS }, () => {
  const run = withOrrerium({ env: VAULT_ENV });

  async function previewPage(demo, options = {}) {
    const context = await run.browser.newContext({ viewport: { width: 1280, height: 800 }, ...options });
    const page = await context.newPage();
    page.setDefaultTimeout(TIMEOUT_MS);
    const problems = [];
    page.on('pageerror', (error) => problems.push(error.message));
    await page.goto(`${run.app.origin}/?demo=${demo}`);
    return { context, page, problems };
  }

  it('in preview mode shows the rail, remembers an opened group and follows a running job to its page', async () => {
    const { context, page, problems } = await previewPage('busy');
    try {
      const pages = page.getByRole('navigation', { name: 'Pages' });
      // The start page is Home (the made-up settings have the home switch on); its group is open.
      await pages.getByRole('button', { name: 'Home' }).waitFor();
      assert.equal(await pages.getByRole('button', { name: 'Home' }).getAttribute('aria-current'), 'page');
      assert.equal(await page.getByRole('heading', { level: 1 }).innerText(), 'Home');
      await page.getByText('This vault, by the numbers.').waitFor();
      const cleanup = pages.getByRole('button', { name: /^Clean up/ });
      assert.equal(await cleanup.getAttribute('aria-expanded'), 'false');
      // The review count shows on the closed group, with its words for screen readers.
      assert.match((await cleanup.textContent()).replace(/\s+/g, ' '), /Clean up 5 to review/);

      // The running strip shows the made-up rescan and leads to Duplicates.
      const strip = page.getByTestId('running-strip');
      await strip.waitFor();
      assert.equal(await strip.getAttribute('aria-label'), 'Open Duplicates, where this is running');
      assert.equal(await strip.getAttribute('title'), 'Open Duplicates, where this is running. Rescanning — comparing every photo');
      assert.match(await strip.innerText(), /\d+%/);
      await page.screenshot({ path: join(shots, 'shell-running-strip.png') });

      await strip.click();
      assert.equal(await page.getByRole('heading', { level: 1 }).innerText(), 'Duplicates');
      // Navigating to Duplicates opened Clean up by itself.
      assert.equal(await cleanup.getAttribute('aria-expanded'), 'true');
      const duplicates = pages.getByRole('button', { name: /^Duplicates/ });
      assert.equal(await duplicates.getAttribute('aria-current'), 'page');
      const panel = page.getByRole('region', { name: 'Work running on this page' });
      await panel.getByText('Rescanning — comparing every photo').waitFor();
      await page.screenshot({ path: join(shots, 'shell-work-panel.png') });

      // A closed group that holds the page says so; what the user opened or closed is
      // remembered across a reload.
      await cleanup.click();
      assert.equal(await cleanup.getAttribute('aria-expanded'), 'false');
      assert.match(await cleanup.textContent(), /Contains the page you are on\./);
      await pages.getByRole('button', { name: /^Library/ }).click();
      assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('qz.nav.groups.v1'))), { cleanup: false, library: true });
      await page.reload();
      await pages.getByRole('button', { name: 'Photos' }).waitFor();
      assert.equal(await cleanup.getAttribute('aria-expanded'), 'false');

      // Keyboard: ArrowDown walks the entries, End goes to the last, ArrowRight opens a closed group.
      await pages.getByRole('button', { name: /^Library/ }).focus();
      await page.keyboard.press('ArrowDown');
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'rail-i-home');
      await page.keyboard.press('End');
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'rail-h-safety');
      await page.keyboard.press('ArrowRight');
      assert.equal(await pages.getByRole('button', { name: /^Safety & storage/ }).getAttribute('aria-expanded'), 'true');
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  it('in preview mode offers the one undo, asks before restoring and reports the outcome', async () => {
    const { context, page, problems } = await previewPage('');
    try {
      const undo = page.getByTestId('undo-banner');
      const offer = undo.getByRole('button', { name: /Undo available/ });
      await offer.waitFor();
      assert.match(await offer.innerText(), /Recycled 3 duplicate photos from the Spain 2024 import/);
      assert.match(await offer.innerText(), /Only this one action can be undone\. The next thing you recycle replaces it\./);
      await page.screenshot({ path: join(shots, 'shell-undo-banner.png') });

      await offer.click();
      await undo.getByText('Restore 3 items?').waitFor();
      await undo.getByText('This is your only undo. It will not be offered again.').waitFor();
      await page.screenshot({ path: join(shots, 'shell-undo-confirm.png') });
      await undo.getByRole('button', { name: 'Cancel' }).click();
      await offer.click();
      await undo.getByRole('button', { name: 'Restore' }).click();
      await undo.getByText('Undo — restoring files').waitFor();
      await undo.getByRole('progressbar', { name: 'Undo progress' }).waitFor();
      await undo.getByText('Restored 3 items.').waitFor();
      assert.equal(await offer.count(), 0);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  it('in preview mode with two vaults, the vault chooser fills the window until the user continues', async () => {
    const { context, page, problems } = await previewPage('launch');
    try {
      const launch = page.getByTestId('launch-mode');
      await launch.waitFor();
      assert.equal(await page.getByRole('navigation', { name: 'Pages' }).count(), 0);
      assert.equal(await page.getByRole('heading', { level: 1 }).innerText(), 'Choose a vault');
      await launch.getByTestId('vault-row').filter({ hasText: 'Family' }).waitFor();
      await page.screenshot({ path: join(shots, 'shell-launch.png') });
      await launch.getByRole('button', { name: 'Continue to Photo Library' }).click();
      await page.getByRole('navigation', { name: 'Pages' }).waitFor();
      const vault = page.getByRole('button', { name: /^Photo Library/ });
      assert.equal(await vault.getAttribute('title'), 'Open vault: /media/you/Photos/Photo Library. Click to switch vaults');

      // The "why?" tip beside the vault line explains vaults and links into Help and Settings.
      await page.getByRole('button', { name: 'More about vaults' }).click();
      const tip = page.getByRole('dialog', { name: 'Vaults' });
      await tip.getByText('A vault is the one folder your photos live in', { exact: false }).waitFor();
      assert.equal(await page.getByTitle('Orrerium version').innerText(), 'Beta V 0.7.5');
      assert.equal(await tip.getByRole('button', { name: /^→ Settings › / }).count(), 1);
      await tip.getByRole('button', { name: '→ More in Help › Vaults' }).click();
      assert.equal(await page.getByRole('heading', { level: 1 }).innerText(), 'Help');
      await page.locator('#vaults.lit').waitFor();
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  it('in preview mode shows the shared components: expanders open and close, a folder field shows its folder', async () => {
    const { context, page, problems } = await previewPage('components');
    try {
      const sheet = page.getByTestId('component-sheet');
      await sheet.waitFor();
      // An expander is closed until its head is pressed; its body exists only while open.
      const schedule = sheet.getByRole('button', { name: /^When Orrerium works in the background/ });
      assert.equal(await schedule.getAttribute('aria-expanded'), 'false');
      assert.equal(await schedule.getAttribute('aria-controls'), 'sheet-schedule-body');
      assert.equal(await page.locator('#sheet-schedule-body').count(), 0);
      assert.equal(await sheet.getByRole('heading', { level: 3, name: /When Orrerium works in the background/ }).count(), 1);
      await schedule.click();
      assert.equal(await schedule.getAttribute('aria-expanded'), 'true');
      const body = page.locator('#sheet-schedule-body');
      await body.getByRole('switch', { name: 'Start the next queued item automatically' }).waitFor();
      assert.equal(await page.locator('#srowtitle-start-the-next-queued-item-automatically').innerText(), 'Start the next queued item automatically');
      // The tip stands in the card's head beside the toggle and does not toggle it.
      await sheet.getByRole('button', { name: 'More about background work' }).click();
      await page.getByRole('dialog', { name: 'Background work' }).waitFor();
      await page.keyboard.press('Escape');
      // Escape closes the tip for good: the focus handed back to its "?" does not reopen it.
      const tipDialog = page.getByRole('dialog', { name: 'Background work' });
      await tipDialog.waitFor({ state: 'hidden' });
      await page.waitForTimeout(300);
      assert.equal(await tipDialog.isVisible(), false);
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'More about background work');
      assert.equal(await schedule.getAttribute('aria-expanded'), 'true');
      await schedule.click();
      assert.equal(await schedule.getAttribute('aria-expanded'), 'false');
      assert.equal(await body.count(), 0);

      // A danger expander asks for the typed word, case and all.
      await sheet.getByRole('button', { name: /^Remove this vault/ }).click();
      const remove = sheet.getByRole('button', { name: 'Remove', exact: true });
      const typed = sheet.getByPlaceholder('DELETE');
      // The bar takes the keyboard focus to its typed entry when it shows.
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('placeholder')), 'DELETE');
      await typed.fill('delete');
      assert.equal(await remove.isDisabled(), true);
      await typed.fill('DELETE');
      assert.equal(await remove.isEnabled(), true);

      // The folder field: empty with its placeholder, then the chosen folder in the field and
      // in full below it, with the buttons that apply.
      const field = sheet.getByRole('textbox', { name: 'Export folder (optional)' });
      assert.equal(await field.inputValue(), '');
      assert.equal(await field.getAttribute('placeholder'), 'Photos export into your Pictures folder');
      assert.equal(await sheet.getByRole('button', { name: 'Use the default folder' }).count(), 0);
      assert.equal(await sheet.getByRole('button', { name: 'Open in the file manager' }).count(), 0);
      await sheet.getByRole('button', { name: 'Choose…' }).click();
      assert.equal(await field.inputValue(), '/home/you/Pictures/Exports');
      assert.equal(await sheet.locator('code').filter({ hasText: '/home/you/Pictures/Exports' }).count(), 1);
      await sheet.getByRole('button', { name: 'Open in the file manager' }).click();
      await sheet.getByText('The file manager would open /home/you/Pictures/Exports.').waitFor();
      await page.screenshot({ path: join(shots, 'shell-components.png') });
      await sheet.getByRole('button', { name: 'Use the default folder' }).click();
      assert.equal(await field.inputValue(), '');
      assert.equal(await sheet.locator('code').count(), 0);

      // Every icon of the set has a drawing.
      const icons = sheet.getByRole('list', { name: 'Icons' }).getByRole('listitem');
      const iconCount = await icons.count();
      assert.ok(iconCount > 90, `the icon set shows ${iconCount} icons`);
      assert.equal(await icons.filter({ has: page.locator('svg path') }).count(), iconCount);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  it('in preview mode at a narrow window shows the rail as icons and the running strip stacked', async () => {
    const { context, page, problems } = await previewPage('busy', { viewport: { width: 700, height: 800 } });
    try {
      const strip = page.getByTestId('running-strip');
      await strip.waitFor();
      const rail = page.getByRole('complementary', { name: 'Orrerium' });
      assert.equal(Math.round((await rail.boundingBox()).width), 56);
      // The strip keeps its icon, percentage and bar inside the narrow rail; its label
      // reaches the user through its name and title only.
      const box = await strip.boundingBox();
      assert.ok(box.x >= 0 && box.x + box.width <= 56, `strip at ${box.x}+${box.width}`);
      assert.match(await strip.innerText(), /\d+%/);
      assert.ok((await strip.getByText('Rescanning — comparing every photo').boundingBox()).width <= 1, 'the label is screen-reader text');
      assert.equal(await strip.getAttribute('aria-label'), 'Open Duplicates, where this is running');
      await strip.getByRole('progressbar', { name: 'Rescanning — comparing every photo' }).waitFor();
      const [icon, pct, bar] = await Promise.all([
        strip.locator('svg').first().boundingBox(),
        strip.getByText(/%$/).boundingBox(),
        strip.getByRole('progressbar').boundingBox(),
      ]);
      assert.ok(icon.y + icon.height <= pct.y + 1 && pct.y + pct.height <= bar.y + 1, 'icon, percentage and bar stack');

      // Icons only: brand words, vault line and version are hidden, entries keep their names.
      assert.equal(await page.getByText('Your photos, kept safe').isVisible(), false);
      assert.equal(await page.getByText('Beta V 0.7.5').isVisible(), false);
      assert.equal(await page.getByRole('button', { name: /^Photo Library/ }).isVisible(), false);
      const home = page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: 'Home' });
      assert.ok((await home.boundingBox()).width <= 56);
      // The undo banner shows its icon only; it is still the button that asks to restore.
      const undo = page.getByTestId('undo-banner').getByRole('button', { name: /Undo available/ });
      assert.ok((await page.getByTestId('undo-banner').getByText('Undo available').boundingBox()).width <= 1, 'the caption is screen-reader text');
      assert.ok((await undo.boundingBox()).width <= 56);
      await page.screenshot({ path: join(shots, 'shell-narrow.png') });
      await strip.click();
      assert.equal(await page.getByRole('heading', { level: 1 }).innerText(), 'Duplicates');
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  it('served by the real binary starts in the vault chooser without a library, then shows the rail for the first vault', async () => {
    const page = await run.browser.newPage({ viewport: { width: 1280, height: 800 } });
    page.setDefaultTimeout(TIMEOUT_MS);
    const problems = [];
    page.on('pageerror', (error) => problems.push(error.message));
    page.on('console', (message) => {
      if (message.type() === 'error' && !missingCommandNote(message)) problems.push(message.text());
    });
    try {
      await page.goto(run.app.link);
      const launch = page.getByTestId('launch-mode');
      await launch.waitFor();
      await launch.getByRole('button', { name: 'Create my first vault…' }).waitFor();
      await page.screenshot({ path: join(shots, 'shell-real-launch.png') });
      // Without a vault there is nothing to continue to, and no rail.
      assert.equal(await launch.getByRole('button', { name: /^Continue/ }).count(), 0);
      assert.equal(await page.getByRole('navigation', { name: 'Pages' }).count(), 0);

      // The first vault, made with the wizard's own choices; the user goes straight on into it.
      await launch.getByRole('button', { name: 'Create my first vault…' }).click();
      const wizard = page.getByTestId('new-vault-wizard');
      await wizard.getByRole('textbox', { name: 'Vault name' }).fill('Shell Photos');
      await wizard.getByRole('button', { name: 'Next: Folders' }).click();
      await wizard.getByRole('button', { name: 'Next: Source files' }).click();
      await wizard.getByRole('button', { name: 'Next: Protected copy' }).click();
      await wizard.getByRole('radio', { name: /^Decide later/ }).check();
      await wizard.getByRole('button', { name: 'Next: Words' }).click();
      await wizard.getByRole('button', { name: 'Next: Categories' }).click();
      await wizard.getByRole('button', { name: 'Next: Sharing' }).click();
      await wizard.getByRole('button', { name: 'Next: Review' }).click();
      await wizard.getByRole('button', { name: 'Create vault' }).click();

      const vault = page.getByRole('button', { name: /^Shell Photos/ });
      await vault.waitFor();
      assert.equal(
        await vault.getAttribute('title'),
        `Open vault: ${join(run.app.home, 'Pictures', 'Orrerium', 'Shell Photos')}. Click to switch vaults`,
      );
      // The start page (Home or Photos, by the home switch) shows the new, empty vault.
      const start = page.getByRole('navigation', { name: 'Pages' }).locator('[aria-current="page"]');
      assert.match(await start.innerText(), /^(Home|Photos)$/);
      assert.equal(await page.getByRole('heading', { level: 1 }).innerText(), await start.innerText());
      await page.getByText(/^(This vault, by the numbers\.|No photos yet)$/).first().waitFor();
      // A new vault has nothing to undo, no interrupted work and no running strip.
      assert.equal(await page.getByTestId('undo-banner').innerText(), '');
      assert.equal(await page.getByTestId('running-strip').count(), 0);
      assert.equal(await page.getByTestId('preview-chip').count(), 0);
      await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: /^Safety & storage/ }).click();
      const activity = page.getByRole('button', { name: 'Activity', exact: true });
      await activity.click();
      assert.equal(await activity.getAttribute('aria-current'), 'page');
      await page.screenshot({ path: join(shots, 'shell-real-rail.png') });
      assert.deepEqual(problems, []);
    } finally {
      await page.close();
    }
  });
});
