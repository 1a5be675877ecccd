// Processing Accepted Images on the real binary: a folder of two photos is imported, and the
// finished card offers the extra work with its honesty line. Started with text reading and
// tags while AI is off, the text is read, and the tags step is named as waiting with the
// sentence that says why and how many steps wait; nothing ticked cannot start. Screens are
// photographed at 1380 × 900 and 940 × 620 and their sentences read.

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { TIMEOUT_MS, VAULT_ENV, WIDE, catalogSql, colourJpeg, idle, importFolder, openPage, readScreen, smoothJpeg, withOrrerium, withPage } from './harness.mjs';

function fixture(home) {
  const card = join(home, 'Card');
  mkdirSync(card, { recursive: true });
  colourJpeg(card, 'Colour.jpg');
  smoothJpeg(card, 'Smooth.jpg', 4);
}

describe('Processing Accepted Images on the import card', { timeout: TIMEOUT_MS * 8 }, () => {
  const run = withOrrerium({ vault: 'Family', env: VAULT_ENV, prepare: fixture });

  it('reads text, names the tags step that waits while AI is off, and refuses to start with nothing ticked', async () => {
    const { app, browser } = run;
    await importFolder(app, join(app.home, 'Card'));
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      const problems = [];
      page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
      await openPage(page, 'Import', 'Library');
      const step = page.getByTestId('import-card').getByTestId('process-step');
      await step.getByRole('heading', { name: 'Processing Accepted Images' }).waitFor({ timeout: TIMEOUT_MS });
      await step.getByText('Extra work only. Nothing here is needed for a photo to be safe in your library; every photo already is.').waitFor();
      // GPS and Lightroom details have no step in this build and are not offered.
      assert.equal(await step.getByRole('checkbox').count(), 3);
      await readScreen(page, 'postimport-offer');

      const text = step.getByRole('checkbox', { name: /Read the text in each photo/ });
      const tags = step.getByRole('checkbox', { name: /Suggest tags/ });
      const start = step.getByRole('button', { name: 'Start processing' });
      await text.uncheck();
      assert.equal(await start.isDisabled(), true);
      await step.getByText('Tick at least one option to start.').waitFor();

      await text.check();
      await tags.check();
      await start.click();
      await idle(app);
      await step.getByTestId('process-outcome').getByText('Worked through 4 steps for 2 photos.').waitFor({ timeout: TIMEOUT_MS });
      const waiting = step.getByTestId('process-skipped');
      await waiting.getByText(/^Tags had to wait\. Orrerium's AI features are switched off\..* 2 steps wait for this\.$/).waitFor();
      assert.equal(catalogSql(app.vault, "SELECT COUNT(*) FROM dup_plan_files WHERE action IN ('ocr','rotate') AND state='kept'"), '4');
      assert.equal(catalogSql(app.vault, "SELECT COUNT(*) FROM dup_plan_files WHERE action='tags' AND state='planned'"), '2');
      // The choice of the run stays ticked for the next one.
      assert.equal(await tags.isChecked(), true);
      await step.getByRole('button', { name: 'Process again' }).waitFor();
      const screen = await readScreen(page, 'postimport-done');
      assert.match(screen, /Processing Accepted Images/);
      assert.deepEqual(problems, []);
    });
  });
});
