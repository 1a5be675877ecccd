// Similar photos on the real binary: a small search model that really runs (the colour model
// the C++ tests write with python3-onnx) installed in the data home, a library of tinted
// pictures whose fingerprints are set so that one is a copy of another, thumbnails made and
// every photo read by the model. "Find similar" in a photo's details and "Find other photos
// like this" in a tile's menu open the Similar photos screen, which shows the copy as a
// look-alike and the other red pictures as the same subject; from a tile's details the
// screen turns to that photo.

import assert from 'node:assert/strict';
import { mkdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { installColourModel, tintedJpeg } from './aimodels.mjs';
import { TIMEOUT_MS, catalogSql, describeFiles, idle, ok, openPage, readScreen, withOrrerium, withPage, WIDE, SMALL } from './harness.mjs';

const BASE = 0x0123456789abcdefn;
const signed = (n) => BigInt.asIntN(64, n).toString();
// name, tint, fingerprint
const PHOTOS = [
  ['Red barn.jpg', [1.7, 0.15, 0.2], BASE],
  ['Red barn (copy).jpg', [1.7, 0.15, 0.2], BASE ^ 1n],
  ['Red door.jpg', [1.2, 0.08, 0.12], ~BASE],
  ['Red kite.jpg', [1.8, 0.3, 0.25], BASE ^ 0xffff0000ffffn],
  ['Blue lake.jpg', [0.15, 0.25, 1.7], BASE ^ 0xff00ff00n],
  ['Green field.jpg', [0.2, 1.5, 0.3], BASE ^ 0xf0f0f0f0f0f0n],
];

function seedLibrary(vault) {
  const folder = join(vault, '2025', '06');
  mkdirSync(folder, { recursive: true });
  const rows = PHOTOS.map(([name, tint, phash], i) => {
    tintedJpeg(join(folder, name), 40 + (i === 1 ? 0 : i), tint);
    return `(${i + 1}, printf('%064x', ${i + 1}), ${statSync(join(folder, name)).size}, '2025-06-${String(10 + i).padStart(2, '0')} 12:00:00', 2025, 6, '2025/06/${name.replaceAll("'", "''")}', '${name.replaceAll("'", "''")}', ${signed(phash)})`;
  });
  catalogSql(vault, `INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, phash) VALUES ${rows.join(',')};`);
  // Thumbnails are made only from files proven to be their photos: the rows describe them.
  describeFiles(vault, PHOTOS.map((_, i) => i + 1));
}

describe('Similar photos on the real binary', { timeout: TIMEOUT_MS * 12 }, () => {
  const run = withOrrerium({ vault: 'Family' });

  it('shows look-alikes and the same subject from the details and from the menu', async () => {
    const { app, browser } = run;
    const setup = await ok(app, 'ai_setup');
    installColourModel(setup.store_dir);
    const settings = await ok(app, 'get_settings');
    await ok(app, 'set_settings', { newSettings: { ...settings, ai_enabled: true } });
    seedLibrary(app.vault);
    await ok(app, 'thumb_regen_start', { onlyGhosts: false, onlyMissing: true });
    await idle(app);
    await ok(app, 'semantic_index_start');
    await idle(app);
    assert.equal(catalogSql(app.vault, 'SELECT COUNT(*) FROM photo_embedding'), String(PHOTOS.length), app.output());

    // The answer the screen is drawn from.
    const answer = await ok(app, 'similar_photos', { photoId: 1 });
    assert.deepEqual(answer.looks_alike.map((t) => [t.name, t.likeness]), [['Red barn (copy).jpg', 98]]);
    assert.deepEqual(answer.same_subject.map((t) => t.name).sort(), ['Red door.jpg', 'Red kite.jpg']);
    assert.equal(answer.same_subject_checked, true);

    for (const viewport of [WIDE, SMALL]) {
      await withPage(browser, { viewport, url: app.link }, async (page) => {
        await openPage(page, 'Photos', 'Library');
        const barn = page.locator('[data-testid="grid"] .tile[title^="Red barn.jpg"]');
        await barn.click();
        const panel = page.getByTestId('photo-detail');
        const find = panel.getByRole('button', { name: 'Find similar' });
        await find.waitFor();
        if (viewport === WIDE) await readScreen(page, 'similar-details');
        await find.click();

        const screen = page.getByTestId('similar-photos');
        await screen.getByRole('heading', { name: 'Similar photos' }).waitFor();
        await screen.getByText('Photos that look like “Red barn.jpg” or show the same subject.').waitFor();
        await screen.getByRole('heading', { name: 'Looks alike · 1' }).waitFor();
        await screen.getByRole('heading', { name: 'Same subject · 2' }).waitFor();
        await screen.getByText('Looks alike · 98%').waitFor();
        await screen.getByText('Orrerium compares this photo against the 6 photos it has read. Nothing is changed by looking.').waitFor();
        const subject = await screen.locator('section[aria-labelledby="subject-title"] .name').allInnerTexts();
        assert.deepEqual([...subject].sort(), ['Red door.jpg', 'Red kite.jpg']);
        // The thumbnails were made: the tiles show pictures, not file extensions.
        assert.equal(await screen.locator('.tiles img').count(), 3);
        if (viewport === WIDE) {
          const text = await readScreen(page, 'similar-photos');
          assert.doesNotMatch(text, /Blue lake|Green field/);
          await screen.getByRole('button', { name: 'More about how similar photos are found' }).click();
          await page.getByRole('dialog', { name: 'How this works' }).waitFor();
          await readScreen(page, 'similar-help');
          await page.keyboard.press('Escape');
          await page.getByRole('dialog', { name: 'How this works' }).waitFor({ state: 'detached' });
          await screen.waitFor();
        }

        // A tile's details, and "Find similar" there, turn the screen to that photo.
        await screen.locator('.tile', { hasText: 'Red door.jpg' }).click();
        await page.getByTestId('photo-detail').getByRole('button', { name: 'Find similar' }).click();
        await screen.getByText('Photos that look like “Red door.jpg” or show the same subject.').waitFor();
        await screen.getByRole('heading', { name: 'Looks alike · 0' }).waitFor();
        await screen.getByText('No look-alikes found.').waitFor();
        const now = await screen.locator('section[aria-labelledby="subject-title"] .name').allInnerTexts();
        assert.ok(now.includes('Red barn.jpg') && !now.includes('Red door.jpg'), now.join(' | '));
        if (viewport === SMALL) await readScreen(page, 'similar-photos-turned');

        await screen.getByRole('button', { name: '‹ Back' }).click();
        await screen.waitFor({ state: 'detached' });

        // The tile's menu offers it too; Escape closes the screen.
        await page.locator('[data-testid="grid"] .tile[title^="Blue lake.jpg"]').click({ button: 'right' });
        await page.getByTestId('photo-menu').getByRole('menuitem', { name: 'Find other photos like this' }).click();
        await screen.getByText('Photos that look like “Blue lake.jpg” or show the same subject.').waitFor();
        await screen.getByText('No similar photos found.').waitFor();
        await page.keyboard.press('Escape');
        await screen.waitFor({ state: 'detached' });
      });
    }
  });
});
