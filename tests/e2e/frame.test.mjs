// The frame in both of its modes: opened without the key, with the `demo` switch, it
// runs the browser preview on made-up data; opened from the key link it calls the real
// binary's commands and lists real folders for its picker.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { TIMEOUT_MS, missingCommandNote, openFoot, withOrrerium } from './harness.mjs';

describe('frame', { timeout: 8 * TIMEOUT_MS }, () => {
  const run = withOrrerium({ vault: 'Frame' });

  it('in preview mode shows the data-home banner and saves a theme in page memory', async () => {
    // A context without the key: the page itself is served, but nothing of the back end.
    const context = await run.browser.newContext();
    try {
      const page = await context.newPage();
      page.setDefaultTimeout(TIMEOUT_MS);
      const requests = [];
      page.on('request', (request) => requests.push(new URL(request.url()).pathname));
      await page.goto(run.app.origin + '/?demo=datahome-errors');
      await openFoot(page, 'Settings');

      await page.getByTestId('preview-chip').waitFor();
      const banner = page.getByRole('region', { name: 'Orrerium could not move some of its files' });
      const errors = banner.locator('ul.lines li');
      await errors.first().waitFor();
      assert.equal(await errors.count(), 2);
      assert.match(await errors.first().innerText(), /settings file/);
      // Hidden until the program restarts: leaving Settings and coming back keeps it hidden.
      await banner.getByRole('button', { name: 'Hide this until Orrerium restarts' }).click();
      await banner.waitFor({ state: 'detached' });
      const foot = page.getByRole('navigation', { name: 'Help and settings' });
      await foot.getByRole('button', { name: 'Help' }).click();
      await page.getByTestId('help-page').waitFor();
      await foot.getByRole('button', { name: 'Settings' }).click();
      await page.getByTestId('theme-section').waitFor();
      await page.waitForTimeout(300);
      assert.equal(await page.locator('section.datahome').count(), 0);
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
    const context = await run.browser.newContext({ colorScheme: 'dark' });
    try {
      const page = await context.newPage();
      page.setDefaultTimeout(TIMEOUT_MS);
      await page.goto(run.app.origin + '/?demo');
      await openFoot(page, 'Settings');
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
    const page = await run.browser.newPage();
    page.setDefaultTimeout(TIMEOUT_MS);
    const saves = [];
    page.on('request', (request) => {
      if (new URL(request.url()).pathname === '/ipc/set_settings') saves.push(JSON.parse(request.postData()));
    });
    try {
      await page.goto(run.app.link);
      await openFoot(page, 'Settings');
      await page.getByTestId('theme-section').waitFor();
      await page.getByRole('button', { name: /^Forest dark/ }).click();
      await page.getByTestId('save-note').getByText('Saved.').waitFor();
      assert.equal(await page.locator('html').getAttribute('data-theme'), 'forest');
      assert.equal(saves.length, 1);
      assert.equal(saves[0].newSettings.theme, 'forest');

      // A fresh page reads the theme back from the back end's settings.
      await page.reload();
      await openFoot(page, 'Settings');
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

  it('served by the real binary calls its commands, and a clean start shows no data-home banner', async () => {
    const page = await run.browser.newPage();
    page.setDefaultTimeout(TIMEOUT_MS);
    const calls = [];
    const problems = [];
    page.on('console', (message) => {
      if (message.type() === 'error' && !missingCommandNote(message)) problems.push(`${message.text()} (${message.location().url})`);
    });
    page.on('pageerror', (error) => problems.push(error.message));
    page.on('request', (request) => {
      const path = new URL(request.url()).pathname;
      if (path.startsWith('/ipc/') || path.startsWith('/shell/')) calls.push(path);
    });
    try {
      await page.goto(run.app.link);
      await openFoot(page, 'Settings');
      await page.getByTestId('theme-section').waitFor();
      await page.waitForFunction(() => performance.getEntriesByType('resource').some((e) => e.name.endsWith('/ipc/datahome_migration_errors')));
      assert.equal(await page.locator('section.datahome').count(), 0);
      assert.equal(await page.getByTestId('preview-chip').count(), 0);
      assert.ok(calls.includes('/shell/facts'), calls.join(' '));
      assert.ok(calls.includes('/ipc/datahome_migration_errors'), calls.join(' '));
      // The page's scripts and styles load under the shell's content policy.
      assert.deepEqual(problems, []);
    } finally {
      await page.close();
    }
  });
});
