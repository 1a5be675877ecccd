// The foundation end to end: the binary serves the page behind its key link,
// the page runs under the shell's content policy, a command answers over the
// bridge with the session cookie, an event arrives over /events, and a browser
// that never opened the key link is refused.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { TIMEOUT_MS, createVault, launchBrowser, openFoot, startOrrerium } from './harness.mjs';

describe('foundation', { timeout: 6 * TIMEOUT_MS }, () => {
  let app;
  let browser;
  let page;
  const pageProblems = [];

  before(async () => {
    app = await startOrrerium();
    browser = await launchBrowser();
    page = await browser.newPage();
    page.setDefaultTimeout(TIMEOUT_MS);
    // A refused inline script or style, a failed load or an uncaught error
    // all show up here.
    page.on('console', (message) => {
      if (message.type() !== 'error') return;
      // A command the back end does not answer yet is the page's business: it shows the
      // refusal as a sentence. Every other failed load is a problem.
      if (message.text().startsWith('Failed to load resource') && new URL(message.location().url, app.origin).pathname.startsWith('/ipc/')) return;
      pageProblems.push(`console: ${message.text()} (${message.location().url})`);
    });
    page.on('pageerror', (error) => pageProblems.push(`page error: ${error.message}`));
    await page.goto(app.link);
    // A fresh data home has no library: the vault chooser fills the window first.
    await page.getByTestId('launch-mode').waitFor();
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  it('opens the page from the key link', async () => {
    assert.equal(await page.title(), 'Orrerium');
    assert.equal(await page.getByRole('heading', { level: 1 }).innerText(), 'Choose a vault');
    // Without a vault there is nothing to continue to: the chooser is the whole window.
    await page.getByRole('button', { name: 'Create my first vault…' }).waitFor();
    assert.equal(await page.getByRole('button', { name: /^Continue/ }).count(), 0);
    assert.equal(await page.getByRole('navigation', { name: 'Help and settings' }).count(), 0);
    // Once its one vault exists, the page opens straight into the frame.
    await createVault(app, 'Foundation');
    await page.reload();
    await openFoot(page, 'Settings');
    assert.equal(await page.getByRole('heading', { level: 1 }).innerText(), 'Settings');
  });

  it("answers a command over the bridge: the fresh data home's report is empty", async () => {
    // The Settings body appears once get_settings has answered; a clean start has no
    // data-home banner.
    await page.getByTestId('theme-section').waitFor();
    const report = await page.evaluate(async () => {
      const response = await fetch('/ipc/datahome_migration_errors', { method: 'POST', body: '{}', credentials: 'same-origin' });
      return response.json();
    });
    assert.deepEqual(report, []);
    assert.equal(await page.locator('section.datahome').count(), 0);
  });

  it('delivers the current gate status over the event stream', async () => {
    // A new stream first hears the standing state of the work gate.
    const status = await page.evaluate(
      () =>
        new Promise((resolve, reject) => {
          const source = new EventSource('/events');
          const timer = setTimeout(() => reject(new Error('no gate_status event')), 20000);
          source.addEventListener('gate_status', (message) => {
            clearTimeout(timer);
            source.close();
            resolve(JSON.parse(message.data));
          });
        }),
    );
    assert.equal(status.held, false);
  });

  it('refuses a command from a browser that did not open the key link', async () => {
    const stranger = await browser.newContext();
    try {
      const strangerPage = await stranger.newPage();
      await strangerPage.goto(app.origin + '/');
      const answer = await strangerPage.evaluate(async () => {
        const response = await fetch('/ipc/datahome_migration_errors', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: '{}',
          credentials: 'same-origin',
        });
        return { status: response.status, body: await response.text() };
      });
      assert.equal(answer.status, 401, answer.body);
      const sentence = JSON.parse(answer.body);
      assert.equal(typeof sentence, 'string');
      assert.notEqual(sentence, '');
    } finally {
      await stranger.close();
    }
  });

  it('runs without page errors or content-policy violations', async (t) => {
    const screenshot = join(tmpdir(), 'orrerium-e2e-foundation.png');
    await page.screenshot({ path: screenshot, fullPage: true });
    t.diagnostic(`screenshot: ${screenshot}`);
    assert.deepEqual(pageProblems, []);
  });
});
