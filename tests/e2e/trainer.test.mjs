// Sort the Others on the real binary. Five photos are imported; Steward takes one for a meme.
// The page files the current card with one key (a held key's repeats do nothing, and no key
// acts while a text field has the focus), passes, marks and goes back one step at a time; a
// step whose entry changed under it is put back as it was. Enter files a card without a guess
// as an ordinary photograph, and every photograph guess of the pile is accepted as one step
// that Back one puts back. The Send panel says sharing is off, and with sharing on shows the
// lesson that waits, why it is not sent, and the fields of a lesson. The same page works in the
// browser preview. Screens are photographed at 1380 × 900 and 940 × 620 and their sentences read.

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { TIMEOUT_MS, VAULT_ENV, WIDE, callCommand, catalogSql, importFolder, ok, openPage, readScreen, smoothJpeg, watchPreview, withOrrerium, withPage } from './harness.mjs';

const NAMES = ['Alder.jpg', 'Birch.jpg', 'Cedar.jpg', 'Dogwood.jpg', 'Elm.jpg'];

function fixture(home) {
  const card = join(home, 'Card');
  mkdirSync(card, { recursive: true });
  NAMES.forEach((name, i) => smoothJpeg(card, name, 5 + i * 9));
}

const routed = (vault) => Number(catalogSql(vault, 'SELECT COUNT(*) FROM photos WHERE routed_kind IS NOT NULL'));
const marks = (vault) => Number(catalogSql(vault, 'SELECT COUNT(*) FROM steward_marks'));

// The digit a choice of the key pad files with.
async function keyOf(pad, display) {
  return (await pad.getByRole('button', { name: new RegExp(`^\\S+ ${display}\\b`) }).locator('kbd').innerText()).trim();
}

async function cardName(view) {
  return (await view.getByTestId('trainer-card-name').innerText()).trim();
}

// Waits for the notice to say `text`; on a time-out the page's refusals are part of the error.
async function noticeSays(view, text) {
  try {
    await view.page().getByTestId('trainer-notice').getByText(text, { exact: false }).waitFor();
  } catch (error) {
    const refusals = view.page().getByTestId('trainer-refusals');
    throw new Error(`${error.message}\nRefusals: ${(await refusals.count()) ? await refusals.innerText() : 'none'}`);
  }
}

// Waits until the current card is the photo named `name`.
async function cardIs(page, name) {
  await page.waitForFunction((n) => document.querySelector('[data-testid="trainer-card-name"]')?.textContent?.trim() === n, name);
}

describe('Sort the Others', { timeout: TIMEOUT_MS * 14 }, () => {
  const run = withOrrerium({ vault: 'Trainer', env: VAULT_ENV, prepare: fixture });
  const ids = {};

  it('imports five photos, one of which Steward takes for a meme', async () => {
    const { app } = run;
    await importFolder(app, join(app.home, 'Card'));
    for (const name of NAMES) ids[name] = Number(catalogSql(app.vault, `SELECT id FROM photos WHERE original_name='${name}'`));
    catalogSql(app.vault, `UPDATE photos SET meme_score=82, meme_reasons='#meme,caption_band' WHERE id=${ids['Cedar.jpg']}`);
    assert.equal(routed(app.vault), 0);
  });

  it('files by keys, passes, marks and goes back one step at a time', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      await openPage(page, 'Sort the Others', 'Steward & AI');
      const view = page.getByTestId('trainer-page');
      const pad = view.getByTestId('trainer-keypad');
      await view.getByTestId('trainer-card').waitFor();
      await view.getByTestId('trainer-progress').getByText('5 still to sort').waitFor();
      const first = await cardName(view);
      const memes = await keyOf(pad, 'Memes');
      assert.match(memes, /^[0-9]$/);
      await readScreen(page, 'trainer');

      // A text field with the focus keeps the keys for itself.
      await page.evaluate(() => {
        const field = document.createElement('input');
        field.id = 'typing-here';
        document.querySelector('[data-testid="trainer-page"]').append(field);
        field.focus();
      });
      for (const key of [memes, 'Enter', 'Delete', '+', '-']) await page.keyboard.press(key);
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'typing-here');
      assert.equal(await cardName(view), first);
      assert.equal(routed(app.vault), 0);
      assert.equal(marks(app.vault), 0);
      await page.evaluate(() => document.getElementById('typing-here').remove());

      // A held key files one card; its repeats do nothing.
      await page.keyboard.down(memes);
      await page.keyboard.down(memes);
      await page.keyboard.down(memes);
      await page.keyboard.up(memes);
      await noticeSays(view, `Filed as Memes. Next: `);
      assert.equal(routed(app.vault), 1);
      assert.equal(catalogSql(app.vault, `SELECT original_name FROM photos WHERE routed_kind IS NOT NULL`), first);
      const second = await cardName(view);
      assert.notEqual(second, first);
      await pad.getByRole('button', { name: `Back one: brings back ${first}` }).waitFor();

      // Back one puts the filing back, and the card is current again.
      await page.keyboard.press('-');
      await noticeSays(view, `Back one: ${first} is back.`);
      await cardIs(page, first);
      assert.equal(routed(app.vault), 0);

      // A pass leaves the card in the pile; Back one brings it back to the front.
      await page.keyboard.press('+');
      await pad.getByRole('button', { name: `Back one: brings back ${first}` }).waitFor();
      assert.notEqual(await cardName(view), first);
      await page.keyboard.press('NumpadSubtract');
      await cardIs(page, first);
      await pad.getByRole('button', { name: /^\S+ Back one$/ }).waitFor();

      // Delete marks; the marks panel lists it; Back one unmarks it.
      await page.keyboard.press('Delete');
      await noticeSays(view, 'Marked for deletion, 1 marked.');
      const marksPanel = view.getByTestId('marks-panel');
      await marksPanel.getByRole('heading', { name: 'Marked for deletion (1)' }).waitFor();
      await marksPanel.getByRole('button', { name: 'Send 1 marked to the Trash' }).waitFor();
      assert.equal(marks(app.vault), 1);
      await readScreen(page, 'trainer-marked');
      await page.keyboard.press('-');
      await cardIs(page, first);
      await marksPanel.getByRole('heading', { name: 'Nothing marked for deletion. Press Delete on a photo to mark it.' }).waitFor();
      assert.equal(marks(app.vault), 0);
      await pad.getByRole('button', { name: /^\S+ Back one$/ }).waitFor();

      // Back one with nothing to go back to says so, once the step before has ended (the page
      // takes no second Back one while one is still going back: its button says so).
      await page.waitForFunction(() => document.querySelector('[data-testid="back-one"]')?.disabled === false);
      await page.keyboard.press('-');
      await view.getByTestId('trainer-refusals').getByText('Nothing to go back to yet.').waitFor();
      await view.getByTestId('trainer-refusals').getByRole('button', { name: 'Dismiss' }).click();
      await view.getByTestId('trainer-refusals').waitFor({ state: 'detached' });
    });
  });

  it('puts back, with its own fields, the entry below when the one it took back was removed meanwhile', async () => {
    const { app, browser } = run;
    // The step below: a mark of Elm, made elsewhere.
    await ok(app, 'steward_back_push', { entry: { kind: 'mark', photo_id: ids['Elm.jpg'], name: 'Elm.jpg' } });
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      await openPage(page, 'Sort the Others', 'Steward & AI');
      const view = page.getByTestId('trainer-page');
      const pad = view.getByTestId('trainer-keypad');
      await view.getByTestId('trainer-card').waitFor();
      const first = await cardName(view);
      await page.keyboard.press('+');
      await pad.getByRole('button', { name: `Back one: brings back ${first}` }).waitFor();
      // Between the page's peek and its pop, the pass it peeked is removed by someone else.
      let removed = false;
      await page.route('**/ipc/steward_back_pop', async (route) => {
        if (!removed) {
          removed = true;
          catalogSql(app.vault, "DELETE FROM steward_back_stack WHERE kind='pass'");
        }
        await route.continue();
      });
      await page.keyboard.press('-');
      await noticeSays(view, `Back one: ${first} is back.`);
      await cardIs(page, first);
      const top = await ok(app, 'steward_back_peek');
      assert.deepEqual([top.kind, top.photo_id, top.name, top.batch, top.count], ['mark', ids['Elm.jpg'], 'Elm.jpg', null, 1]);
      assert.equal(Number(catalogSql(app.vault, 'SELECT COUNT(*) FROM steward_back_stack')), 1);
      await ok(app, 'steward_back_pop');
    });
  });

  it('takes off the stack a filing step whose moves were put back before its pop', async () => {
    const { app, browser } = run;
    const steps = () => Number(catalogSql(app.vault, 'SELECT COUNT(*) FROM steward_back_stack'));
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      await openPage(page, 'Sort the Others', 'Steward & AI');
      const view = page.getByTestId('trainer-page');
      const pad = view.getByTestId('trainer-keypad');
      await view.getByTestId('trainer-card').waitFor();
      const first = await cardName(view);
      await page.keyboard.press(await keyOf(pad, 'Memes'));
      await noticeSays(view, 'Filed as Memes. Next: ');
      await pad.getByRole('button', { name: `Back one: brings back ${first}` }).waitFor();
      assert.equal(routed(app.vault), 1);

      // Back one puts the filing back, and its pop never reaches the program: what a program
      // closed or killed between the two leaves, the step on the stack with its moves undone.
      let cut = false;
      await page.route('**/ipc/steward_back_pop', async (route) => {
        if (cut) return route.continue();
        cut = true;
        return route.abort();
      });
      await page.keyboard.press('-');
      const refusals = view.getByTestId('trainer-refusals');
      await refusals.getByText(first, { exact: false }).waitFor();
      assert.equal(routed(app.vault), 0);
      assert.equal(steps(), 1);
      await refusals.getByRole('button', { name: 'Dismiss' }).click();
      await refusals.waitFor({ state: 'detached' });

      // The next Back one finds nothing of that step left to undo: the step leaves the stack,
      // and the page says the filing was put back already, not that it brought anything back.
      await page.waitForFunction(() => document.querySelector('[data-testid="back-one"]')?.disabled === false);
      await page.keyboard.press('-');
      await noticeSays(view, `Back one: ${first} was already put back from Memes.`);
      assert.equal(steps(), 0);
      assert.equal(routed(app.vault), 0);
      await pad.getByRole('button', { name: /^\S+ Back one$/ }).waitFor();
      assert.equal(await refusals.count(), 0);
    });
  });

  it('files a card without a guess as a photograph and accepts every photograph guess as one step', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      await openPage(page, 'Sort the Others', 'Steward & AI');
      const view = page.getByTestId('trainer-page');
      const pad = view.getByTestId('trainer-keypad');
      await view.getByTestId('trainer-card').waitFor();
      // Bring a card without a guess to the front, then Enter files it as an ordinary photograph.
      while ((await cardName(view)) === 'Cedar.jpg') await page.keyboard.press('ArrowRight');
      const plain = await cardName(view);
      assert.match(await view.getByTestId('trainer-guess').innerText(), /Steward's guess: Photographs\. It found nothing that points elsewhere\./);
      await page.keyboard.press('Enter');
      await noticeSays(view, 'Filed as Photographs. Next: ');
      await pad.getByRole('button', { name: 'Back one: puts back the 1 photograph you confirmed' }).waitFor();
      assert.equal(Number(catalogSql(app.vault, 'SELECT COUNT(*) FROM steward_stamps')), 1);

      // The three other cards without a guess are accepted at once; Cedar, the meme guess, stays.
      const accept = view.getByTestId('accept-panel').getByRole('button', { name: 'Accept every ‘Photograph’ guess in this pile (3)' });
      await accept.waitFor();
      await view.getByText('Writes “Photographs” as your answer for the 3 photos Steward found no reason to move. Nothing moves. Back one puts all 3 back as one step.').waitFor();
      await accept.click();
      await noticeSays(view, '3 photos confirmed as photographs. 1 contested photo is left to sort.');
      assert.equal(Number(catalogSql(app.vault, 'SELECT COUNT(*) FROM steward_stamps')), 4);
      assert.equal(await cardName(view), 'Cedar.jpg');
      await view.getByTestId('accept-panel').getByRole('button', { name: 'No ‘Photograph’ guesses left in this pile' }).waitFor();
      await readScreen(page, 'trainer-accepted');

      // Back one puts the three back as one step, then the single one.
      await page.keyboard.press('-');
      await noticeSays(view, 'Back one: 3 photographs are back in the pile.');
      assert.equal(Number(catalogSql(app.vault, 'SELECT COUNT(*) FROM steward_stamps')), 1);
      await page.keyboard.press('-');
      await noticeSays(view, 'Back one: 1 photograph is back in the pile.');
      assert.equal(Number(catalogSql(app.vault, 'SELECT COUNT(*) FROM steward_stamps')), 0);
      await view.getByTestId('trainer-progress').getByText('5 still to sort').waitFor();
      assert.ok(NAMES.includes(plain));
    });
  });

  it('opens Review Steward\'s guesses over the page and reads the pile again when it closes', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      await openPage(page, 'Sort the Others', 'Steward & AI');
      const view = page.getByTestId('trainer-page');
      await view.getByTestId('trainer-card').waitFor();
      await view.getByRole('button', { name: "Review Steward's guesses" }).click();
      const review = page.getByTestId('review-guesses');
      await review.waitFor();
      // The page's keys stand back while the review deck is over it.
      await page.keyboard.press('-');
      assert.equal(await view.getByTestId('trainer-notice').count(), 0);
      await review.getByRole('button', { name: 'Close' }).first().click();
      await review.waitFor({ state: 'detached' });
      await view.getByTestId('trainer-progress').getByText('5 still to sort').waitFor();
    });
  });

  it('shows the Send panel held, off and on, and never starts a send', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      await openPage(page, 'Sort the Others', 'Steward & AI');
      const view = page.getByTestId('trainer-page');
      const panel = view.getByTestId('send-panel');
      await panel.getByText('Sharing is off, so nothing can be sent. Your lessons stay on this computer.').waitFor();
      assert.equal(await panel.getByTestId('send-button').count(), 0);
      await panel.getByRole('button', { name: 'Open Sharing settings' }).click();
      await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
      await page.getByRole('heading', { name: 'What Orrerium may send' }).waitFor();
    });

    // With sharing on, a filing leaves one lesson waiting.
    const settings = await ok(app, 'get_settings');
    await ok(app, 'set_settings', { newSettings: { ...settings, steward_sharing: true } });
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      await openPage(page, 'Sort the Others', 'Steward & AI');
      const view = page.getByTestId('trainer-page');
      const pad = view.getByTestId('trainer-keypad');
      await view.getByTestId('trainer-card').waitFor();
      await page.keyboard.press(await keyOf(pad, 'Memes'));
      await noticeSays(view, 'Filed as Memes.');
      assert.equal(Number(catalogSql(app.vault, 'SELECT COUNT(*) FROM steward_lessons')), 1);
    });
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      const asked = [];
      page.on('request', (r) => new URL(r.url()).pathname === '/ipc/steward_share_start' && asked.push(r.url()));
      await openPage(page, 'Sort the Others', 'Steward & AI');
      const view = page.getByTestId('trainer-page');
      const panel = view.getByTestId('send-panel');
      await panel.getByTestId('send-status').getByText('1 lesson waiting · nothing sent yet').waitFor();
      // This build carries no trainer key, so the status names the unpublished key.
      await panel.getByTestId('send-blocked').getByText('Lessons are held on this computer: the shared trainer has not published the key', { exact: false }).waitFor();
      await panel.getByText(/^Goes to .+\. Only Mossgate holds the key that opens it\.$/).waitFor();
      const send = panel.getByTestId('send-button');
      assert.equal(await send.innerText(), 'Send 1 lesson to Mossgate');
      assert.ok(await send.isDisabled());
      const show = panel.getByRole('button', { name: 'Show the 18 fields' });
      assert.equal(await show.getAttribute('aria-expanded'), 'false');
      await show.click();
      await panel.getByRole('heading', { name: 'What can never be in it' }).waitFor();
      assert.equal(await panel.getByTestId('send-fields').locator('li').count(), 24);
      await panel.getByRole('button', { name: 'Hide the 18 fields' }).waitFor();
      await readScreen(page, 'trainer-send');
      assert.deepEqual(asked, []);
      // Every photo sorted by hand counts; only the filing made with sharing on left a lesson,
      // and the page says why the two figures differ.
      const byHand = Number(catalogSql(app.vault, 'SELECT COUNT(*) FROM sort_corrections'));
      assert.ok(byHand > 1, `${byHand} sorted by hand`);
      await view.getByTestId('lessons-kept-note').getByText(/^Sorted by hand counts every photo you sorted, wherever you sorted it\./).waitFor();
    });
    assert.equal(Number(catalogSql(app.vault, 'SELECT COUNT(*) FROM steward_outbox')), 0);
    assert.equal(Number(catalogSql(app.vault, "SELECT COUNT(*) FROM jobs WHERE kind='steward_share'")), 0);
    const refusal = await callCommand(app, 'steward_share_start');
    assert.equal(refusal.ok, false);
  });

  it('works in the browser preview', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: WIDE }, async (page) => {
      const problems = watchPreview(page);
      await page.goto(`${app.origin}/?demo`);
      await openPage(page, 'Sort the Others', 'Steward & AI');
      const view = page.getByTestId('trainer-page');
      const pad = view.getByTestId('trainer-keypad');
      await view.getByTestId('trainer-card').waitFor();
      await readScreen(page, 'trainer-preview');
      const first = await cardName(view);

      await page.keyboard.press(await keyOf(pad, 'Screenshots'));
      await noticeSays(view, 'Filed as Screenshots. Next: ');
      await page.keyboard.press('-');
      await noticeSays(view, `Back one: ${first} is back.`);
      assert.equal(await cardName(view), first);

      await page.keyboard.press('Delete');
      await noticeSays(view, 'Marked for deletion, 1 marked.');
      await view.getByTestId('marks-panel').getByRole('button', { name: 'Send 1 marked to the Trash' }).click();
      await noticeSays(view, '1 photo sent to the Trash.');
      await view.getByTestId('trainer-notice').getByRole('button', { name: 'Put them back' }).click();
      await noticeSays(view, '1 photo is back in the pile.');

      await page.keyboard.press('Control+Enter');
      await noticeSays(view, 'confirmed as photographs.');
      await page.keyboard.press('-');
      await noticeSays(view, 'photographs are back in the pile.');

      await view.getByTestId('send-panel').getByText('Sharing is off, so nothing can be sent. Your lessons stay on this computer.').waitFor();
      await readScreen(page, 'trainer-preview-after');
      assert.deepEqual(problems, []);
    });
  });
});
