// The shell around every page: the navigation rail and its remembered open groups, the
// vault chooser at launch, the running strip while a job runs, the page work panel and
// the undo banner; in the browser preview and served by the real binary. Each test
// leaves a screenshot in ORRERIUM_SHOTS (or the system's temporary folder) for a person
// to look at; what the screenshot must show is asserted through text and roles.

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { TIMEOUT_MS, launchBrowser, startOrrerium } from './harness.mjs';

const shots = process.env.ORRERIUM_SHOTS ?? join(tmpdir(), 'orrerium-shots');
mkdirSync(shots, { recursive: true });

describe('shell', { timeout: 8 * TIMEOUT_MS }, () => {
  let app;
  let browser;

  before(async () => {
    app = await startOrrerium();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  async function previewPage(demo, options = {}) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...options });
    const page = await context.newPage();
    page.setDefaultTimeout(TIMEOUT_MS);
    const problems = [];
    page.on('pageerror', (error) => problems.push(error.message));
    await page.goto(`${app.origin}/?demo=${demo}`);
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
      await page.getByText('This page is not in this version of Orrerium yet.').waitFor();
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
      await pages.getByRole('button', { name: /^Steward & AI/ }).click();
      assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('qz.nav.groups.v1'))), { cleanup: false, steward: true });
      await page.reload();
      await pages.getByRole('button', { name: 'Sorting' }).waitFor();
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

      // The "why?" tip beside the vault line explains vaults and links into Settings.
      await page.getByRole('button', { name: 'More about vaults' }).click();
      const tip = page.getByRole('dialog', { name: 'Vaults' });
      await tip.getByText('A vault is the one folder your photos live in', { exact: false }).waitFor();
      await tip.getByRole('button', { name: '→ Settings › Current vault' }).click();
      assert.equal(await page.getByRole('heading', { level: 1 }).innerText(), 'Settings');
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  it('served by the real binary starts in the vault chooser without a library, then shows the rail', async () => {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    page.setDefaultTimeout(TIMEOUT_MS);
    const problems = [];
    page.on('pageerror', (error) => problems.push(error.message));
    page.on('console', (message) => {
      if (message.type() === 'error') problems.push(message.text());
    });
    try {
      await page.goto(app.link);
      const launch = page.getByTestId('launch-mode');
      await launch.waitFor();
      await launch.getByRole('button', { name: 'Create my first vault…' }).waitFor();
      await page.screenshot({ path: join(shots, 'shell-real-launch.png') });
      await launch.getByRole('button', { name: 'Continue without a vault' }).click();

      const vault = page.getByRole('button', { name: 'No vault open' });
      await vault.waitFor();
      assert.equal(await vault.getAttribute('title'), 'No vault is open yet. Click to choose one');
      // The start page (Home or Photos, by the home switch) says it is not in this version yet.
      const start = page.getByRole('navigation', { name: 'Pages' }).locator('[aria-current="page"]');
      assert.match(await start.innerText(), /^(Home|Photos)$/);
      assert.equal(await page.getByRole('heading', { level: 1 }).innerText(), await start.innerText());
      await page.getByText('This page is not in this version of Orrerium yet.').waitFor();
      // Without a library there is no undo, no interrupted work and no running strip.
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
