// Pause and Stop on the cleanup wizard's step cards, pressed on the real binary. The library
// holds a few dozen photos, each with a smaller copy of itself; the program waits a little
// after each file a step handles (ORRERIUM_TEST_CLEANUP_STEP_DELAY_MS), so that sending the
// copies to the Trash and tidying up after them last long enough to be paused and stopped by
// hand on any machine without hundreds of photos to import first.
// The copies' step is paused, stopped while paused and resumed to its end; the tidy-up is
// stopped while it runs and started again. Nothing is lost or sent twice: every smaller copy
// is in the Trash once, every photo kept is still there, and the last step finds the catalog
// agreeing with the disk.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readdirSync, renameSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { TIMEOUT_MS, VAULT_ENV, WIDE, catalogSql, idle, importFolder, ok, openDuplicates, trashedFrom, readScreen, withOrrerium, withPage } from './harness.mjs';

// The noise field's size: 8 × 6 tiles of 256 pixels.
const FIELD = [2048, 1536];
const TILES = (FIELD[0] / 256) * (FIELD[1] / 256);
// The wait after each file of a step: 48 copies take seven seconds to send.
const STEP_DELAY_MS = '150';

// A soft grey noise field cut into 256-pixel tiles, and the same field at three quarters of
// its size cut into 192-pixel tiles: each small tile is a smaller copy of one large tile and
// looks like no other. Two runs of vips make all the files.
function fixture(home) {
  const card = join(home, 'Card');
  const work = join(home, 'tiles');
  mkdirSync(card, { recursive: true });
  mkdirSync(work, { recursive: true });
  const vips = (...args) => execFileSync('vips', args, { cwd: work });
  vips('gaussnoise', 'noise.v', String(FIELD[0]), String(FIELD[1]), '--mean', '128', '--sigma', '90', '--seed', '7');
  vips('gaussblur', 'noise.v', 'soft.v', '6');
  vips('cast', 'soft.v', 'field.v', 'uchar');
  vips('resize', 'field.v', 'smaller.v', '0.75');
  for (const [image, tile, tag] of [['field.v', '256', ''], ['smaller.v', '192', '-small']]) {
    const out = `tiles${tag}`;
    vips('dzsave', image, out, '--layout', 'google', '--tile-size', tile, '--overlap', '0', '--depth', 'one', '--suffix', '.jpg');
    const top = join(work, out, '0');
    for (const row of readdirSync(top))
      for (const name of readdirSync(join(top, row))) renameSync(join(top, row, name), join(card, `T${row}_${name.replace('.jpg', '')}${tag}.jpg`));
  }
  rmSync(work, { recursive: true, force: true });
}


// The line of a step's job card that says how far it is.
const countdown = (card, text) => card.locator('p.countdown', { hasText: text });

describe('Pause and Stop on the cleanup wizard step cards, on the real binary', { timeout: TIMEOUT_MS * 20 }, () => {
  const run = withOrrerium({ vault: 'Family', env: { ...VAULT_ENV, ORRERIUM_TEST_CLEANUP_STEP_DELAY_MS: STEP_DELAY_MS }, prepare: fixture });

  it('pauses, stops and resumes sending the copies to the Trash, stops the tidy-up, and loses nothing', async () => {
    const { app, browser } = run;
    const settings = await ok(app, 'get_settings');
    await ok(app, 'set_settings', { newSettings: { ...settings, likeness_threshold: 95 } });
    await importFolder(app, join(app.home, 'Card'));
    await ok(app, 'rescan_start', { threshold: 95 });
    await idle(app);
    const sets = Number(catalogSql(app.vault, 'SELECT COUNT(*) FROM dup_groups WHERE resolved_at IS NULL'));
    assert.ok(sets >= Math.ceil(TILES * 0.6), `enough look-alike sets for steps that can be paused by hand: ${sets} of ${TILES}`);
    const small = () => Number(catalogSql(app.vault, "SELECT COUNT(*) FROM photos WHERE original_name LIKE '%-small.jpg'"));
    const kept = Number(catalogSql(app.vault, "SELECT COUNT(*) FROM photos WHERE original_name NOT LIKE '%-small.jpg'"));
    // Some small tiles are not alike enough to their large one to make a set: they stay.
    const smallBefore = small();

    // The first four steps are quick on any library: they run through their commands, and the
    // wizard opens where the plan stands, before the copies go.
    await ok(app, 'dup_plan_run_phase', { phase: 1, minLikeness: 95 });
    await idle(app);
    for (const phase of [2, 3, 4]) {
      await ok(app, 'dup_plan_run_phase', { phase });
      await idle(app);
    }
    // The smaller copies are other files than the photos kept: none goes until it is ticked.
    assert.equal(catalogSql(app.vault, "SELECT COUNT(*) FROM dup_plan_files WHERE action='recycle'"), '0');
    const rows = catalogSql(app.vault, "SELECT id FROM dup_plan_files WHERE role='duplicate'").split('\n').map(Number);
    await ok(app, 'dup_plan_choose_lookalikes', { rowIds: rows, chosen: true });
    const going = Number(catalogSql(app.vault, "SELECT COUNT(*) FROM dup_plan_files WHERE action='recycle'"));
    assert.equal(going, sets, 'one smaller copy of each set goes');
    const gone = () => Number(catalogSql(app.vault, "SELECT COUNT(*) FROM dup_plan_files WHERE action='recycle' AND state='gone'"));
    const lastJob = () => catalogSql(app.vault, "SELECT state FROM jobs WHERE kind='dup_plan' ORDER BY id DESC LIMIT 1");
    // The test's home holds its own Trash (the harness gives the binary its own XDG_DATA_HOME).
    const trashRoots = [join(app.home, '.local', 'share'), app.vault];
    const inTrash = () => trashedFrom(trashRoots, app.home).filter((n) => /^T\d+_\d+-small/.test(n));
    assert.deepEqual(inTrash(), []);

    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      await openDuplicates(page);
      const banner = page.getByTestId('lookalike-banner');
      await banner.getByRole('button', { name: /^Send [\d,]+ photos? to the Trash…$/ }).click();
      const wizard = page.getByTestId('cleanup-wizard');
      await wizard.getByTestId('execute-tiles').waitFor();
      await wizard.getByRole('button', { name: /^Send [\d,]+ photos? to the Trash…$/ }).click();
      await wizard.getByRole('textbox').fill('DELETE');
      await wizard.getByRole('button', { name: /^Send [\d,]+ photos? to the Trash$/ }).click();

      // Pause while the copies go: the step stops between two copies and says how many are left.
      const card = wizard.getByRole('region', { name: 'Sending files to the Trash' });
      await card.getByRole('button', { name: 'Pause' }).click();
      const resume = wizard.getByRole('button', { name: 'Resume sending the extra copies to the Trash' });
      await resume.waitFor();
      await countdown(card, /^\s*[\d,]+ files? left · paused\s*$/).waitFor();
      assert.equal(await card.getByRole('button', { name: 'Pause' }).count(), 0, 'a paused step offers no Pause');
      assert.equal(lastJob(), 'paused');
      const pausedAt = gone();
      assert.ok(pausedAt > 0 && pausedAt < going, `the pause came between the first and the last copy: ${pausedAt} of ${going}`);
      assert.equal(inTrash().length, pausedAt, 'every copy marked gone is in the Trash, and no other');
      await readScreen(page, 'wizard-execute-paused');

      // Stop the paused step, after its question: nothing more goes, and the card says stopped.
      await card.getByRole('button', { name: 'Stop' }).click();
      await card
        .getByText('Stop sending the extra copies to the Trash? Copies already sent stay there, and Undo can put them back. You can resume this step later.')
        .waitFor();
      await card.getByRole('button', { name: 'Stop now' }).click();
      await countdown(card, /^\s*Stopped\s*$/).waitFor();
      assert.equal(lastJob(), 'cancelled');
      assert.equal(gone(), pausedAt);
      assert.equal(inTrash().length, pausedAt);
      await readScreen(page, 'wizard-execute-stopped');

      // Resumed, the step sends the rest and ends as a whole run.
      await resume.click();
      const long = { timeout: TIMEOUT_MS * 4 };
      await wizard.getByText('Undo this whole run from the Undo card in the sidebar.').waitFor(long);
      await wizard.getByTestId('execute-outcome').waitFor();
      assert.equal(gone(), going);
      const sent = inTrash();
      assert.equal(sent.length, going, 'each smaller copy went to the Trash once');
      assert.equal(new Set(sent.map((n) => n.replace(/\.\d+(?=\.jpg$)/, ''))).size, going, sent.slice(0, 5).join(', '));

      // Stop the tidy-up while it runs; started again, it finishes.
      await wizard.getByRole('button', { name: 'Continue to tidy up the extra files' }).click();
      await wizard.getByRole('button', { name: 'Start the tidy-up' }).click();
      await card.getByRole('button', { name: 'Pause' }).waitFor();
      await card.getByRole('button', { name: 'Stop' }).click();
      await card.getByText('Stop this step? What it has done so far stays in the cleanup plan. You can start the step again later.').waitFor();
      await card.getByRole('button', { name: 'Stop now' }).click();
      await countdown(card, /^\s*Stopped\s*$/).waitFor();
      assert.equal(lastJob(), 'cancelled');
      assert.equal(catalogSql(app.vault, "SELECT phase FROM dup_plans WHERE kind='cleanup' ORDER BY id DESC LIMIT 1"), 'sweeping');
      await readScreen(page, 'wizard-tidy-stopped');
      await wizard.getByRole('button', { name: 'Resume the tidy-up' }).click();
      await wizard.getByText('Tidy-up complete', { exact: true }).waitFor(long);

      await wizard.getByRole('button', { name: 'Continue to check the result' }).click();
      await wizard.getByRole('button', { name: 'Start checking the result' }).click();
      await wizard.getByText('Verification complete', { exact: true }).waitFor(long);
      assert.equal(await wizard.getByTestId('verify-verdict').innerText(), 'Everything checks out. The catalog agrees with what is on disk.');
    });

    assert.equal(small(), smallBefore - going, 'the smaller copies of the sets left the catalog');
    assert.equal(Number(catalogSql(app.vault, "SELECT COUNT(*) FROM photos WHERE original_name NOT LIKE '%-small.jpg'")), kept, 'every photo kept is still there');
    assert.equal(Number(catalogSql(app.vault, 'SELECT COUNT(*) FROM dup_groups WHERE resolved_at IS NULL')), 0);
    assert.equal(inTrash().length, going);
  });
});
