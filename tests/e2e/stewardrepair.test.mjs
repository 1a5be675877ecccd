// Settings › Health & tools › Repair Steward marks on the real binary: a vault whose Back one
// record holds a mark left by a dropped step and an empty step is mended, the sentence says
// what was mended, and a second repair finds nothing.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { join } from 'node:path';
import { SHOTS, SMALL, TIMEOUT_MS, VAULT_ENV, WIDE, catalogSql, launchBrowser, openHealthTools, readScreen, startOrrerium } from './harness.mjs';

describe('repairing Steward marks from Settings on the real binary', { timeout: TIMEOUT_MS * 4 }, () => {
  let app;
  let browser;
  const problems = [];

  before(async () => {
    app = await startOrrerium({ env: VAULT_ENV, vault: 'Marks' });
    catalogSql(
      app.vault,
      `INSERT INTO steward_back_stack(id, kind, into_code, into_display, count) VALUES (5, 'accept_all', 'others', 'Photographs', 1);
       INSERT INTO steward_stamps(stack_id, photo_id, prev_not_a_meme) VALUES (9, 1, 0);`,
    );
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  it('mends what went stale, says so, and then finds nothing', async () => {
    const page = await openHealthTools(browser, app, problems);
    const section = page.locator('#stewardstampsrepair');
    await section.scrollIntoViewIfNeeded();
    await section.getByText('It never moves or changes a photo.', { exact: false }).waitFor();
    await readScreen(page, 'stewardrepair-ready');
    const button = section.getByRole('button', { name: 'Find and mend' });
    await button.click();
    const done = section.getByTestId('steward-repair-done');
    await done.waitFor();
    assert.equal(
      await done.innerText(),
      'Mended 2 things: removed 1 leftover mark whose step was gone and cleared 1 empty Back one step. Your photos were not touched.',
    );
    await done.scrollIntoViewIfNeeded();
    await readScreen(page, 'stewardrepair-done');
    // The smallest window, with the section itself in view.
    await page.setViewportSize(SMALL);
    await done.scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(SHOTS, 'stewardrepair-done-small-in-view.png') });
    await page.setViewportSize(WIDE);
    assert.equal(catalogSql(app.vault, 'SELECT COUNT(*) FROM steward_stamps;').trim(), '0');
    await button.click();
    await section.getByText('Nothing needed mending', { exact: false }).waitFor();
    assert.equal(await done.innerText(), 'Nothing needed mending: every Back one step and its marks line up.');
    assert.deepEqual(problems, []);
  });
});
