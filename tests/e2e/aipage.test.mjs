// The AI page on the test-only Orrerium that fetches models from a fake model hub of the
// test's own (real small models: the colour search encoders with their tokenizer, the
// trained RDN enhancers). "Everyday search" is installed from the page, watched while it
// downloads, paused part-way and carried on with one ranged request; "Everyday enhance" is
// installed and removed again. The same page in the browser preview.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { get } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, describe, it } from 'node:test';
import { TIMEOUT_MS, launchBrowser, ok, openPage, readScreen, startOrrerium, watchPreview, withPage, WIDE } from './harness.mjs';

const openAi = (page) => openPage(page, 'AI', 'Steward & AI');

/** Starts the fake hub; resolves with { endpoint, ca, requests(), stop() }. */
async function startHub(binary) {
  const dir = mkdtempSync(join(tmpdir(), 'orrerium-e2e-hub-'));
  // The first file of each of these comes slowly: one to pause, one to close Orrerium on.
  const slow = ['--slow', 'clip-vit-b32-int8', '--slow', 'swin2sr-realworld-x4'];
  const child = spawn(binary, [dir, ...slow], { stdio: ['pipe', 'pipe', 'pipe'] });
  const errors = [];
  createInterface({ input: child.stderr }).on('line', (l) => errors.push(l));
  process.once('exit', () => child.kill('SIGKILL'));
  const first = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`The fake hub did not start.\n${errors.join('\n')}`)), TIMEOUT_MS * 4);
    createInterface({ input: child.stdout }).once('line', (line) => {
      clearTimeout(timer);
      resolve(JSON.parse(line));
    });
    child.once('exit', (code) => reject(new Error(`The fake hub exited (${code}).\n${errors.join('\n')}`)));
  });
  return {
    ...first,
    // Every request the hub had for a model file: its path and Range header.
    requests: () =>
      new Promise((resolve, reject) => {
        const req = get(`${first.endpoint}/__requests`, { ca: readFileSync(first.ca) }, (res) => {
          let body = '';
          res.on('data', (c) => (body += c));
          res.on('end', () => resolve(JSON.parse(body)));
        });
        req.on('error', reject);
      }),
    stop: () => {
      child.stdin.end();
      child.kill('SIGTERM');
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

describe('the AI page installing from the model hub', { timeout: TIMEOUT_MS * 12 }, () => {
  const binary = process.env.ORRERIUM_DEVMODEL_HOST;
  const hubBinary = process.env.ORRERIUM_FAKE_HUB;
  if (!binary || !hubBinary) throw new Error('Set ORRERIUM_DEVMODEL_HOST and ORRERIUM_FAKE_HUB to the test-only programs.');
  const run = { app: null, browser: null, hub: null };

  before(async () => {
    run.hub = await startHub(hubBinary);
    run.app = await startOrrerium({
      binary,
      vault: 'Models',
      env: { ORRERIUM_DEV_MODEL_ENDPOINT: run.hub.endpoint, ORRERIUM_DEV_MODEL_CA: run.hub.ca },
    });
    run.browser = await launchBrowser();
  });
  after(async () => {
    await run.browser?.close();
    await run.app?.stop();
    run.hub?.stop();
  });

  const card = (page, id) => page.getByTestId(`model-${id}`);

  it('installs Everyday search with its progress, a pause, and a resume from where it stopped', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      await openAi(page);
      const view = page.getByTestId('ai-page');
      await view.getByText('AI features are switched off. Everything else in Orrerium works exactly as it always has.').waitFor();
      await view.getByLabel('Use AI features on this computer').check();
      await view.getByRole('heading', { name: 'AI features' }).waitFor();
      await view.getByText('AI features are switched off. Everything else in Orrerium works exactly as it always has.').waitFor({ state: 'detached' });
      assert.equal(await view.getByLabel('Use AI features on this computer').isChecked(), true);

      const setup = view.getByTestId('setup-ai');
      await setup.getByText(`Downloads come from ${run.hub.endpoint}.`, { exact: false }).waitFor();
      const search = card(page, 'clip-vit-b32-int8');
      await search.getByText('not installed', { exact: true }).waitFor();
      await search.getByRole('button', { name: 'Install everything for Everyday search (about 156 MB)' }).click();

      // The hub sends the first quarter of the first file, then a little at a time.
      const block = view.getByTestId('ai-download');
      await block.getByText('downloading', { exact: true }).waitFor();
      // Paused only once some of it is on disk, so that there is something to carry on from.
      await block.getByText(/^[1-9][\d.]* (B|KB|MB) of .* · file 1 of 3$/).waitFor();
      const bar = block.getByRole('progressbar', { name: 'Downloading Everyday search' });
      const percent = await bar.getAttribute('aria-valuenow');
      assert.match(percent ?? '', /^\d+$/);
      assert.ok(Number(percent) < 100, `a download under way is not at ${percent}%`);
      // While it downloads no install button can start another, and a remove is not offered.
      assert.equal(await card(page, 'swin2sr-classical-x2-int8').getByRole('button', { name: /^Install everything/ }).isDisabled(), true);
      await readScreen(page, 'ai-downloading');

      await block.getByRole('button', { name: 'Pause and keep what has downloaded' }).click();
      await block.getByText('paused', { exact: true }).waitFor();
      assert.equal(await block.getByRole('progressbar').count(), 0);
      assert.equal(await block.getByRole('button', { name: /^Stop/ }).count(), 0);
      const again = search.getByRole('button', { name: /^(Install everything for|Finish downloading) Everyday search/ });
      assert.equal(await again.isEnabled(), true);
      const before = (await run.hub.requests()).filter((r) => r.path.includes('/resolve/'));
      assert.equal(before.length, 1, JSON.stringify(before));
      assert.equal(before[0].range, '');

      await again.click();
      await block.getByText('ready', { exact: true }).waitFor({ timeout: TIMEOUT_MS * 3 });
      await block
        .getByText('“Everyday search” is installed, checked and working. It loaded on the processor and answered with 512 numbers per photo.', { exact: false })
        .waitFor();
      await search.getByText('installed', { exact: true }).waitFor();
      await search.getByText('in use', { exact: true }).waitFor();
      await search.getByRole('button', { name: /^Remove it and free / }).waitFor();

      // The paused file carried on with one ranged request; the others came whole.
      const files = (await run.hub.requests()).filter((r) => r.path.includes('/resolve/'));
      const ranged = files.filter((r) => r.range !== '');
      assert.equal(ranged.length, 1, JSON.stringify(files));
      assert.equal(ranged[0].path, before[0].path);
      assert.match(ranged[0].range, /^bytes=[1-9]\d*-$/);
      assert.equal(files.length, 4, JSON.stringify(files));

      // The search card now knows the model; the empty vault has nothing to read.
      await view.getByTestId('search-card').getByText('There are no photos in this library to search yet.').waitFor();
      const folder = view.getByTestId('models-folder');
      assert.match(await folder.innerText(), /^\//);
      await view.getByRole('button', { name: 'Show me this folder' }).waitFor();
      await readScreen(page, 'ai-search-installed');
    });
  });

  it('installs Everyday enhance and removes it again', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      await openAi(page);
      const view = page.getByTestId('ai-page');
      const enhance = card(page, 'swin2sr-classical-x2-int8');
      await enhance.getByRole('button', { name: 'Install everything for Everyday enhance (about 12.0 MB)' }).click();
      const block = view.getByTestId('ai-download');
      await block.getByText('Everyday enhance', { exact: true }).waitFor();
      await block.getByText('ready', { exact: true }).waitFor({ timeout: TIMEOUT_MS * 3 });
      await block.getByText('turned a 32×32 square into 64×64', { exact: false }).waitFor();
      await enhance.getByText('in use', { exact: true }).waitFor();
      const enhanceCard = view.getByTestId('enhance-card');
      await enhanceCard.getByText('2× each edge').waitFor();
      await enhanceCard.scrollIntoViewIfNeeded();
      await readScreen(page, 'ai-enhance-installed');

      const remove = enhance.getByRole('button', { name: /^Remove it and free / });
      const freed = (await remove.innerText()).replace('Remove it and free ', '');
      await remove.click();
      await view.getByTestId('ai-result').getByText(`“Everyday enhance” was removed. ${freed} is free again.`).waitFor();
      await enhance.getByText('not installed', { exact: true }).waitFor();
      await enhance.getByRole('button', { name: /^Install everything for Everyday enhance/ }).waitFor();
      await enhanceCard.getByText('Not available yet').waitFor();
      const models = (await ok(app, 'ai_setup')).store_dir;
      assert.equal(existsSync(join(models, 'swin2sr-classical-x2-int8')), false);
      assert.equal(existsSync(join(models, 'clip-vit-b32-int8', 'vision.onnx')), true);
    });
  });

  it('shows the same page in the browser preview, where nothing can be installed', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: WIDE }, async (page) => {
      const problems = watchPreview(page);
      await page.goto(`${app.origin}/?demo`);
      await openAi(page);
      const view = page.getByTestId('ai-page');
      await view.getByText('Nothing to install here').waitFor();
      await view.getByText('Downloads come from https://huggingface.co.', { exact: false }).waitFor();
      await view.getByTestId('steward-record').getByText('How the record has grown').waitFor();
      await view.getByRole('img', { name: 'Running total of decisions on record: 21 by 2026-03-08, over 4 days.' }).waitFor();
      await view.getByText('(a folder inside Orrerium’s own app data)').waitFor();
      assert.equal(await view.getByRole('button', { name: 'Show me this folder' }).count(), 0);
      await view.getByRole('button', { name: 'Check this computer again' }).click();
      await view.getByRole('button', { name: 'Check this computer again' }).waitFor();
      await readScreen(page, 'ai-preview');
      assert.deepEqual(problems, []);
    });
  });

  it('closes at once while a model downloads, without waiting for the rest', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      await openAi(page);
      const view = page.getByTestId('ai-page');
      await card(page, 'swin2sr-realworld-x4').getByRole('button', { name: /^Install everything for Higher-quality enhance/ }).click();
      await view.getByTestId('ai-download').getByText(/^[1-9][\d.]* (B|KB|MB) of .* · file 1 of 1$/).waitFor();
    });
    const models = (await ok(app, 'ai_setup')).store_dir;
    assert.equal(existsSync(join(models, 'swin2sr-realworld-x4', 'enhance.onnx.part')), true);
    // The rest of the file would take minutes at this pace; closing does not wait for it.
    const { code } = await app.stop();
    assert.equal(code, 0);
  });
});
