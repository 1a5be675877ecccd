// Redaction on the real binary: the photo menu opens the overlay, the corners move by the
// keyboard, the cut lands in the data home and the import queue, the black-out changes the
// library file and sends the untouched copy to the Trash, and Undo brings it back; asked for
// a video, the overlay opens on its own sentence. Every step is looked at in both window sizes.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { SMALL, SHOTS, TIMEOUT_MS, WIDE, catalogSql, colourJpeg, idle, openPage, readScreen, useLibrary, withOrrerium, withPage } from './harness.mjs';

const b3 = (file) => execFileSync('b3sum', ['--no-names', file], { encoding: 'utf8' }).trim();

describe('redaction', { timeout: 8 * TIMEOUT_MS }, () => {
  const run = withOrrerium();

  it('cuts a region out, blacks it out and undoes it from the photo menu', async () => {
    const { app } = run;
    const library = join(app.home, 'Pictures', 'Orrerium', 'Redact');
    mkdirSync(join(library, '2025', '04'), { recursive: true });
    await useLibrary(app, library);
    const dir = join(library, '2025', '04');
    app.skipLibraryCheck('a video row is written by hand for a file never made');
    colourJpeg(dir, 'IMG_0101.JPG');
    const file = join(dir, 'IMG_0101.JPG');
    const before = b3(file);
    catalogSql(
      library,
      `INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES
         (1, '${before}', ${statSync(file).size}, '2025-04-01 10:00:00', 2025, 4, '2025/04/IMG_0101.JPG', 'IMG_0101.JPG'),
         (2, '${'ef'.repeat(32)}', 1, '2025-04-01 09:00:00', 2025, 4, '2025/04/CLIP.MP4', 'CLIP.MP4');
       UPDATE photos SET is_video=1 WHERE id=2;`,
    );

    await withPage(run.browser, { url: app.link }, async (page) => {
      await openPage(page, 'Photos');
      const tile = page.locator('.tile[data-position="0"]');
      await tile.waitFor();
      await tile.click({ button: 'right' });
      const menu = page.getByRole('menu', { name: 'Menu for “IMG_0101.JPG”' });
      await menu.getByRole('menuitem', { name: 'Cut a piece out of this photo…' }).click();

      const overlay = page.getByTestId('redaction-overlay');
      await overlay.getByRole('heading', { name: 'Cut a region out', level: 1 }).waitFor();
      await overlay.getByText('Draw a box around the part of “IMG_0101.JPG” you want to cut out.', { exact: false }).waitFor();
      await overlay.locator('.stage img').waitFor();
      assert.equal(await overlay.locator('polygon').getAttribute('points'), '25.00,25.00 75.00,25.00 75.00,75.00 25.00,75.00');
      // The frame behind stays out of reach while the overlay is open.
      assert.equal(await page.locator('nav[aria-label="Pages"]').evaluate((n) => n.closest('[inert]') !== null), true);
      const corner = overlay.getByTestId('corner-2');
      await corner.focus();
      await page.keyboard.press('Shift+ArrowRight');
      await page.keyboard.press('ArrowDown');
      assert.equal(await corner.getAttribute('aria-label'), 'Corner 2: 80% across, 26% down. Use the arrow keys to move it.');
      const selecting = await readScreen(page, 'redact-select');
      assert.match(selecting, /Cut this out as its own image/);

      await overlay.getByRole('button', { name: 'Cut this out as its own image' }).click();
      await overlay.getByText('Orrerium saved the cut as IMG_0101-cut-1.jpg.').waitFor();
      await overlay.getByText('This cut is queued to come into your library. Open Import and press Start scan.').waitFor();
      const confirming = await readScreen(page, 'redact-cut');
      assert.match(confirming, /Orrerium blacks out the selected area in “IMG_0101\.JPG”\. The untouched best copy goes to the Trash, so you can undo this\./);
      const cuts = join(app.home, '.local', 'share', 'Orrerium', 'redact-cuts');
      assert.deepEqual(readdirSync(cuts).sort(), ['IMG_0101-cut-1.jpg', 'IMG_0101-cut-1.jpg.redact.json']);
      assert.equal(catalogSql(library, "SELECT COUNT(*) FROM import_queue WHERE path LIKE '%redact-cuts'"), '1');
      assert.equal(b3(file), before, 'the cut changes nothing of the photo');

      // The middle of the picture as the overlay draws it, once the image at `src` has loaded.
      const shownMiddle = (src) =>
        overlay.locator('.stage img').evaluate(async (img, was) => {
          const started = Date.now();
          while ((img.getAttribute('src') === was || !img.complete || img.naturalWidth === 0) && Date.now() - started < 10000)
            await new Promise((r) => setTimeout(r, 50));
          const canvas = document.createElement('canvas');
          canvas.width = img.naturalWidth;
          canvas.height = img.naturalHeight;
          const g = canvas.getContext('2d');
          g.drawImage(img, 0, 0);
          const [r, gr, b] = g.getImageData(canvas.width >> 1, canvas.height >> 1, 1, 1).data;
          return { src: img.getAttribute('src'), sum: r + gr + b };
        }, src);
      const untouched = await shownMiddle(null);
      assert.ok(untouched.sum > 60, 'the picture is not black before the black-out');

      await overlay.getByRole('button', { name: 'Black out the best copy' }).click();
      await overlay.getByText('Orrerium blacked out the selected area in “IMG_0101.JPG”.').waitFor();
      // The preview shows the blacked-out copy, not the one the browser had already loaded.
      const painted = await shownMiddle(untouched.src);
      assert.notEqual(painted.src, untouched.src);
      assert.ok(painted.sum < 40, `the covered middle is shown black (${painted.sum})`);
      const done = await readScreen(page, 'redact-blackened');
      assert.match(done, /It changed [\d,.\s]+ pixels\./);
      assert.notEqual(b3(file), before);
      assert.equal(catalogSql(library, 'SELECT hash FROM photos WHERE id=1'), b3(file));
      assert.equal(catalogSql(library, 'SELECT state FROM redact_ops'), 'blackened');
      await idle(app);

      // In the smallest window the step's buttons are reached by scrolling the overlay.
      await page.setViewportSize(SMALL);
      const undo = overlay.getByRole('button', { name: 'Undo: bring the best copy back' });
      await undo.scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(SHOTS, 'redact-blackened-scrolled-940.png') });
      await undo.click();
      await page.setViewportSize(WIDE);
      await overlay.getByText('Orrerium brought the best copy back from the Trash.').waitFor();
      const back = await shownMiddle(painted.src);
      assert.ok(back.sum > 60, 'after the undo the preview shows the best copy again');
      await readScreen(page, 'redact-undone');
      assert.equal(b3(file), before);
      assert.equal(catalogSql(library, 'SELECT state FROM redact_ops'), 'undone');
      await overlay.getByRole('button', { name: 'Close' }).click();
      await overlay.waitFor({ state: 'detached' });
      assert.equal(existsSync(`${file}.part`), false);

      // Asked for a video (its menu offers no entry), the overlay says why.
      await idle(app);
      await page.evaluate(() => window.dispatchEvent(new CustomEvent('qz:redact', { detail: { photoId: 2 } })));
      await overlay.getByText('This is a video').waitFor();
      await overlay.getByText('Orrerium can cut a region out of a photo, not a video.').waitFor();
      await readScreen(page, 'redact-video');
      await page.keyboard.press('Escape');
      await overlay.waitFor({ state: 'detached' });
    });
  });
});
