// The Vaults page on the real binary with a fresh data home: the launch mode shows the
// vault chooser, the New vault wizard creates a vault under <Pictures>/Orrerium, the page
// lists it, and opening a vault hands over to the library's pages. The same walk runs in the
// browser preview, where the page's own made-up answers stand in for the back end.

import assert from 'node:assert/strict';
import { existsSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { before, describe, it } from 'node:test';
import { TIMEOUT_MS, VAULT_ENV, callCommand, readScreen, watchPreview, withOrrerium } from './harness.mjs';

describe('the Vaults page', { timeout: TIMEOUT_MS * 4 }, () => {
  const run = withOrrerium({ env: VAULT_ENV });
  let page;
  const problems = [];

  before(async () => {
    page = await run.browser.newPage();
    page.setDefaultTimeout(TIMEOUT_MS);
    page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
    await page.goto(run.app.link);
  });

  it('creates the first vault with the wizard, lists it and opens another one', async () => {
    const launch = page.getByTestId('launch-mode');
    await launch.waitFor();
    assert.equal(await page.getByRole('heading', { level: 1 }).innerText(), 'Choose a vault');
    await launch.getByText('Welcome', { exact: true }).waitFor();
    await launch.getByRole('button', { name: 'Create my first vault…' }).click();

    const wizard = page.getByTestId('new-vault-wizard');
    const name = wizard.getByRole('textbox', { name: 'Vault name' });
    const next = wizard.getByRole('button', { name: 'Next: Folders' });
    // The name rule holds the wizard on its first step.
    await name.fill('Trips/2024');
    await wizard.getByText('A vault name cannot contain “/”. A name is one folder, not a path.').waitFor();
    assert.equal(await next.isDisabled(), true);
    await name.fill('Family Photos');
    const preview = wizard.getByTestId('folder-preview');
    const pictures = join(run.app.home, 'Pictures', 'Orrerium');
    await page.waitForFunction(
      (want) => document.querySelector('[data-testid="folder-preview"]')?.textContent === want,
      join(pictures, 'Family Photos'),
    );
    assert.equal(await preview.innerText(), join(pictures, 'Family Photos'));
    await wizard.getByRole('radio', { name: /^Move videos into the video folder/ }).check();
    await next.click();

    // The folder structure: a shape without a day folder keeps the box off; one with it
    // shows the day in the preview.
    const structure = wizard.getByTestId('folder-structure');
    assert.equal(await structure.getByRole('radio', { name: /^Year and month Recommended/ }).isChecked(), true);
    await structure.getByRole('radio', { name: /^Year only/ }).check();
    const day = wizard.getByRole('checkbox', { name: 'Add a day folder' });
    assert.equal(await day.isDisabled(), true);
    await wizard.getByText('Not available for this shape.').waitFor();
    await structure.getByRole('radio', { name: /^Year and month, numbers only/ }).check();
    await day.check();
    assert.equal(await wizard.getByTestId('structure-preview').innerText(), '…/1987/03/17/PXL_20240715_180000000.jpg');
    await readScreen(page, 'vault-wizard-folders');
    await wizard.getByRole('button', { name: 'Next: Source files' }).click();

    await wizard.getByRole('radio', { name: /^Clear out the source files/ }).check();
    await wizard.getByRole('button', { name: 'Next: Protected copy' }).click();
    // What this machine's drives suggest varies; deciding later never waits on a check.
    await wizard.getByRole('radio', { name: /^Decide later/ }).check();
    await wizard.getByRole('button', { name: 'Next: Words' }).click();
    // Reading later points to where it is started.
    await wizard.getByText('Start it any time from Settings › Steward & AI › Text in photos.').waitFor();
    await wizard.getByRole('button', { name: 'Next: Categories' }).click();
    // Photographs is always on; Memes and Anime & Animated are unticked here.
    const starters = wizard.getByTestId('starter-categories');
    assert.equal(await starters.getByRole('checkbox', { name: /^Photographs/ }).isDisabled(), true);
    assert.equal(await starters.getByRole('checkbox', { name: /^Photographs/ }).isChecked(), true);
    await starters.getByRole('checkbox', { name: /^Memes/ }).uncheck();
    await starters.getByRole('checkbox', { name: /^Anime & Animated/ }).uncheck();
    // It promises no filing the sorting does not do: a GIF is judged like any picture.
    await starters
      .getByText('Nothing moves here yet. A GIF is judged like any picture: it goes with the memes only when it looks like one, and otherwise stays among your photographs.')
      .waitFor();
    await readScreen(page, 'vault-wizard-categories');
    await wizard.getByRole('button', { name: 'Next: Sharing' }).click();
    await wizard.getByRole('button', { name: 'Next: Review' }).click();
    await wizard.getByText('Moved into the video folder').waitFor();
    await wizard.getByText('1987/03/17', { exact: true }).waitFor();
    await wizard.getByText('Photographs, Screenshots, Unsure', { exact: true }).waitFor();
    await wizard.getByRole('button', { name: 'Create vault' }).click();

    // The new vault is open and the user goes straight on into it: no "Choose a vault" and
    // no "Continue to" to press.
    await page.getByRole('navigation', { name: 'Pages' }).waitFor();
    await page.locator('main[aria-busy="false"]').waitFor();
    assert.equal(await page.getByTestId('launch-mode').count(), 0);
    const folder = join(pictures, 'Family Photos');
    assert.ok(existsSync(folder), `${folder} was made`);

    // The wizard's choices became the new vault's settings.
    const settings = (await callCommand(run.app, 'get_settings')).value;
    assert.equal(settings.library_root, folder);
    assert.equal(settings.video_import_policy, 'move_videos_to_folder');
    assert.equal(settings.originals_transfer_mode, 'move');
    assert.equal(settings.full_copy_quality, 'q85');
    assert.equal(settings.library_layout, 'yyyy_mm_dd');
    // The starter categories as the wizard left them.
    const switched = Object.fromEntries((await callCommand(run.app, 'categories_list')).value.map((c) => [c.code, c.enabled]));
    assert.deepEqual(
      { others: switched.others, memes: switched.memes, screenshots: switched.screenshots, anime: switched.anime, unsure: switched.unsure },
      { others: true, memes: false, screenshots: true, anime: false, unsure: true },
    );

    // A second vault made through the bridge opens it; a fresh start shows the chooser, which
    // lists both.
    const second = await callCommand(run.app, 'vault_create', { name: 'Scans', drive: null });
    assert.ok(second.ok, JSON.stringify(second.value));
    await page.reload();
    await launch.waitFor();
    const scans = launch.getByTestId('vault-row').filter({ hasText: 'Scans' });
    const family = launch.getByTestId('vault-row').filter({ hasText: 'Family Photos' });
    await scans.getByText('Open now').waitFor();

    // The open vault cannot be archived or forgotten; another one can be renamed.
    assert.equal(await scans.getByRole('button', { name: 'Archive' }).isDisabled(), true);
    assert.equal(await scans.getByRole('button', { name: 'Remove from list' }).isDisabled(), true);
    await family.getByRole('button', { name: 'Rename' }).click();
    // A refused name keeps the editor open with the back end's sentence.
    await family.getByRole('textbox', { name: 'Vault name' }).fill('   ');
    await family.getByRole('button', { name: 'Save' }).click();
    await launch.getByRole('alert').getByText('Give the vault a name.').waitFor();
    const renamed = launch.getByTestId('vault-row').filter({ hasText: 'Family' });
    await renamed.getByRole('textbox', { name: 'Vault name' }).fill('Family');
    await renamed.getByRole('button', { name: 'Save' }).click();
    await launch.getByText('Renamed to “Family”.').waitFor();

    // Opening the other vault leaves launch mode: the shell shows the library's pages.
    await launch.getByTestId('vault-row').filter({ hasText: 'Family' }).getByRole('button', { name: 'Open' }).click();
    await page.getByRole('navigation', { name: 'Pages' }).waitFor();
    assert.equal(await page.getByTestId('launch-mode').count(), 0);
    assert.equal((await callCommand(run.app, 'get_settings')).value.library_root, folder);
    assert.deepEqual(problems, []);
  });

  it('archives, unarchives and forgets a vault on the page in the rail', async () => {
    // The vault line at the foot of the rail opens the Vaults page.
    await page.getByTitle(/Click to switch vaults/).click();
    const vaults = page.getByTestId('vaults-page');
    await vaults.waitFor();
    const scans = () => vaults.getByTestId('vault-row').filter({ hasText: 'Scans' });
    await scans().getByRole('button', { name: 'Archive' }).click();
    await vaults.getByText('“Scans” archived. Nothing on disk changed.').waitFor();
    await scans().getByText('Archived', { exact: true }).waitFor();
    await scans().getByRole('button', { name: 'Unarchive' }).click();
    await vaults.getByText('“Scans” is back in the list.').waitFor();

    // Its catalog goes away (its drive's place left empty, or its folder emptied): the row says
    // what can be done here, and so does the refusal to open it, not the Settings banner,
    // which is only for the library in use.
    const scansFolder = join(run.app.home, 'Pictures', 'Orrerium', 'Scans');
    for (const end of ['', '-wal', '-shm']) rmSync(join(scansFolder, '.orrerium', `catalog.db${end}`), { force: true });
    await vaults.getByRole('button', { name: 'Check again' }).click();
    const sentence =
      `The catalog of “Scans” is not in ${scansFolder} any more. If this vault is on a drive that is not connected, ` +
      'connect it and press Check again; if its folder was moved, put it back and press Check again. If you no ' +
      'longer need it, press Remove from list: Orrerium forgets it here and deletes nothing.';
    assert.equal(await scans().getByTestId('vault-gone').innerText(), sentence);
    await scans().getByText('No catalog', { exact: true }).waitFor();
    await scans().getByRole('button', { name: 'Open' }).click();
    await vaults
      .getByRole('alert')
      .getByText(`${sentence} Orrerium has not made a new, empty catalog in its place.`, { exact: true })
      .waitFor();
    assert.ok(!existsSync(join(scansFolder, '.orrerium', 'catalog.db')), 'no new, empty catalog was made');
    await readScreen(page, 'vaults-gone-catalog');
    await scans().getByRole('button', { name: 'Remove from list' }).click();
    await vaults.getByText('“Scans” removed from the list. The folder is untouched.').waitFor();
    assert.equal(await scans().count(), 0);
    assert.ok(existsSync(join(run.app.home, 'Pictures', 'Orrerium', 'Scans')), 'the forgotten folder stays on disk');
    assert.deepEqual(problems, []);
  });
});

describe('the Vaults page in the browser preview', { timeout: TIMEOUT_MS * 4 }, () => {
  const run = withOrrerium();

  it('starts without a vault, creates two with the wizard and opens the first', async () => {
    const page = await run.browser.newPage();
    page.setDefaultTimeout(TIMEOUT_MS);
    // The served page with the demo switch never talks to the binary's commands.
    const problems = watchPreview(page);
    await page.goto(`${run.app.origin}/?demo=first-run`);

    const launch = page.getByTestId('launch-mode');
    await launch.waitFor();
    assert.equal(await page.getByRole('heading', { level: 1 }).innerText(), 'Choose a vault');
    await launch.getByText('Welcome', { exact: true }).waitFor();
    await launch.getByRole('button', { name: 'Create my first vault…' }).click();

    const wizard = page.getByTestId('new-vault-wizard');
    const name = wizard.getByRole('textbox', { name: 'Vault name' });
    const preview = wizard.getByTestId('folder-preview');
    // Nothing typed: the suggestion names the folder.
    await page.waitForFunction(() => document.querySelector('[data-testid="folder-preview"]')?.textContent?.endsWith('/My Vault'));
    assert.equal(await name.getAttribute('placeholder'), 'My Vault');
    await name.fill('Family Photos');
    assert.equal(await preview.innerText(), '/home/you/Pictures/Orrerium/Family Photos');
    // A drive whose file system Orrerium does not keep vaults on cannot be chosen.
    await wizard.getByRole('button', { name: 'Choose a different drive…' }).click();
    assert.equal(await wizard.getByRole('radio', { name: /STICK/ }).isDisabled(), true);
    await wizard.getByRole('button', { name: 'Cancel' }).first().click();
    await wizard.getByRole('button', { name: 'Next: Folders' }).click();
    await wizard.getByRole('button', { name: 'Next: Source files' }).click();

    await wizard.getByRole('radio', { name: /^Clear out the source files/ }).check();
    await wizard.getByText(/^Orrerium copies each photo in, reads the copy back/).waitFor();
    await wizard.getByRole('button', { name: 'Next: Protected copy' }).click();
    // The made-up drives have a second one: it is suggested, and its folder checked.
    assert.equal(await wizard.getByRole('radio', { name: /^Keep them on Photos/ }).isChecked(), true);
    await wizard.getByText('Orrerium can keep the protected copy here.').waitFor();
    await wizard.getByText('/media/you/Photos/Orrerium Originals/Family Photos/orrerium/pictures/originals').waitFor();
    await wizard.getByRole('button', { name: 'Next: Words' }).click();
    // The made-up settings have not answered the AI-features question: reading waits.
    await wizard.getByText(/^AI features are off, so this step opens on Later\./).waitFor();
    assert.equal(await wizard.getByRole('radio', { name: /^Later, when I choose/ }).isChecked(), true);
    await wizard.getByRole('button', { name: 'Next: Categories' }).click();
    await wizard.getByRole('button', { name: 'Next: Sharing' }).click();
    await wizard.getByRole('button', { name: 'Next: Review' }).click();
    await wizard.getByText('Photographs, Memes, Screenshots, Anime & Animated, Unsure', { exact: true }).waitFor();
    await wizard.getByText('Cleared out after a verified copy — they go to the Trash').waitFor();
    await wizard.getByText('Read later, when you choose').waitFor();
    await wizard.getByText('Kept in /media/you/Photos/Orrerium Originals/Family Photos').waitFor();
    await wizard.getByRole('button', { name: 'Create vault' }).click();

    // The new vault is open, and the user goes straight on into it.
    await page.getByRole('navigation', { name: 'Pages' }).waitFor();
    assert.equal(await page.getByTestId('launch-mode').count(), 0);

    // A second vault, from the Vaults page in the rail: the new one is open, the first one
    // can be opened again.
    await page.getByTitle(/Click to switch vaults/).click();
    const vaults = page.getByTestId('vaults-page');
    await vaults.waitFor();
    const family = vaults.getByTestId('vault-row').filter({ hasText: 'Family Photos' });
    await family.getByText('Open now').waitFor();
    await vaults.getByRole('button', { name: 'New vault…' }).click();
    await name.fill('Scans');
    await wizard.getByRole('button', { name: 'Next: Folders' }).click();
    await wizard.getByRole('button', { name: 'Next: Source files' }).click();
    await wizard.getByRole('button', { name: 'Next: Protected copy' }).click();
    // A folder picked by hand on the vault's own drive is accepted, with a note.
    await wizard.getByRole('button', { name: 'Choose a different folder…' }).click();
    const picker = page.getByTestId('picker');
    await picker.getByRole('button', { name: 'Pictures' }).click();
    await picker.getByRole('button', { name: 'Orrerium' }).click();
    await picker.getByRole('button', { name: 'Choose this folder' }).click();
    assert.equal(await wizard.getByRole('radio', { name: /^The folder you chose/ }).isChecked(), true);
    await wizard.getByText('Orrerium can keep the protected copy here.').waitFor();
    await wizard.getByText('This is the same drive as your vault.', { exact: false }).waitFor();
    await wizard.getByRole('radio', { name: /^Decide later/ }).check();
    await wizard.getByRole('button', { name: 'Next: Words' }).click();
    await wizard.getByRole('button', { name: 'Next: Categories' }).click();
    await wizard.getByRole('button', { name: 'Next: Sharing' }).click();
    await wizard.getByRole('button', { name: 'Next: Review' }).click();
    await wizard.getByRole('button', { name: 'Create vault' }).click();
    const scans = vaults.getByTestId('vault-row').filter({ hasText: 'Scans' });
    await scans.getByText('Open now').waitFor();
    await vaults.getByText('Vault created and opened.').waitFor();
    assert.match(await vaults.getByText(/^2 vaults$/).innerText(), /2 vaults/);

    // Opening the first vault again from the page in the rail.
    await family.getByRole('button', { name: 'Open' }).click();
    await vaults.getByText('Opened “Family Photos”.').waitFor();
    await page.getByTestId('preview-chip').waitFor();
    const line = page.getByTitle(/Click to switch vaults/);
    assert.match(await line.innerText(), /Family Photos/);
    await family.getByText('Open now').waitFor();
    assert.equal(await vaults.getByTestId('vault-row').count(), 2);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('at the smallest window keeps what was typed on Escape, goes on with Enter and asks before leaving', async () => {
    const page = await run.browser.newPage({ viewport: { width: 940, height: 620 } });
    page.setDefaultTimeout(TIMEOUT_MS);
    const problems = [];
    page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
    await page.goto(`${run.app.origin}/?demo=first-run`);
    const launch = page.getByTestId('launch-mode');
    await launch.getByRole('button', { name: 'Create my first vault…' }).click();
    const wizard = page.getByTestId('new-vault-wizard');
    const name = wizard.getByRole('textbox', { name: 'Vault name' });
    await name.fill('Family Photos');

    // Escape inside the drive picker closes only the picker.
    const choose = wizard.getByRole('button', { name: 'Choose a different drive…' });
    await choose.click();
    const picker = wizard.getByRole('group', { name: 'Choose a drive for this vault' });
    await picker.waitFor();
    await picker.getByRole('radio').first().focus();
    await page.keyboard.press('Escape');
    await picker.waitFor({ state: 'detached' });
    assert.equal(await name.inputValue(), 'Family Photos');
    assert.ok(await choose.evaluate((button) => button === document.activeElement));

    // Escape in a "?" popover closes only the popover.
    await wizard.getByRole('button', { name: 'More about vaults' }).click();
    await page.getByRole('dialog').waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    assert.equal(await name.inputValue(), 'Family Photos');

    // Even with the picker open, Next stays in the window.
    await choose.click();
    await picker.waitFor();
    const next = wizard.getByRole('button', { name: 'Next: Folders' });
    const box = await next.boundingBox();
    assert.ok(box && box.y >= 0 && box.y + box.height <= 620, `Next lies at ${JSON.stringify(box)}`);
    await page.keyboard.press('Escape');

    // Enter in the name field goes on, and the step strip does not move.
    const strip = wizard.getByRole('navigation', { name: 'Vault setup steps' }).getByRole('button');
    const places = () => strip.evaluateAll((buttons) => buttons.map((b) => JSON.stringify(b.getBoundingClientRect())));
    const before = await places();
    await name.fill('Trips/2024');
    await name.press('Enter');
    // A name the rule refuses keeps the wizard on its first step.
    assert.equal(await wizard.getByRole('button', { name: /^1 Where/ }).getAttribute('aria-current'), 'step');
    await name.fill('Family Photos');
    await name.press('Enter');
    await wizard.getByRole('button', { name: /^2 Folders/ }).and(page.locator('[aria-current="step"]')).waitFor();
    assert.deepEqual(await places(), before);

    // Leaving with a choice made asks first; Escape answers "Keep going".
    await page.keyboard.press('Escape');
    const ask = wizard.getByText(/^Close the New vault wizard\? Nothing has been created yet/);
    await ask.waitFor();
    await page.keyboard.press('Escape');
    await ask.waitFor({ state: 'detached' });
    await wizard.getByRole('button', { name: 'Back: Where' }).click();
    assert.equal(await name.inputValue(), 'Family Photos');
    await wizard.getByRole('button', { name: 'Cancel' }).click();
    await ask.waitFor();
    await wizard.getByRole('button', { name: 'Close the wizard' }).click();
    await wizard.waitFor({ state: 'detached' });
    await launch.getByRole('button', { name: 'Create my first vault…' }).waitFor();

    // A wizard left untouched closes at once.
    await launch.getByRole('button', { name: 'Create my first vault…' }).click();
    await wizard.waitFor();
    await page.keyboard.press('Escape');
    await wizard.waitFor({ state: 'detached' });
    assert.deepEqual(problems, []);
    await page.close();
  });
});
