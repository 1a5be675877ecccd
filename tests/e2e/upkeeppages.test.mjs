// Removing a photo from the full-screen viewer and Settings › Vault & folders › Where
// everything is, on the real binary with an imported library; then the same screens, and the
// Maintenance screens, in the browser preview.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  TIMEOUT_MS,
  SMALL,
  WIDE,
  catalogSql,
  importFolder,
  ok,
  openFoot,
  openMaintenanceScreen,
  openPage,
  readScreen,
  smoothJpeg,
  watchPreview,
  withOrrerium,
  withPage,
} from './harness.mjs';

// The Path= lines of the Trash's info files under the test's home.
function trashedPaths(home) {
  const info = join(home, '.local', 'share', 'Trash', 'info');
  if (!existsSync(info)) return [];
  return readdirSync(info).map((name) => decodeURIComponent(readFileSync(join(info, name), 'utf8').match(/^Path=(.*)$/m)?.[1] ?? ''));
}

async function openViewerOn(page, position) {
  await page.locator(`.tile[data-position="${position}"]`).click();
  const panel = page.getByRole('dialog', { name: /^Photo details — / });
  await panel.getByRole('button', { name: 'Full screen' }).click();
  const viewer = page.getByTestId('viewer');
  await viewer.waitFor();
  return viewer;
}

async function openVaultFolders(page) {
  await openFoot(page, 'Settings');
  const screens = page.getByRole('navigation', { name: 'Settings screens' });
  const group = screens.getByRole('button', { name: /^Your library/ });
  if ((await group.getAttribute('aria-expanded')) !== 'true') await group.click();
  await screens.getByRole('button', { name: 'Vault & folders' }).click();
  const screen = page.getByTestId('screen-storage');
  await screen.getByRole('navigation', { name: 'Vault & folders sections' }).getByRole('button', { name: 'Where everything is' }).click();
  const locations = screen.getByTestId('locations');
  await locations.waitFor();
  return locations;
}

describe('removing a photo and seeing where everything is, on the real binary', { timeout: TIMEOUT_MS * 8 }, () => {
  const run = withOrrerium({ vault: 'Upkeep Pages' });
  let fixtures;

  before(async () => {
    fixtures = mkdtempSync(join(tmpdir(), 'orrerium-upkeeppages-'));
    const card = join(fixtures, 'card');
    mkdirSync(card);
    ['first.jpg', 'second.jpg', 'third.jpg'].forEach((name, i) => smoothJpeg(card, name, i + 1));
    await importFolder(run.app, card);
    assert.equal(catalogSql(run.app.vault, 'SELECT COUNT(*) FROM photos'), '3');
  });
  after(() => fixtures && rmSync(fixtures, { recursive: true, force: true }));

  it('asks before sending a photo to the Trash from the viewer, keeps it on "Keep it", and sends it on confirming', async () => {
    const { app } = run;
    await withPage(run.browser, { viewport: WIDE, url: app.link }, async (page) => {
      await openPage(page, 'Photos', 'Library');
      await page.getByText(/^3 photos/).waitFor();
      const viewer = await openViewerOn(page, 0);
      const name = await viewer.locator('.caption strong').first().innerText();
      const relPath = catalogSql(app.vault, `SELECT rel_path FROM photos WHERE original_name='${name}' OR rel_path LIKE '%/${name}'`);
      assert.ok(relPath, `no catalog row for ${name}`);
      const file = join(app.vault, relPath);
      assert.ok(existsSync(file));

      await viewer.getByRole('button', { name: 'Send to the Trash…' }).click();
      const question = viewer.getByText(/^Send this photo to the Trash\? Undo, in the side bar, brings it back/);
      await question.waitFor();
      await readScreen(page, 'viewer-remove-confirm');
      await viewer.getByRole('button', { name: 'Keep it' }).click();
      await question.waitFor({ state: 'detached' });
      assert.ok(existsSync(file), '"Keep it" kept the file');
      assert.equal(catalogSql(app.vault, 'SELECT COUNT(*) FROM photos'), '3');

      await viewer.getByRole('button', { name: 'Send to the Trash…' }).click();
      await viewer.getByRole('button', { name: 'Send it to the Trash' }).click();
      await viewer.waitFor({ state: 'detached' });
      await page.getByRole('status').filter({ hasText: /^The photo went to the Trash\.$/ }).waitFor();
      // The sidebar offers the undo at once, on the same page.
      await page.getByTestId('undo-banner').getByRole('button', { name: /Undo available/ }).waitFor({ timeout: 5000 });
      // In a short window the card leaves the rail's pages in sight, the last group included.
      await page.setViewportSize(SMALL);
      const rail = await page.getByTestId('rail-scroll').boundingBox();
      const lastGroup = await page.getByRole('navigation', { name: 'Pages' }).getByRole('button').last().boundingBox();
      assert.ok(lastGroup.y + lastGroup.height <= rail.y + rail.height + 1, `the rail's last group is cut off: ${JSON.stringify({ rail, lastGroup })}`);
      await page.setViewportSize(WIDE);
      await page.getByText(/^2 photos/).waitFor();
      await readScreen(page, 'viewer-removed');

      assert.equal(existsSync(file), false, 'the library file is gone from the library');
      assert.ok(trashedPaths(app.home).includes(file), `the library file is in the Trash: ${JSON.stringify(trashedPaths(app.home))}`);
      assert.equal(catalogSql(app.vault, `SELECT COUNT(*) FROM photos WHERE rel_path='${relPath}'`), '0');
      // The removal can be undone from the Undo card.
      const undo = await ok(app, 'undo_status');
      assert.match(JSON.stringify(undo), /delete_photo|restorable/);
    });
  });

  it('shows a removal that fails in its own words, and keeps the viewer open', async () => {
    const { app } = run;
    await withPage(run.browser, { viewport: WIDE, url: app.link }, async (page) => {
      await openPage(page, 'Photos', 'Library');
      await page.getByText(/^2 photos/).waitFor();
      const viewer = await openViewerOn(page, 0);
      const name = await viewer.locator('.caption strong').first().innerText();
      // Another writer removes the row while the viewer shows it.
      catalogSql(app.vault, `DELETE FROM photos WHERE original_name='${name}' OR rel_path LIKE '%/${name}'`);
      app.skipLibraryCheck('a photo row is removed behind the program on purpose, leaving its files');
      await viewer.getByRole('button', { name: 'Send to the Trash…' }).click();
      await viewer.getByRole('button', { name: 'Send it to the Trash' }).click();
      const toast = page.getByRole('status').filter({ hasText: /not found|not in the catalog/ });
      await toast.waitFor();
      assert.equal(await viewer.isVisible(), true);
      assert.doesNotMatch(await toast.innerText(), /went to the Trash/);
    });
  });

  it('reads in the photos an import brings while the Photos page is open, without Refresh', async () => {
    const { app } = run;
    await withPage(run.browser, { viewport: WIDE, url: app.link }, async (page) => {
      await openPage(page, 'Photos', 'Library');
      const before = Number(catalogSql(app.vault, 'SELECT COUNT(*) FROM photos'));
      await page.getByText(new RegExp(`^${before} photos?`)).waitFor();
      const later = join(fixtures, 'later');
      mkdirSync(later);
      ['fourth.jpg', 'fifth.jpg'].forEach((name, i) => smoothJpeg(later, name, i + 7));
      await importFolder(app, later);
      await page.getByText(new RegExp(`^${before + 2} photos`)).waitFor({ timeout: 8000 });
    });
  });

  it('lists every folder the library uses with its path, and the space each kind of file takes', async () => {
    const { app } = run;
    await withPage(run.browser, { viewport: WIDE, url: app.link }, async (page) => {
      const locations = await openVaultFolders(page);
      const chips = locations.getByTestId('storage-chips');
      await chips.getByText('Library copies').waitFor();
      await chips.getByText('duplicates archive').waitFor();
      await chips.getByText('backups').waitFor();
      const library = locations.locator('[data-key="library"]');
      await library.getByText(app.vault, { exact: true }).waitFor();
      assert.match(await library.innerText(), /can be moved/);
      assert.match(await library.innerText(), /size not measured yet/);
      assert.match(await library.innerText(), /free on this drive/);
      await library.getByRole('button', { name: 'Open' }).waitFor();
      // Every folder the back end lists is shown with its own marks: a way to open it only
      // when it exists, and "not created yet" when it does not.
      const listed = await ok(app, 'storage_locations');
      assert.ok(listed.some((l) => !l.exists), JSON.stringify(listed));
      for (const l of listed) {
        const block = locations.locator(`[data-key="${l.key}"]`);
        const text = await block.innerText();
        assert.ok(text.includes(l.label) && text.includes(l.path), `${l.key}: ${text}`);
        assert.equal(/not created yet/.test(text), !l.exists, `${l.key}: ${text}`);
        assert.equal(/not in use/.test(text), l.inactive, `${l.key}: ${text}`);
        assert.equal(await block.getByRole('button', { name: 'Open' }).count(), l.exists ? 1 : 0, l.key);
      }
      const text = await readScreen(page, 'where-everything-is');
      assert.match(text, /Every folder Orrerium uses, with its full path\./);
    });
  });
});

describe('the same screens in the browser preview', { timeout: TIMEOUT_MS * 6 }, () => {
  const run = withOrrerium();

  it('removes a made-up photo from the viewer, lists the folders, and runs the Maintenance screens', async () => {
    await withPage(run.browser, { viewport: WIDE, url: `${run.app.origin}/?demo` }, async (page) => {
      const problems = watchPreview(page);
      await openPage(page, 'Photos', 'Library');
      await page.locator('.tile[data-position="0"]').waitFor();
      const before = Number((await page.getByText(/^[\d,]+ photos/).first().innerText()).match(/^([\d,]+)/)[1].replace(/,/g, ''));
      const viewer = await openViewerOn(page, 0);
      await viewer.getByRole('button', { name: /^(Send to the Trash|Remove from library)…$/ }).click();
      await viewer.getByRole('button', { name: /^(Send it to the Trash|Remove it from the library)$/ }).click();
      await viewer.waitFor({ state: 'detached' });
      await page.getByRole('status').filter({ hasText: /went to the Trash\.|Removed from your library\./ }).waitFor();
      await page.getByText(new RegExp(`^${(before - 1).toLocaleString('en-US')} photos`)).waitFor();

      const locations = await openVaultFolders(page);
      await locations.locator('[data-key="raw_vault"]').getByText('not in use').waitFor();
      await readScreen(page, 'preview-where-everything-is');

      await openMaintenanceScreen(page, 'Health & tools');
      const screen = page.getByTestId('screen-health');
      await screen.locator('#verify').getByRole('button', { name: 'Check the library', exact: true }).click();
      const tiles = screen.getByTestId('check-tiles');
      await tiles.waitFor();
      assert.match(await tiles.innerText(), /1\s+missing files/i);
      assert.match(await tiles.innerText(), /2\s+leftover files/i);
      await screen.getByRole('button', { name: 'Send 2 leftover files to the Trash' }).click();
      await screen.getByTestId('leftovers-sent').getByText('Sent 2 leftover files to the Trash.').waitFor();
      await screen.getByRole('button', { name: /^Send \d+ leftover/ }).waitFor({ state: 'detached' });
      const cleanup = screen.locator('#cleanup');
      await cleanup.getByRole('button', { name: 'Clear 7 leftovers' }).click();
      await cleanup.getByTestId('cleanup-done').getByText(/^Cleared 1 empty group, 2 members with no group, 3 stale archive rows and 1 empty folder\./).waitFor();
      await cleanup.getByRole('button', { name: 'Nothing to clean up' }).waitFor();
      await readScreen(page, 'preview-health');

      // Remove all data, behind the typed DELETE, sends the made-up vault's data away.
      await openMaintenanceScreen(page, 'Remove all data');
      const danger = page.getByTestId('screen-danger');
      await danger.getByRole('button', { name: 'Remove all Orrerium data…' }).click();
      await danger.getByPlaceholder('DELETE').fill('DELETE');
      await danger.getByRole('button', { name: 'Send it all to the Trash' }).click();
      const report = danger.getByTestId('removal-report');
      await report.waitFor();
      assert.match(await report.innerText(), /^Sent \d+ items? to the Trash \(/);
      await readScreen(page, 'preview-removed');
      assert.deepEqual(problems, []);
    });
  });
});
