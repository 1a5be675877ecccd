// The Activity page on the real binary: a library whose catalog holds a few ledger rows
// (written with the sqlite3 program, as any other writer would), shown newest first, filtered
// by kind and by dates typed in the program's own form, and one photo's history opened from
// its row; its header and its read-only promise. In the browser preview's `busy` mode, the Running now
// section follows the made-up rescan and leads to the page where it runs.

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { TIMEOUT_MS, callCommand, catalogSql, openPage, useLibrary, withOrrerium, withPage } from './harness.mjs';

const openActivity = (page) => openPage(page, 'Activity', 'Safety & storage');

describe('activity page', { timeout: 6 * TIMEOUT_MS }, () => {
  const run = withOrrerium();

  it('shows the library ledger, filters it by kind and opens a photo history', async () => {
    const { app } = run;
    await withPage(run.browser, { url: app.link }, async (page, context) => {
      // Point the settings at a fresh library; the first feed call creates its catalog.
      const library = join(app.home, 'Pictures', 'Orrerium', 'Fixture');
      await useLibrary(app, library);
      const empty = await callCommand(app, 'activity_feed', { filter: {}, limit: 50 });
      assert.ok(empty.ok, JSON.stringify(empty.value));
      assert.deepEqual(empty.value.rows, []);

      const hash = 'ab'.repeat(32);
      catalogSql(
        library,
        `INSERT INTO photo_events(photo_id, hash, kind, from_path, to_path, reason, batch_id, at) VALUES
           (7, '${hash}', 'imported', '/media/card/IMG_0007.JPG', '2026/03/IMG_0007.JPG', 'imported into the library', 3, '2026-03-07 10:00:00'),
           (NULL, NULL, 'held', '/media/card/IMG_0008.JPG', '.orrerium/review/IMG_0008.JPG', 'held for review — 99% like photo 7', 3, '2026-03-07 10:00:05'),
           (7, '${hash}', 'routed', '2026/03/IMG_0007.JPG', 'Memes/IMG_0007.JPG', 'sorting action ''route'', batch 4', NULL, '2026-03-08 09:00:00'),
           (NULL, NULL, 'purged', '/old/gone.jpg', NULL, 'permanently deleted by ''sweep'' — bypassed the Trash — this cannot be undone by Orrerium', NULL, '2026-03-09 09:00:00');`,
      );

      const activity = await context.newPage();
      activity.setDefaultTimeout(TIMEOUT_MS);
      await activity.goto(app.origin + '/');
      await openActivity(activity);
      const rows = activity.getByTestId('activity-row');
      await rows.first().waitFor();
      assert.equal(await rows.count(), 4);
      const texts = await rows.allInnerTexts();
      assert.match(texts[0], /^purged$/m);
      assert.match(texts[0], /gone\.jpg/);
      assert.match(texts[1], /Filed into a category folder/);
      assert.match(texts[1], /Orrerium filed it with the memes/);
      assert.match(texts[2], /Held for review/);
      assert.match(texts[2], /Import #3/);
      assert.match(texts[3], /Imported/);
      assert.match(texts[3], /IMG_0007\.JPG/);
      assert.equal(await activity.getByText('Show more').count(), 0);

      await activity.getByLabel('Filter by what happened').selectOption('held');
      await activity.waitForFunction(() => document.querySelectorAll('[data-testid="activity-row"]').length === 1);
      assert.match(await rows.first().innerText(), /IMG_0008\.JPG/);

      await activity.getByRole('button', { name: 'Clear' }).click();
      await activity.waitForFunction(() => document.querySelectorAll('[data-testid="activity-row"]').length === 4);

      // The date fields show and take the program's own date form, and the ISO one.
      const from = activity.getByRole('textbox', { name: 'From', exact: true });
      const to = activity.getByRole('textbox', { name: 'To', exact: true });
      await from.fill('8/mar/2026');
      await from.press('Enter');
      await activity.waitForFunction(() => document.querySelectorAll('[data-testid="activity-row"]').length === 2);
      assert.equal(await from.inputValue(), '08/MAR/2026');
      await to.fill('2026-03-08');
      await to.press('Tab');
      await activity.waitForFunction(() => document.querySelectorAll('[data-testid="activity-row"]').length === 1);
      assert.equal(await to.inputValue(), '08/MAR/2026');
      // A day that does not exist changes nothing and says how to write one.
      await to.fill('31/FEB/2026');
      await to.press('Enter');
      await activity.getByRole('alert').getByText('Write the date as 07/MAR/2025.').waitFor();
      assert.equal(await to.getAttribute('aria-invalid'), 'true');
      assert.equal(await rows.count(), 1);
      // At the smallest window the filters wrap as whole label and field pairs.
      await activity.setViewportSize({ width: 940, height: 620 });
      for (const field of [from, to]) {
        const [label, input] = await field.evaluate((element) => [element.labels[0].getBoundingClientRect(), element.getBoundingClientRect()].map((r) => r.top + r.height / 2));
        assert.ok(Math.abs(label - input) <= 1, `a label stands ${label - input} px off its field`);
      }
      await activity.setViewportSize({ width: 1280, height: 720 });
      await activity.getByRole('button', { name: 'Clear' }).click();
      await activity.waitForFunction(() => document.querySelectorAll('[data-testid="activity-row"]').length === 4);
      assert.equal(await from.inputValue(), '');
      assert.equal(await to.inputValue(), '');

      await rows.nth(1).getByRole('button', { name: "This photo's full history" }).click();
      const history = activity.getByTestId('activity-history');
      await history.waitFor();
      await history.getByTestId('activity-row').nth(1).waitFor();
      assert.equal(await history.getByTestId('activity-row').count(), 2);
      assert.match(await history.locator('h2').innerText(), /IMG_0007\.JPG/);

      await activity.getByRole('button', { name: /Back to the full feed/ }).click();
      await activity.waitForFunction(() => document.querySelectorAll('[data-testid="activity-row"]').length === 4);
    });
  });

  it('says what the page is, promises it changes nothing, and offers no way to a page this version lacks', async () => {
    await withPage(run.browser, { url: run.app.link }, async (page) => {
      await openActivity(page);

      await page.getByText('A record of what happened to your photos, and when.', { exact: true }).waitFor();
      const promise = page.locator('[data-safety]', { hasText: 'Read-only. This page cannot move, recycle or change a single file.' });
      assert.equal(await promise.count(), 1);

      await page.getByRole('button', { name: 'More about the activity ledger' }).click();
      const about = page.getByRole('dialog', { name: 'About this page' });
      await about.waitFor();
      assert.match(await about.innerText(), /It is a record, not a control\./);
      assert.match(await about.innerText(), /Photos imported before version 0\.4\.10 have no arrival event here/);
      await page.getByRole('heading', { name: 'Activity', level: 1 }).click();
      await about.waitFor({ state: 'detached' });

      // Nothing runs in this library, and no other page asked to see running work.
      assert.equal(await page.getByRole('region', { name: 'Running now' }).count(), 0);

      // The catalog export lives on the Albums page: the feed points there.
      assert.equal(await page.getByText(/^Want to save this out\?/).count(), 1);
      await page.getByRole('button', { name: 'Open catalog export' }).click();
      await page.getByRole('heading', { name: 'Albums', level: 1 }).waitFor();
    });
  });

  it('in preview mode shows the running rescan live under Running now and opens its page', async () => {
    await withPage(run.browser, { viewport: { width: 1280, height: 800 } }, async (page) => {
      const problems = [];
      page.on('pageerror', (error) => problems.push(error.message));
      await page.goto(`${run.app.origin}/?demo=busy`);
      await page.getByTestId('running-strip').waitFor();
      await openActivity(page);

      const section = page.getByRole('region', { name: 'Running now' });
      await section.waitFor();
      const promise = section.locator('[data-safety]');
      assert.equal(
        (await promise.innerText()).replace(/\s+/g, ' ').trim(),
        'Live progress of the work Orrerium is doing. This view only shows progress. It cannot pause, stop or change anything.',
      );
      const list = section.getByRole('list', { name: 'Work running now' });
      const entry = list.getByRole('listitem');
      assert.equal(await entry.count(), 1);
      await entry.getByRole('heading', { name: 'Rescanning — comparing every photo', level: 3 }).waitFor();
      const text = await entry.innerText();
      const countdown = text.match(/^([\d,]+) photos left$/m);
      assert.ok(countdown, text);
      assert.match(text, /^[\d,]+ of 4,200 done · 70 photos\/s · (about \d+ min|less than a minute) left$/m);
      assert.match(text, /^\d+%$/m);
      const bar = entry.getByRole('progressbar');
      assert.match(await bar.getAttribute('aria-label'), /^Rescanning — comparing every photo, [\d,]+ photos left$/);
      // The live region speaks the first entry's label and countdown.
      const spoken = await section.locator('[aria-live="polite"]').innerText();
      assert.match(spoken, /^Rescanning — comparing every photo, [\d,]+ photos left$/);
      assert.equal(await section.getByRole('status').count(), 0);

      const open = entry.getByRole('button', { name: 'Open Duplicates, where this is running' });
      assert.ok((await open.boundingBox()).height >= 44);
      await open.click();
      await page.getByRole('heading', { name: 'Duplicates', level: 1 }).waitFor();
      assert.deepEqual(problems, []);
    });
  });
});
