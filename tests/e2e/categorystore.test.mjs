// Settings › Sorting & duplicates on the real binary: a stored likeness below the slider's
// floor shows the floor; a category folder chosen outside the library is refused before
// anything is sent and one inside is saved as its name inside the library; the category
// store lists the packs, its suggestion fields stop at 60 and 2,000 characters, a suggestion
// lands in the library's outbox, and an empty enrolment code is refused without a request.
// Orrerium with the tests' shared registry in place of the relay's refuses a wrong enrolment
// code, connects with the right one (and keeps no copy of it), offers a name the list holds
// and adds a new one. In the browser preview the store connects to its made-up shared registry, offers a name
// that exists and adds a new one. Screens are photographed at 1380 × 900 and 940 × 620 and
// their sentences read.

import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { TIMEOUT_MS, VAULT_ENV, WIDE, catalogSql, ok, openFoot, readScreen, watchPreview, withOrrerium, withPage, chooseFolderInPicker } from './harness.mjs';

async function openSortingScreen(page) {
  await openFoot(page, 'Settings');
  const settings = page.getByTestId('settings-page');
  const screens = settings.getByRole('navigation', { name: 'Settings screens' });
  const group = screens.getByRole('button', { name: /^Your library/ });
  if ((await group.getAttribute('aria-expanded')) !== 'true') await group.click();
  await screens.getByRole('button', { name: 'Sorting & duplicates', exact: true }).click();
  return settings.getByTestId('screen-sorting');
}

const openSection = (screen, label) => screen.getByRole('navigation', { name: 'Sorting & duplicates sections' }).getByRole('button', { name: label }).click();

async function chooseInPicker(page, button, folder) {
  await button.click();
  await chooseFolderInPicker(page, folder);
}

describe('sorting settings and the category store', { timeout: TIMEOUT_MS * 10 }, () => {
  const run = withOrrerium({ vault: 'Stored', env: VAULT_ENV });

  it('reads the likeness within its range and keeps category folders inside the library', async () => {
    const { app, browser } = run;
    const settings = await ok(app, 'get_settings');
    await ok(app, 'set_settings', { newSettings: { ...settings, likeness_threshold: 90 } });
    const outside = join(app.home, 'Elsewhere');
    const inside = join(app.vault, 'Trips', 'Passes');
    mkdirSync(outside, { recursive: true });
    mkdirSync(inside, { recursive: true });
    const folderOf = () => catalogSql(app.vault, "SELECT folder FROM categories WHERE code='boarding_passes'");
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      const requests = [];
      page.on('request', (r) => r.url().includes('/ipc/category_set_folder') && requests.push(r.postData()));
      const screen = await openSortingScreen(page);
      await screen.getByTestId('likeness-readout').getByText('95%').waitFor();
      await readScreen(page, 'sortingsettings-duplicates');

      // The move slider is there only while moving is switched on; a slider saves its value.
      await openSection(screen, 'Memes and screenshots');
      await screen.getByTestId('flag-readout').waitFor();
      assert.equal(await screen.getByTestId('move-score').count(), 0);
      await screen.getByLabel('Meme score threshold for flagging').focus();
      await page.keyboard.press('End');
      await screen.getByTestId('flag-readout').getByText('only the most obvious memes and screenshots are listed.').waitFor();
      for (let i = 0; i < 50 && (await ok(app, 'get_settings')).meme_threshold !== 100; i++) await page.waitForTimeout(100);
      assert.equal((await ok(app, 'get_settings')).meme_threshold, 100);
      await screen.getByText('Move suspected memes as they are imported').click();
      await screen.getByTestId('move-score').waitFor();
      await readScreen(page, 'sortingsettings-memes');

      await openSection(screen, 'Category folders');
      const row = screen.getByTestId('category-boarding_passes');
      await row.waitFor();
      const before = folderOf();
      await chooseInPicker(page, row.getByRole('button', { name: 'Choose…' }), outside);
      await screen
        .getByTestId('category-error')
        .getByText(`Choose a folder inside your library (${app.vault}). A category folder has to be inside your library folder. Nothing changed.`)
        .waitFor();
      assert.deepEqual(requests, []);
      assert.equal(folderOf(), before);
      await readScreen(page, 'sortingsettings-refused');

      await chooseInPicker(page, row.getByRole('button', { name: 'Choose…' }), inside);
      await row.locator('code').getByText(inside, { exact: true }).waitFor();
      assert.equal(folderOf(), 'Trips/Passes');
      assert.equal(requests.length, 1);
      assert.equal(await screen.getByTestId('category-error').count(), 0);
      // Kinds of file are not places: they are not listed.
      assert.equal(await screen.getByTestId('category-raw').count(), 0);
    });
  });

  it('lists the packs, stops the suggestion fields at their limits and queues a suggestion', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      const enrolments = [];
      page.on('request', (r) => r.url().includes('/ipc/category_registry_enrol') && enrolments.push(r.url()));
      const screen = await openSortingScreen(page);
      await openSection(screen, 'Category store');
      const store = screen.getByTestId('category-store');
      await store.getByTestId('store-card').first().waitFor();
      assert.equal(await store.getByTestId('store-card').count(), 5);
      await store.getByText('Browse and download new categories here once the server is online.').waitFor();

      const form = store.getByTestId('suggest-form');
      const name = form.getByLabel('Name');
      await name.fill('P'.repeat(70));
      assert.equal((await name.inputValue()).length, 60);
      const why = form.getByLabel('Why');
      await why.fill('w'.repeat(2100));
      assert.equal((await why.inputValue()).length, 2000);
      await name.fill('  Pets  ');
      await why.fill('I have hundreds of dog photos mixed into Photographs.');
      await form.getByRole('button', { name: 'Suggest' }).click();
      await form.getByText('Saved. It sends when the store comes online.').waitFor();
      await form.getByTestId('suggestions').getByText('Pets — queued').waitFor();
      assert.equal(await name.inputValue(), '');
      const folder = join(app.vault, '.orrerium', 'outbox', 'suggestions');
      const lines = readdirSync(folder).flatMap((f) => readFileSync(join(folder, f), 'utf8').trim().split('\n'));
      assert.equal(lines.length, 1);
      assert.equal(JSON.parse(lines[0]).name, 'Pets');

      // Nothing is sent for an empty code.
      const connect = store.getByTestId('registry-connect');
      await connect.waitFor();
      await store.getByText('Not connected yet. Type the enrolment code below to turn this on.').waitFor();
      await connect.getByLabel('Enrolment code').fill('   ');
      await connect.getByRole('button', { name: 'Enrol' }).click();
      await store.getByTestId('registry-message').getByText('Type the enrolment code first.').waitFor();
      assert.deepEqual(enrolments, []);
      await store.scrollIntoViewIfNeeded();
      await readScreen(page, 'sortingsettings-store');
    });
  });

  it('connects to the shared registry in the browser preview', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: WIDE }, async (page) => {
      const problems = watchPreview(page);
      await page.goto(`${app.origin}/?demo`);
      const screen = await openSortingScreen(page);
      await openSection(screen, 'Category store');
      const store = screen.getByTestId('category-store');
      const connect = store.getByTestId('registry-connect');
      await connect.getByLabel('Enrolment code').fill('shared-code');
      await connect.getByRole('button', { name: 'Enrol' }).click();
      await store.getByTestId('registry-message').getByText('Connected.', { exact: true }).waitFor();
      const shared = store.getByTestId('registry-shared');
      await shared.getByText('UK Rail Tickets').waitFor();
      await store.getByText('Connected. This list is shared with Quorvel.').waitFor();

      await shared.getByLabel('New category name').fill('uk rail tickets');
      await shared.getByRole('button', { name: 'Add category' }).click();
      await shared.getByTestId('registry-offer').getByText('"UK Rail Tickets" already exists.').waitFor();
      await shared.getByRole('button', { name: 'Use it' }).click();
      await shared.getByText('Using "UK Rail Tickets" from the shared list.').waitFor();

      await shared.getByLabel('New category name').fill('UK Trams');
      await shared.getByRole('button', { name: 'Add category' }).click();
      await store.getByTestId('registry-message').getByText('Added to the shared list.').waitFor();
      await shared.getByText('UK Trams').waitFor();
      await readScreen(page, 'sortingsettings-preview');

      await openSection(screen, 'Category folders');
      await screen.getByTestId('category-others').getByText('Photographs are the library. They stay in the dated folders.').waitFor();
      const row = screen.getByTestId('category-tickets');
      await chooseInPicker(page, row.getByRole('button', { name: 'Choose…' }), '/media/you/Photos/Camera Dump');
      await screen.getByTestId('category-error').getByText('Choose a folder inside your library (/media/you/Photos/Photo Library).', { exact: false }).waitFor();
      await chooseInPicker(page, row.getByRole('button', { name: 'Choose…' }), '/media/you/Photos/Photo Library/2024');
      await row.locator('code').getByText('/media/you/Photos/Photo Library/2024', { exact: true }).waitFor();
      assert.equal(await row.getByRole('textbox').inputValue(), '2024');
      assert.deepEqual(problems, []);
    });
  });
});

describe('the shared registry of category names', { timeout: TIMEOUT_MS * 6 }, () => {
  const binary = process.env.ORRERIUM_REGISTRY_HOST;
  if (!binary) throw new Error('Set ORRERIUM_REGISTRY_HOST to the Orrerium that talks to the test registry.');
  const run = withOrrerium({ vault: 'Shared', env: VAULT_ENV, binary });

  // Every file under a folder whose bytes hold `text`.
  const holding = (root, text) =>
    readdirSync(root, { recursive: true })
      .map((f) => join(root, f))
      .filter((f) => statSync(f).isFile() && readFileSync(f).includes(text));

  it('enrols with the code, lists the shared names and adds one', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      const screen = await openSortingScreen(page);
      await openSection(screen, 'Category store');
      const store = screen.getByTestId('category-store');
      const connect = store.getByTestId('registry-connect');
      const message = store.getByTestId('registry-message');

      await connect.getByLabel('Enrolment code').fill('not-the-code');
      await connect.getByRole('button', { name: 'Enrol' }).click();
      await message.getByText('That code is not right. Check it and try again.').waitFor();
      assert.equal(await message.getAttribute('role'), 'alert');

      await connect.getByLabel('Enrolment code').fill('  let-me-in  ');
      await connect.getByRole('button', { name: 'Enrol' }).click();
      await message.getByText('Connected.', { exact: true }).waitFor();
      assert.equal(await message.getAttribute('role'), 'status');
      const shared = store.getByTestId('registry-shared');
      await shared.getByText('UK Rail Tickets').waitFor();
      await store.getByText('Connected. This list is shared with Quorvel.').waitFor();
      assert.equal(await connect.count(), 0);
      // The connection is kept; the code that made it is not.
      assert.deepEqual(holding(app.home, 'let-me-in'), []);

      await shared.getByLabel('New category name').fill('UK Rail Tickets');
      await shared.getByRole('button', { name: 'Add category' }).click();
      await shared.getByTestId('registry-offer').getByText('"UK Rail Tickets" already exists.').waitFor();
      await shared.getByRole('button', { name: 'Use it' }).click();
      await shared.getByText('Using "UK Rail Tickets" from the shared list.').waitFor();

      await shared.getByLabel('New category name').fill('UK Trams');
      await shared.getByLabel('Group').selectOption('Other');
      await shared.getByRole('button', { name: 'Add category' }).click();
      await message.getByText('Added to the shared list.').waitFor();
      await shared.getByRole('listitem').filter({ hasText: 'UK Trams' }).waitFor();
      await shared.scrollIntoViewIfNeeded();
      await readScreen(page, 'sortingsettings-registry');
    });
    const status = await ok(app, 'category_registry_status');
    assert.equal(status.enrolled, true);
    assert.equal(status.online, 'live');
  });
});
