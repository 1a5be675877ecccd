// The Duplicates page on the real binary, over a library imported from two folders: the
// second holds byte-for-byte copies of photos of the first (archived at import), and the
// first holds smaller copies of two of its own photos (look-alikes). A rescan builds the
// sets; an archived file is brought back, a look-alike set is resolved by hand behind the
// typed word, the pattern board approves the exact copies, a paused duplicate sweep is
// offered and run through the cleanup wizard with the typed DELETE (it takes copies that are
// the same file only; the look-alikes left are then kept whole by hand), and two frames of one
// camera show as a burst stack with its suggested best frame. The same pages are then
// checked in the browser preview.

import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, rmSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { SMALL, TIMEOUT_MS, VAULT_ENV, WIDE, callCommand, catalogSql, frameReady, idle, importFolder, ok, openDuplicates, readScreen, smoothJpeg, watchPreview, withOrrerium, withPage } from './harness.mjs';



function fixture(home) {
  const card = join(home, 'Card');
  const later = join(home, 'Later');
  mkdirSync(card, { recursive: true });
  mkdirSync(later, { recursive: true });
  for (let seed = 1; seed <= 7; seed += 1) smoothJpeg(card, `P${seed}.jpg`, seed);
  // Smaller copies of P1 and P2 in the same folder: look-alike sets once the library is
  // rescanned, of the pattern "A resized copy".
  smoothJpeg(card, 'P1-small.jpg', 1, 400);
  smoothJpeg(card, 'P2-small.jpg', 2, 400);
  // P7 once more as a PNG: a look-alike set of another pattern.
  execFileSync('vips', ['copy', join(card, 'P7.jpg'), join(card, 'P7.png')]);
  // Smaller copies of P3 and P4 imported later: held for a decision.
  smoothJpeg(later, 'P3-small.jpg', 3, 400);
  smoothJpeg(later, 'P4-small.jpg', 4, 400);
  // Two frames of one camera, a second apart: a burst stack.
  for (const [name, at] of [
    ['P5.jpg', '2024:07:14 18:22:05'],
    ['P6.jpg', '2024:07:14 18:22:06'],
  ])
    execFileSync('exiftool', ['-q', '-overwrite_original', '-Make=Fujifilm', '-Model=X100V', `-DateTimeOriginal=${at}`, join(card, name)]);
}

const page$ = (page) => page.getByTestId('duplicates-page');

// The rail's entry carries the number waiting for review in its name.

async function openView(page, name) {
  await page$(page).getByRole('group', { name: 'Duplicates views' }).getByRole('button', { name }).click();
}

describe('the Duplicates page on the real binary', { timeout: TIMEOUT_MS * 20 }, () => {
  const run = withOrrerium({ vault: 'Family', env: VAULT_ENV, prepare: fixture });

  it('restores, resolves, approves a pattern, resumes a sweep through the wizard and shows bursts', async () => {
    const { app, browser } = run;
    // Copies two steps of the perceptual hash apart count as alike from 95% on.
    const settings = await ok(app, 'get_settings');
    await ok(app, 'set_settings', { newSettings: { ...settings, likeness_threshold: 95 } });
    await importFolder(app, join(app.home, 'Card'));
    // Without the sizes of P3 and P4 the keep rule cannot judge their smaller copies, so the
    // import holds those for a person (the rescan's backfill measures them again).
    catalogSql(app.vault, "UPDATE photos SET width=NULL, height=NULL WHERE original_name IN ('P3.jpg', 'P4.jpg')");
    await importFolder(app, join(app.home, 'Later'));
    await ok(app, 'rescan_start', { threshold: 95 });
    await idle(app);
    const sets = catalogSql(app.vault, "SELECT kind, member_count FROM dup_groups WHERE resolved_at IS NULL ORDER BY id");
    const held = catalogSql(app.vault, 'SELECT original_name FROM review_queue ORDER BY original_name');
    assert.equal(held, 'P3-small.jpg\nP4-small.jpg', 'two smaller copies held for a decision');
    assert.equal(sets, 'similar|2\nsimilar|2\nsimilar|2', 'three look-alike sets');

    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      await openDuplicates(page);
      const dup = page$(page);
      await dup.getByTestId('conflict-entry').first().waitFor();
      await readScreen(page, 'duplicates-list');

      // Burst stacks: the two frames of one camera, one of them the suggested best.
      await openView(page, 'Burst stacks');
      const stack = dup.getByTestId('burst-stack');
      await stack.waitFor();
      assert.equal(await stack.count(), 1);
      await stack.getByText('Fujifilm X100V').waitFor();
      assert.equal(await stack.getByText('suggested best', { exact: true }).count(), 1);
      await readScreen(page, 'duplicates-bursts');

      // A held smaller copy is archived as a duplicate, then brought back from the archive.
      await openView(page, 'All duplicates');
      const waiting = dup.getByTestId('conflict-entry').filter({ hasText: 'P3-small.jpg' });
      await waiting.getByText(/^Needs your decision · \d+% match$/).waitFor();
      await waiting.getByRole('button', { name: 'It is a duplicate — archive it' }).click();
      await dup.getByTestId('duplicates-message').getByText('“P3-small.jpg” was archived as a duplicate. It is under Archived files.').waitFor();
      await openView(page, 'Archived files');
      const archive = dup.getByTestId('archive-view');
      await archive.getByText('1 refused file', { exact: true }).waitFor();
      await readScreen(page, 'duplicates-archive');
      const entry = archive.getByTestId('archive-entry').filter({ hasText: 'P3-small.jpg' });
      await entry.getByRole('button', { name: 'Import anyway' }).click();
      await archive.getByTestId('archive-message').getByText('"P3-small.jpg" was imported into the library anyway.').waitFor();
      await archive.getByText('No archived files').waitFor();
      assert.equal(catalogSql(app.vault, "SELECT COUNT(*) FROM photos WHERE original_name='P3-small.jpg'"), '1');

      // A rescan from elsewhere rebuilds the sets under the list: acting on one from before
      // is refused and the list comes back fresh.
      await openView(page, 'All duplicates');
      let set = dup.getByTestId('conflict-entry').filter({ hasText: 'P2-small.jpg' });
      await set.waitFor();
      const staleUid = await set.getAttribute('data-uid');
      const before = catalogSql(app.vault, "SELECT group_id FROM dup_members m JOIN photos p ON p.id = m.photo_id WHERE p.original_name='P2-small.jpg'");
      await ok(app, 'rescan_start', { threshold: 95 });
      await idle(app);
      assert.notEqual(catalogSql(app.vault, "SELECT group_id FROM dup_members m JOIN photos p ON p.id = m.photo_id WHERE p.original_name='P2-small.jpg'"), before);
      await set.getByRole('button', { name: /^Keep the ticked, send 1 to the Trash/ }).click();
      await set.getByRole('textbox').fill('DELETE');
      await set.getByRole('button', { name: 'Keep the ticked copies' }).click();
      await dup.getByTestId('duplicates-problem').getByText(/^This set was rebuilt by a rescan after the list was loaded/).waitFor();
      assert.equal(catalogSql(app.vault, "SELECT COUNT(*) FROM photos WHERE original_name='P2-small.jpg'"), '1');

      // The set resolved by hand from the fresh list (the rebuilt set, not the one the list
      // showed before it reloaded): the small copy goes, behind the typed word.
      set = dup.locator(`[data-testid="conflict-entry"]:not([data-uid="${staleUid}"])`).filter({ hasText: 'P2-small.jpg' });
      await set.waitFor();
      const send = set.getByRole('button', { name: /^Keep the ticked, send 1 to the Trash/ });
      await send.click();
      const keep = set.getByRole('button', { name: 'Keep the ticked copies' });
      await set.getByRole('textbox').fill('delete');
      assert.equal(await keep.isDisabled(), true, 'a lower-case word keeps the action disabled');
      await set.getByRole('textbox').fill('DELETE');
      await keep.click();
      await dup.getByTestId('duplicates-message').getByText(/^1 copy went to the Trash \(/).waitFor();
      await set.waitFor({ state: 'detached' });
      assert.equal(catalogSql(app.vault, "SELECT COUNT(*) FROM photos WHERE original_name='P2-small.jpg'"), '0');
      await readScreen(page, 'duplicates-resolved');

      // The pattern board: find the patterns and approve the resized copies.
      await openView(page, 'Patterns');
      const board = dup.getByTestId('patterns-view');
      await board.getByRole('button', { name: 'Find patterns' }).click();
      const card = board.getByTestId('pattern-card').filter({ has: page.getByRole('heading', { name: 'A resized copy' }) }).first();
      await card.waitFor();
      const key = await card.getAttribute('data-key');
      const smaller = () => Number(catalogSql(app.vault, "SELECT COUNT(*) FROM photos WHERE original_name LIKE '%-small.jpg'"));
      const smallBefore = smaller();
      await card.getByRole('button', { name: 'Show examples' }).click();
      await card.getByTestId('conflict-entry').first().waitFor();
      await readScreen(page, 'duplicates-patterns');
      await card.getByRole('button', { name: 'Approve…' }).click();
      await card.getByRole('textbox').fill('DELETE');
      await card.getByRole('button', { name: 'Approve this pattern' }).click();
      await board.getByTestId('patterns-message').getByText(/^“A resized copy”: \d+ files? went to the Trash/).waitFor();
      await board.locator(`[data-key="${key}"]`).getByTestId('pattern-approved').waitFor();
      assert.ok(smaller() < smallBefore, 'the smaller copies of the approved pattern went');

      // A paused duplicate sweep waits; the page offers to continue it.
      catalogSql(
        app.vault,
        `INSERT INTO jobs(kind, state, params_json) VALUES ('mass_recycle', 'paused', '{"selector":{"op":"sweep_duplicates","permanent":false,"rule":"smart","slice_index":0}}')`,
      );
      await page.reload();
      await openDuplicates(page);
      const offer = page$(page).getByTestId('resume-offer');
      await offer.getByText(/^A cleanup is part-way through — step 6 of 7/).waitFor();
      await readScreen(page, 'duplicates-resume-offer');
      await offer.getByRole('button', { name: 'Continue' }).click();

      // The wizard's rail: steps 1 to 3 of a plan, then the sweep's own four steps.
      const wizard = page.getByTestId('cleanup-wizard');
      const rail = wizard.getByRole('group', { name: 'Duplicate cleanup steps' });
      const steps = await rail.getByRole('button').allInnerTexts();
      assert.equal(steps.length, 7, steps.join(' | '));
      // Steps 2 and 3 count as done in a resumed sweep.
      await rail.getByRole('button', { name: /Check for extra information/ }).click();
      await wizard.getByText('Check complete', { exact: true }).waitFor();
      await wizard.getByText('Running for').waitFor();
      await rail.getByRole('button', { name: /Decide what happens to each copy/ }).click();
      await wizard.getByText(/^Found \d+ open duplicate sets? and worked out/).waitFor();
      await readScreen(page, 'duplicates-wizard-plan');
      await wizard.getByRole('button', { name: 'Continue to review' }).click();
      await wizard.getByRole('button', { name: 'Confirm the plan…' }).click();
      const confirm = wizard.getByRole('button', { name: 'Send the rest to the Trash' });
      await wizard.getByRole('textbox').fill('Delete');
      assert.equal(await confirm.isDisabled(), true, 'the word is case-sensitive');
      await wizard.getByRole('textbox').fill('DELETE');
      await readScreen(page, 'duplicates-wizard-confirm');
      await confirm.click();
      await wizard.getByRole('button', { name: 'Send them to the Trash' }).click();
      await wizard.getByTestId('slices-done').getByText(/^All copies done\./).waitFor({ timeout: TIMEOUT_MS * 2 });
      await readScreen(page, 'duplicates-wizard-deleted');
      await wizard.getByRole('button', { name: 'Continue to check the result' }).click();
      await wizard.getByRole('button', { name: 'Check the library' }).click();
      await wizard.getByRole('button', { name: 'Check the library' }).isEnabled();
      await readScreen(page, 'duplicates-wizard-checked');
      await wizard.getByRole('button', { name: 'Close the cleanup' }).click();
      await wizard.waitFor({ state: 'detached' });
      assert.equal(catalogSql(app.vault, "SELECT state FROM jobs WHERE kind='mass_recycle' ORDER BY id DESC LIMIT 1"), 'done');
      // The sweep sends only copies that are the same file as the one kept: the PNG of P7 and
      // the smaller P3 brought back from the archive are files of their own, so their sets stay
      // open for the user.
      assert.equal(catalogSql(app.vault, "SELECT COUNT(*) FROM dup_groups WHERE resolved_at IS NULL AND note=''"), '2');
      assert.equal(catalogSql(app.vault, "SELECT COUNT(*) FROM photos WHERE original_name IN ('P7.jpg', 'P7.png', 'P3-small.jpg')"), '3');
      // The photo still waiting is decided by the rule, behind the typed word.
      const list = page$(page);
      const lookalike = list.getByTestId('conflict-entry').filter({ hasText: 'P7.png' });
      await lookalike.waitFor();
      await list.getByRole('button', { name: 'Decide all 1 waiting photo with "Smart keep"…' }).click();
      await list.getByRole('textbox').fill('DELETE');
      await list.getByRole('button', { name: 'Decide all 1 waiting photo', exact: true }).click();
      await list.getByTestId('duplicates-message').getByText(/^Decided 1 waiting photo\. 0 replaced an older library copy\. 1 were archived\./).waitFor();
      // The user keeps both files of each look-alike set, which closes it with nothing sent.
      for (const name of ['P7.png', 'P3-small.jpg']) {
        const kept = list.getByTestId('conflict-entry').filter({ hasText: name });
        const keepBoth = kept.getByRole('button', { name: 'Keep both copies' });
        // The list drawn again after the decision above may untick a box ticked a moment before:
        // every box is ticked until the button that keeps both stands.
        for (let tries = 0; tries < 20 && !(await keepBoth.isVisible()); tries++) {
          for (const box of await kept.getByRole('checkbox').all()) if (!(await box.isChecked())) await box.check().catch(() => {});
          await keepBoth.waitFor({ timeout: 3000 }).catch(() => {});
        }
        // Clicked on its own element: a click by position first waits for the button to hold
        // still, which on a loaded machine the list around it did not let it do for 90 s.
        await keepBoth.dispatchEvent('click');
        await kept.waitFor({ state: 'detached' });
        await list.getByTestId('duplicates-message').getByText(/^Both copies stay in your library and nothing went to the Trash\./).waitFor();
      }
      await list.getByText('No duplicates to deal with').waitFor();
      await readScreen(page, 'duplicates-clean');
    });
  });
});

describe('the Duplicates page in the browser preview', { timeout: TIMEOUT_MS * 10 }, () => {
  const run = withOrrerium();

  it('shows the same views and runs the resumed sweep on made-up data', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: WIDE, url: `${app.origin}/?demo=duplicates` }, async (page) => {
      const problems = watchPreview(page);
      await openDuplicates(page);
      const dup = page$(page);
      await dup.getByTestId('conflict-entry').first().waitFor();
      await readScreen(page, 'preview-duplicates-list');

      const set = dup.getByTestId('conflict-entry').filter({ hasText: 'PXL_20240714-small.jpg' });
      await set.getByRole('button', { name: /^Keep the ticked, send 1 to the Trash/ }).click();
      await set.getByRole('textbox').fill('DELETE');
      await set.getByRole('button', { name: 'Keep the ticked copies' }).click();
      await dup.getByTestId('duplicates-message').getByText(/^1 copy went to the Trash \(/).waitFor();

      await openView(page, 'Patterns');
      await dup.getByRole('button', { name: 'Find patterns' }).click();
      const card = dup.getByTestId('pattern-card').first();
      await card.waitFor();
      await card.getByRole('button', { name: 'Approve…' }).click();
      await card.getByRole('textbox').fill('DELETE');
      await card.getByRole('button', { name: 'Approve this pattern' }).click();
      await dup.getByTestId('patterns-message').waitFor();
      await readScreen(page, 'preview-duplicates-patterns');

      await openView(page, 'Burst stacks');
      await dup.getByText('suggested best', { exact: true }).waitFor();
      await readScreen(page, 'preview-duplicates-bursts');

      await openView(page, 'Archived files');
      await dup.getByTestId('archive-entry').first().getByRole('button', { name: 'Import anyway' }).click();
      await dup.getByTestId('archive-message').waitFor();
      await readScreen(page, 'preview-duplicates-archive');

      await openView(page, 'All duplicates');
      await dup.getByTestId('resume-offer').getByRole('button', { name: 'Continue' }).click();
      const wizard = page.getByTestId('cleanup-wizard');
      await wizard.getByRole('button', { name: /Decide what happens to each copy/ }).click();
      await wizard.getByRole('button', { name: 'Continue to review' }).click();
      await wizard.getByRole('button', { name: 'Confirm the plan…' }).click();
      await wizard.getByRole('textbox').fill('DELETE');
      await wizard.getByRole('button', { name: /^Send the rest to the Trash/ }).click();
      await wizard.getByRole('button', { name: /^Send / }).click();
      await wizard.getByTestId('slices-done').waitFor();
      await readScreen(page, 'preview-duplicates-wizard');
      await wizard.getByRole('button', { name: 'Continue to check the result' }).click();
      await wizard.getByRole('button', { name: 'Check the library' }).click();
      await wizard.getByTestId('verify-clean').waitFor();
      await wizard.getByRole('button', { name: 'Close the cleanup' }).click();
      assert.deepEqual(problems, []);
    });
  });
});
