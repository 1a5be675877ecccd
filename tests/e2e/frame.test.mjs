// The frame in both of its modes: opened without the key, with the `demo` switch, it
// runs the browser preview on made-up data; opened from the key link it calls the real
// binary's commands and lists real folders for its picker.

import assert from 'node:assert/strict';
import { mkdirSync, realpathSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { TIMEOUT_MS, launchBrowser, startOrrerium } from './harness.mjs';

// Leaves the vault chooser when it fills the window, then opens the Settings page.
async function openSettings(page) {
  const launch = page.getByTestId('launch-mode');
  const rail = page.getByRole('navigation', { name: 'Help and settings' });
  // Until the settings have arrived the rail shows without a page; then either the vault
  // chooser fills the window or the page appears.
  await page.locator('[data-testid="launch-mode"], main[aria-busy="false"]').first().waitFor();
  if (await launch.isVisible()) await launch.getByRole('button', { name: /^Continue/ }).click();
  await rail.getByRole('button', { name: 'Settings' }).click();
}

async function settledText(page, testId) {
  const element = page.locator(`[data-testid="${testId}"]:not([aria-busy="true"])`);
  await element.waitFor();
  return (await element.innerText()).trim();
}

describe('frame', { timeout: 8 * TIMEOUT_MS }, () => {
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

  it('in preview mode shows the made-up library, saves a theme in page memory and picks made-up folders', async () => {
    // A context without the key: the page itself is served, but nothing of the back end.
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      page.setDefaultTimeout(TIMEOUT_MS);
      const requests = [];
      page.on('request', (request) => requests.push(new URL(request.url()).pathname));
      await page.goto(app.origin + '/?demo=datahome-errors');
      await openSettings(page);

      await page.getByTestId('preview-chip').waitFor();
      assert.equal(await settledText(page, 'library-root'), '/media/you/Photos/Photo Library');
      const errors = page.locator('[data-testid="migration-status"] li');
      assert.equal(await errors.count(), 2);
      assert.match(await errors.first().innerText(), /settings file/);
      assert.equal(await settledText(page, 'gate-status'), 'No work is running.');
      assert.equal(await page.locator('html').getAttribute('data-theme'), 'dark');

      await page.getByRole('button', { name: /^Nord dark/ }).click();
      await page.getByTestId('save-note').getByText('Saved.').waitFor();
      assert.equal(await page.locator('html').getAttribute('data-theme'), 'nord');
      const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.equal(background, 'rgb(46, 52, 64)');
      assert.equal(
        await page.getByRole('button', { name: 'Nord dark, current' }).getAttribute('aria-pressed'),
        'true',
      );

      // The picker walks made-up folders.
      await page.getByRole('button', { name: 'Choose a folder…' }).click();
      const picker = page.getByTestId('picker');
      await picker.getByRole('button', { name: 'Pictures' }).click();
      await page.getByTestId('picker-path').getByText('/home/you/Pictures').waitFor();
      await picker.getByRole('button', { name: 'Choose this folder' }).click();
      await picker.waitFor({ state: 'detached' });
      assert.equal(await page.getByTestId('picked-folder').innerText(), '/home/you/Pictures');

      // The preview never reaches the back end.
      assert.deepEqual(
        requests.filter((path) => path.startsWith('/ipc/') || path.startsWith('/shell/') || path === '/events'),
        [],
      );
    } finally {
      await context.close();
    }
  });

  it('in preview mode, "System" follows the desktop: a dark desktop saves Graphite', async () => {
    const context = await browser.newContext({ colorScheme: 'dark' });
    try {
      const page = await context.newPage();
      page.setDefaultTimeout(TIMEOUT_MS);
      await page.goto(app.origin + '/?demo');
      await openSettings(page);
      const section = page.getByTestId('theme-section');
      await section.waitFor();
      // A fresh storage counts as "system", so that button starts pressed.
      assert.equal(await section.getByRole('button', { name: 'System', exact: true }).getAttribute('aria-pressed'), 'true');
      await section.getByRole('button', { name: 'Light', exact: true }).click();
      await page.getByTestId('save-note').getByText('Saved.').waitFor();
      assert.equal(await page.locator('html').getAttribute('data-theme'), 'light');
      assert.equal(await page.evaluate(() => localStorage.getItem('qz-theme-preference')), 'light');

      await section.getByRole('button', { name: 'System', exact: true }).click();
      await page.locator('html[data-theme="graphite"]').waitFor({ state: 'attached' });
      await section.getByText('Follow the system uses the light or dark setting of your desktop.', { exact: false }).waitFor();
      const graphite = section.getByRole('button', { name: 'Graphite dark, current, chosen by the system' });
      assert.equal(await graphite.getAttribute('aria-pressed'), 'true');
    } finally {
      await context.close();
    }
  });

  it('served by the real binary saves a theme change through set_settings, and it stays after a reload', async () => {
    const page = await browser.newPage();
    page.setDefaultTimeout(TIMEOUT_MS);
    const saves = [];
    page.on('request', (request) => {
      if (new URL(request.url()).pathname === '/ipc/set_settings') saves.push(JSON.parse(request.postData()));
    });
    try {
      await page.goto(app.link);
      await openSettings(page);
      await page.getByTestId('theme-section').waitFor();
      await page.getByRole('button', { name: /^Forest dark/ }).click();
      await page.getByTestId('save-note').getByText('Saved.').waitFor();
      assert.equal(await page.locator('html').getAttribute('data-theme'), 'forest');
      assert.equal(saves.length, 1);
      assert.equal(saves[0].newSettings.theme, 'forest');

      // A fresh page reads the theme back from the back end's settings.
      await page.reload();
      await openSettings(page);
      await page.getByTestId('theme-section').waitFor();
      assert.equal(await page.locator('html').getAttribute('data-theme'), 'forest');
      const settings = await page.evaluate(async () => {
        const response = await fetch('/ipc/get_settings', { method: 'POST', body: '{}', credentials: 'same-origin' });
        return response.json();
      });
      assert.equal(settings.theme, 'forest');
    } finally {
      await page.close();
    }
  });

  it('served by the real binary calls its commands and picks a folder from its listing', async () => {
    const home = realpathSync(app.home);
    mkdirSync(join(home, 'Pictures', 'Summer'), { recursive: true });
    const page = await browser.newPage();
    page.setDefaultTimeout(TIMEOUT_MS);
    const calls = [];
    const problems = [];
    page.on('console', (message) => {
      if (message.type() === 'error') problems.push(`${message.text()} (${message.location().url})`);
    });
    page.on('pageerror', (error) => problems.push(error.message));
    page.on('request', (request) => {
      const path = new URL(request.url()).pathname;
      if (path.startsWith('/ipc/') || path.startsWith('/shell/')) calls.push(path);
    });
    try {
      await page.goto(app.link);
      await openSettings(page);
      assert.equal(await settledText(page, 'migration-status'), "Orrerium's data folder is in place.");
      assert.equal(await page.getByTestId('preview-chip').count(), 0);
      assert.ok(calls.includes('/shell/facts'), calls.join(' '));
      assert.ok(calls.includes('/ipc/datahome_migration_errors'), calls.join(' '));

      await page.getByRole('button', { name: 'Choose a folder…' }).click();
      const picker = page.getByTestId('picker');
      await picker.waitFor();
      await picker.locator('[aria-busy="false"]').waitFor();
      assert.equal(await page.getByTestId('picker-path').innerText(), home);
      await picker.getByRole('button', { name: 'Pictures' }).click();
      await picker.getByRole('button', { name: 'Summer' }).waitFor();
      assert.equal(await page.getByTestId('picker-path').innerText(), join(home, 'Pictures'));
      await picker.getByRole('button', { name: 'Summer' }).click();
      await page.getByTestId('picker-path').getByText(join(home, 'Pictures', 'Summer')).waitFor();
      await picker.getByRole('button', { name: 'Choose this folder' }).click();
      await picker.waitFor({ state: 'detached' });
      assert.equal(await page.getByTestId('picked-folder').innerText(), join(home, 'Pictures', 'Summer'));

      // Up from the home folder is as far as the listing goes.
      await page.getByRole('button', { name: 'Choose a folder…' }).click();
      await page.getByTestId('picker').locator('[aria-busy="false"]').waitFor();
      assert.equal(await page.getByRole('button', { name: 'Up one folder' }).isDisabled(), true);
      await page.keyboard.press('Escape');
      await page.getByTestId('picker').waitFor({ state: 'detached' });
      assert.equal(await page.getByTestId('picked-folder').innerText(), join(home, 'Pictures', 'Summer'));
      // The picker's own script and styles load under the shell's content policy.
      assert.deepEqual(problems, []);
    } finally {
      await page.close();
    }
  });
});
