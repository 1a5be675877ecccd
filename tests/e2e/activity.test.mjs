// The Activity page on the real binary: a library whose catalog holds a few ledger rows
// (written with the sqlite3 program, as any other writer would), shown newest first, filtered
// by kind, and one photo's history opened from its row.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { TIMEOUT_MS, launchBrowser, startOrrerium } from './harness.mjs';

async function ipc(page, name, args = {}) {
  return page.evaluate(
    async ([n, a]) => {
      const response = await fetch('/ipc/' + n, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(a),
      });
      return { ok: response.ok, value: await response.json() };
    },
    [name, args],
  );
}

describe('activity page', { timeout: 6 * TIMEOUT_MS }, () => {
  let app;
  let browser;

  before(async () => {
    app = await startOrrerium();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  it('shows the library ledger, filters it by kind and opens a photo history', async () => {
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      page.setDefaultTimeout(TIMEOUT_MS);
      await page.goto(app.link);

      // Point the settings at a fresh library; the first feed call creates its catalog.
      const library = join(app.home, 'Pictures', 'Orrerium', 'Fixture');
      mkdirSync(library, { recursive: true });
      const current = await ipc(page, 'get_settings');
      assert.ok(current.ok, JSON.stringify(current.value));
      const saved = await ipc(page, 'set_settings', { newSettings: { ...current.value, library_root: library } });
      assert.ok(saved.ok, JSON.stringify(saved.value));
      const empty = await ipc(page, 'activity_feed', { filter: {}, limit: 50 });
      assert.ok(empty.ok, JSON.stringify(empty.value));
      assert.deepEqual(empty.value.rows, []);

      const hash = 'ab'.repeat(32);
      execFileSync('sqlite3', [
        join(library, '.orrerium', 'catalog.db'),
        `INSERT INTO photo_events(photo_id, hash, kind, from_path, to_path, reason, batch_id, at) VALUES
           (7, '${hash}', 'imported', '/media/card/IMG_0007.JPG', '2026/03/IMG_0007.JPG', 'imported into the library', 3, '2026-03-07 10:00:00'),
           (NULL, NULL, 'held', '/media/card/IMG_0008.JPG', '.orrerium/review/IMG_0008.JPG', 'held for review — 99% like photo 7', 3, '2026-03-07 10:00:05'),
           (7, '${hash}', 'routed', '2026/03/IMG_0007.JPG', 'Memes/IMG_0007.JPG', 'sorting action ''route'', batch 4', NULL, '2026-03-08 09:00:00'),
           (NULL, NULL, 'purged', '/old/gone.jpg', NULL, 'permanently deleted by ''sweep'' — bypassed the Recycle Bin — this cannot be undone by Orrerium', NULL, '2026-03-09 09:00:00');`,
      ]);

      const activity = await context.newPage();
      activity.setDefaultTimeout(TIMEOUT_MS);
      await activity.goto(app.origin + '/');
      const group = activity.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: /^Safety & storage/ });
      if ((await group.getAttribute('aria-expanded')) !== 'true') await group.click();
      await activity.getByRole('button', { name: 'Activity', exact: true }).click();
      await activity.getByRole('heading', { name: 'Activity', level: 1 }).waitFor();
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

      await rows.nth(1).getByRole('button', { name: "This photo's full history" }).click();
      const history = activity.getByTestId('activity-history');
      await history.waitFor();
      await history.getByTestId('activity-row').nth(1).waitFor();
      assert.equal(await history.getByTestId('activity-row').count(), 2);
      assert.match(await history.locator('h2').innerText(), /IMG_0007\.JPG/);

      await activity.getByRole('button', { name: /Back to the full feed/ }).click();
      await activity.waitForFunction(() => document.querySelectorAll('[data-testid="activity-row"]').length === 4);
    } finally {
      await context.close();
    }
  });
});
