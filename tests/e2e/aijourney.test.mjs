// The AI features end to end, the way a user meets them, on the test-only Orrerium that fetches
// models from a fake model hub of the test's own (real small models: the colour search
// encoders with their tokenizer, the trained RDN ×2 enhancer). From the AI page: "Everyday
// search" is installed (watched, paused part-way and resumed), and a library of tinted photos
// is read from the search card. On the Photos page "red" puts the red photos first, and
// Similar photos of the red barn selects one. "Everyday enhance" is installed from the AI page,
// a ×2 copy is made from the photo details panel, and the enhancer is removed again, which
// leaves the copy in place. Then the same pages in the browser preview, with its answers.

import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { ENHANCE_MODEL, RED_PHOTOS, SEARCH_MODEL, TINTED_PHOTOS, openAi, seedTintedLibrary, startHub } from './aimodels.mjs';
import {
  TIMEOUT_MS,
  WIDE,
  catalogSql,
  idle,
  launchBrowser,
  ok,
  openPage,
  readScreen,
  startOrrerium,
  tileNames,
  watchPreview,
  withPage,
} from './harness.mjs';

const ALL = TINTED_PHOTOS.length;

describe('the AI features from install to a ×2 copy', { timeout: TIMEOUT_MS * 16 }, () => {
  const binary = process.env.ORRERIUM_DEVMODEL_HOST;
  const hubBinary = process.env.ORRERIUM_FAKE_HUB;
  if (!binary || !hubBinary) throw new Error('Set ORRERIUM_DEVMODEL_HOST and ORRERIUM_FAKE_HUB to the test-only programs.');
  const run = { app: null, browser: null, hub: null };

  before(async () => {
    // The search model's first file comes slowly, so that there is time to pause it.
    run.hub = await startHub(hubBinary, [SEARCH_MODEL]);
    run.app = await startOrrerium({
      binary,
      vault: 'Journey',
      env: { ORRERIUM_DEV_MODEL_ENDPOINT: run.hub.endpoint, ORRERIUM_DEV_MODEL_CA: run.hub.ca },
    });
    run.browser = await launchBrowser();
    seedTintedLibrary(run.app.vault);
    await ok(run.app, 'thumb_regen_start', { onlyGhosts: false, onlyMissing: true });
    await idle(run.app);
  });
  after(async () => {
    await run.browser?.close();
    await run.app?.stop();
    run.hub?.stop();
  });

  const model = (page, id) => page.getByTestId(`model-${id}`);
  const tile = (page, name) => page.locator(`[data-testid="grid"] .tile[title^="${name}"]`);

  it('installs search, reads the library, finds red and similar photos, and makes an enhanced copy', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      // AI features are switched on from the AI page.
      await openAi(page);
      const view = page.getByTestId('ai-page');
      await view.getByLabel('Use AI features on this computer').check();
      await view.getByText('AI features are switched off. Everything else in Orrerium works exactly as it always has.').waitFor({ state: 'detached' });

      // "Everyday search": progress, a pause part-way, and the rest after a resume.
      const search = model(page, SEARCH_MODEL);
      await search.getByRole('button', { name: /^Install everything for Everyday search/ }).click();
      const block = view.getByTestId('ai-download');
      await block.getByText(/^[1-9][\d.]* (B|KB|MB) of .* · file 1 of 3$/).waitFor();
      const percent = Number(await block.getByRole('progressbar', { name: 'Downloading Everyday search' }).getAttribute('aria-valuenow'));
      // Paused at once, though the slow part of the first file lasts minutes.
      await block.getByRole('button', { name: 'Pause and keep what has downloaded' }).click();
      assert.ok(percent >= 0 && percent < 100, `a download under way stands at ${percent}%`);
      await block.getByText('paused', { exact: true }).waitFor();
      await readScreen(page, 'journey-paused');
      await search.getByRole('button', { name: /^(Install everything for|Finish downloading) Everyday search/ }).click();
      await block.getByText('ready', { exact: true }).waitFor({ timeout: TIMEOUT_MS * 3 });
      await search.getByText('in use', { exact: true }).waitFor();
      const ranged = (await run.hub.requests()).filter((r) => r.path.includes('/resolve/') && r.range !== '');
      assert.equal(ranged.length, 1, 'the paused file carries on with one ranged request');

      // The search card reads the library, and says when every photo has been read.
      const searchCard = view.getByTestId('search-card');
      await searchCard
        .getByText(`“Everyday search” is installed, but none of your ${ALL} photos have been read by it yet`, { exact: false })
        .waitFor();
      await searchCard.getByRole('button', { name: `Read my ${ALL} photos` }).click();
      await searchCard.getByText(`All ${ALL} photos have been read by “Everyday search”. Searching covers your whole library.`).waitFor({
        timeout: TIMEOUT_MS * 2,
      });
      await searchCard.getByRole('button', { name: /^(Read my|Carry on reading)/ }).waitFor({ state: 'detached' });
      assert.equal(catalogSql(app.vault, 'SELECT COUNT(*) FROM photo_embedding'), String(ALL));
      await searchCard.scrollIntoViewIfNeeded();
      await readScreen(page, 'journey-indexed');

      // "red" on the Photos page puts the red photos first.
      await openPage(page, 'Photos', 'Library');
      await page.locator(`[data-testid="grid"] .tile[data-position="${ALL - 1}"]`).waitFor();
      const bar = page.getByTestId('describe-bar');
      const field = bar.getByRole('textbox', { name: 'Search your photos by describing them' });
      await field.fill('red');
      await bar.getByRole('button', { name: 'Search' }).click();
      await bar.getByText(`${ALL} best matches, out of ${ALL} photos read by “Everyday search”.`).waitFor();
      await page.waitForFunction(
        (red) =>
          [...document.querySelectorAll('[data-testid="grid"] .tile[data-position]')].filter(
            (t) => Number(t.dataset.position) < red && t.getAttribute('title').startsWith('Red'),
          ).length === red,
        RED_PHOTOS,
        { timeout: TIMEOUT_MS },
      );
      const found = await tileNames(page, ALL);
      assert.deepEqual(
        found.slice(0, RED_PHOTOS).map((n) => n.startsWith('Red')),
        Array(RED_PHOTOS).fill(true),
        found.join(' | '),
      );
      await readScreen(page, 'journey-red');
      await bar.getByRole('button', { name: 'Clear' }).click();

      // Similar photos of the red barn: its copy looks alike, the red kite shares its subject.
      await tile(page, 'Red barn.jpg').click();
      const panel = page.getByTestId('photo-detail');
      await panel.getByRole('button', { name: 'Find similar' }).click();
      const similar = page.getByTestId('similar-photos');
      await similar.getByRole('heading', { name: 'Looks alike · 1' }).waitFor();
      await similar.getByRole('heading', { name: 'Same subject · 1' }).waitFor();
      await similar.getByRole('checkbox', { name: 'Select “Red kite.jpg”' }).check();
      await similar.getByTestId('similar-selection').getByText('1 selected').waitFor();
      await readScreen(page, 'journey-similar');
      await page.keyboard.press('Escape');
      await similar.getByTestId('similar-selection').waitFor({ state: 'detached' });
      await page.keyboard.press('Escape');
      await similar.waitFor({ state: 'detached' });

      // "Everyday enhance" from the AI page.
      await openAi(page);
      const enhance = model(page, ENHANCE_MODEL);
      await enhance.getByRole('button', { name: /^Install everything for Everyday enhance/ }).click();
      await view.getByTestId('ai-download').getByText('Everyday enhance', { exact: true }).waitFor();
      await view.getByTestId('ai-download').getByText('ready', { exact: true }).waitFor({ timeout: TIMEOUT_MS * 3 });
      await enhance.getByText('in use', { exact: true }).waitFor();
      await view.getByTestId('enhance-card').getByText('2× each edge').waitFor();

      // A ×2 copy from the details panel: it appears there once the job is done.
      await openPage(page, 'Photos', 'Library');
      await tile(page, 'Blue lake.jpg').click();
      const section = panel.getByTestId('photo-enhanced');
      await section.getByRole('button', { name: 'Make a 2× enhanced copy' }).click();
      const line = section.getByTestId('enhanced-record');
      await line.waitFor({ timeout: TIMEOUT_MS * 2 });
      assert.match(await line.innerText(), /^320 × 240, [\d.]+ (B|KB|MB), 2× · Everyday enhance\.$/);
      await section.getByRole('button', { name: 'Reveal enhanced copy' }).waitFor();
      await section.scrollIntoViewIfNeeded();
      await readScreen(page, 'journey-enhanced');
      await panel.getByRole('button', { name: 'Close details' }).click();
      await panel.waitFor({ state: 'detached' });

      // Removing the enhancer frees its folder; the copy it made stays, and no new one is offered.
      await openAi(page);
      const remove = enhance.getByRole('button', { name: /^Remove it and free / });
      const freed = (await remove.innerText()).replace('Remove it and free ', '');
      await remove.click();
      await view.getByTestId('ai-result').getByText(`“Everyday enhance” was removed. ${freed} is free again.`).waitFor();
      await enhance.getByText('not installed', { exact: true }).waitFor();
      await enhance.getByText('Not installed. About 12 MB in one file.', { exact: true }).waitFor();
      // The finished download of it no longer says it is installed and working.
      await view.getByTestId('ai-download').waitFor({ state: 'detached' });
      await view.getByTestId('enhance-card').getByText('Not available yet').waitFor();
      const models = (await ok(app, 'ai_setup')).store_dir;
      assert.equal(existsSync(join(models, ENHANCE_MODEL)), false);
      assert.equal(existsSync(join(models, SEARCH_MODEL, 'vision.onnx')), true);
      await view.getByTestId('ai-result').scrollIntoViewIfNeeded();
      await readScreen(page, 'journey-enhancer-removed');

      await openPage(page, 'Photos', 'Library');
      await tile(page, 'Blue lake.jpg').click();
      await section.getByTestId('enhanced-record').getByText('320 × 240', { exact: false }).waitFor();
      await section.getByRole('button', { name: 'Reveal enhanced copy' }).waitFor();
      await panel.getByRole('button', { name: 'Close details' }).click();
      await tile(page, 'Green field.jpg').click();
      const { reason } = await ok(app, 'enhance_status');
      assert.notEqual(reason, '');
      await section.getByText(reason, { exact: true }).waitFor();
      assert.equal(await section.getByRole('button', { name: /^Make a / }).count(), 0);
      await section.scrollIntoViewIfNeeded();
      await readScreen(page, 'journey-no-enhancer');
    });
  });

  it('shows the same pages in the browser preview, with its answers', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: WIDE, url: `${app.origin}/?demo` }, async (page) => {
      const problems = watchPreview(page);
      await openAi(page);
      const view = page.getByTestId('ai-page');
      await view.getByLabel('Use AI features on this computer').check();
      await view.getByText(/^This computer has no inference engine Orrerium can use, so no AI feature can run here\./).waitFor();
      await view.getByText('Nothing to install here').waitFor();
      await view.getByText('Downloads come from https://huggingface.co.', { exact: false }).waitFor();
      await view.getByTestId('search-card').getByText(/on-device inference engine that a web browser does not have/).waitFor();
      await view.getByTestId('enhance-card').getByText('Not available yet').waitFor();
      await readScreen(page, 'journey-preview-ai');

      await openPage(page, 'Photos', 'Library');
      await page.locator('.tile[data-position="0"]').waitFor();
      const bar = page.getByTestId('describe-bar');
      await bar.getByRole('textbox', { name: 'Search your photos by describing them' }).fill('red');
      await bar.getByRole('button', { name: 'Search' }).click();
      await bar.getByText(/^Orrerium's AI features use an on-device inference engine that a web browser does not have\./).waitFor();
      await bar.getByRole('button', { name: 'Clear' }).click();

      await page.locator('.tile[data-position="0"]').click();
      const panel = page.getByRole('dialog', { name: /^Photo details — / });
      await panel.getByTestId('photo-enhanced').getByText(/on-device inference engine that a web browser does not have/).waitFor();
      await panel.getByRole('button', { name: 'Find similar' }).click();
      const similar = page.getByTestId('similar-photos');
      await similar.getByRole('heading', { name: /^Looks alike · [1-9]\d*$/ }).waitFor();
      await similar.getByRole('heading', { name: /^Same subject · [1-9]\d*$/ }).waitFor();
      await similar.getByRole('checkbox').first().check();
      await similar.getByTestId('similar-selection').getByText('1 selected').waitFor();
      await readScreen(page, 'journey-preview-similar');
      assert.deepEqual(problems, []);
    });
  });
});
