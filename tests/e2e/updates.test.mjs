// Settings › Updates and the rail's update strip. On the real binary the section shows the
// version and the automatic check, with no strip. On Orrerium with a fake relay offering a
// signed 0.8.0 (the release host), checking shows the offer and the strip "Update
// available"; downloading stages it and the strip reads "Update ready to install"; a byte
// changed in the staged archive shows the corrupt warning and nothing is offered to install;
// downloading again and installing unpacks the release beside the program and restarts
// into it. Screens are photographed at 1380 × 900 and 940 × 620 and their sentences read.

import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, describe, it } from 'node:test';
import { TIMEOUT_MS, VAULT_ENV, WIDE, ok, openFoot, readScreen, withOrrerium, withPage } from './harness.mjs';

async function openUpdatesScreen(page) {
  await openFoot(page, 'Settings');
  const settings = page.getByTestId('settings-page');
  const screens = settings.getByRole('navigation', { name: 'Settings screens' });
  const group = screens.getByRole('button', { name: /^Maintenance/ });
  if ((await group.getAttribute('aria-expanded')) !== 'true') await group.click();
  await screens.getByRole('button', { name: 'Updates', exact: true }).click();
  const screen = settings.getByTestId('screen-updates');
  await screen.getByTestId('updates-section').waitFor();
  return screen;
}

describe('updates on the real binary', { timeout: TIMEOUT_MS * 4 }, () => {
  const run = withOrrerium({ vault: 'Updates', env: VAULT_ENV });

  it('shows the version and the automatic check, and no strip', async () => {
    const { app, browser } = run;
    const settings = await ok(app, 'get_settings');
    await ok(app, 'set_settings', { newSettings: { ...settings, auto_update_check: false } });
    assert.deepEqual(await ok(app, 'update_pending'), { status: 'none' });
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      const screen = await openUpdatesScreen(page);
      await screen.getByTestId('update-line').getByText('You have Beta V 0.7.5').waitFor();
      await screen.getByText('Automatic check: off.').waitFor();
      assert.equal(await page.getByTestId('update-strip').count(), 0);
      assert.equal(await screen.getByRole('button', { name: /^Download v/ }).count(), 0);
      const text = await readScreen(page, 'updates-real');
      assert.match(text, /Check for updates now/);
      // The Edition section: the tiles and the waiting card; nothing asked until a press.
      await screen.getByRole('navigation', { name: 'Updates sections' }).getByRole('button', { name: 'Edition', exact: true }).click();
      const edition = screen.getByTestId('edition-section');
      await edition.getByText('Orrerium Everyday').waitFor();
      await edition.getByTestId('summit-waiting').getByText('Summit is not out yet.').waitFor();
      await edition.getByRole('button', { name: 'Check for the Summit edition' }).waitFor();
      await readScreen(page, 'edition-real');
    });
  });
});

describe('updates against a fake relay', { timeout: TIMEOUT_MS * 8 }, () => {
  const binary = process.env.ORRERIUM_RELEASE_HOST;
  if (!binary) throw new Error('Set ORRERIUM_RELEASE_HOST to the Orrerium that trusts the test relay.');
  const mark = join(process.env.TMPDIR ?? '/tmp', `orrerium-update-mark-${process.pid}`);
  const run = withOrrerium({ vault: 'Updates', binary, env: { ...VAULT_ENV, ORRERIUM_TEST_MARK: mark } });
  after(() => rmSync(mark, { force: true }));

  it('offers the Summit edition only when asked', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      const screen = await openUpdatesScreen(page);
      await screen.getByRole('navigation', { name: 'Updates sections' }).getByRole('button', { name: 'Edition', exact: true }).click();
      const edition = screen.getByTestId('edition-section');
      await edition.getByRole('button', { name: 'Check for the Summit edition' }).click();
      const card = edition.getByTestId('summit-offer');
      await card.getByRole('button', { name: 'Download and install Summit v0.9.0' }).waitFor();
      await card.getByText('Needs NVIDIA driver 550.54 or newer.', { exact: false }).waitFor();
      await readScreen(page, 'edition-offer');
    });
  });

  it('checks, downloads, refuses a changed archive, and installs by restarting into the new version', async () => {
    const { app, browser } = run;
    const settings = await ok(app, 'get_settings');
    await ok(app, 'set_settings', { newSettings: { ...settings, auto_update_check: true } });
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      let screen = await openUpdatesScreen(page);
      await screen.getByRole('button', { name: 'Check for updates now' }).click();
      await screen.getByTestId('update-line').getByText('v0.8.0 is available').waitFor();
      await screen.getByText('Imports of large folders start sooner.').waitFor();
      const strip = page.getByTestId('update-strip');
      await strip.getByText('Update available').waitFor();
      await strip.getByText('Version 0.8.0. Click to download it').waitFor();
      await readScreen(page, 'updates-available');

      await screen.getByRole('button', { name: 'Download v0.8.0' }).click();
      await strip.getByText('Update ready to install').waitFor();
      await screen.getByRole('button', { name: 'Install v0.8.0 and restart' }).waitFor();
      await screen.getByText(/Version 0.8.0 is downloaded and its signature is checked/).waitFor();
      await readScreen(page, 'updates-ready');

      // One byte changed in the staged archive: corrupt, and nothing to install.
      const pending = await ok(app, 'update_pending');
      assert.equal(pending.status, 'ready');
      const file = pending.staged.installer_path;
      const bytes = readFileSync(file);
      bytes[20] ^= 0x10;
      writeFileSync(file, bytes);
      await page.reload();
      screen = await openUpdatesScreen(page);
      await screen
        .getByTestId('update-corrupt')
        .getByText('The staged update no longer matches what Orrerium verified when it downloaded it. Nothing was installed.')
        .waitFor();
      assert.equal(await screen.getByRole('button', { name: /^Install v/ }).count(), 0);
      assert.equal(await page.getByTestId('update-strip').count(), 0);
      await readScreen(page, 'updates-corrupt');

      // Downloading again replaces it; installing unpacks it beside the program and restarts.
      await screen.getByRole('button', { name: 'Check for updates now' }).click();
      await screen.getByRole('button', { name: 'Download v0.8.0' }).click();
      await screen.getByRole('button', { name: 'Install v0.8.0 and restart' }).click();
      // The new version writes its mark once it runs: the file may stand a moment before its line.
      const marked = () => existsSync(mark) && readFileSync(mark, 'utf8').trim() !== '';
      for (let i = 0; i < 100 && !marked(); i++) await page.waitForTimeout(100);
      assert.ok(existsSync(mark), `the new version did not start\n${app.output()}`);
      assert.equal(readFileSync(mark, 'utf8').trim(), '0.8.0 --no-window --port 0');
    });
  });
});
