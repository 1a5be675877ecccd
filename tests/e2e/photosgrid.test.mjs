// The Photos page's month list and camera filter on the real binary, over a library of 150
// photos spread thinly over eight years (written with the sqlite3 program), so that a row of
// the grid holds several months. Jumping to a month names that month and shows its first
// photo, also for a month that starts inside a row and for the oldest months, whose rows
// cannot reach the top of the window. A camera whose model repeats its make is named once,
// and choosing it counts as one filter.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { TIMEOUT_MS, catalogSql, ok, openPage, readScreen, withOrrerium, withPage, WIDE, SMALL } from './harness.mjs';

const PHOTOS = 150;

// Photo i is taken 19 days after photo i − 1, from January 2016; every third one by a Canon
// whose model repeats the make, the others by a Fujifilm.
function seedLibrary(vault) {
  catalogSql(
    vault,
    `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${PHOTOS}),
     t(i, at) AS (SELECT i, datetime('2016-01-03 09:00:00', '+' || (i * 19) || ' days') FROM n)
     INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, batch_id, camera_make, camera_model)
       SELECT i, printf('%064x', i), 100000 + i, at, CAST(strftime('%Y', at) AS INTEGER), CAST(strftime('%m', at) AS INTEGER),
              strftime('%Y/%m/', at) || printf('IMG_%04d.JPG', i), printf('IMG_%04d.JPG', i), 1,
              CASE WHEN i % 3 = 0 THEN 'Canon' ELSE 'FUJIFILM' END,
              CASE WHEN i % 3 = 0 THEN 'Canon EOS R6' ELSE 'X-T4' END FROM t;`,
  );
}

const monthNames = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October', 'November', 'December'];
const label = (m) => `${monthNames[m.month - 1]} ${m.year}`;

describe('the Photos page on the real binary', { timeout: TIMEOUT_MS * 10 }, () => {
  const run = withOrrerium({ vault: 'Family' });

  it('jumps to the month chosen, names it, and counts a chosen camera once', async () => {
    const { app, browser } = run;
    seedLibrary(app.vault);
    app.skipLibraryCheck('its rows are written by hand, for files never made');
    const months = await ok(app, 'gallery_months');
    const starts = [];
    months.reduce((sum, m) => (starts.push(sum), sum + m.count), 0);

    for (const viewport of [WIDE, SMALL]) {
      await withPage(browser, { viewport, url: app.link }, async (page) => {
        await openPage(page, 'Photos', 'Library');
        const head = page.locator('[data-frame="head"]');
        await head.getByText(`${PHOTOS} photos`).waitFor();
        const grid = page.getByTestId('grid');
        const columns = Number(await grid.getAttribute('data-columns'));

        // A month whose first photo sits inside a row, two in the middle, and the oldest.
        const inside = months.findIndex((_, i) => i > 0 && starts[i] % columns !== 0);
        const chosen = [...new Set([inside, Math.floor(months.length / 2), months.length - 3, months.length - 1])];
        for (const index of chosen) {
          const month = months[index];
          await page.getByRole('combobox', { name: 'Jump to month' }).selectOption({ label: `${label(month)} (${month.count})` });
          await head.getByText(`${PHOTOS} photos · ${label(month)}`, { exact: true }).waitFor({ timeout: 5000 });
          // The month's first photo is on screen, inside the scrolling area.
          const first = page.locator(`.tile[data-position="${starts[index]}"]`);
          await first.waitFor();
          const box = await first.boundingBox();
          const area = await page.locator('[data-frame="body"]').boundingBox();
          assert.ok(box.y >= area.y - 1 && box.y + box.height <= area.y + area.height + 1, `${label(month)}'s first photo is on screen`);
          const name = (await first.getAttribute('title')).split('\n')[0];
          const taken = catalogSql(app.vault, `SELECT strftime('%Y-%m', taken_at) FROM photos WHERE original_name='${name}'`);
          assert.equal(taken, `${month.year}-${String(month.month).padStart(2, '0')}`, `the tile at ${label(month)}'s start is of that month`);
        }
        if (viewport === WIDE) await readScreen(page, 'photos-jumped');

        // Scrolling away from the jump lets the label follow the tiles again.
        await page.locator('[data-frame="body"]').evaluate((el) => (el.scrollTop = 0));
        await head.getByText(`${PHOTOS} photos · ${label(months[0])}`, { exact: true }).waitFor({ timeout: 5000 });

        // The camera filter: the Canon's model already names its make.
        await page.getByRole('button', { name: /^Filters/ }).click();
        const camera = page.getByRole('combobox', { name: 'Camera' });
        await camera.locator('option', { hasText: 'Canon EOS R6' }).waitFor({ state: 'attached' });
        const options = await camera.locator('option').allInnerTexts();
        assert.deepEqual([...options].sort(), ['Any', 'Canon EOS R6 (50)', 'FUJIFILM X-T4 (100)'], options.join(' | '));
        await camera.selectOption({ label: 'Canon EOS R6 (50)' });
        await page.getByTestId('matching').getByText('50', { exact: true }).waitFor();
        const badge = page.getByRole('button', { name: /^Filters/ }).locator('.badge');
        assert.equal(await badge.innerText(), '1');
        assert.equal(await badge.getAttribute('aria-label'), '1 set');
        if (viewport === WIDE) await readScreen(page, 'photos-camera-filter');
      });
    }
  });
});
