// A new user's first duplicates on the real binary: a card of photos with a second copy of one
// of them in another format, an icon, a one-pixel picture and a blank frame is imported. The Duplicates
// page says that look-alikes are grouped by a rescan; the rescan groups the photo with its
// other copy and leaves the icon, the pixel and the blank frame out of every group (they
// carry no look-alike fingerprint). The set is resolved by hand: the sentence afterwards
// speaks of the copy the prompt named, Undo is offered at once on the same page, and undoing
// takes every file of the action, the thumbnail too, back out of the Trash. Then both copies
// are kept: nothing goes, and the next rescan does not offer the set again.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { TIMEOUT_MS, VAULT_ENV, WIDE, catalogSql, idle, importFolder, ok, openDuplicates, readScreen, smoothJpeg, waitUntil, withOrrerium, withPage } from './harness.mjs';

function fixture(home) {
  const card = join(home, 'Card');
  mkdirSync(card, { recursive: true });
  for (let seed = 1; seed <= 3; seed += 1) smoothJpeg(card, `P${seed}.jpg`, seed);
  // P1 once more as a PNG: the same picture, a look-alike even at 98%.
  execFileSync('vips', ['copy', join(card, 'P1.jpg'), join(card, 'P1.png')]);
  // An icon made from a photo, a one-pixel WEBP and a blank white frame.
  execFileSync('vips', ['thumbnail', join(card, 'P2.jpg'), join(card, 'icon.png'), '16', '--height', '16', '--size', 'force']);
  execFileSync('vips', ['black', join(card, 'dot.v'), '1', '1', '--bands', '3']);
  execFileSync('vips', ['linear', join(card, 'dot.v'), join(card, 'dot.webp'), '1', '90']);
  execFileSync('vips', ['black', join(card, 'blank.v'), '640', '480', '--bands', '3']);
  execFileSync('vips', ['linear', join(card, 'blank.v'), join(card, 'blank.png'), '1', '255']);
  for (const f of ['dot.v', 'blank.v']) execFileSync('rm', [join(card, f)]);
}

// Every file name in the home Trash.
function trashed(home) {
  const files = join(home, '.local', 'share', 'Trash', 'files');
  return existsSync(files) ? readdirSync(files).sort() : [];
}

describe('resolving the first duplicates by hand on the real binary', { timeout: TIMEOUT_MS * 20 }, () => {
  const run = withOrrerium({ vault: 'Family', env: VAULT_ENV, prepare: fixture });

  it('groups look-alikes on a rescan, never tiny or blank pictures, and undoes a resolved set at once and wholly', async () => {
    const { app, browser } = run;
    await importFolder(app, join(app.home, 'Card'));
    const fingerprints = catalogSql(app.vault, "SELECT original_name || ':' || (phash IS NOT NULL) FROM photos ORDER BY original_name");
    assert.equal(
      fingerprints,
      ['P1.jpg:1', 'P1.png:1', 'P2.jpg:1', 'P3.jpg:1', 'blank.png:0', 'dot.webp:0', 'icon.png:0'].join('\n'),
      'pictures too small or too plain carry no look-alike fingerprint',
    );
    assert.equal(catalogSql(app.vault, "SELECT COUNT(*) FROM dup_groups WHERE kind='similar'"), '0', 'the import groups nothing');

    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      await openDuplicates(page);
      const dup = page.getByTestId('duplicates-page');
      assert.match(
        await dup.getByTestId('rescan-hint').innerText(),
        /Look-alikes among your photos are grouped here when you press Rescan 98%, so rescan after an import to find them\./,
      );
      assert.match(
        await dup.getByTestId('likeness-hint').innerText(),
        /Rescan 98% sets two photos together only when a closer look at both pictures shows one photograph.*Frames of a burst that merely look alike stay apart/s,
        'the page says what the likeness of a rescan and the slider do',
      );
      await readScreen(page, 'duplicates-first-visit');

      await dup.getByRole('button', { name: 'Rescan 98%' }).click();
      // The set on the page first: on a busy machine the rescan may not have taken the work gate
      // yet when idle() first looks, and then the catalog is read before the rescan wrote it.
      const set = dup.getByTestId('conflict-entry').filter({ hasText: 'P1.png' });
      await set.waitFor({ timeout: TIMEOUT_MS });
      await idle(app);
      const members = catalogSql(
        app.vault,
        "SELECT group_concat(p.original_name, ' ') FROM dup_members m JOIN photos p ON p.id = m.photo_id JOIN dup_groups g ON g.id = m.group_id WHERE g.kind='similar' GROUP BY g.id",
      );
      assert.equal(members.split(' ').sort().join(' '), 'P1.jpg P1.png', 'one look-alike set: the photo and its other copy');

      // One copy is chosen to keep; the other is the one to go.
      await set.getByRole('button', { name: /^Keep the ticked, send 1 to the Trash/ }).click();
      const prompt = await set.getByText(/^Type DELETE to keep the ticked/).innerText();
      const promised = prompt.match(/send 1 other copy \(([^)]+)\) to the Trash/);
      assert.ok(promised, prompt);
      await set.getByRole('textbox').fill('DELETE');
      const before = trashed(app.home);
      await set.getByRole('button', { name: 'Keep the ticked copies' }).click();
      await dup
        .getByTestId('duplicates-message')
        .getByText(`1 copy went to the Trash (${promised[1]}). You can undo this: Undo in the sidebar puts it back.`, { exact: true })
        .waitFor();
      const copies = () => catalogSql(app.vault, "SELECT COUNT(*) FROM photos WHERE original_name IN ('P1.jpg', 'P1.png')");
      assert.equal(copies(), '1');
      const sent = trashed(app.home).filter((n) => !before.includes(n));
      assert.ok(sent.length >= 2, `the copy and its thumbnail went to the Trash: ${sent.join(', ')}`);

      // Undo is offered on the same page, without leaving it.
      const undo = page.getByTestId('undo-banner');
      await undo.getByRole('button', { name: /Undo available/ }).waitFor({ timeout: 5000 });
      await readScreen(page, 'duplicates-resolved-undo');
      await undo.getByRole('button', { name: /Undo available/ }).click();
      await undo.getByRole('button', { name: 'Restore', exact: true }).click();
      await undo.getByText(/^Restored \d+ items?\./).waitFor({ timeout: TIMEOUT_MS * 2 });
      // The page's sentence of what went, and its offer of that undo, end with the undo.
      await dup.getByTestId('duplicates-message').waitFor({ state: 'detached' });
      await idle(app);
      assert.equal(copies(), '2');
      assert.deepEqual(
        trashed(app.home).filter((n) => !before.includes(n)),
        [],
        'nothing of the undone action stays in the Trash, the hash-named thumbnail included',
      );

      // Both copies kept: the set closes with nothing sent, and a rescan does not offer it again.
      await dup.getByRole('button', { name: 'Rescan 98%' }).click();
      await set.waitFor({ timeout: TIMEOUT_MS });
      await idle(app);
      for (const box of await set.getByRole('checkbox').all()) if (!(await box.isChecked())) await box.check();
      const keepBoth = set.getByRole('button', { name: 'Keep both copies' });
      await keepBoth.waitFor();
      await readScreen(page, 'duplicates-keep-both');
      const trashBefore = trashed(app.home);
      await keepBoth.click();
      await dup
        .getByTestId('duplicates-message')
        .getByText('Both copies stay in your library and nothing went to the Trash. This set is decided: a rescan will not offer it again.', { exact: true })
        .waitFor();
      assert.equal(copies(), '2');
      assert.deepEqual(trashed(app.home), trashBefore, 'keeping both sends nothing to the Trash');
      await dup.getByRole('button', { name: 'Rescan 98%' }).click();
      await waitUntil(() => catalogSql(app.vault, "SELECT COUNT(*) FROM jobs WHERE kind='rescan' AND state='done'") === '3', 'the third rescan');
      await idle(app);
      assert.equal(catalogSql(app.vault, "SELECT COUNT(*) FROM dup_groups WHERE kind='similar' AND resolved_at IS NULL"), '0');
      await page.reload();
      await openDuplicates(page);
      assert.equal(await page.getByTestId('conflict-entry').filter({ hasText: 'P1.png' }).count(), 0, 'the kept set stays closed');
    });
  });
});
