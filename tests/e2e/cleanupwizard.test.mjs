// The cleanup wizard on the real binary, over an imported library whose folder holds
// smaller copies of two of its photos (look-alikes). The look-alike banner opens the wizard;
// it runs all seven steps, the smaller copies (other files than the photos kept) going only
// once ticked beside them, with the typed DELETE before anything goes; the smaller copies
// end in the test Trash (the harness gives the binary its own XDG_DATA_HOME), the plan is
// done, and the sidebar's one undo card puts the whole cleanup back. Then the same run in
// the browser preview.

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { SMALL, TIMEOUT_MS, VAULT_ENV, WIDE, callCommand, catalogSql, frameReady, idle, importFolder, ok, openDuplicates, trashedFrom, readScreen, smoothJpeg, watchPreview, withOrrerium, withPage } from './harness.mjs';



function fixture(home) {
  const card = join(home, 'Card');
  mkdirSync(card, { recursive: true });
  for (let seed = 1; seed <= 3; seed += 1) smoothJpeg(card, `P${seed}.jpg`, seed);
  smoothJpeg(card, 'P1-small.jpg', 1, 400);
  smoothJpeg(card, 'P2-small.jpg', 2, 400);
  // The smaller copy of P1 carries a caption its kept photo lacks: the check and the merge
  // have something to carry over.
  execFileSync('exiftool', ['-q', '-overwrite_original', '-ImageDescription=Harbour at dusk', join(card, 'P1-small.jpg')]);
}

// Runs the wizard from the look-alike banner through all seven steps. `live` adds the checks
// that need the real binary.
async function runAllSteps(page, { live = null } = {}) {
  const banner = page.getByTestId('lookalike-banner');
  await banner.waitFor();
  // On the real library the two smaller copies are files of their own: the banner offers to
  // look at them, never to send them as copies, as the clean-up itself keeps them unticked.
  if (live)
    assert.match(
      await banner.innerText(),
      /^2 photos look 95% or more like another you have, but each is a file of their own, so the clean-up keeps them unless you tick them\./,
    );
  // Copies of the kept bytes are offered to be sent; look-alikes that are files of their own
  // (the smaller copies here) only to be looked at, for they go only once ticked.
  await banner.getByRole('button', { name: /^(Send \d+ photos? to the Trash|Look at \d+ look-alikes? in the clean-up)…$/ }).click();
  const wizard = page.getByTestId('cleanup-wizard');
  const rail = wizard.getByRole('group', { name: 'Duplicate cleanup steps' });
  assert.deepEqual(
    await rail.locator('.label').allInnerTexts(),
    [
      'Find every copy',
      'Check for extra information',
      'Move that information into the copies you keep',
      'Decide what happens to each copy',
      'Move the extra copies to the Trash',
      'Check for leftover derived files',
      'Check the result',
    ],
  );
  await wizard.getByText(/or more alike\. Every other duplicate is left alone\./).waitFor();
  const long = { timeout: TIMEOUT_MS * 2 };
  // Nothing runs before a step is started, so the clock says only what has been done.
  const clock = wizard.locator('.clock');
  assert.equal(await clock.innerText(), 'Nothing has been recycled.');

  await wizard.getByRole('button', { name: 'Start survey' }).click();
  await wizard.getByText(/^Running for \d/).waitFor();
  await wizard.getByRole('button', { name: 'Continue to check for extra information' }).click(long);
  await wizard.getByRole('button', { name: 'Start checking' }).click();
  await wizard.getByText('Check complete', { exact: true }).waitFor(long);
  // The check says what it found.
  assert.match(await wizard.getByTestId('check-finding').innerText(), /^\d+ (copy|copies) checked: /);
  await readScreen(page, `${live ? '' : 'preview-'}wizard-checked`);
  await wizard.getByRole('button', { name: 'Continue to move that information' }).click();
  await wizard.getByRole('button', { name: 'Start merging' }).click();
  await wizard.getByText('Merge complete', { exact: true }).waitFor(long);
  await wizard.getByRole('button', { name: 'Continue to work out the plan' }).click();
  await wizard.getByRole('button', { name: 'Start deciding' }).click();
  await wizard.getByTestId('plan-tiles').waitFor(long);
  await wizard.getByText(/^Steps 1-3 already looked at \d+ duplicate sets?/).waitFor();
  // The thumbnails left for the tidy-up step are not copies: the tiles say so, so that their
  // numbers need not add up to the copies in the sets.
  if (live) await wizard.getByTestId('tidy-up-note').getByText(/^Staying and going count the copies themselves\. The \d+ left for the tidy-up step/).waitFor();
  const decided = await readScreen(page, `${live ? '' : 'preview-'}wizard-decided`);
  assert.doesNotMatch(decided, /'s worth/);
  await wizard.getByRole('button', { name: 'Continue to review' }).click();

  // Nothing goes before DELETE is typed with that case. The review names each copy going to
  // the Trash, and says a reason for keeping once however many kept copies it holds for.
  await wizard.getByTestId('execute-tiles').waitFor();
  if (live) {
    // The smaller copies are other files than the photos kept: each waits, beside the photo it
    // resembles, for the user's tick, and nothing goes without it.
    const choices = wizard.getByTestId('lookalike-choices');
    await choices.waitFor();
    const intro = wizard.getByTestId('lookalike-intro');
    assert.match(await intro.innerText(), /^These 2 photos look like the copy their set keeps, but each is another file/);
    assert.equal(await wizard.getByTestId('going-list').count(), 0, 'nothing goes before a look-alike is ticked');
    await readScreen(page, 'wizard-lookalikes');
    for (const name of ['P1-small.jpg', 'P2-small.jpg']) await choices.getByRole('checkbox', { name: `Send ${name} to the Trash` }).check();
    await intro.getByText(/Ticked to go: 2\.$/).waitFor();
  }
  const keptTile = (await wizard.getByTestId('execute-tiles').innerText()).match(/(\d+)\s*Best copies kept/i)?.[1];
  const going = await wizard.getByTestId('going-list').locator('li').allInnerTexts();
  if (live) assert.deepEqual(going.map((g) => g.replace(/ \(.*\)$/, '').split('/').pop()).sort(), ['P1-small.jpg', 'P2-small.jpg'], going.join(' | '));
  else assert.ok(going.length > 0);
  const reasons = await wizard.getByTestId('keep-reasons').locator('li').allInnerTexts().catch(() => []);
  assert.ok(reasons.filter((r) => r.includes('is the copy this set is keeping')).length <= 1, reasons.join('\n'));
  await wizard.getByRole('button', { name: /^Send \d+ photos? to the Trash…$/ }).click();
  const send = wizard.getByRole('button', { name: /^Send \d+ photos? to the Trash$/ });
  await wizard.getByRole('textbox').fill('delete');
  assert.equal(await send.isDisabled(), true, 'a lower-case word keeps the action disabled');
  await wizard.getByRole('textbox').fill('DELETE');
  await readScreen(page, `${live ? '' : 'preview-'}wizard-confirm`);
  if (live) await live.beforeExecute();
  await send.click();
  await wizard.getByTestId('execute-outcome').getByText(/^\d+ sent to the Trash \(/).waitFor(long);
  if (live) {
    // The files kept where they were are the best copies kept and the files that go with
    // them, and the line says so: its figures agree with "Best copies kept" above.
    const outcome = await wizard.getByTestId('execute-outcome').innerText();
    const kept = Number(/(\d+) kept exactly where they were\./.exec(outcome)?.[1]);
    const split = /Those are (\d+) cop(?:y|ies) you keep and (\d+) files? that go(?:es)? with/.exec(outcome);
    assert.ok(split, outcome);
    assert.equal(Number(split[1]) + Number(split[2]), kept, outcome);
    assert.equal(split[1], keptTile, outcome);
  }
  await wizard.getByText('Undo this whole run from the Undo card in the sidebar.').waitFor(long);
  await readScreen(page, `${live ? '' : 'preview-'}wizard-sent`);
  await wizard.getByRole('button', { name: 'Continue to tidy up the extra files' }).click();

  await wizard.getByRole('button', { name: 'Start the tidy-up' }).click();
  await wizard.getByText('Tidy-up complete', { exact: true }).waitFor(long);
  await wizard.getByTestId('sweep-line').first().waitFor();
  await readScreen(page, `${live ? '' : 'preview-'}wizard-tidied`);
  await wizard.getByRole('button', { name: 'Continue to check the result' }).click();

  await wizard.getByRole('button', { name: 'Start checking the result' }).click();
  await wizard.getByText('Verification complete', { exact: true }).waitFor(long);
  await wizard.getByTestId('verify-verdict').waitFor();
  const text = await readScreen(page, `${live ? '' : 'preview-'}wizard-verified`);
  // The rail keeps every step done once the plan is closed.
  assert.equal(await rail.getByText('Done').count(), 6, text);
  await wizard.getByRole('button', { name: 'Start another cleanup' }).click();
  await wizard.waitFor({ state: 'detached' });
}

describe('the cleanup wizard on the real binary', { timeout: TIMEOUT_MS * 20 }, () => {
  const run = withOrrerium({ vault: 'Family', env: VAULT_ENV, prepare: fixture });

  it('runs all seven steps behind the typed DELETE, and one undo card puts the cleanup back', async () => {
    const { app, browser } = run;
    const settings = await ok(app, 'get_settings');
    await ok(app, 'set_settings', { newSettings: { ...settings, likeness_threshold: 95 } });
    await importFolder(app, join(app.home, 'Card'));
    await ok(app, 'rescan_start', { threshold: 95 });
    await idle(app);
    assert.equal(catalogSql(app.vault, 'SELECT COUNT(*) FROM dup_groups WHERE resolved_at IS NULL'), '2', 'two look-alike sets');
    const small = () => catalogSql(app.vault, "SELECT original_name FROM photos WHERE original_name LIKE '%-small.jpg' ORDER BY 1");
    assert.equal(small(), 'P1-small.jpg\nP2-small.jpg');
    const trashRoots = [join(app.home, '.local', 'share'), app.vault, tmpdir()];
    const before = trashedFrom(trashRoots, app.home);

    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      await openDuplicates(page);
      await runAllSteps(page, {
        live: {
          beforeExecute: async () => {
            // Nothing has left the library before the word is typed and confirmed.
            assert.equal(small(), 'P1-small.jpg\nP2-small.jpg');
            assert.deepEqual(trashedFrom(trashRoots, app.home), before);
          },
        },
      });

      assert.equal(catalogSql(app.vault, "SELECT phase FROM dup_plans WHERE kind='cleanup' ORDER BY id DESC LIMIT 1"), 'done');
      assert.equal(small(), '', 'the smaller copies left the catalog');
      const gone = trashedFrom(trashRoots, app.home).filter((n) => !before.includes(n));
      assert.ok(gone.filter((n) => /^P[12]-small/.test(n)).length === 2, `both smaller copies are in the test Trash: ${gone.join(', ')}`);
      assert.equal(catalogSql(app.vault, 'SELECT COUNT(*) FROM dup_groups WHERE resolved_at IS NULL'), '0', 'verify closed both sets');
      // The caption the smaller copy carried now belongs to the photo kept.
      assert.match(catalogSql(app.vault, "SELECT COALESCE(meta_json,'') FROM photos WHERE original_name='P1.jpg'"), /Harbour at dusk/);

      // One undo card for the whole cleanup.
      const undo = page.getByTestId('undo-banner');
      await undo.getByRole('button', { name: /Undo available/ }).click();
      await readScreen(page, 'wizard-undo-card');
      await undo.getByRole('button', { name: 'Restore' }).click();
      await undo.getByText(/^Restored \d+ items?\./).waitFor({ timeout: TIMEOUT_MS * 2 });
      assert.equal(small(), 'P1-small.jpg\nP2-small.jpg', 'undo brought both copies back');
      assert.deepEqual(
        trashedFrom(trashRoots, app.home).filter((n) => /^P[12]-small/.test(n)),
        before.filter((n) => /^P[12]-small/.test(n)),
        'and took them out of the Trash',
      );
    });
  });
});

describe('the cleanup wizard in the browser preview', { timeout: TIMEOUT_MS * 10 }, () => {
  const run = withOrrerium();

  it('runs all seven steps on made-up data', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: WIDE, url: `${app.origin}/?demo=duplicates` }, async (page) => {
      const problems = watchPreview(page);
      await openDuplicates(page);
      await runAllSteps(page);
      assert.deepEqual(problems, []);
    });
  });
});
