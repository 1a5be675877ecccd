// The Import page on the real binary with a fresh data home: a vault is made, a folder of
// photos is added through the page's folder picker, scanned into its import plan, reviewed
// and imported, and the Photos page counts the photos with their thumbnails; a folder inside
// the library and a folder that vanished before it was chosen are refused with the command's
// own sentence and queue nothing. Then the same flow in the
// browser preview, through Go to the photos counted, the Declined files screen and
// Settings › Import. Screens are photographed at 1380 × 900 and 940 × 620 and their
// sentences read for words that do not belong on Linux.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { SMALL, TIMEOUT_MS, VAULT_ENV, WIDE, callCommand, missingCommandNote, openPage, readScreen, watchPreview, withOrrerium, withPage, noiseJpeg as noiseJpegOfSize } from './harness.mjs';


// A JPEG of random noise: every one looks unlike every other, so none is held as a look-alike.
const noiseJpeg = (dir, name, seed) => noiseJpegOfSize(dir, name, seed, 300 + seed * 7, 240);

// Three photos, each unlike the others.
function fixtureFolder(home) {
  const shoot = join(home, 'Shoot');
  mkdirSync(shoot, { recursive: true });
  noiseJpeg(shoot, 'A.jpg', 1);
  noiseJpeg(shoot, 'B.jpg', 2);
  noiseJpeg(shoot, 'C.jpg', 3);
  mkdirSync(join(home, 'Gone'), { recursive: true });
}

// The number of photos the Photos page says the library holds.
async function photosCounted(page) {
  await openPage(page, 'Photos', 'Library');
  const subtitle = page.locator('p.subtitle', { hasText: / photos/ }).first();
  await subtitle.waitFor();
  return Number(/^([\d,.\s]+) photos/.exec(await subtitle.innerText())[1].replace(/\D/g, ''));
}

async function pickFolders(page, home, path) {
  const picker = page.getByTestId('picker');
  await picker.waitFor();
  // Each folder is opened only once its listing is drawn: a box ticked in the listing a moment
  // before is drawn away with it.
  const listed = (folder) =>
    page.waitForFunction(
      (want) =>
        document.querySelector('[data-testid="picker"] ul.entries')?.getAttribute('aria-busy') === 'false' &&
        document.querySelector('[data-testid="picker-path"]')?.value === want,
      folder,
    );
  await picker.getByRole('button', { name: 'Home' }).click();
  let at = home;
  await listed(at);
  for (const name of path.slice(0, -1)) {
    await picker.getByRole('button', { name, exact: true }).click();
    at = join(at, name);
    await listed(at);
  }
  await picker.getByRole('checkbox', { name: `Tick ${path[path.length - 1]}` }).check();
  return picker;
}

describe('the Import page on the real binary', { timeout: TIMEOUT_MS * 10 }, () => {
  const run = withOrrerium({ vault: 'Family', env: VAULT_ENV, prepare: fixtureFolder });

  it('adds a folder, scans it, reviews it, imports it, and refuses a folder inside the library or one that is gone', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      const problems = [];
      page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
      page.on('console', (m) => m.type() === 'error' && !missingCommandNote(m) && !/status of 4\d\d/.test(m.text()) && problems.push(m.text()));
      await openPage(page, 'Import', 'Library');
      const importPage = page.getByTestId('import-page');
      await importPage.getByText('Nothing is queued').waitFor();
      await readScreen(page, 'import-empty');

      // A folder inside the library: the command's sentence, and the queue stays empty.
      await importPage.getByRole('button', { name: 'Add a folder…' }).click();
      const vaultName = app.vault.split('/').pop();
      let picker = await pickFolders(page, app.home, ['Pictures', 'Orrerium', vaultName]);
      await picker.getByRole('button', { name: 'Choose' }).click();
      await importPage
        .getByTestId('import-error')
        .getByText(
          'Orrerium could not add that folder. That folder is inside the Orrerium library — pick a source folder outside it. Try again, or open Help › Import if it keeps happening.',
        )
        .waitFor();
      assert.deepEqual((await callCommand(app, 'queue_list')).value, []);

      // A folder that is gone by the time it is chosen.
      await importPage.getByRole('button', { name: 'Add a folder…' }).click();
      picker = await pickFolders(page, app.home, ['Gone']);
      rmSync(join(app.home, 'Gone'), { recursive: true });
      await picker.getByRole('button', { name: 'Choose' }).click();
      await importPage.getByTestId('import-error').getByText(`Orrerium could not add that folder. Not a folder: ${join(app.home, 'Gone')}. Try again, or open Help › Import if it keeps happening.`).waitFor();
      assert.deepEqual((await callCommand(app, 'queue_list')).value, []);
      await readScreen(page, 'import-refused');

      // The fixture folder: a card, then its scan.
      await importPage.getByRole('button', { name: 'Add a folder…' }).click();
      picker = await pickFolders(page, app.home, ['Shoot']);
      await picker.getByRole('button', { name: 'Choose' }).click();
      const card = importPage.getByTestId('import-card');
      await card.getByRole('heading', { name: 'Shoot' }).waitFor();
      await assert.doesNotReject(importPage.getByTestId('import-error').waitFor({ state: 'detached' }));
      await card.getByText('Orrerium has not scanned this yet. It copies nothing until you say so.').waitFor();
      const queued = (await callCommand(app, 'queue_list')).value;
      assert.equal(queued.length, 1);
      assert.equal(queued[0].path, join(app.home, 'Shoot'));
      await readScreen(page, 'import-queued');

      await card.getByTestId('start-scan').click();
      await card.getByText('The scan is finished. Orrerium copies nothing until you start the import.').waitFor({ timeout: TIMEOUT_MS * 2 });
      const review = card.locator('[data-step="review"]');
      await review.getByText('What the scan decided. Orrerium has copied nothing yet.').waitFor();
      const figure = (label) => review.locator('dl.figures div').filter({ has: page.getByText(label, { exact: true }) }).locator('dd');
      assert.equal(await figure('New').innerText(), '3');
      await review.getByRole('button', { name: 'Copy 3 photos into the library' }).waitFor();
      await card.locator('[data-step="scan"]').getByText(/^3 files found · 3 new$/).waitFor();

      // The move choice changes the button; the archive-free folder offers both.
      await review.getByRole('radio', { name: /Clear out the source files/ }).check();
      await review.getByRole('button', { name: 'Copy 3 photos, then clear out the source files' }).waitFor();
      await review.getByText('Orrerium clears out your source files. Each one goes to the Trash once its copy is verified.').waitFor();
      await review.getByRole('radio', { name: 'Keep the source files where they are' }).check();
      const text = await readScreen(page, 'import-review');
      assert.match(text, /Ready to import/);

      // Go: the three photos land, the sources stay, and the Photos page counts them with
      // their thumbnails.
      await review.getByRole('button', { name: 'Copy 3 photos into the library' }).click();
      await card.getByTestId('card-closing').getByText('Every photo from this folder is in your library.').waitFor({ timeout: TIMEOUT_MS * 3 });
      await card.locator('[data-step="go"]').getByText(/^3 photos placed/).waitFor();
      await readScreen(page, 'import-finished');
      for (const name of ['A.jpg', 'B.jpg', 'C.jpg']) assert.ok(existsSync(join(app.home, 'Shoot', name)), `${name} stayed in the source folder`);
      assert.equal(await photosCounted(page), 3);
      const thumbs = page.locator('.tile img');
      await thumbs.nth(2).waitFor();
      await page.waitForFunction(() => [...document.querySelectorAll('.tile img')].filter((i) => i.complete && i.naturalWidth > 0).length === 3);
      await readScreen(page, 'import-photos');
      assert.deepEqual(problems, []);
    });
  });

  it('explains itself, rebuilds thumbnails, reprocesses the library and undoes the import from History', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      const problems = [];
      page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
      await openPage(page, 'Import');
      const importPage = page.getByTestId('import-page');

      // The page's Learn more panel.
      await importPage.getByRole('button', { name: 'Learn more' }).click();
      const panel = page.getByRole('dialog', { name: 'Why some imports take longer' });
      await panel.getByText('Why an archive takes longer').waitFor();
      await readScreen(page, 'import-learn-more');
      await page.keyboard.press('Escape');
      await panel.waitFor({ state: 'hidden' });

      await importPage.getByRole('group', { name: 'Import view' }).getByRole('button', { name: 'History' }).click();
      const table = importPage.getByTestId('history-table');
      await table.waitFor();

      // Both upkeep jobs run to their closing sentence on the three imported photos.
      const rebuild = importPage.locator('section.card', { has: page.getByRole('heading', { name: 'Rebuild thumbnails' }) });
      await rebuild.getByRole('button', { name: 'Rebuild thumbnails' }).click();
      await rebuild.getByText('Finished. 3 thumbnails made.').waitFor({ timeout: TIMEOUT_MS * 2 });
      const reprocess = importPage.locator('section.card', { has: page.getByRole('heading', { name: 'Reprocess library' }) });
      await reprocess.getByRole('button', { name: 'Reprocess library' }).click();
      await reprocess.getByText(/^Finished\. /).waitFor({ timeout: TIMEOUT_MS * 2 });
      await readScreen(page, 'import-history-upkeep');

      // Undo the import: the question names its photos, and only the typed word lets it go.
      const importRow = table.locator('tbody tr', { has: page.getByRole('button', { name: 'Undo import #1' }) });
      const rowRead = await importRow.innerText();
      await table.getByRole('button', { name: 'Undo import #1' }).click();
      const ask = importPage.getByTestId('undo-import-confirm');
      await ask.getByText(/^Undo import #1\? The 3 photos it added go to the Trash/).waitFor();
      await readScreen(page, 'import-history-undo');
      const send = ask.getByRole('button', { name: 'Send them to the Trash' });
      assert.equal(await send.isDisabled(), true);
      await page.keyboard.type('DELETE');
      await send.click();
      await importPage.getByTestId('history-done').getByText(/^Import #1 is undone: 3 photos went to the Trash/).waitFor({ timeout: TIMEOUT_MS * 2 });
      await readScreen(page, 'import-history-undone');
      for (const name of ['A.jpg', 'B.jpg', 'C.jpg']) assert.ok(existsSync(join(app.home, 'Shoot', name)), `${name} stayed in the source folder`);
      assert.equal(await photosCounted(page), 0);

      // The sidebar's Undo brings the photos back, and the import's row back into the History
      // as it read, with its own Undo again.
      const undo = page.getByTestId('undo-banner');
      await undo.getByRole('button', { name: /Undo available/ }).click();
      await undo.getByRole('button', { name: 'Restore' }).click();
      await undo.getByText(/^Restored \d+ items?\./).waitFor({ timeout: TIMEOUT_MS * 2 });
      await openPage(page, 'Import');
      await importPage.getByRole('group', { name: 'Import view' }).getByRole('button', { name: 'History' }).click();
      await importRow.waitFor();
      // The row's offers (the source move's among them) come after the row itself.
      const until = Date.now() + TIMEOUT_MS;
      while ((await importRow.innerText()) !== rowRead && Date.now() < until) await page.waitForTimeout(100);
      assert.equal(await importRow.innerText(), rowRead);
      await readScreen(page, 'import-history-undo-undone');
      assert.equal(await photosCounted(page), 3);
      assert.deepEqual(problems, []);
    });
  });
});

describe('the Import page in the browser preview', { timeout: TIMEOUT_MS * 10 }, () => {
  const run = withOrrerium();

  it('counts the queue, scans, reviews, imports and shows the photos counted', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: WIDE, url: `${app.origin}/?demo=import` }, async (page) => {
      const problems = watchPreview(page);
      const before = await photosCounted(page);
      await openPage(page, 'Import', 'Library');
      const importPage = page.getByTestId('import-page');
      // The next folder would import itself once this one is done, and the count at the end
      // would then depend on how soon the test leaves the queue: it waits for the user here.
      await importPage.getByRole('checkbox', { name: 'Start the next one automatically' }).uncheck();
      await importPage.getByText('Orrerium waits for you after each folder or archive finishes.').waitFor();

      // Four sources wait; Scan all counts them, all but the one whose Lightroom question waits.
      await importPage.getByTestId('scan-all').getByText('Scan all (4)').waitFor();
      await readScreen(page, 'preview-import-queue');
      await importPage.getByTestId('scan-all').click();
      await importPage.getByTestId('scan-all').waitFor({ state: 'detached' });
      const card = importPage.locator('[data-entry="folder:11"]');
      await card.getByTestId('counts-line').getByText(/ files inside · /).waitFor();

      // A folder inside the library is refused with the command's sentence.
      await importPage.getByRole('button', { name: 'Add a folder…' }).click();
      const picker = page.getByTestId('picker');
      await picker.getByRole('button', { name: 'Home' }).click();
      await picker.getByRole('button', { name: 'Pictures', exact: true }).click();
      await picker.getByRole('button', { name: 'Orrerium', exact: true }).click();
      await picker.getByRole('checkbox', { name: 'Tick Photo Library' }).check();
      await picker.getByRole('button', { name: 'Choose' }).click();
      await importPage.getByTestId('import-error').getByText(/^Orrerium could not add that folder\. That folder is inside the Orrerium library/).waitFor();
      assert.equal(await importPage.getByTestId('import-card').count(), 5);

      // The Lightroom folder waits for an answer; the answer is kept and shown.
      const lightroom = importPage.locator('[data-entry="folder:14"]');
      await lightroom.getByText('The scan is waiting for your answer. Orrerium has copied nothing.').waitFor();
      await lightroom
        .getByText('This folder holds a Lightroom Classic catalog. The photographs are in Image Files. The rest is previews and thumbnails, often hundreds of thousands of files.')
        .waitFor();
      await readScreen(page, 'preview-import-lightroom');
      await lightroom.getByRole('button', { name: /^Scan only the photographs/ }).click();
      await lightroom.getByText('You chose: scan only the photographs.').waitFor();
      await lightroom.getByText('Orrerium will scan only the photographs in Image Files. It will skip the previews and thumbnails.').waitFor();

      // The import that finished with two photos missing lists them and puts them back.
      const finished = importPage.locator('[data-entry="folder:9"]');
      await finished.getByText('Finished · 2 not imported').waitFor();
      await finished.getByText('Done, with problems').waitFor();
      await finished.getByRole('button', { name: 'Why 2 did not get there' }).click();
      const failures = finished.getByTestId('failures-panel');
      await failures.getByText('Each of these files is still in the folder. Orrerium deleted nothing.').waitFor();
      await failures.getByText('1 changed after the scan. To bring in the new versions, remove this card and add the folder again.').waitFor();
      await failures.getByRole('radio', { name: 'Could not be read (1)' }).check();
      await failures.getByText('DSC_8004.jpg').waitFor();
      await failures.getByText('DSC_8007.nef').waitFor({ state: 'detached' });
      await readScreen(page, 'preview-import-failures');
      await finished.getByRole('button', { name: 'Try the 2 that did not work again' }).first().click();
      await finished.getByText('2 files are back on the list. To bring them in now, remove this card and add the folder again.').waitFor();

      // Scan, review, Go.
      await card.getByTestId('start-scan').click();
      await card.getByText('The scan is finished. Orrerium copies nothing until you start the import.').waitFor();
      const go = card.getByTestId('go');
      const label = await go.innerText();
      const bringIn = Number(/^Copy (\d+) photos into the library$/.exec(label)?.[1]);
      assert.ok(bringIn > 0, label);
      await readScreen(page, 'preview-import-review');
      await go.click();
      await card.getByText('Every photo from this folder is in your library.').first().waitFor();
      await card.locator('[data-step="go"]').getByText(new RegExp(`^${bringIn} photos placed`)).waitFor();
      await readScreen(page, 'preview-import-finished');

      // The History view lists the new import, and its declined files open over the page.
      await page.getByRole('group', { name: 'Import view' }).getByRole('button', { name: 'History' }).click();
      const table = importPage.getByTestId('history-table');
      await table.waitFor();
      await importPage.getByRole('button', { name: 'Show 1 hidden row' }).waitFor();
      await readScreen(page, 'preview-import-history');
      await table.getByRole('button', { name: '3 — see why' }).click();
      const dialog = page.getByTestId('errors-dialog');
      await dialog.getByRole('heading', { name: 'Import #1 errors' }).waitFor();
      await dialog.getByText('2 × The file could not be read. The disk may be failing.').waitFor();
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });

      await table.getByRole('row').filter({ hasText: '/media/you/Camera Dump/2026-03' }).getByRole('button', { name: '6 declined' }).click();
      const declined = page.getByTestId('declined-screen');
      await declined.getByRole('heading', { name: 'Declined files' }).waitFor();
      await declined.getByText('Import #1 · /media/you/Camera Dump/2026-03 · 6 files were declined').waitFor();
      await declined.getByText('In the Trash', { exact: true }).waitFor();
      await declined.getByText('Could not be sent to the Trash — still in /media/you/Camera Dump/2026-03').waitFor();
      await readScreen(page, 'preview-declined');
      // A file's name is read at a glance: it keeps to one line at both sizes, however long
      // the reasons beside it are.
      for (const viewport of [WIDE, SMALL]) {
        await page.setViewportSize(viewport);
        const broken = await declined.locator('td.file strong').evaluateAll((names) =>
          names.filter((n) => n.getClientRects().length !== 1 || n.getBoundingClientRect().height > 1.5 * parseFloat(getComputedStyle(n).lineHeight)).map((n) => n.textContent),
        );
        assert.deepEqual(broken, [], `file names broken over lines at ${viewport.width} × ${viewport.height}`);
      }
      await page.setViewportSize(WIDE);
      // Its help tip names every kind of detail the merge writes, places among them.
      await declined.getByRole('button', { name: 'More about why Orrerium declines a file' }).click();
      const why = page.getByRole('dialog', { name: 'Why a file is declined' });
      await why.waitFor();
      assert.match(await why.innerText(), /any details it carried — dates, places, captions and keywords among them — are merged into the copy you keep\./);
      await readScreen(page, 'preview-declined-why');
      await declined.getByRole('heading', { name: 'Declined files' }).click();
      await why.waitFor({ state: 'detached' });
      // Tick one, then send the rest: DELETE typed in lower case does not do it.
      await declined.getByRole('checkbox', { name: 'Import IMG_0101.jpg anyway' }).check();
      await declined.getByRole('toolbar', { name: 'Declined file actions, top' }).getByRole('button', { name: 'Send the rest to the Trash (3)' }).click();
      const typed = declined.getByPlaceholder('DELETE');
      await typed.fill('delete');
      const confirm = declined.getByRole('button', { name: 'Send 3 files to the Trash' });
      assert.equal(await confirm.isDisabled(), true);
      await typed.fill('DELETE');
      await confirm.click();
      await declined.getByTestId('declined-result').getByText('3 files are in the Trash.').waitFor();
      assert.equal(await declined.getByRole('checkbox', { name: 'Import IMG_0101.jpg anyway' }).isChecked(), true);
      await declined.getByRole('button', { name: '← Import' }).first().click();
      await declined.waitFor({ state: 'detached' });

      // A History row is hidden, a hidden one shown again, and one removed after its question.
      const doneLine = importPage.getByTestId('history-done');
      await table.getByRole('button', { name: 'Hide import #1' }).click();
      await doneLine.getByText('Import #1 is hidden. Show the hidden rows to see it again.').waitFor();
      await table.getByRole('row').filter({ hasText: '/media/you/Camera Dump/2026-03' }).waitFor({ state: 'detached' });
      await importPage.getByRole('button', { name: 'Show 2 hidden rows' }).click();
      await table.getByRole('button', { name: 'Show import #2' }).click();
      await doneLine.getByText('Import #2 is shown in the history again.').waitFor();
      await table.getByRole('button', { name: 'Remove import #2 from history' }).click();
      const ask = table.getByTestId('remove-confirm');
      await ask.getByText(/^Remove import #2 from the history\? Its photos stay in your library\./).waitFor();
      await readScreen(page, 'preview-import-history-remove');
      await ask.getByRole('button', { name: 'Keep it' }).click();
      await ask.waitFor({ state: 'detached' });
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Remove import #2 from history');
      await table.getByRole('button', { name: 'Remove import #2 from history' }).click();
      await ask.getByRole('button', { name: 'Remove the row' }).click();
      await doneLine.getByText('Import #2 is no longer in the history. Its photos are still in your library.').waitFor();
      assert.equal(await table.getByRole('row').filter({ hasText: 'old-phone.zip' }).count(), 0);
      assert.equal(await importPage.getByTestId('import-error').count(), 0);

      // The photos are counted on the Photos page.
      assert.equal(await photosCounted(page), before + bringIn);
      assert.deepEqual(problems, []);
    });
  });

  it('shows Settings › Import with its watched folders and the stages of an import', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: WIDE, url: `${app.origin}/?demo=import` }, async (page) => {
      const problems = watchPreview(page);
      await page.getByRole('navigation', { name: 'Help and settings' }).getByRole('button', { name: 'Settings' }).click();
      const settings = page.getByTestId('settings-page');
      const screens = settings.getByRole('navigation', { name: 'Settings screens' });
      const libraryGroup = screens.getByRole('button', { name: /^Your library/ });
      if ((await libraryGroup.getAttribute('aria-expanded')) !== 'true') await libraryGroup.click();
      await screens.getByRole('button', { name: 'Import', exact: true }).click();
      const screen = settings.getByTestId('screen-import');
      await screen.getByText('Orrerium copies your photographs in. Your folders are never changed.').waitFor();
      await screen.getByRole('button', { name: /^Clear out the source files/ }).click();
      await screen.getByText('Orrerium clears out your source files. Each one goes to the Trash once its copy is verified.').waitFor();
      await readScreen(page, 'preview-settings-import');
      await screen.getByRole('button', { name: 'Watched folders' }).first().click();
      const watched = screen.getByTestId('watched-section');
      await watched.getByText('No folders are watched. Add one and new files queue themselves.').waitFor();
      await watched.getByRole('button', { name: 'Choose…' }).click();
      const picker = page.getByTestId('picker');
      await picker.getByRole('button', { name: 'Home' }).click();
      await picker.getByRole('button', { name: 'Pictures', exact: true }).click();
      await picker.getByRole('button', { name: 'Phone Backup', exact: true }).click();
      await picker.getByRole('button', { name: 'Choose this folder' }).click();
      await watched.getByRole('button', { name: 'Add' }).click();
      await watched.getByText('/home/you/Pictures/Phone Backup').waitFor();
      await watched.getByText('Watching.').waitFor();
      await readScreen(page, 'preview-settings-watched');
      assert.deepEqual(problems, []);
    });
  });
});
