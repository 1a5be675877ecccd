// Settings › Health & tools and Remove all data on the real binary: checking a throwaway
// vault planted with a missing, two leftover and one unknown file and a side file whose photo
// is gone, sending the leftovers to
// the test's own Trash, clearing leftover rows and empty folders, and removing everything
// Orrerium made for the vault behind a typed DELETE, while the other vault stays listed.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { TIMEOUT_MS, VAULT_ENV, callCommand, catalogSql, createVault, launchBrowser, ok, openHealthTools, openMaintenanceScreen, startOrrerium } from './harness.mjs';

const shots = process.env.ORRERIUM_SHOTS ?? null;
const shot = async (page, name) => {
  if (shots) await page.screenshot({ path: join(shots, name), fullPage: true });
};

function put(path, text = 'x') {
  mkdirSync(join(path, '..'), { recursive: true });
  writeFileSync(path, text);
}

function trashed(home) {
  const info = join(home, '.local', 'share', 'Trash', 'info');
  if (!existsSync(info)) return [];
  return readdirSync(info).map((name) => name.replace(/\.trashinfo$/, ''));
}



describe('library upkeep from Settings on the real binary', { timeout: TIMEOUT_MS * 8 }, () => {
  let app;
  let browser;
  let throwaway;
  const problems = [];

  before(async () => {
    app = await startOrrerium({ env: VAULT_ENV, vault: 'Keep' });
    throwaway = await createVault(app, 'Throwaway');
    const hash = 'a'.repeat(64);
    catalogSql(
      throwaway,
      `INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES (1,'${hash}',1,'t',2024,5,'2024/05/kept.jpg','kept.jpg'),(2,'${'e'.repeat(64)}',1,'t',2024,5,'2024/05/gone.jpg','gone.jpg');
       INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (1,'original_copy','2024/05/kept.jpg',1),(2,'original_copy','2024/05/gone.jpg',1),(1,'thumb','.orrerium/thumbs/aa/${hash}.jpg',14);
       INSERT INTO dup_groups(id, kind) VALUES (9,'exact');`,
    );
    put(join(throwaway, '2024/05/kept.jpg'));
    put(join(throwaway, '2024/05/stray.jpg'));
    // A Takeout JSON left behind by a photo that is gone.
    put(join(throwaway, '2024/05/left.jpg.json'), '{}');
    put(join(throwaway, `.orrerium/thumbs/aa/${hash}.jpg`), 'live thumbnail');
    put(join(throwaway, `.orrerium/thumbs/dd/${'d'.repeat(64)}.jpg`), 'stale');
    put(join(throwaway, `.orrerium/derived/hq/dd/${'d'.repeat(64)}.jpg`), 'stale');
    mkdirSync(join(throwaway, '2019/03'), { recursive: true });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  it('checks the library, clears leftovers and removes all data of the throwaway vault', async () => {
    const page = await openHealthTools(browser, app, problems);
    const screen = page.getByTestId('screen-health');

    // Check the library: one missing, two leftovers, one unknown photo.
    await screen.locator('#verify').getByRole('button', { name: 'Check the library', exact: true }).click();
    const tiles = screen.getByTestId('check-tiles');
    await tiles.waitFor();
    assert.match(await tiles.innerText(), /1\s+missing files/i);
    assert.match(await tiles.innerText(), /2\s+leftover files/i);
    assert.match(await tiles.innerText(), /1\s+photos the catalog does not know/i);
    assert.match(await tiles.innerText(), /1\s+side files of photos that are gone/i);
    await screen.getByRole('list', { name: 'Side files of photos that are gone' }).getByText('2024/05/left.jpg.json').waitFor();
    await screen.getByRole('list', { name: 'Missing files' }).getByText('2024/05/gone.jpg').waitFor();
    await screen.getByRole('list', { name: 'Photos the catalog does not know' }).getByText('2024/05/stray.jpg').waitFor();
    await shot(page, 'health-1380.png');

    await screen.getByRole('button', { name: 'Send 2 leftover files to the Trash' }).click();
    await screen.getByTestId('leftovers-sent').getByText('Sent 2 leftover files to the Trash.').waitFor();
    // The check runs again by itself and finds none left.
    await screen.getByRole('button', { name: /^Send \d+ leftover/ }).waitFor({ state: 'detached' });
    assert.ok(existsSync(join(throwaway, `.orrerium/thumbs/aa/${'a'.repeat(64)}.jpg`)), 'the live thumbnail stays');
    assert.ok(existsSync(join(throwaway, '2024/05/stray.jpg')), 'the unknown photo stays');
    assert.equal(trashed(app.home).filter((n) => n.startsWith('d'.repeat(64))).length, 2, JSON.stringify(trashed(app.home)));

    // Leftover clean-up: an empty group and two empty date folders.
    const cleanup = screen.locator('#cleanup');
    const clear = cleanup.getByRole('button', { name: 'Clear 3 leftovers' });
    await clear.waitFor();
    await clear.click();
    await cleanup
      .getByTestId('cleanup-done')
      .getByText('Cleared 1 empty group, 0 members with no group, 0 stale archive rows and 2 empty folders. No file was removed.')
      .waitFor();
    await cleanup.getByRole('button', { name: 'Nothing to clean up' }).waitFor();
    assert.equal(existsSync(join(throwaway, '2019')), false);

    await page.setViewportSize({ width: 940, height: 620 });
    await shot(page, 'health-940.png');
    await page.setViewportSize({ width: 1380, height: 900 });

    // Remove all data: nothing happens until DELETE is typed exactly.
    await openMaintenanceScreen(page, 'Remove all data');
    const danger = page.getByTestId('screen-danger');
    await danger.getByRole('button', { name: 'Remove all Orrerium data…' }).click();
    const send = danger.getByRole('button', { name: 'Send it all to the Trash' });
    const typed = danger.getByPlaceholder('DELETE');
    await typed.fill('delete');
    assert.equal(await send.isDisabled(), true);
    await shot(page, 'danger-1380.png');
    await page.setViewportSize({ width: 940, height: 620 });
    await shot(page, 'danger-940.png');
    await page.setViewportSize({ width: 1380, height: 900 });
    await typed.fill('DELETE');
    await send.click();
    const report = danger.getByTestId('removal-report');
    await report.waitFor();
    assert.match(await report.innerText(), /^Sent \d+ items? to the Trash \(/);
    await shot(page, 'danger-done-1380.png');

    assert.equal(existsSync(join(throwaway, '.orrerium', 'catalog.db')), false);
    assert.ok(existsSync(join(throwaway, '2024/05/kept.jpg')), 'the copied photos stay when the box is not ticked');
    const listed = (await ok(app, 'vault_list')).map((v) => v.name);
    assert.deepEqual(listed, ['Keep']);
    assert.equal((await ok(app, 'get_settings')).library_root, null);
    assert.deepEqual(problems, []);
    await page.close();
  });
});
