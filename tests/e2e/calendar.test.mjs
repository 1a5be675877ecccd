// The calendar of the date fields, on the real binary: the Photos page's From field picks its
// day from a month grid by pointer and by keyboard, the filter follows, and Escape leaves the
// field as it was.

import assert from 'node:assert/strict';
import { before, describe, it } from 'node:test';
import { TIMEOUT_MS, WIDE, callCommand, catalogSql, openPage, readScreen, withOrrerium, withPage } from './harness.mjs';

// Three photos: one in February 2024 and two in March.
const SEED = `
  INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, batch_id) VALUES
    (1, printf('%064x', 1), 1000, '2024-02-10 09:00:00', 2024, 2, '2024/02/A.JPG', 'A.JPG', 1),
    (2, printf('%064x', 2), 1000, '2024-03-05 09:00:00', 2024, 3, '2024/03/B.JPG', 'B.JPG', 1),
    (3, printf('%064x', 3), 1000, '2024-03-20 09:00:00', 2024, 3, '2024/03/C.JPG', 'C.JPG', 1);`;

describe('the calendar of a date field', { timeout: TIMEOUT_MS * 4 }, () => {
  const run = withOrrerium({ vault: 'Calendar' });

  before(async () => {
    catalogSql(run.app.vault, SEED);
    run.app.skipLibraryCheck('its rows are written by hand, for files never made');
    assert.equal((await callCommand(run.app, 'gallery_count')).value, 3);
  });

  it('picks a day by pointer and by keyboard, and the Photos filter follows', async () => {
    await withPage(run.browser, { viewport: WIDE, url: run.app.link }, async (page) => {
      await openPage(page, 'Photos', 'Library');
      await page.getByText(/^3 photos/).waitFor();
      await page.getByRole('button', { name: /^Filters/ }).click();
      const from = page.getByRole('textbox', { name: 'From', exact: true });
      const toggle = page.getByRole('button', { name: 'Pick the From day on a calendar' });
      const calendar = page.getByRole('dialog', { name: 'From: pick a day' });

      // A typed day opens its own month, with that day ready for the keyboard.
      await from.fill('20/MAR/2024');
      await from.press('Enter');
      await page.getByTestId('matching').getByText('1', { exact: true }).waitFor();
      await toggle.click();
      await calendar.getByText('March 2024').waitFor();
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-day')), '2024-03-20');
      await readScreen(page, 'calendar-open');

      // PageUp goes back a month on the same day; Enter takes it.
      await page.keyboard.press('PageUp');
      await calendar.getByText('February 2024').waitFor();
      await page.keyboard.press('ArrowLeft');
      await page.keyboard.press('Enter');
      await calendar.waitFor({ state: 'detached' });
      assert.equal(await from.inputValue(), '19/FEB/2024');
      await page.getByTestId('matching').getByText('2', { exact: true }).waitFor();
      // The focus is back on the button that opened it.
      assert.equal(await toggle.evaluate((b) => b === document.activeElement), true);

      // The pointer: a month forward, then a day.
      await toggle.click();
      await calendar.getByRole('button', { name: 'Next month' }).click();
      await calendar.getByText('March 2024').waitFor();
      await calendar.getByRole('button', { name: '06/MAR/2024' }).click();
      assert.equal(await from.inputValue(), '06/MAR/2024');
      await page.getByTestId('matching').getByText('1', { exact: true }).waitFor();

      // Escape and a press outside close it and change nothing.
      await toggle.click();
      await page.keyboard.press('ArrowRight');
      await page.keyboard.press('Escape');
      await calendar.waitFor({ state: 'detached' });
      assert.equal(await from.inputValue(), '06/MAR/2024');
      await toggle.click();
      await calendar.waitFor();
      await page.getByRole('heading', { name: 'Photos', level: 1 }).click();
      await calendar.waitFor({ state: 'detached' });
      assert.equal(await from.inputValue(), '06/MAR/2024');
      await page.getByTestId('matching').getByText('1', { exact: true }).waitFor();
    });
  });
});
