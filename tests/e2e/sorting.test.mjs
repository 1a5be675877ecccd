// Sorting by hand on the real binary. Four photos are imported and three of them are filed
// as Unsure; the Sorting page files the one on its stage with one key press and puts it back
// with Ctrl+Z, ignores the repeats of a held key and every key while a text field has the
// focus. "Rapid classify…" deals the photographs left among the pictures, asks for its next
// page before the cards run out, files one with a key and takes it back. The photo menu of
// the Photos page moves a photo into Screenshots and the toast's Undo puts it back; a
// screenshot goes to the Trash from its tab after the question. The same
// page works in the browser preview. Screens are photographed at 1380 × 900 and 940 × 620
// and their sentences read.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { TIMEOUT_MS, VAULT_ENV, WIDE, catalogSql, importFolder, ok, openPage, readScreen, smoothJpeg, waitUntil, watchPreview, withOrrerium, withPage } from './harness.mjs';

const NAMES = ['Beach.jpg', 'Garden.jpg', 'Harbour.jpg', 'Kitchen.jpg'];

function fixture(home) {
  const card = join(home, 'Card');
  mkdirSync(card, { recursive: true });
  NAMES.forEach((name, i) => smoothJpeg(card, name, 11 + i * 7));
}

// The routed kind of a photo by its file name, "" for the photographs.
const kindOf = (vault, name) => catalogSql(vault, `SELECT COALESCE(routed_kind, '') FROM photos WHERE original_name='${name}'`);

describe('sorting by hand', { timeout: TIMEOUT_MS * 14 }, () => {
  const run = withOrrerium({ vault: 'Sorting', env: VAULT_ENV, prepare: fixture });
  const ids = {};

  it('imports four photos and files three as Unsure', async () => {
    const { app } = run;
    await importFolder(app, join(app.home, 'Card'));
    for (const name of NAMES) ids[name] = Number(catalogSql(app.vault, `SELECT id FROM photos WHERE original_name='${name}'`));
    for (const name of NAMES.slice(0, 3)) {
      const moved = await ok(app, 'reclassify_photo', { photoId: ids[name], categoryCode: 'unsure' });
      assert.equal(moved.moved, 1, JSON.stringify(moved));
    }
    assert.equal(kindOf(app.vault, 'Beach.jpg'), 'unsure');
  });

  it('files the photo on the stage with its key and puts it back with Ctrl+Z', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      await openPage(page, 'Sorting', 'Steward & AI');
      const view = page.getByTestId('sorting-page');
      await view.getByRole('group', { name: 'Which folder' }).getByRole('button', { name: 'Unsure (3)' }).waitFor();
      const stage = view.getByTestId('stage-name');
      const first = await stage.innerText();
      const fileIt = view.getByTestId('file-it');
      await fileIt.getByRole('button', { name: /It's a picture/ }).waitFor();
      // Without a key list from Steward the keys are dealt in their own order: the digits
      // first, which the number row and the number pad both type.
      const key = await fileIt.getByRole('button', { name: /It's a picture/ }).locator('kbd').getAttribute('data-key');
      assert.equal(key, 'Numpad1');
      assert.equal(await fileIt.getByRole('button', { name: /It's a picture/ }).locator('kbd').innerText(), '1');
      // Nothing in Unsure is recycled, and Unsure is not a button of its own tab.
      assert.equal(await view.getByRole('button', { name: 'Recycle this photo…' }).count(), 0);
      assert.equal(await fileIt.getByRole('button', { name: /Unsure/ }).count(), 0);
      await readScreen(page, 'sorting-unsure');

      // A text field with the focus takes the key for itself.
      await page.evaluate(() => {
        const field = document.createElement('input');
        field.type = 'text';
        field.id = 'typing-here';
        document.querySelector('[data-testid="sorting-page"]').append(field);
        field.focus();
      });
      await page.keyboard.press(key);
      await page.keyboard.press('ArrowRight');
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'typing-here');
      assert.equal(await stage.innerText(), first);
      assert.equal(kindOf(app.vault, first), 'unsure');
      await page.evaluate(() => document.getElementById('typing-here').remove());

      // A held key files one photo; its repeats do nothing.
      await page.keyboard.down(key);
      await page.keyboard.down(key);
      await page.keyboard.down(key);
      await page.keyboard.up(key);
      const message = view.getByTestId('sorting-message');
      await message.getByText('1 filed as pictures.').waitFor();
      assert.equal(kindOf(app.vault, first), '');
      assert.equal(catalogSql(app.vault, "SELECT COUNT(*) FROM photos WHERE routed_kind='unsure'"), '2');
      await view.getByRole('button', { name: 'Undo: 1 filed as pictures' }).waitFor();
      await readScreen(page, 'sorting-filed');

      await page.keyboard.press('Control+z');
      await message.getByText('Put 1 back.').waitFor();
      assert.equal(kindOf(app.vault, first), 'unsure');
      await view.getByRole('group', { name: 'Which folder' }).getByRole('button', { name: 'Unsure (3)' }).waitFor();
      assert.equal(await view.getByRole('button', { name: /^Undo:/ }).count(), 0);

      // The folder's count can come before the queue read again: the photo on the stage is
      // read once the queue holds the photo put back.
      await view.getByRole('listbox', { name: 'The queue' }).getByRole('option', { name: first, exact: true }).waitFor();
      const turned = await stage.innerText();
      await view.getByRole('button', { name: 'Rotate right' }).click();
      await message.getByText(`Rotated “${turned}” to the right.`).waitFor();
      await view.locator('.stage img[src*="turn=1"]').waitFor();
    });
  });

  it('deals the photographs in Rapid classify, fetching ahead, and takes an answer back', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      const decks = [];
      page.on('request', (r) => r.url().endsWith('/ipc/rapid_deck') && decks.push(JSON.parse(r.postData() ?? '{}')));
      await openPage(page, 'Sorting', 'Steward & AI');
      await page.getByRole('button', { name: 'Rapid classify…' }).first().click();
      const dialog = page.getByRole('dialog', { name: 'File photos quickly' });
      await dialog.getByText('Working through Photographs.').waitFor();
      const stage = dialog.getByTestId('rapid-stage');
      await stage.locator('img').first().waitFor();
      // One photograph is left among the pictures: fewer than a third of a page waits, so
      // the next page was asked for at once, and it came back empty.
      for (let i = 0; i < 50 && decks.length < 2; i++) await page.waitForTimeout(100);
      assert.deepEqual(
        decks.map((d) => d.offset),
        [0, 1],
      );
      assert.ok(decks.every((d) => d.scope === 'others' && d.limit === 60), JSON.stringify(decks));
      await readScreen(page, 'sorting-rapid');

      const memes = dialog.getByRole('button', { name: /Memes$/ });
      // A laptop has no number pad: the number row's digit files as the pad's does.
      const key = (await memes.locator('kbd').getAttribute('data-key')).replace(/^Numpad/, 'Digit');
      assert.match(key, /^Digit[0-9]$/);
      await page.keyboard.down(key);
      await page.keyboard.down(key);
      await page.keyboard.up(key);
      await dialog.getByText('Nothing left waiting in “Photographs”.').waitFor();
      await dialog.getByRole('button', { name: 'Put back “Kitchen.jpg”' }).waitFor();
      assert.equal(kindOf(app.vault, 'Kitchen.jpg'), 'memes');
      const progress = await dialog.getByTestId('rapid-progress').innerText();
      assert.match(progress, /1 filed/);

      // No category owns the U key here, so U takes back.
      await dialog.getByRole('button', { name: /^U Put back/ }).waitFor();
      await page.keyboard.press('KeyU');
      await dialog.getByRole('button', { name: 'Nothing to put back' }).waitFor();
      await stage.getByRole('button', { name: /Kitchen\.jpg$/ }).waitFor();
      assert.equal(kindOf(app.vault, 'Kitchen.jpg'), '');

      // The learning lives inside the library folder only, so it can be saved out.
      await dialog.getByText('Rebuilding the library loses it unless you save it out first.', { exact: false }).waitFor();
      await dialog.getByRole('button', { name: 'Save what you have taught it' }).click();
      const picker = page.getByTestId('picker');
      await picker.getByText('Save your Steward profile').waitFor();
      await picker.locator('ul.entries[aria-busy="false"]').waitFor();
      await picker.getByTestId('picker-path').fill(app.home);
      await picker.getByRole('button', { name: 'Go', exact: true }).click();
      await page.waitForFunction((home) => document.querySelector('[data-testid="picker-path"]')?.value === home, app.home);
      assert.equal(await picker.getByLabel('File name').inputValue(), 'Orrerium.stewardprofile');
      await picker.getByRole('button', { name: 'Save', exact: true }).click();
      const saved = join(app.home, 'Orrerium.stewardprofile');
      await dialog.getByRole('button', { name: saved }).waitFor();
      assert.ok(existsSync(saved), 'the profile file was written');

      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
    });
  });

  it('moves a photo from the photo menu and puts it back from the toast', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      await openPage(page, 'Photos', 'Library');
      const target = page.locator('.tile').first();
      await target.waitFor();
      await target.click({ button: 'right' });
      const menu = page.getByTestId('photo-menu');
      const name = (await menu.locator('.head').innerText()).trim();
      const before = kindOf(app.vault, name);
      await menu.getByRole('menuitem', { name: 'Move to…' }).click();
      const picker = page.getByRole('menu', { name: `Move “${name}” to…` });
      await picker.getByRole('menuitem', { name: 'Back to pictures' }).waitFor();
      assert.equal(await picker.getByRole('menuitem', { name: 'Unsure' }).count(), 1);
      await readScreen(page, 'sorting-moveto');
      await picker.getByRole('menuitem', { name: 'Screenshots' }).click();
      const toast = page.getByTestId('move-to-toast');
      await toast.getByText(`“${name}” moved to Screenshots.`).waitFor();
      assert.equal(kindOf(app.vault, name), 'screenshots');
      await toast.getByRole('button', { name: 'Undo' }).click();
      await toast.getByText('Put back.').waitFor();
      assert.equal(kindOf(app.vault, name), before);
      assert.equal(catalogSql(app.vault, "SELECT COUNT(*) FROM photos WHERE routed_kind='screenshots'"), '0');

      // Escape closes the picker without moving anything.
      await target.click({ button: 'right' });
      await menu.getByRole('menuitem', { name: 'Move to…' }).click();
      await picker.waitFor();
      await page.keyboard.press('Escape');
      await picker.waitFor({ state: 'detached' });
    });
  });

  it('sends a screenshot to the Trash after asking', async () => {
    const { app, browser } = run;
    await ok(app, 'reclassify_photo', { photoId: ids['Kitchen.jpg'], categoryCode: 'screenshots' });
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      await openPage(page, 'Sorting', 'Steward & AI');
      const view = page.getByTestId('sorting-page');
      await view.getByRole('group', { name: 'Which folder' }).getByRole('button', { name: 'Screenshots (1)' }).click();
      await view.getByTestId('stage-name').getByText('Kitchen.jpg').waitFor();
      const recycle = view.getByRole('button', { name: 'Recycle this photo…' });
      await view.locator('button:not([disabled])', { hasText: 'Recycle this photo…' }).waitFor();
      await recycle.click();
      await view.getByText('Send “Kitchen.jpg” to the Trash? You can restore it from there.').waitFor();
      await readScreen(page, 'sorting-recycle');
      await view.getByRole('button', { name: 'Send it to the Trash' }).click();
      await view.getByTestId('sorting-message').getByText(/^“Kitchen\.jpg” went to the Trash \(\d.* [KM]?B\)\.$/).waitFor();
      await view.getByText('This folder is empty').waitFor();
      assert.equal(catalogSql(app.vault, "SELECT COUNT(*) FROM photos WHERE original_name='Kitchen.jpg'"), '0');
    });
  });

  it('sends three quick key presses one after another and offers the last for undo', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      await openPage(page, 'Sorting', 'Steward & AI');
      const view = page.getByTestId('sorting-page');
      const fileIt = view.getByTestId('file-it');
      const picture = fileIt.getByRole('button', { name: /It's a picture/ });
      await picture.waitFor();
      const key = await picture.locator('kbd').getAttribute('data-key');
      const names = await view.getByTestId('queue-strip').getByRole('option').evaluateAll((options) => options.map((o) => o.getAttribute('title')));
      assert.equal(names.length, 3);
      const before = Number(catalogSql(app.vault, 'SELECT COALESCE(MAX(batch), 0) FROM meme_moves'));
      for (let i = 0; i < 3; i++) await page.keyboard.press(key);
      await view.getByText('Nothing is waiting', { exact: true }).waitFor();
      await view.getByRole('button', { name: 'Undo: 1 filed as pictures' }).waitFor();
      await view.getByTestId('sorting-message').getByText('1 filed as pictures.').waitFor();
      // The page has moved on while the last filing may still be on its way.
      await waitUntil(() => names.every((name) => kindOf(app.vault, name) === ''), 'the three filings');
      // Three filings, three batches: the undo puts back only the last photo filed.
      assert.equal(catalogSql(app.vault, `SELECT COUNT(DISTINCT batch) FROM meme_moves WHERE batch > ${before}`), '3');
      await page.keyboard.press('Control+z');
      await view.getByTestId('sorting-message').getByText('Put 1 back.').waitFor();
      assert.equal(kindOf(app.vault, names[2]), 'unsure');
      assert.equal(kindOf(app.vault, names[0]), '');
      assert.equal(kindOf(app.vault, names[1]), '');
    });
  });

  it('files what is on screen from the scope panel', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      await openPage(page, 'Sorting', 'Steward & AI');
      const view = page.getByTestId('sorting-page');
      const name = await view.getByTestId('stage-name').innerText();
      const panel = view.getByTestId('scope-panel');
      await panel.scrollIntoViewIfNeeded();
      await panel.getByRole('button', { name: 'The 1 loaded here' }).waitFor();
      // Unsure is never a delete queue: its tab offers no recycling.
      assert.equal(await panel.getByRole('button', { name: 'Recycle', exact: true }).count(), 0);
      // On two busy processors a click on the tab was once lost (the page still moving under
      // it): the choice counts once its tab shows it pressed, as a user would see and click again.
      const fileAll = panel.getByRole('button', { name: 'File them all as…' });
      for (let tries = 0; tries < 3; tries++) {
        await fileAll.click();
        const chosen = panel.getByRole('button', { name: 'File them all as…', pressed: true });
        if (await chosen.waitFor({ timeout: 5000 }).then(() => true, () => false)) break;
      }
      await panel.getByRole('combobox', { name: 'Which folder to file them into' }).selectOption('others');
      await panel.getByRole('button', { name: 'The 1 loaded here' }).click();
      await panel.getByRole('button', { name: 'File 1…' }).first().click();
      await readScreen(page, 'sorting-scope');
      await panel.getByRole('button', { name: 'File 1…' }).last().click();
      await view.getByText('Nothing is waiting', { exact: true }).waitFor();
      assert.equal(kindOf(app.vault, name), '');
      assert.match(await view.getByTestId('sorting-message').innerText(), /1/);
    });
  });

  it('works in the browser preview', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: WIDE }, async (page) => {
      const problems = watchPreview(page);
      await page.goto(`${app.origin}/?demo`);
      await openPage(page, 'Sorting', 'Steward & AI');
      const view = page.getByTestId('sorting-page');
      const stage = view.getByTestId('stage-name');
      await stage.waitFor();
      const first = await stage.innerText();
      await page.keyboard.press('p');
      await view.getByTestId('sorting-message').getByText('1 filed as pictures.').waitFor();
      assert.notEqual(await stage.innerText(), first);
      await page.keyboard.press('Control+z');
      await view.getByTestId('sorting-message').getByText('Put 1 back.').waitFor();
      await page.waitForFunction((name) => document.querySelector('[data-testid="stage-name"]')?.textContent === name, first);

      // Space selects two photos; Unknown files one photo at a time.
      await page.keyboard.press(' ');
      await page.keyboard.press('ArrowRight');
      await page.keyboard.press(' ');
      await view.getByText('Applies to your 2 selected.').waitFor();
      await page.keyboard.press('x');
      await view.getByText('Orrerium files into “Unknown” one photo at a time. Press Esc to clear your selection, then press its key again.').waitFor();
      await page.keyboard.press('Escape');
      await view.getByText('Applies to this photo.').waitFor();
      await readScreen(page, 'sorting-preview');

      const learned = view.getByTestId('learned');
      await learned.getByRole('button', { name: 'Stop learning from my decisions' }).click();
      await view.getByTestId('sorting-message').getByText('Learning is off. Your decisions are still being kept.').waitFor();
      await learned.getByRole('button', { name: 'Learn from my decisions' }).waitFor();
      await learned.getByRole('button', { name: 'Show the numbers' }).click();
      await learned.getByRole('table', { name: 'Folder evidence' }).waitFor();

      await view.getByRole('button', { name: 'Rapid classify…' }).first().click();
      const dialog = page.getByRole('dialog', { name: 'File photos quickly' });
      await dialog.getByText('Working through Photographs.').waitFor();
      await dialog.getByTestId('rapid-ahead').waitFor({ state: 'attached' });
      await page.keyboard.press('s');
      await dialog.getByRole('button', { name: /Put back “/ }).waitFor();
      await page.keyboard.press('Control+z');
      await dialog.getByRole('button', { name: 'Nothing to put back' }).waitFor();
      await readScreen(page, 'sorting-rapid-preview');
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });

      await openPage(page, 'Photos', 'Library');
      // The preview's first photos include RAW files, for which the menu offers no move.
      const menu = page.getByTestId('photo-menu');
      const moveTo = menu.getByRole('menuitem', { name: 'Move to…' });
      for (let i = 0; i < 12; i++) {
        await page.locator('.tile').nth(i).click({ button: 'right' });
        await menu.waitFor();
        if (await moveTo.count()) break;
        await page.keyboard.press('Escape');
      }
      const name = (await menu.locator('.head').innerText()).trim();
      assert.doesNotMatch(name, /\.(nef|cr3|cr2|arw|dng|raf|orf|rw2)$/i);
      await moveTo.click();
      await page.getByRole('menu', { name: `Move “${name}” to…` }).getByRole('menuitem', { name: 'Memes' }).click();
      const toast = page.getByTestId('move-to-toast');
      await toast.getByText(`“${name}” moved to Memes.`).waitFor();
      await toast.getByRole('button', { name: 'Undo' }).click();
      await toast.getByText('Put back.').waitFor();
      assert.deepEqual(problems, []);
    });
  });
});
