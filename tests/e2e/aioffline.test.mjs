// Installing an AI model on a computer that cannot reach the model hub, on the real program
// (the test-only build that fetches from the hub a test names, here one that is gone): the
// failure is said once, on the card of the model whose button was pressed, in the user's
// words, with "Try again"; no other card and no error panel repeats it.

import assert from 'node:assert/strict';
import { copyFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { TIMEOUT_MS, WIDE, launchBrowser, readScreen, startOrrerium, withPage } from './harness.mjs';
import { openAi, startHub } from './aimodels.mjs';

describe('installing a model without the internet', { timeout: TIMEOUT_MS * 8 }, () => {
  const binary = process.env.ORRERIUM_DEVMODEL_HOST;
  const hubBinary = process.env.ORRERIUM_FAKE_HUB;
  if (!binary || !hubBinary) throw new Error('Set ORRERIUM_DEVMODEL_HOST and ORRERIUM_FAKE_HUB to the test-only programs.');
  const run = { app: null, browser: null, keep: null };

  before(async () => {
    // A hub that was there and is gone: its address answers nothing, as the internet does to
    // a computer that is offline. Its authority file stays for the program to load.
    const hub = await startHub(hubBinary, []);
    run.keep = mkdtempSync(join(tmpdir(), 'orrerium-e2e-offline-'));
    const ca = join(run.keep, 'ca.pem');
    copyFileSync(hub.ca, ca);
    hub.stop();
    run.app = await startOrrerium({ binary, vault: 'Offline', env: { ORRERIUM_DEV_MODEL_ENDPOINT: hub.endpoint, ORRERIUM_DEV_MODEL_CA: ca } });
    run.browser = await launchBrowser();
  });
  after(async () => {
    await run.browser?.close();
    await run.app?.stop();
    if (run.keep) rmSync(run.keep, { recursive: true, force: true });
  });

  it('says it once, on the card of the button pressed, and offers to try again', async () => {
    await withPage(run.browser, { viewport: WIDE, url: run.app.link }, async (page) => {
      await openAi(page);
      const view = page.getByTestId('ai-page');
      const search = view.getByTestId('model-clip-vit-b32-int8');
      await search.getByRole('button', { name: /^Install everything for Everyday search/ }).click();
      const said = search.getByTestId('install-failure');
      await said.waitFor({ timeout: TIMEOUT_MS * 2 });
      const sentence = await said.innerText();
      assert.match(sentence, /^Orrerium could not reach 127\.0\.0\.1:\d+ to find out what “Everyday search” contains, so it has not downloaded anything\. Check that this computer is connected to the internet, then try again\.$/);
      const text = await view.innerText();
      assert.doesNotMatch(text, /error sending request|for url \(/);
      // Once on the whole page: no error panel, no download panel and no other card repeats it.
      assert.equal(text.split('Check that this computer is connected to the internet').length - 1, 1, text);
      assert.equal(await view.getByTestId('ai-download').count(), 0);
      assert.equal(await view.getByTestId('ai-error').count(), 0);
      await search.getByText('not installed', { exact: true }).waitFor();
      await readScreen(page, 'ai-offline');

      // Trying again reaches nothing either, and says so the same way, once.
      const retry = search.getByRole('button', { name: 'Try again' });
      await retry.click();
      await page.waitForFunction(() => document.querySelector('[data-testid="model-clip-vit-b32-int8"] [data-testid="install-failure"]'));
      await search.getByRole('button', { name: 'Try again' }).waitFor();
      assert.equal(await view.getByTestId('install-failure').count(), 1);
    });
  });
});
