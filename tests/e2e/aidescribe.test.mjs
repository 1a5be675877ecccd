// Searching by description, similar photos and enhanced copies on the real binary, with small
// models that really run: the colour search model and the RDN ×2 enhancer placed in the data
// home as a download leaves them. AI features are switched on with the answer card in
// Settings; every photo of a library of tinted pictures is read; "red" in the Photos page's
// description bar puts the red pictures first; Similar photos selects, turns and sends a
// photo to the Trash; the details panel makes a ×2 copy, shows it and removes it. The first
// run asks the AI question on the Vaults page, and the preview shows the same screens with
// its not-ready sentences and made-up similar photos.

import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { RED_PHOTOS as RED, TINTED_PHOTOS as PHOTOS, installColourModel, installEnhancer, seedTintedLibrary } from './aimodels.mjs';
import {
  SMALL,
  TIMEOUT_MS,
  WIDE,
  catalogSql,
  frameReady,
  idle,
  ok,
  openFoot,
  openPage,
  readScreen,
  tileNames,
  watchPreview,
  withOrrerium,
  withPage,
} from './harness.mjs';

async function openSteward(page) {
  await openFoot(page, 'Settings');
  const screens = page.getByRole('navigation', { name: 'Settings screens' });
  const goTo = page.getByLabel('Go to');
  await Promise.race([screens.waitFor().catch(() => {}), goTo.waitFor().catch(() => {})]);
  if (await goTo.isVisible()) return goTo.selectOption({ label: 'Steward & AI' });
  const group = screens.getByRole('button', { name: /^Steward & privacy/ });
  if ((await group.getAttribute('aria-expanded')) !== 'true') await group.click();
  await screens.getByRole('button', { name: 'Steward & AI', exact: true }).click();
}

describe('AI screens on the real binary', { timeout: TIMEOUT_MS * 16 }, () => {
  const run = withOrrerium({ vault: 'Family' });

  it('searches by description, finds similar photos and makes a ×2 copy', async () => {
    const { app, browser } = run;
    const setup = await ok(app, 'ai_setup');
    installColourModel(setup.store_dir);
    installEnhancer(setup.store_dir);
    seedTintedLibrary(app.vault);
    await ok(app, 'thumb_regen_start', { onlyGhosts: false, onlyMissing: true });
    await idle(app);

    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      // AI features are switched on with the answer card.
      await frameReady(page);
      await openSteward(page);
      const card = page.getByTestId('ai-features-card');
      await card.getByRole('heading', { name: "Use Orrerium's AI features?" }).waitFor();
      await card.getByText('As before', { exact: true }).or(card.getByText('Not answered', { exact: true })).waitFor();
      await card.getByText('What each one does, and what leaves this computer').waitFor();
      await readScreen(page, 'aidescribe-settings-card');
      await card.getByRole('radio', { name: /^Turn on AI features/ }).check();
      await card.getByText('You turned AI features on. You can turn each one off on its own screen, or answer No here.').waitFor();
      await card.getByText('On', { exact: true }).first().waitFor();
      const settings = await ok(app, 'get_settings');
      assert.equal(settings.ai_features_answer, 'yes');
      assert.equal(settings.ai_enabled, true);
    });

    await ok(app, 'semantic_index_start');
    await idle(app);
    assert.equal(catalogSql(app.vault, 'SELECT COUNT(*) FROM photo_embedding'), String(PHOTOS.length), app.output());

    for (const viewport of [WIDE, SMALL]) {
      await withPage(browser, { viewport, url: app.link }, async (page) => {
        await openPage(page, 'Photos', 'Library');
        await page.locator('[data-testid="grid"] .tile[data-position="5"]').waitFor();
        const before = await tileNames(page, PHOTOS.length);
        assert.notDeepEqual(before.slice(0, RED).map((n) => n.startsWith('Red')), Array(RED).fill(true), 'the library order already puts red first');

        // "red" puts the red pictures first.
        const bar = page.getByTestId('describe-bar');
        const field = bar.getByRole('textbox', { name: 'Search your photos by describing them' });
        assert.equal(await bar.getByRole('button', { name: 'Search' }).isDisabled(), true);
        await field.fill('red');
        await field.press('Enter');
        await bar.getByText(`${PHOTOS.length} best matches, out of ${PHOTOS.length} photos read by “Everyday search”.`).waitFor();
        await page.waitForFunction(() => document.querySelector('[data-testid="grid"] .tile[data-position="0"]'));
        const found = await tileNames(page, PHOTOS.length);
        assert.deepEqual(found.slice(0, RED).map((n) => n.startsWith('Red')), Array(RED).fill(true), found.join(' | '));
        if (viewport === WIDE) {
          // A filter set meanwhile does not apply to the results, and the page says so.
          await page.getByRole('button', { name: /^Filters/ }).click();
          await page.getByLabel('RAW', { exact: true }).selectOption({ label: 'RAW only' });
          await page.getByTestId('filters-not-applied').waitFor();
          assert.deepEqual(await tileNames(page, PHOTOS.length), found);
          await readScreen(page, 'aidescribe-results');
          await page.getByLabel('RAW', { exact: true }).selectOption({ label: 'Any' });
          await page.getByRole('button', { name: /^Filters/ }).click();
        }
        await bar.getByRole('button', { name: 'Clear' }).click();
        assert.equal(await field.inputValue(), '');
        await page.waitForFunction(
          (names) => {
            const tiles = [...document.querySelectorAll('[data-testid="grid"] .tile[data-position]')];
            tiles.sort((a, b) => Number(a.dataset.position) - Number(b.dataset.position));
            return tiles.length >= names.length && tiles.slice(0, names.length).every((t, i) => t.getAttribute('title').split('\n')[0] === names[i]);
          },
          before,
        );
        assert.equal(await bar.getByRole('button', { name: 'Clear' }).count(), 0);

        if (viewport === WIDE) {
          // Whatever is typed is only a phrase to compare: nothing of it reaches the catalog.
          for (const hostile of ["red' OR 1=1; DROP TABLE photos; --", '<img src=x onerror="document.title=1">', 'red '.repeat(400)]) {
            await field.fill(hostile);
            await bar.getByRole('button', { name: 'Search' }).click();
            await bar.getByText(/best matches, out of 6 photos read by “Everyday search”\.$/).waitFor();
            await bar.getByRole('button', { name: 'Clear' }).click();
          }
          assert.equal(catalogSql(app.vault, 'SELECT COUNT(*) FROM photos'), String(PHOTOS.length));
          assert.notEqual(await page.title(), '1');
        }
      });
    }

    const album = await ok(app, 'album_create', { name: 'Reds' });
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      await openPage(page, 'Photos', 'Library');
      // Similar photos of the red barn: its copy looks alike, the other red picture shares its subject.
      await page.locator('[data-testid="grid"] .tile[title^="Red barn.jpg"]').click();
      await page.getByTestId('photo-detail').getByRole('button', { name: 'Find similar' }).click();
      const screen = page.getByTestId('similar-photos');
      await screen.getByRole('heading', { name: 'Looks alike · 1' }).waitFor();
      await screen.getByRole('heading', { name: 'Same subject · 1' }).waitFor();
      await screen.getByRole('checkbox', { name: 'Select “Red kite.jpg”' }).check();
      const bar = screen.getByTestId('similar-selection');
      await bar.getByText('1 selected').waitFor();
      await bar.getByRole('group', { name: 'Rotate the 1 selected photo' }).getByRole('button', { name: 'Rotate right' }).click();
      await screen.getByTestId('similar-notice').getByText('Rotated 1 photo to the right.').waitFor();
      await bar.getByLabel('Add to album…').selectOption({ label: 'Reds' });
      await screen.getByTestId('similar-notice').getByText('Added 1 photo to the album.').waitFor();
      assert.equal(await ok(app, 'album_photos_count', { albumId: album.id }), 1);
      await bar.getByRole('button', { name: 'Select all' }).click();
      await bar.getByText('2 selected').waitFor();
      await readScreen(page, 'aidescribe-similar-selected');
      await page.keyboard.press('Escape');
      await bar.waitFor({ state: 'detached' });
      await screen.waitFor();

      // The Trash: asked first, then the photo leaves the list.
      await screen.getByRole('checkbox', { name: 'Select “Red kite.jpg”' }).check();
      await bar.getByRole('button', { name: 'Send to Trash' }).click();
      await bar.getByText('Send 1 photo to the Trash? You can get them back from the Trash.').waitFor();
      await bar.getByRole('button', { name: 'Yes, send 1 to the Trash' }).click();
      await screen.getByTestId('similar-notice').getByText('Sent 1 photo to the Trash.').waitFor();
      await screen.getByRole('heading', { name: 'Same subject · 0' }).waitFor();
      assert.equal(existsSync(join(app.vault, '2025', '06', 'Red kite.jpg')), false);
      await page.keyboard.press('Escape');
      await screen.waitFor({ state: 'detached' });
      // The grid behind no longer holds it.
      await page.locator('[data-testid="grid"] .tile[title^="Blue lake.jpg"]').waitFor();
      assert.equal(await page.locator('[data-testid="grid"] .tile[title^="Red kite.jpg"]').count(), 0);
    });

    for (const viewport of [WIDE, SMALL]) {
      await withPage(browser, { viewport, url: app.link }, async (page) => {
        await openPage(page, 'Photos', 'Library');
        await page.locator('[data-testid="grid"] .tile[title^="Blue lake.jpg"]').click();
        const panel = page.getByTestId('photo-detail');
        const section = panel.getByTestId('photo-enhanced');
        await section.getByText('This photo is never changed. An enhanced copy is a new file beside it.', { exact: false }).waitFor();
        if (viewport === WIDE) {
          await section.getByRole('button', { name: 'Make a 2× enhanced copy' }).click();
          await section.getByText('Making it. Follow it on the Jobs bar. It appears here when it is done.').waitFor();
          await idle(app);
          await panel.getByRole('button', { name: 'Close details' }).click();
          await panel.waitFor({ state: 'detached' });
          await page.locator('[data-testid="grid"] .tile[title^="Blue lake.jpg"]').click();
        }
        const line = section.getByTestId('enhanced-record');
        await line.waitFor();
        assert.match(await line.innerText(), /^320 × 240, [\d.]+ (B|KB|MB), 2× · Everyday enhance\.$/);
        await section.getByRole('button', { name: 'Reveal enhanced copy' }).waitFor();
        await panel.getByTestId('photo-description').getByText(/^Shown here only|^Written into the file|^Nothing to write/).waitFor();
        await section.scrollIntoViewIfNeeded();
        if (viewport === WIDE) await readScreen(page, 'aidescribe-enhanced');
        if (viewport === SMALL) {
          await section.getByRole('button', { name: 'Remove the enhanced copy' }).click();
          await section.getByRole('button', { name: 'Make a 2× enhanced copy' }).waitFor();
          assert.equal(catalogSql(app.vault, 'SELECT COUNT(*) FROM photo_enhancement'), '0');
        }
      });
    }
    const enhanced = join(app.vault, '.orrerium', 'derived', 'enhanced');
    assert.ok(!existsSync(enhanced) || catalogSql(app.vault, "SELECT COUNT(*) FROM artifacts WHERE tier='enhanced'") === '0');
  });
});

describe('the AI question on the first run', { timeout: TIMEOUT_MS * 4 }, () => {
  const run = withOrrerium();

  it('asks on the Vaults page and keeps the answer', async () => {
    await withPage(run.browser, { viewport: WIDE, url: run.app.link }, async (page) => {
      const launch = page.getByTestId('launch-mode');
      const card = launch.getByTestId('ai-features-card');
      await card.getByText('Not answered', { exact: true }).waitFor();
      await card.getByText('You have not answered yet, so AI features are off. Nothing runs until you say yes.').waitFor();
      // It recommends an answer, and says why.
      await card.getByText('Recommended', { exact: true }).waitFor();
      assert.match(await card.getByTestId('ai-recommended').innerText(), /^Recommended for most people: everything runs on this computer/);
      // The first-run card keeps its list folded.
      assert.equal(await card.locator('details').getAttribute('open'), null);
      await launch.getByText('Welcome', { exact: true }).waitFor();
      await readScreen(page, 'aidescribe-firstrun');
      await card.getByRole('radio', { name: /^Keep AI features off/ }).check();
      await card.getByText('You kept AI features off. Answer Yes here whenever you want them.').waitFor();
      await card.getByText('Off', { exact: true }).first().waitFor();
      const settings = await ok(run.app, 'get_settings');
      assert.equal(settings.ai_features_answer, 'no');
      assert.equal(settings.ai_enabled, false);
      // The card stays on the page after the answer.
      await card.waitFor();
    });
  });
});

describe('AI screens in the preview', { timeout: TIMEOUT_MS * 6 }, () => {
  const run = withOrrerium();

  it('says why nothing can run and shows made-up similar photos', async () => {
    for (const viewport of [WIDE, SMALL]) {
      await withPage(run.browser, { viewport, url: `${run.app.origin}/?demo` }, async (page) => {
        const problems = watchPreview(page);
        await openPage(page, 'Photos', 'Library');
        await page.locator('.tile[data-position="0"]').waitFor();
        const bar = page.getByTestId('describe-bar');
        await bar.getByRole('textbox', { name: 'Search your photos by describing them' }).fill('a red bicycle');
        await bar.getByRole('button', { name: 'Search' }).click();
        await bar.getByText(/^Orrerium's AI features use an on-device inference engine that a web browser does not have\./).waitFor();
        await page.locator('.tile[data-position="0"]').waitFor();
        if (viewport === WIDE) await readScreen(page, 'aidescribe-preview-bar');
        await bar.getByRole('button', { name: 'Clear' }).click();

        await page.locator('.tile[data-position="0"]').click();
        const panel = page.getByRole('dialog', { name: /^Photo details — / });
        await panel.getByTestId('photo-enhanced').getByText(/on-device inference engine that a web browser does not have/).waitFor();
        await panel.getByTestId('photo-description').getByText('No scene model is installed, so what the picture shows is not described.').waitFor();
        await panel.getByRole('button', { name: 'Find similar' }).click();
        const screen = page.getByTestId('similar-photos');
        await screen.getByRole('heading', { name: /^Looks alike · \d+$/ }).waitFor();
        await screen.getByRole('heading', { name: /^Same subject · \d+$/ }).waitFor();
        await screen.getByRole('checkbox').first().check();
        await screen.getByTestId('similar-selection').getByText('1 selected').waitFor();
        if (viewport === WIDE) await readScreen(page, 'aidescribe-preview-similar');
        if (viewport === WIDE) {
          // Moving it into a category takes it out of the list.
          const alike = Number((await screen.getByRole('heading', { name: /^Looks alike · \d+$/ }).innerText()).split('· ')[1]);
          const move = screen.getByTestId('similar-selection').getByLabel('Move to…');
          const choice = await move.evaluate((select) => [...select.options].find((o) => o.value && o.text !== 'Back to pictures').value);
          await move.selectOption(choice);
          const said = screen.getByTestId('similar-notice');
          await said.waitFor();
          assert.equal(await said.innerText(), 'Moved 1 photo.');
          await screen.getByRole('heading', { name: `Looks alike · ${alike - 1}` }).waitFor();
          await screen.getByTestId('similar-selection').waitFor({ state: 'detached' });
          await screen.getByRole('checkbox').first().check();
        }
        await page.keyboard.press('Escape');
        await screen.getByTestId('similar-selection').waitFor({ state: 'detached' });
        await page.keyboard.press('Escape');
        await screen.waitFor({ state: 'detached' });

        if (viewport === WIDE) {
          await openSteward(page);
          const card = page.getByTestId('ai-features-card');
          await card.getByText('Not answered', { exact: true }).waitFor();
          await card.getByRole('radio', { name: /^Turn on AI features/ }).check();
          await card.getByText('You turned AI features on. You can turn each one off on its own screen, or answer No here.').waitFor();
        }
        assert.deepEqual(problems, []);
      });
    }
  });
});
