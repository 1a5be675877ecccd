// A new user's first imports on the real binary: a camera card holding two byte-identical
// copies, side files, an archive and GIF/WEBP pictures is reviewed (every kind named, what
// becomes of what is not a photo), imported (the copies Go did not import again are told,
// with their list) and found in History with its real figures; the same card added again
// is offered a new scan that finds nothing new and offers no import; a copy of a library
// photo is told at review as what will happen; the folder picker takes a typed path and
// never chooses the folder it fell back to after a refusal; and an archive whose entries
// cannot all be read says which, on its card, before anything is scanned.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, describe, it } from 'node:test';
import { TIMEOUT_MS, VAULT_ENV, WIDE, callCommand, catalogSql, missingCommandNote, openPage, readScreen, withOrrerium, withPage, noiseJpeg as noiseJpegOfSize } from './harness.mjs';

// A JPEG of random noise: every one looks unlike every other, so none is held as a look-alike.
const noiseJpeg = (dir, name, seed) => noiseJpegOfSize(dir, name, seed, 300 + seed * 7, 240);

// Card/: six photos in DCIM, two of them again beside it byte for byte, a Takeout-style JSON
// and an XMP side file, a GIF and a WEBP, a ZIP and a note. Later/: a copy of one of the
// card's photos and a new one. Zips/: an archive whose second entry's header is damaged.
function prepare(home) {
  const card = join(home, 'Card');
  const dcim = join(card, 'DCIM');
  mkdirSync(dcim, { recursive: true });
  for (let i = 1; i <= 6; i++) noiseJpeg(dcim, `IMG_${i}.jpg`, i);
  copyFileSync(join(dcim, 'IMG_1.jpg'), join(card, 'IMG_1 copy.jpg'));
  copyFileSync(join(dcim, 'IMG_2.jpg'), join(card, 'IMG_2 copy.jpg'));
  writeFileSync(join(dcim, 'IMG_3.jpg.json'), JSON.stringify({ title: 'IMG_3.jpg', photoTakenTime: { timestamp: '1500000000' } }));
  writeFileSync(join(dcim, 'IMG_4.xmp'), '<x:xmpmeta xmlns:x="adobe:ns:meta/"></x:xmpmeta>');
  noiseJpeg(card, 'seed7.jpg', 7);
  execFileSync('vips', ['copy', join(card, 'seed7.jpg'), join(card, 'anim.gif')]);
  rmSync(join(card, 'seed7.jpg'));
  noiseJpeg(card, 'seed8.jpg', 8);
  execFileSync('vips', ['copy', join(card, 'seed8.jpg'), join(card, 'pic.webp')]);
  rmSync(join(card, 'seed8.jpg'));
  execFileSync('zip', ['-q', '-j', join(card, 'inner.zip'), join(dcim, 'IMG_5.jpg')]);
  writeFileSync(join(card, 'notes.txt'), 'film 3');

  const later = join(home, 'Later');
  mkdirSync(later);
  copyFileSync(join(dcim, 'IMG_6.jpg'), join(later, 'same as six.jpg'));
  noiseJpeg(later, 'IMG_9.jpg', 9);

  // A ZIP of three pictures whose second local header is damaged: the entries from there on
  // cannot be read. And a sound one beside it, so the queue has two to count.
  const zips = join(home, 'Zips');
  mkdirSync(zips);
  const made = join(home, 'made');
  mkdirSync(made);
  for (let i = 1; i <= 3; i++) noiseJpeg(made, `z${i}.jpg`, 20 + i);
  execFileSync('zip', ['-q', '-0', '-j', join(zips, 'damaged.zip'), join(made, 'z1.jpg'), join(made, 'z2.jpg'), join(made, 'z3.jpg')]);
  execFileSync('zip', ['-q', '-j', join(zips, 'sound.zip'), join(made, 'z1.jpg')]);
  rmSync(made, { recursive: true });
  const bytes = readFileSync(join(zips, 'damaged.zip'));
  const second = bytes.indexOf(Buffer.from('PK\x03\x04', 'latin1'), 4);
  assert.ok(second > 0);
  bytes.write('XX', second + 2, 'latin1');
  writeFileSync(join(zips, 'damaged.zip'), bytes);
}

async function pick(page, ticks, path = null) {
  const picker = page.getByTestId('picker');
  await picker.waitFor();
  if (path) {
    await picker.getByRole('textbox', { name: 'Folder path' }).fill(path);
    await picker.getByRole('button', { name: 'Go', exact: true }).click();
  }
  for (const name of ticks) {
    // A folder is ticked by its box, a file by pressing its row.
    const box = picker.getByRole('checkbox', { name: `Tick ${name}` });
    const file = picker.locator('button.row', { hasText: name });
    await box.or(file).first().waitFor();
    if (await box.count()) await box.check();
    else await file.click();
  }
  await picker.getByRole('button', { name: /^Choose/ }).click();
  await picker.waitFor({ state: 'detached' });
}

describe('a new user imports a card, looks back, and imports it again', { timeout: TIMEOUT_MS * 12 }, () => {
  const run = withOrrerium({ vault: 'Family', env: VAULT_ENV, prepare });
  // Photos kept on the system's own disk, outside the home folder and every drive (as in
  // /srv/photos).
  const outside = mkdtempSync(join(tmpdir(), 'orrerium-e2e-outside-'));
  mkdirSync(join(outside, 'srv', 'photos'), { recursive: true });
  after(() => rmSync(outside, { recursive: true, force: true }));

  it('is told every kind, every copy left out, the real figures, and that nothing is new', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      const problems = [];
      page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
      page.on('console', (m) => m.type() === 'error' && !missingCommandNote(m) && !/status of 4\d\d/.test(m.text()) && problems.push(m.text()));
      await openPage(page, 'Import', 'Library');
      const importPage = page.getByTestId('import-page');

      // The picker: one of the kernel's own folders is refused, and the folder it still shows
      // is not chosen by mistake; the top of the computer is looked through (to a folder on
      // the system's own disk, outside the home folder and every drive) but not chosen; a
      // path typed inside the home folder opens.
      await importPage.getByRole('button', { name: 'Add a folder…' }).click();
      const picker = page.getByTestId('picker');
      await picker.waitFor();
      const pathBox = picker.getByRole('textbox', { name: 'Folder path' });
      await pathBox.fill('/proc/self');
      await picker.getByRole('button', { name: 'Go', exact: true }).click();
      await picker.getByRole('alert').getByText("/proc/self is one of the system's own folders (/proc, /sys, /dev and /run), which hold no photos. Orrerium does not list them.").waitFor();
      assert.equal(await picker.getByRole('button', { name: 'Choose this folder' }).isDisabled(), true);
      await readScreen(page, 'first-picker-refused');
      await picker.getByRole('navigation', { name: 'Places' }).getByRole('button', { name: 'Computer', exact: true }).click();
      await picker.getByTestId('picker-top').getByText('This is the top of the whole computer, which cannot be chosen itself. Open the folder that holds your photos.').waitFor();
      assert.equal(await pathBox.inputValue(), '/');
      assert.equal(await picker.getByRole('button', { name: 'Choose this folder' }).isDisabled(), true);
      assert.equal(await picker.getByRole('button', { name: 'proc', exact: true }).count(), 0);
      await readScreen(page, 'first-picker-top');
      await pathBox.fill(join(outside, 'srv'));
      await pathBox.press('Enter');
      await picker.getByRole('button', { name: 'photos', exact: true }).waitFor();
      assert.equal(await picker.getByRole('button', { name: 'Choose this folder' }).isDisabled(), false);
      await pathBox.fill(join(app.home, 'Card'));
      await pathBox.press('Enter');
      await picker.getByRole('button', { name: 'DCIM', exact: true }).waitFor();
      assert.equal(await picker.getByRole('button', { name: 'Choose this folder' }).isDisabled(), false);
      await picker.getByRole('button', { name: 'Choose this folder' }).click();
      // The folder is queued as the picker closes; its card shows once it is.
      const card = importPage.getByTestId('import-card');
      await card.waitFor();
      assert.deepEqual(
        (await callCommand(app, 'queue_list')).value.map((r) => r.path),
        [join(app.home, 'Card')],
      );

      // Scan and review: each kind is named, and what becomes of the rest.
      await card.getByTestId('start-scan').click();
      await card.getByText('The scan is finished. Orrerium copies nothing until you start the import.').waitFor({ timeout: TIMEOUT_MS * 2 });
      const review = card.locator('[data-step="review"]');
      await review.getByTestId('file-kinds').getByText('By kind of file: 8 JPG · 1 GIF · 1 WEBP.').waitFor();
      const leftOut = review.getByTestId('left-out');
      await leftOut.getByText('2 side files (.json, .xmp and the like) are not imported on their own: each travels with the photo it belongs to.').waitFor();
      await leftOut.getByText('1 archive in this folder is not opened. To import what is inside, add it with Add an archive.').waitFor();
      await leftOut.getByText('1 other file is not a photo or video and stays where it is.').waitFor();
      await readScreen(page, 'first-review');

      // Go: the two copies inside the card are not imported twice, and the finish says so.
      await review.getByRole('button', { name: 'Copy 10 photos into the library' }).click();
      const closing = card.getByTestId('card-closing');
      await closing.getByText('Every photo from this folder is in your library.').waitFor({ timeout: TIMEOUT_MS * 3 });
      await closing
        .getByTestId('copies-not-imported')
        .getByText('2 files in this folder were exact copies of photos already in your library, so Orrerium did not import them again.')
        .waitFor();
      await card.locator('[data-step="go"]').getByText(/^8 photos placed/).waitFor();
      await readScreen(page, 'first-finished');
      await closing.getByRole('button', { name: 'See the 2 declined files' }).click();
      const declined = page.getByTestId('declined-screen');
      await declined.getByText(/IMG_1 copy\.jpg/).waitFor();
      await declined.getByText(/IMG_2 copy\.jpg/).waitFor();
      // The kept copy of a declined file says where it was imported from.
      const copyRow = declined.getByRole('row').filter({ hasText: 'IMG_1 copy.jpg' });
      await copyRow.getByRole('button', { name: 'Where did it come from?' }).click();
      await copyRow
        .getByTestId('kept-origin')
        .getByText(`This photograph came from ${join(app.home, 'Card', 'DCIM', 'IMG_1.jpg')}, and that file is still there.`, { exact: true })
        .waitFor();
      await readScreen(page, 'first-declined');
      await declined.getByRole('button', { name: '← Import' }).first().click();
      await declined.waitFor({ state: 'detached' });

      // History: the import's own figures, not "Running" with zeros.
      await page.getByRole('group', { name: 'Import view' }).getByRole('button', { name: 'History' }).click();
      const row = importPage.getByTestId('history-table').getByRole('row').filter({ hasText: join(app.home, 'Card') });
      const cell = (label) => row.locator(`td[data-label="${label}"]`);
      await cell('Status').getByText('Done').waitFor();
      assert.equal(await cell('New').innerText(), '8');
      assert.equal(await cell('Duplicates').innerText(), '2');
      assert.equal(await cell('Declined').innerText(), '2 declined');
      assert.match(await cell('In the library').innerText(), /^8 photos · (?!0 B)/);
      const added = await importPage.getByText('Added to the library').locator('..').innerText();
      assert.doesNotMatch(added, /\b0 B\b/);
      await readScreen(page, 'first-history');
      await page.getByRole('group', { name: 'Import view' }).getByRole('button', { name: 'Add photos' }).click();

      // The same card again while its finished card is listed: a new scan is offered, and it
      // finds that every photo is already in the library; no import is offered.
      await importPage.getByRole('button', { name: 'Add a folder…' }).click();
      await pick(page, ['Card'], app.home);
      const again = importPage.getByTestId('listed-again');
      await again.getByText('Card is already on the list below, and its import has finished. Scan it again to bring in photos added to this folder since.').waitFor();
      assert.equal(await importPage.getByTestId('import-error').count(), 0);
      await readScreen(page, 'first-listed-again');
      await again.getByRole('button', { name: 'Scan it again' }).click();
      await card.getByText('The scan is finished. There is nothing new here for your library.').waitFor({ timeout: TIMEOUT_MS * 2 });
      await card.getByText('Nothing to import').first().waitFor();
      await review.getByTestId('nothing-new').getByText('Every photo in this folder is already in your library. There is nothing new to import.').waitFor();
      await card.locator('[data-step="scan"]').getByText(/^10 files found · 10 already in your library$/).waitFor();
      assert.equal(await card.getByTestId('go').count(), 0);
      await readScreen(page, 'first-nothing-new');

      // A folder holding a copy of a library photo: the review tells what will happen, not
      // what already happened.
      await importPage.getByRole('button', { name: 'Add a folder…' }).click();
      await pick(page, ['Later'], app.home);
      const later = importPage.locator('[data-testid="import-card"]', { hasText: join(app.home, 'Later') });
      await later.getByTestId('start-scan').click();
      const laterReview = later.locator('[data-step="review"]');
      await laterReview.getByText(/^Will not be imported: byte-for-byte the same file as one Orrerium already holds.* \(1 file, for example same as six\.jpg\)$/).waitFor({ timeout: TIMEOUT_MS * 2 });
      const reviewText = await laterReview.innerText();
      assert.doesNotMatch(reviewText, /No second copy was written/);
      await laterReview.getByTestId('file-kinds').scrollIntoViewIfNeeded();
      await readScreen(page, 'first-review-copy');

      // The import goes in although its statistics row cannot be written, and its result
      // says which figures leave it out.
      catalogSql(app.vault, "CREATE TRIGGER no_stats BEFORE INSERT ON stat_imports BEGIN SELECT RAISE(ABORT, 'the statistics table is locked for this test'); END;");
      await laterReview.getByRole('button', { name: /^Copy 1 photo into the library$/ }).click();
      const statsFailed = later.getByTestId('stats-failed');
      await statsFailed
        .getByText('Orrerium could not add this import to its import statistics (the statistics table is locked for this test). Every photo it brought in is in your library; only the import figures leave this run out.', { exact: true })
        .waitFor({ timeout: TIMEOUT_MS * 3 });
      catalogSql(app.vault, 'DROP TRIGGER no_stats');
      await statsFailed.scrollIntoViewIfNeeded();
      await readScreen(page, 'first-stats-failed');
      assert.deepEqual(problems, []);
    });
  });

  it('an archive that cannot be read whole says which entries, and why, on its card', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      await openPage(page, 'Import', 'Library');
      const importPage = page.getByTestId('import-page');
      await importPage.getByRole('button', { name: 'Add an archive…' }).click();
      await pick(page, ['damaged.zip', 'sound.zip'], join(app.home, 'Zips'));
      // The button stands back while anything runs (a check of a source just added among
      // them), and a click that lands as it does so does nothing: it is pressed until the scan
      // has begun (the button says so, or is gone once nothing is left to scan).
      const scanAll = importPage.getByTestId('scan-all');
      await scanAll.getByText(/^Scan all \(\d+\)$/).waitFor();
      for (const until = Date.now() + TIMEOUT_MS; ; ) {
        if ((await scanAll.count()) === 0 || /Scanning/.test(await scanAll.innerText().catch(() => 'Scanning'))) break;
        assert.ok(Date.now() < until, 'Scan all never began');
        if (await scanAll.isEnabled().catch(() => false)) await scanAll.click({ timeout: 1000 }).catch(() => {});
        await page.waitForTimeout(500);
      }
      const damaged = importPage.locator('[data-testid="import-card"]', { hasText: 'damaged.zip' });
      const notice = damaged.getByTestId('unread-entries');
      await notice.getByText(/^Orrerium could not read 2 entries of this archive\. They cannot be imported; everything else was counted, and the archive was not changed\.$/).waitFor({ timeout: TIMEOUT_MS * 2 });
      await notice.getByText('z2.jpg').waitFor();
      await notice.getByText('z3.jpg').waitFor();
      const text = await notice.innerText();
      assert.match(text, /z2\.jpg: The archive is damaged at this entry \(/);
      assert.equal(await importPage.locator('[data-testid="import-card"]', { hasText: 'sound.zip' }).getByTestId('unread-entries').count(), 0);
      await notice.scrollIntoViewIfNeeded();
      await readScreen(page, 'first-archive-unread');
    });
  });
});
