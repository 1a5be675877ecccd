// Thumbnails on the real binary: a library whose photos have none yet, the rebuild started
// as the page starts it, and the Activity page showing the thumbnails it made through the
// asset route; a photo whose file is gone keeps its grey tile and says why.

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { TIMEOUT_MS, callCommand, catalogSql, colourJpeg, describeFiles, openPage, useLibrary, withOrrerium, withPage } from './harness.mjs';

describe('thumbnails', { timeout: 6 * TIMEOUT_MS }, () => {
  const run = withOrrerium();

  it('rebuilds the missing thumbnails and the Activity page shows them', async () => {
    const { app } = run;
    await withPage(run.browser, { url: app.link }, async (page, context) => {
      const library = join(app.home, 'Pictures', 'Orrerium', 'Thumbs');
      mkdirSync(join(library, '2026', '03'), { recursive: true });
      await useLibrary(app, library);
      const none = await callCommand(app, 'thumb_regen_status');
      assert.ok(none.ok, JSON.stringify(none.value));
      assert.equal(none.value.photos, 0);

      app.skipLibraryCheck('photo 8 is a row written by hand for a file never made');
      colourJpeg(join(library, '2026', '03'), 'IMG_0007.JPG');
      const seven = 'ab'.repeat(32);
      const eight = 'cd'.repeat(32);
      catalogSql(
        library,
        `INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES
           (7, '${seven}', 1, '2026-03-07 10:00:00', 2026, 3, '2026/03/IMG_0007.JPG', 'IMG_0007.JPG'),
           (8, '${eight}', 1, '2026-03-07 10:00:05', 2026, 3, '2026/03/IMG_0008.JPG', 'IMG_0008.JPG');
         INSERT INTO photo_events(photo_id, hash, kind, from_path, to_path, reason, batch_id, at) VALUES
           (7, '${seven}', 'imported', '/media/card/IMG_0007.JPG', '2026/03/IMG_0007.JPG', 'imported into the library', 3, '2026-03-07 10:00:00'),
           (8, '${eight}', 'imported', '/media/card/IMG_0008.JPG', '2026/03/IMG_0008.JPG', 'imported into the library', 3, '2026-03-07 10:00:05');`,
      );

      // A thumbnail is made only from a file proven to be its photo: the row describes the file.
      describeFiles(library, [7]);
      const started = await callCommand(app, 'thumb_regen_start', { onlyGhosts: false, onlyMissing: true });
      assert.ok(started.ok, JSON.stringify(started.value));
      for (let tries = 0; ; tries += 1) {
        const jobs = await callCommand(app, 'jobs_recent', { limit: 5 });
        const job = jobs.value.find((j) => j.id === started.value);
        if (job && job.state !== 'running') {
          assert.equal(job.state, 'done', JSON.stringify(job));
          break;
        }
        assert.ok(tries < 300, 'the rebuild did not finish');
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      const status = await callCommand(app, 'thumb_regen_status');
      assert.equal(status.value.thumbs, 1);
      assert.equal(status.value.missing, 1);
      const why = await callCommand(app, 'thumb_gap_reason', { photoId: 8 });
      assert.equal(why.value, 'Orrerium cannot find this file. The drive it is on may not be connected.');

      const activity = await context.newPage();
      activity.setDefaultTimeout(TIMEOUT_MS);
      await activity.goto(app.origin + '/');
      await openPage(activity, 'Activity', 'Safety & storage');
      const rows = activity.getByTestId('activity-row');
      await rows.nth(1).waitFor();
      // Newest first: photo 8 (no thumbnail: its placeholder), then photo 7 with its picture.
      assert.equal(await rows.nth(0).locator('img').count(), 0);
      const img = rows.nth(1).locator('img');
      await img.waitFor();
      await activity.waitForFunction((el) => el.complete && el.naturalWidth > 0, await img.elementHandle());
      assert.deepEqual(await img.evaluate((el) => [el.naturalWidth, el.naturalHeight]), [360, 270]);
    });
  });
});
