// Settings › Health & tools › Straighten a folder on the real binary: the library's own
// folder is refused with the back end's reason and nothing is offered; a messy folder beside
// it is planned, its card read bucket by bucket, and after the typed MOVE every file lies in
// its bucket folder with the housekeeping file left where it was; the undo banner puts every
// file back into its subfolder and leaves none of the bucket folders the run made; a plan
// started elsewhere while the section is open appears on its card when it ends.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { TIMEOUT_MS, VAULT_ENV, launchBrowser, ok, openHealthTools, readScreen, startOrrerium, chooseFolderInPicker } from './harness.mjs';

async function chooseInPicker(page, section, folder) {
  await section.getByRole('button', { name: 'Choose a folder…' }).click();
  await chooseFolderInPicker(page, folder);
}

describe('straightening a folder from Settings on the real binary', { timeout: TIMEOUT_MS * 6 }, () => {
  let app;
  let browser;
  let archive;
  const problems = [];

  before(async () => {
    app = await startOrrerium({ env: VAULT_ENV, vault: 'Photos' });
    archive = join(app.home, 'Old drive');
    const files = {
      'camera/IMG_1.CR2': 'raw one',
      'camera/IMG_1.JPG': 'jpeg one',
      'camera/IMG_1.xmp': '<x:xmpmeta/>',
      'phone/Screenshot_2024.png': 'screen',
      'phone/desktop.ini': 'windows',
      'notes.txt': 'notes',
    };
    for (const [name, text] of Object.entries(files)) {
      mkdirSync(join(archive, name, '..'), { recursive: true });
      writeFileSync(join(archive, name), text);
    }
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  it('refuses the library, plans the folder, shows the card and moves after MOVE', async () => {
    const page = await openHealthTools(browser, app, problems);
    const section = page.locator('#straighten');
    await section.getByText('Sort a folder that is not Orrerium’s library', { exact: false }).waitFor();

    await chooseInPicker(page, section, app.vault);
    const refusal = section.getByTestId('straighten-refusal');
    await refusal.waitFor();
    assert.match(await refusal.innerText(), /is inside Orrerium's own folders\. The straightener only works on archives OUTSIDE the library/);
    assert.equal(await section.getByRole('button', { name: 'Plan the moves' }).count(), 0, 'a refused folder is not planned');
    await section.scrollIntoViewIfNeeded();
    await readScreen(page, 'straighten-refused');

    await chooseInPicker(page, section, archive);
    await section.getByText('How closely to look').waitFor();
    assert.equal(await section.getByLabel('Fast: names and extensions only').isChecked(), true);
    await section.getByRole('button', { name: 'Plan the moves' }).click();
    const card = section.getByTestId('straighten-card');
    await card.waitFor();
    const text = await card.innerText();
    assert.match(text, /Nothing above has happened\./);
    assert.ok(text.includes(join(archive, 'RAW')), text);
    assert.match(text, /RAW\s+3 files/);
    assert.match(text, /Screenshots\s+1 file\b/);
    assert.match(text, /Others\s+1 file\b/);
    assert.match(text, /Windows housekeeping files: 1/);
    assert.match(text, /Every file goes straight into one of these five folders, whichever subfolder it is in now; the subfolders themselves stay where they are\./);
    assert.ok(existsSync(join(archive, 'camera/IMG_1.CR2')), 'planning moved nothing');
    await card.scrollIntoViewIfNeeded();
    await readScreen(page, 'straighten-card');

    await card.getByRole('button', { name: 'Move 5 files' }).click();
    const confirm = card.getByRole('button', { name: 'Move the files' });
    assert.match(await card.innerText(), /This moves 5 files, \d+ B altogether, into five folders inside/);
    await card.getByRole('textbox').fill('move');
    assert.equal(await confirm.isDisabled(), true, 'the word is compared as typed');
    await card.getByRole('textbox').fill('MOVE');
    await readScreen(page, 'straighten-confirm');
    await confirm.click();
    const done = section.getByTestId('straighten-done');
    await done.waitFor();
    assert.match(await done.innerText(), /Moved 5 files into five folders\. Undo puts every one back and removes the folders it made\./);
    assert.equal(readFileSync(join(archive, 'RAW/IMG_1.CR2'), 'utf8'), 'raw one');
    assert.equal(readFileSync(join(archive, 'RAW/IMG_1.JPG'), 'utf8'), 'jpeg one');
    assert.equal(readFileSync(join(archive, 'RAW/IMG_1.xmp'), 'utf8'), '<x:xmpmeta/>');
    assert.equal(readFileSync(join(archive, 'Screenshots/Screenshot_2024.png'), 'utf8'), 'screen');
    assert.equal(readFileSync(join(archive, 'Others/notes.txt'), 'utf8'), 'notes');
    assert.ok(existsSync(join(archive, 'phone/desktop.ini')), 'the housekeeping file stays');
    await done.scrollIntoViewIfNeeded();
    await readScreen(page, 'straighten-done');

    // The undo banner puts every file back where it was and takes away the folders it made.
    const banner = page.getByTestId('undo-banner');
    await banner.getByRole('button', { name: /Undo available/ }).click();
    await banner.getByText('Restore 5 items?').waitFor();
    await banner.getByRole('button', { name: 'Restore', exact: true }).click();
    await banner.getByText('Restored 5 items.').waitFor({ timeout: TIMEOUT_MS });
    assert.equal(readFileSync(join(archive, 'camera/IMG_1.CR2'), 'utf8'), 'raw one');
    assert.equal(readFileSync(join(archive, 'phone/Screenshot_2024.png'), 'utf8'), 'screen');
    assert.equal(readFileSync(join(archive, 'notes.txt'), 'utf8'), 'notes');
    assert.deepEqual(readdirSync(archive).sort(), ['camera', 'notes.txt', 'phone']);

    // A plan started elsewhere while the section is open shows up on its card when it ends.
    const downloads = join(app.home, 'Downloads');
    mkdirSync(downloads, { recursive: true });
    writeFileSync(join(downloads, 'funny meme.gif'), 'gif');
    await ok(app, 'straighten_plan_start', { root: downloads, depth: null });
    await card.getByText(join(downloads, 'Memes'), { exact: false }).waitFor();
    assert.match(await card.innerText(), /Memes\s+1 file\b/);
    assert.deepEqual(problems, []);
  });
});
