// Browsing on the real binary: a vault whose catalog holds a library of 12,406 photos
// (written with the sqlite3 program, as any other writer would). The Photos page pages
// through it keeping at most 24 pages, a filter drops the pages of the view before it, a
// photo's details show its facts, description and a way to its history; albums are made,
// renamed and deleted, and a blank name changes nothing; photos are turned from the viewer,
// the details and the photo menu, put back, and corrected across the library by the rotation
// card; the Home page shows its cards and measures the library again. The same pages are then
// checked in the preview.

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { before, describe, it } from 'node:test';
import { TIMEOUT_MS, callCommand, catalogSql, colourJpeg, describeFiles, openPage, withOrrerium, withPage } from './harness.mjs';

const STILLS = 12_400;
const WIDE = { width: 1380, height: 900 };
const SMALL = { width: 940, height: 620 };
const shots = process.env.ORRERIUM_SHOTS ?? join(tmpdir(), 'orrerium-shots');
mkdirSync(shots, { recursive: true });

// The photos at grid positions 1 to 4 (the newest after the first) have real files: two are
// turned by hand, one carries a confident vote to turn it right, and one has words in it but
// no vote, so the correction cannot decide it.
const TURNED_IN_PANEL = STILLS - 1;
const TURNED_IN_MENU = STILLS - 2;
const VOTED = STILLS - 3;
const UNDECIDED = STILLS - 4;
const photoName = (id) => `IMG_${String(id).padStart(5, '0')}.JPG`;

// Photos one hour apart, the newest last by id; six RAW files among the newest, one of them
// with an extension only the program's long RAW list knows.
function seedLibrary(vault) {
  const sql = `
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${STILLS}),
    t(i, at) AS (SELECT i, datetime('2022-01-01 08:00:00', '+' || i || ' hours') FROM n)
    INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, batch_id)
      SELECT i, printf('%064x', i), 100000 + i, at, CAST(strftime('%Y', at) AS INTEGER), CAST(strftime('%m', at) AS INTEGER),
             strftime('%Y/%m/', at) || printf('IMG_%05d.JPG', i), printf('IMG_%05d.JPG', i), 1 FROM t;
    INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, batch_id) VALUES
      (20001, printf('%064x', 20001), 25000000, '2021-06-01 10:00:00', 2021, 6, '2021/06/DSC_1.NEF', 'DSC_1.NEF', 1),
      (20002, printf('%064x', 20002), 25000000, '2021-06-01 10:00:01', 2021, 6, '2021/06/DSC_2.nef', 'DSC_2.nef', 1),
      (20003, printf('%064x', 20003), 25000000, '2021-06-01 10:00:02', 2021, 6, '2021/06/IMG_3.CR3', 'IMG_3.CR3', 1),
      (20004, printf('%064x', 20004), 25000000, '2021-06-01 10:00:03', 2021, 6, '2021/06/IMG_4.dng', 'IMG_4.dng', 1),
      (20005, printf('%064x', 20005), 25000000, '2021-06-01 10:00:04', 2021, 6, '2021/06/P_5.ARW', 'P_5.ARW', 1),
      (20006, printf('%064x', 20006), 25000000, '2021-06-01 10:00:05', 2021, 6, '2021/06/H_6.3fr', 'H_6.3fr', 1);
    INSERT INTO photo_events(photo_id, hash, kind, from_path, to_path, reason, batch_id, at) VALUES
      (${STILLS}, printf('%064x', ${STILLS}), 'imported', '/media/card/IMG_${STILLS}.JPG', 'IMG_${STILLS}.JPG',
       'imported into the library', 1, '2026-03-07 10:00:00');
    INSERT INTO photo_orientation(photo_id, suggested_rotation, confidence) VALUES (${VOTED}, 'cw90', 0.9);
    INSERT INTO photo_text(photo_id, text, word_count, line_count) VALUES (${UNDECIDED}, 'EXIT', 1, 1);`;
  catalogSql(vault, sql);
  for (const id of [TURNED_IN_PANEL, TURNED_IN_MENU, VOTED, UNDECIDED]) {
    const file = join(vault, catalogSql(vault, `SELECT rel_path FROM photos WHERE id=${id}`));
    mkdirSync(dirname(file), { recursive: true });
    colourJpeg(dirname(file), photoName(id));
  }
  describeFiles(vault, [TURNED_IN_PANEL, TURNED_IN_MENU, VOTED, UNDECIDED]);
}

const openPhotos = (page) => openPage(page, 'Photos', 'Library');

async function rotationOf(app, id) {
  const state = await callCommand(app, 'rotation_state', { photoId: id });
  assert.ok(state.ok, JSON.stringify(state.value));
  return state.value;
}

// Waits until the picture is loaded and answers its shown width and height.
async function pictureSize(page, img) {
  await img.waitFor();
  await page.waitForFunction((el) => el.complete && el.naturalWidth > 0, await img.elementHandle());
  return img.evaluate((el) => [el.naturalWidth, el.naturalHeight]);
}

const portrait = ([w, h]) => h > w;

// A tile's tooltip is the photo's name, then why it has no thumbnail when it has none.
const tileName = async (page, index) => (await page.locator(`.tile[data-position="${index}"]`).getAttribute('title')).split('\n')[0];

const gridPages = (page) => page.getByTestId('grid').evaluate((el) => Number(el.dataset.pages));

// Scrolls the page so that grid position `index` is in view.
async function scrollToPosition(page, index) {
  await page.getByTestId('grid').evaluate((grid, at) => {
    const body = grid.closest('[data-frame="body"]');
    const row = Math.floor(at / Number(grid.dataset.columns));
    const top = grid.getBoundingClientRect().top - body.getBoundingClientRect().top + body.scrollTop;
    body.scrollTop = top + 16 + row * Number(grid.dataset.row);
    body.dispatchEvent(new Event('scroll'));
  }, index);
  await page.locator(`[data-testid="grid"] .tile[data-position="${index}"]`).waitFor();
}

describe('browsing', { timeout: 16 * TIMEOUT_MS }, () => {
  const run = withOrrerium({ vault: 'Browse' });

  before(async () => {
    const none = await callCommand(run.app, 'gallery_count');
    assert.ok(none.ok, JSON.stringify(none.value));
    assert.equal(none.value, 0);
    seedLibrary(run.app.vault);
    run.app.skipLibraryCheck('its rows are written by hand, most of them for files never made');
    const counted = await callCommand(run.app, 'gallery_count');
    assert.equal(counted.value, STILLS + 6);
  });

  it('pages through the library with at most 24 pages held, and a filter drops the pages before it', async () => {
    // The page asks for less motion: the grid's stand-ins for the tiles of a page on its way
    // pulse, and while the thirty pages came from the instrumented program the headless browser
    // drew a frame of them every sixtieth of a second, two fifths of this file's processor time.
    // Which pages the grid holds, and which tiles, do not depend on it.
    await withPage(run.browser, { viewport: WIDE, url: run.app.link, reducedMotion: 'reduce' }, async (page) => {
      await openPhotos(page);
      await page.getByText(`${(STILLS + 6).toLocaleString('en-US')} photos`).waitFor();
      // Newest first: the first tile is the last photo written.
      await page.locator('.tile[data-position="0"]').waitFor();
      assert.equal(await tileName(page, 0), `IMG_${STILLS}.JPG`);

      let most = 0;
      for (let p = 0; p < 30; p += 1) {
        await scrollToPosition(page, p * 400 + 200);
        most = Math.max(most, await gridPages(page));
        assert.ok(most <= 24, `the grid held ${most} pages after page ${p}`);
      }
      assert.equal(await gridPages(page), 24);
      // Each tile is the photo at its place in the newest-first order.
      assert.equal(await tileName(page, 11800), `IMG_${String(STILLS - 11800).padStart(5, '0')}.JPG`);

      // "RAW only": the six RAW photos, by the program's own list (3fr included).
      await page.getByRole('button', { name: /^Filters/ }).click();
      await page.getByLabel('RAW', { exact: true }).selectOption({ label: 'RAW only' });
      await page.getByTestId('matching').getByText('6', { exact: true }).waitFor();
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="grid"] .tile[data-position]').length === 6);
      assert.equal(await gridPages(page), 1);
      const names = await page.locator('[data-testid="grid"] .tile[data-position]').evaluateAll((tiles) => tiles.map((t) => t.getAttribute('title').split('\n')[0]));
      assert.deepEqual(names.sort(), ['DSC_1.NEF', 'DSC_2.nef', 'H_6.3fr', 'IMG_3.CR3', 'IMG_4.dng', 'P_5.ARW']);
      assert.match(await page.getByRole('button', { name: /^Filters/ }).innerText(), /1/);

      await page.getByRole('button', { name: 'Clear filters' }).click();
      await page.locator('.tile[data-position="0"]').waitFor();
      assert.equal(await tileName(page, 0), `IMG_${STILLS}.JPG`);
      assert.equal(await page.getByTestId('matching').count(), 0);
    });
  });

  it("shows a photo's facts and description, and leads to its history", async () => {
    await withPage(run.browser, { viewport: WIDE, url: run.app.link }, async (page) => {
      await openPhotos(page);
      await page.locator('.tile[data-position="0"]').click();
      const panel = page.getByRole('dialog', { name: `Photo details — IMG_${STILLS}.JPG` });
      await panel.waitFor();
      const text = await panel.innerText();
      assert.match(text, /Kind\s+JPG/);
      assert.match(text, /Dimensions\s+Not available/);
      assert.match(text, new RegExp(`Path\\s+${run.app.vault.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}/`));
      // The back end's own description of a photo it knows only the time of, and its write-back note.
      await panel.getByTestId('photo-description').getByText(/^Orrerium cannot describe this file\./).waitFor();
      await panel.getByTestId('photo-description').getByText('Nothing to write.', { exact: true }).waitFor();
      assert.match(await panel.getByTestId('photo-description').innerText(), /AI description/);
      assert.match(await panel.getByTestId('photo-albums').innerText(), /Not in any album yet\./);

      await panel.getByRole('button', { name: "This photo's full history" }).click();
      await page.getByRole('heading', { name: 'Activity', level: 1 }).waitFor();
      await page.getByText(`IMG_${STILLS}.JPG`).first().waitFor();
      // The history's lines may arrive after the photo's name: wait for the import's own line.
      await page.getByText(/imported into the library|Imported/).first().waitFor();
    });
  });

  it('makes, renames and deletes an album, and a blank name changes nothing', async () => {
    await withPage(run.browser, { viewport: WIDE, url: run.app.link }, async (page) => {
      await openPage(page, 'Albums', 'Library');
      await page.getByText('No albums yet').waitFor();

      const field = page.getByRole('textbox', { name: 'New album name' });
      const create = page.getByRole('button', { name: 'Create the album' });
      await field.fill('   ');
      assert.equal(await create.isDisabled(), true);
      await field.press('Enter');
      await page.waitForTimeout(300);
      assert.deepEqual((await callCommand(run.app, 'album_list')).value, []);
      await page.getByText('No albums yet').waitFor();

      await field.fill('  Trips  ');
      await create.click();
      await page.getByText('This album is empty').waitFor();
      let albums = (await callCommand(run.app, 'album_list')).value;
      assert.deepEqual(albums.map((a) => a.name), ['Trips']);

      // A blank new name leaves the form open and the album as it was.
      await page.getByRole('button', { name: 'Rename "Trips"' }).click();
      const rename = page.getByRole('textbox', { name: 'New name for "Trips"' });
      await rename.fill('  ');
      await page.getByRole('button', { name: 'Save the new album name' }).click();
      await page.waitForTimeout(300);
      assert.equal(await rename.isVisible(), true);
      assert.deepEqual((await callCommand(run.app, 'album_list')).value.map((a) => a.name), ['Trips']);
      await rename.fill('Trips 2026');
      await rename.press('Enter');
      await page.getByRole('button', { name: 'Rename "Trips 2026"' }).waitFor();
      assert.deepEqual((await callCommand(run.app, 'album_list')).value.map((a) => a.name), ['Trips 2026']);

      await page.getByRole('button', { name: 'Delete the album "Trips 2026"' }).click();
      await page.getByText('Delete the album "Trips 2026"? Its 0 photos and every file stay exactly where they are. Only the album itself goes away.').waitFor();
      await page.getByRole('button', { name: 'Delete the album', exact: true }).click();
      await page.getByText('No albums yet').waitFor();
      await page.getByText('No album chosen').waitFor();
      assert.deepEqual((await callCommand(run.app, 'album_list')).value, []);
    });
  });

  it('turns a photo from its details, the viewer and the photo menu, and puts it back', async () => {
    const { app } = run;
    await withPage(run.browser, { viewport: WIDE, url: app.link }, async (page) => {
      await openPhotos(page);
      const tile = page.locator(`.tile[data-position="1"]`);
      await tile.waitFor();
      assert.equal(await tileName(page, 1), photoName(TURNED_IN_PANEL));
      // No thumbnail was ever made for it: the tile shows its kind.
      assert.equal(await tile.locator('img').count(), 0);

      await tile.click();
      const panel = page.getByRole('dialog', { name: `Photo details — ${photoName(TURNED_IN_PANEL)}` });
      const turns = panel.getByRole('group', { name: `Rotate “${photoName(TURNED_IN_PANEL)}”` });
      await turns.waitFor();
      await page.screenshot({ path: join(shots, 'browse-panel-turns.png') });
      await turns.getByRole('button', { name: 'Rotate right' }).click();
      const line = panel.getByTestId('rotation-line');
      await line.getByText(`Rotated “${photoName(TURNED_IN_PANEL)}” to the right.`).waitFor();
      await panel.getByTestId('camera-facts').getByText('Rotated 90° CW').waitFor();
      await panel.getByTestId('camera-facts').getByText(/^Set by you, \d\d\/[A-Z]{3}\/\d{4}$/).waitFor();
      assert.deepEqual(
        { ...(await rotationOf(app, TURNED_IN_PANEL)), changed_at: '' },
        { orientation: 6, set_by: 'you', changed_at: '', unconfirmed: false, can_undo: true, can_rotate: true, refusal: '' },
      );
      // The tile behind the panel now shows the new thumbnail, standing up.
      assert.ok(portrait(await pictureSize(page, tile.locator('img'))), 'the turned thumbnail stands up');
      await page.screenshot({ path: join(shots, 'browse-panel-turned.png') });

      await line.getByRole('button', { name: 'Undo' }).click();
      await line.getByText(`Put “${photoName(TURNED_IN_PANEL)}” back the way it was.`).waitFor();
      await panel.getByTestId('camera-facts').getByText('Normal', { exact: true }).waitFor();
      const undone = await rotationOf(app, TURNED_IN_PANEL);
      assert.equal(undone.orientation, 1);
      assert.equal(undone.can_undo, false);
      assert.equal(undone.set_by, '');
      await page.waitForFunction(() => document.querySelector('.tile[data-position="1"] img')?.src.includes('turn=2'));
      assert.ok(!portrait(await pictureSize(page, tile.locator('img'))), 'the thumbnail lies down again');

      // Full screen: Ctrl+R turns right, Ctrl+Shift+R left, and the buttons turn too.
      await panel.getByRole('button', { name: 'Full screen' }).click();
      const viewer = page.getByTestId('viewer');
      await viewer.waitFor();
      const shown = viewer.locator('.stage img');
      assert.ok(!portrait(await pictureSize(page, shown)));
      await page.keyboard.press('Control+r');
      await page.getByRole('status').getByText(`Rotated “${photoName(TURNED_IN_PANEL)}” to the right.`).waitFor();
      assert.equal((await rotationOf(app, TURNED_IN_PANEL)).orientation, 6);
      await page.waitForFunction(() => document.querySelector('[data-testid="viewer"] .stage img')?.src.includes('turn=3'));
      assert.ok(portrait(await pictureSize(page, shown)), 'the viewer shows the turned picture');
      await page.screenshot({ path: join(shots, 'browse-viewer-turned.png') });
      await page.keyboard.press('Control+Shift+R');
      await page.getByRole('status').getByText(`Rotated “${photoName(TURNED_IN_PANEL)}” to the left.`).waitFor();
      assert.equal((await rotationOf(app, TURNED_IN_PANEL)).orientation, 1);
      await viewer.getByRole('group', { name: `Rotate “${photoName(TURNED_IN_PANEL)}”` }).getByRole('button', { name: 'Rotate left' }).click();
      await page.waitForFunction(() => document.querySelector('[data-testid="viewer"] .stage img')?.src.includes('turn=5'));
      assert.ok(portrait(await pictureSize(page, shown)));
      assert.equal((await rotationOf(app, TURNED_IN_PANEL)).orientation, 8);
      // The keys never reloaded the page: the viewer is still open on the same photo.
      assert.match(await viewer.innerText(), /Position\s+2 \/ /);
      await page.setViewportSize(SMALL);
      await page.screenshot({ path: join(shots, 'browse-viewer-small.png') });
      await page.setViewportSize(WIDE);
      await page.keyboard.press('Escape');
      await viewer.waitFor({ state: 'detached' });

      // The photo menu: its turns appear once the photo's state says it can be turned.
      await page.locator('.tile[data-position="2"]').click({ button: 'right' });
      const menu = page.getByRole('menu', { name: `Menu for “${photoName(TURNED_IN_MENU)}”` });
      await menu.getByRole('menuitem', { name: 'Turn upside down' }).waitFor();
      assert.deepEqual(await menu.getByRole('menuitem').allInnerTexts(), ['Rotate left', 'Rotate right', 'Turn upside down', 'Open details', 'Find other photos like this', 'Move to…', 'Reveal best copy', 'Cut a piece out of this photo…']);
      await page.screenshot({ path: join(shots, 'browse-menu.png') });
      await menu.getByRole('menuitem', { name: 'Turn upside down' }).click();
      await page.getByRole('status').getByText(`Turned “${photoName(TURNED_IN_MENU)}” upside down.`).waitFor();
      assert.equal((await rotationOf(app, TURNED_IN_MENU)).orientation, 3);
      // The menu leads to the photo's details, which show the turn and who made it.
      await page.locator('.tile[data-position="2"]').click({ button: 'right' });
      await menu.getByRole('menuitem', { name: 'Open details' }).click();
      const details = page.getByRole('dialog', { name: `Photo details — ${photoName(TURNED_IN_MENU)}` });
      await details.getByTestId('camera-facts').getByText('Rotated 180°').waitFor();
      await details.getByTestId('rotation-line').getByRole('button', { name: 'Undo' }).waitFor();
      await details.getByRole('button', { name: 'Close details' }).click();
      await details.waitFor({ state: 'detached' });

      // A turn that cannot be made says why and changes nothing: the file is gone.
      const gone = STILLS - 5;
      const before = await rotationOf(app, gone);
      await page.locator('.tile[data-position="5"]').click();
      const other = page.getByRole('dialog', { name: `Photo details — ${photoName(gone)}` });
      await other.getByRole('button', { name: 'Rotate right' }).click();
      await other.getByTestId('rotation-line').getByText(new RegExp(`^Orrerium did not change .*${photoName(gone)}: the file is no longer there`)).waitFor();
      assert.deepEqual(await rotationOf(app, gone), before);
      await other.getByRole('button', { name: 'Close details' }).click();
      await other.waitFor({ state: 'detached' });
    });
  });

  it('corrects rotation across the library, puts the corrections back and lists the undecided photos', async () => {
    const { app } = run;
    await withPage(run.browser, { viewport: WIDE, url: app.link }, async (page) => {
      await openPhotos(page);
      await page.getByRole('button', { name: 'Correct rotation' }).click();
      const card = page.getByTestId('rotation-card');
      await card.getByText('Already rotated by you').waitFor();
      const before = await card.innerText();
      assert.match(before, /What it checks\./);
      assert.match(before, /What it changes\./);
      assert.match(before, new RegExp(`${(STILLS + 6 - 2).toLocaleString('en-US')}\\s+To check`, 'i'));
      assert.match(before, /0\s+Checked before/i);
      assert.match(before, /2\s+Already rotated by you/i);
      await page.screenshot({ path: join(shots, 'browse-rotation-card.png') });

      await card.getByRole('button', { name: "Check every photo's rotation" }).click();
      const outcome = card.getByTestId('rotation-outcome');
      await outcome.waitFor({ timeout: 4 * TIMEOUT_MS });
      assert.equal(
        await outcome.innerText(),
        `Finished. 1 photo turned the right way up, ${(STILLS + 6 - 4).toLocaleString('en-US')} were already right, 1 could not be decided.`,
      );
      assert.deepEqual(
        { ...(await rotationOf(app, VOTED)), changed_at: '' },
        { orientation: 6, set_by: 'auto', changed_at: '', unconfirmed: false, can_undo: true, can_rotate: true, refusal: '' },
      );
      // Turns made by hand were left as they were set.
      assert.equal((await rotationOf(app, TURNED_IN_PANEL)).orientation, 8);
      assert.equal((await rotationOf(app, TURNED_IN_MENU)).orientation, 3);
      await page.screenshot({ path: join(shots, 'browse-rotation-finished.png') });

      await card.getByRole('button', { name: 'Undo all 1' }).click();
      await card.getByText('Put all 1 photos back the way they were?').waitFor();
      await page.getByRole('button', { name: 'Put them back' }).click();
      await card.getByText('Put 1 photo back the way it was.').waitFor();
      assert.equal((await rotationOf(app, VOTED)).orientation, 1);
      assert.equal((await rotationOf(app, VOTED)).can_undo, false);
      assert.equal(await card.getByRole('button', { name: /^Undo all/ }).count(), 0);
      // A turn by hand is not the correction's to put back.
      assert.equal((await rotationOf(app, TURNED_IN_MENU)).orientation, 3);

      await card.getByRole('button', { name: 'Show the 1 Orrerium could not decide' }).click();
      const bar = page.getByTestId('undecided');
      await bar.getByText('1 photo Orrerium could not turn the right way up. Open one and turn it yourself, or say it is already right.').waitFor();
      assert.equal(await card.count(), 0);
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="grid"] .tile[data-position]').length === 1);
      assert.equal(await tileName(page, 0), photoName(UNDECIDED));
      await page.screenshot({ path: join(shots, 'browse-undecided.png') });

      await page.locator('.tile[data-position="0"]').click();
      const panel = page.getByRole('dialog', { name: `Photo details — ${photoName(UNDECIDED)}` });
      await panel.getByText('Which way is up? Orrerium could not tell.').waitFor();
      await panel.getByRole('button', { name: 'This is right' }).click();
      await panel.getByTestId('rotation-unsure').waitFor({ state: 'detached' });
      assert.equal((await rotationOf(app, UNDECIDED)).unconfirmed, false);
      await panel.getByRole('button', { name: 'Close details' }).click();
      await panel.waitFor({ state: 'detached' });

      await bar.getByRole('button', { name: 'Show all photos' }).click();
      await bar.waitFor({ state: 'detached' });
      await page.getByText(`${(STILLS + 6).toLocaleString('en-US')} photos`).waitFor();
      assert.equal(await tileName(page, 0), `IMG_${STILLS}.JPG`);
      assert.deepEqual((await callCommand(app, 'rotation_unconfirmed_photos')).value, []);
    });
  });

  it('shows the Home cards and measures the library again on Recheck', async () => {
    const settings = await callCommand(run.app, 'get_settings');
    const saved = await callCommand(run.app, 'set_settings', { newSettings: { ...settings.value, home_dashboard: true } });
    assert.ok(saved.ok, JSON.stringify(saved.value));
    await withPage(run.browser, { viewport: WIDE, url: run.app.link }, async (page) => {
      await openPage(page, 'Home', 'Library');
      await page.getByText('This vault, by the numbers.').waitFor();
      const ever = page.getByTestId('ever');
      await ever.waitFor();
      for (const label of ['Photos ever added', 'Duplicates ever removed', 'Space ever reclaimed', 'Imports ever run']) await ever.getByText(label).waitFor();
      // The totals never go down, an undone removal included, and their popover says so.
      await page.getByRole('button', { name: 'More about lifetime totals' }).click();
      await page
        .getByRole('dialog', { name: 'Totals that never go down' })
        .getByText('A removal you undid still counts here: Undo puts the files back, but “Duplicates ever removed” and “Space ever reclaimed” keep what was once done.')
        .waitFor();
      await page.keyboard.press('Escape');
      await page.getByText('No timed run yet. The next import sets the first record.').waitFor();
      await page.getByTestId('in-library').getByText('Not measured yet.').waitFor();

      await page.getByRole('button', { name: 'Recheck' }).click();
      const rows = page.getByTestId('in-library');
      await rows.getByText('Everything').waitFor();
      const measured = await rows.innerText();
      assert.match(measured, /Photos/);
      assert.match(measured, /RAW/);
      assert.match(measured, new RegExp(`${(STILLS + 6).toLocaleString('en-US')} files|Images`));
      await page.getByRole('heading', { name: /In the library · measured / }).waitFor();
    });
  });

  it('shows the same pages in the preview', async () => {
    await withPage(run.browser, { viewport: WIDE, url: `${run.app.origin}/?demo` }, async (page) => {
      await openPhotos(page);
      await page.locator('.tile[data-position="0"]').waitFor();
      const total = await page.getByTestId('grid').evaluate((g) => g.style.height);
      assert.ok(parseFloat(total) > 1000);
      await page.getByRole('button', { name: /^Filters/ }).click();
      await page.getByLabel('RAW', { exact: true }).selectOption({ label: 'RAW only' });
      await page.getByTestId('matching').waitFor();
      await page.locator('.tile[data-position="0"]').click();
      const panel = page.getByRole('dialog', { name: /^Photo details — / });
      await panel.waitFor();
      await panel.getByText(/RAW · (linked file|library copy)/).waitFor();
      await panel.getByRole('button', { name: 'Close details' }).click();
      await panel.waitFor({ state: 'detached' });
      await page.getByRole('button', { name: 'Clear filters' }).click();

      // Turning a made-up photo redraws its made-up thumbnail, and undo brings the first one back.
      const tile = page.locator('.tile[data-position="1"]');
      const first = await tile.locator('img').getAttribute('src');
      await tile.click();
      const turned = page.getByRole('dialog', { name: /^Photo details — / });
      await turned.getByRole('button', { name: 'Rotate right' }).click();
      await turned.getByTestId('rotation-line').getByText(/^Rotated “.+” to the right\./).waitFor();
      await turned.getByTestId('camera-facts').getByText('Rotated 90° CW').waitFor();
      await page.waitForFunction((before) => document.querySelector('.tile[data-position="1"] img').src !== before, first);
      await page.setViewportSize(SMALL);
      await page.screenshot({ path: join(shots, 'browse-preview-panel-small.png') });
      await page.setViewportSize(WIDE);
      await turned.getByTestId('rotation-line').getByRole('button', { name: 'Undo' }).click();
      await turned.getByTestId('rotation-line').getByText(/^Put “.+” back the way it was\./).waitFor();
      await page.waitForFunction((before) => document.querySelector('.tile[data-position="1"] img').src === before, first);
      await turned.getByRole('button', { name: 'Close details' }).click();
      await turned.waitFor({ state: 'detached' });

      // The made-up library has no recognised text, so the correction finds nothing to turn.
      await page.getByRole('button', { name: 'Correct rotation' }).click();
      const card = page.getByTestId('rotation-card');
      await card.getByRole('button', { name: "Check every photo's rotation" }).click();
      await card.getByText('Finished. Every photo was already the right way up.').waitFor();
      assert.equal(await card.getByRole('button', { name: /^Undo all|^Show the/ }).count(), 0);
      await page.setViewportSize(SMALL);
      await page.screenshot({ path: join(shots, 'browse-preview-card-small.png') });
      await page.setViewportSize(WIDE);
      await card.getByRole('button', { name: 'Close this card' }).click();
      await card.waitFor({ state: 'detached' });

      await openPage(page, 'Albums', 'Library');
      await page.getByRole('button', { name: /^Family/ }).waitFor();
      await page.getByRole('textbox', { name: 'New album name' }).fill('Preview trip');
      await page.getByRole('button', { name: 'Create the album' }).click();
      await page.getByText('This album is empty').waitFor();
      await page.getByRole('button', { name: 'Rename "Preview trip"' }).click();
      await page.getByRole('textbox', { name: 'New name for "Preview trip"' }).fill('Preview trips');
      await page.getByRole('button', { name: 'Save the new album name' }).click();
      await page.getByRole('button', { name: 'Delete the album "Preview trips"' }).click();
      await page.getByRole('button', { name: 'Delete the album', exact: true }).click();
      await page.getByRole('button', { name: 'Rename "Preview trips"' }).waitFor({ state: 'detached' });
    });
  });
});
