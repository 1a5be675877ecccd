// Thumbnails on the real binary: a library whose photos have none yet, the rebuild started
// as the page starts it, and the Activity page showing the thumbnails it made through the
// asset route; a photo whose file is gone keeps its grey tile and says why.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { TIMEOUT_MS, frameReady, launchBrowser, startOrrerium } from './harness.mjs';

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

// A colourful JPEG made with libvips's own command-line tool.
function colourJpeg(dir, name) {
  const xyz = join(dir, `${name}.xyz.v`);
  const joined = join(dir, `${name}.rgb.v`);
  execFileSync('vips', ['xyz', xyz, '640', '480']);
  execFileSync('vips', ['bandjoin_const', xyz, joined, '90']);
  execFileSync('vips', ['cast', joined, join(dir, name), 'uchar']);
}

describe('thumbnails', { timeout: 6 * TIMEOUT_MS }, () => {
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

  it('rebuilds the missing thumbnails and the Activity page shows them', async () => {
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      page.setDefaultTimeout(TIMEOUT_MS);
      await page.goto(app.link);

      const library = join(app.home, 'Pictures', 'Orrerium', 'Thumbs');
      mkdirSync(join(library, '2026', '03'), { recursive: true });
      const current = await ipc(page, 'get_settings');
      assert.ok(current.ok, JSON.stringify(current.value));
      const saved = await ipc(page, 'set_settings', { newSettings: { ...current.value, library_root: library } });
      assert.ok(saved.ok, JSON.stringify(saved.value));
      const none = await ipc(page, 'thumb_regen_status');
      assert.ok(none.ok, JSON.stringify(none.value));
      assert.equal(none.value.photos, 0);

      colourJpeg(join(library, '2026', '03'), 'IMG_0007.JPG');
      const seven = 'ab'.repeat(32);
      const eight = 'cd'.repeat(32);
      execFileSync('sqlite3', [
        join(library, '.orrerium', 'catalog.db'),
        `INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES
           (7, '${seven}', 1, '2026-03-07 10:00:00', 2026, 3, '2026/03/IMG_0007.JPG', 'IMG_0007.JPG'),
           (8, '${eight}', 1, '2026-03-07 10:00:05', 2026, 3, '2026/03/IMG_0008.JPG', 'IMG_0008.JPG');
         INSERT INTO photo_events(photo_id, hash, kind, from_path, to_path, reason, batch_id, at) VALUES
           (7, '${seven}', 'imported', '/media/card/IMG_0007.JPG', '2026/03/IMG_0007.JPG', 'imported into the library', 3, '2026-03-07 10:00:00'),
           (8, '${eight}', 'imported', '/media/card/IMG_0008.JPG', '2026/03/IMG_0008.JPG', 'imported into the library', 3, '2026-03-07 10:00:05');`,
      ]);

      const started = await ipc(page, 'thumb_regen_start', { onlyGhosts: false, onlyMissing: true });
      assert.ok(started.ok, JSON.stringify(started.value));
      for (let tries = 0; ; tries += 1) {
        const jobs = await ipc(page, 'jobs_recent', { limit: 5 });
        const job = jobs.value.find((j) => j.id === started.value);
        if (job && job.state !== 'running') {
          assert.equal(job.state, 'done', JSON.stringify(job));
          break;
        }
        assert.ok(tries < 300, 'the rebuild did not finish');
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      const status = await ipc(page, 'thumb_regen_status');
      assert.equal(status.value.thumbs, 1);
      assert.equal(status.value.missing, 1);
      const why = await ipc(page, 'thumb_gap_reason', { photoId: 8 });
      assert.equal(why.value, 'Orrerium cannot find this file. The drive it is on may not be connected.');

      const activity = await context.newPage();
      activity.setDefaultTimeout(TIMEOUT_MS);
      await activity.goto(app.origin + '/');
      await frameReady(activity);
      const group = activity.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: /^Safety & storage/ });
      if ((await group.getAttribute('aria-expanded')) !== 'true') await group.click();
      await activity.getByRole('button', { name: 'Activity', exact: true }).click();
      await activity.getByRole('heading', { name: 'Activity', level: 1 }).waitFor();
      const rows = activity.getByTestId('activity-row');
      await rows.nth(1).waitFor();
      // Newest first: photo 8 (no thumbnail: its placeholder), then photo 7 with its picture.
      assert.equal(await rows.nth(0).locator('img').count(), 0);
      const img = rows.nth(1).locator('img');
      await img.waitFor();
      await activity.waitForFunction((el) => el.complete && el.naturalWidth > 0, await img.elementHandle());
      assert.deepEqual(await img.evaluate((el) => [el.naturalWidth, el.naturalHeight]), [360, 270]);
    } finally {
      await context.close();
    }
  });
});
