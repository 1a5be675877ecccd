// Deleting a vault through the Delete panel of the Vaults page, and moving one through
// Settings › Vault & folders, on the real binary; then the same panels in the browser
// preview. The deleted vault's folder must land in the test's own Trash (XDG_DATA_HOME), and
// a wrong name or a wait that is not over must leave everything where it was.

import assert from 'node:assert/strict';
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statfsSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { TIMEOUT_MS, VAULT_ENV, callCommand, launchBrowser, ok, openFoot, startOrrerium, withOrrerium } from './harness.mjs';

const shots = process.env.ORRERIUM_SHOTS ?? null;
const shot = async (page, name) => {
  if (shots) await page.screenshot({ path: join(shots, name), fullPage: false });
};

function dataHome(home) {
  return join(home, '.local', 'share', 'Orrerium');
}


function trashNames(home) {
  const files = join(home, '.local', 'share', 'Trash', 'files');
  return existsSync(files) ? readdirSync(files) : [];
}

// Moves the first request for `path` back by `seconds`, as if it had been asked for then.
function ageRequest(home, path, seconds) {
  const file = join(dataHome(home), 'vaultdelete-cooling.json');
  const doc = JSON.parse(readFileSync(file, 'utf8'));
  assert.ok(doc.vaults[path], `no cooling-off record for ${path}: ${JSON.stringify(doc)}`);
  doc.vaults[path].started_at -= seconds;
  writeFileSync(file, JSON.stringify(doc, null, 2));
}

async function showArchived(vaults) {
  // The archived vaults' card appears once the list is read, folded.
  const toggle = vaults.getByRole('button', { name: /^(Show \d+|Hide)$/ });
  await toggle.waitFor();
  if ((await toggle.innerText()).startsWith('Show')) await toggle.click();
}

describe('the Delete a vault panel on the real binary', { timeout: TIMEOUT_MS * 6 }, () => {
  let app;
  let browser;
  let page;
  const problems = [];
  let ready;
  let cooling;

  before(async () => {
    app = await startOrrerium({ env: VAULT_ENV, vault: 'Keep' });
    // Two more vaults, archived: one asked about a day and more ago, one asked about just now.
    ready = await makeArchived('Old Scans');
    cooling = await makeArchived('Still Cooling');
    await ok(app, 'vault_delete_request', { path: ready });
    await ok(app, 'vault_delete_request', { path: cooling });
    ageRequest(app.home, ready, 86_400 + 60);
    browser = await launchBrowser();
    page = await browser.newPage({ viewport: { width: 1380, height: 900 } });
    page.setDefaultTimeout(TIMEOUT_MS);
    page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
    await page.goto(app.link);
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  async function makeArchived(name) {
    await ok(app, 'vault_create', { name, drive: null });
    const path = (await ok(app, 'get_settings')).library_root;
    writeFileSync(join(path, 'note.txt'), `the ${name} vault`);
    await ok(app, 'vault_open', { path: app.vault });
    await ok(app, 'vault_archive', { path });
    return path;
  }

  function row(vaults, name) {
    return vaults.getByTestId('vault-row').filter({ has: page.getByText(name, { exact: true }) });
  }

  it('refuses a vault still cooling off and a wrong name, then sends a ready vault to the Trash', async () => {
    // Three vaults are registered, so the page opens on the vault chooser.
    const vaults = page.getByTestId('launch-mode');
    await vaults.waitFor();
    await showArchived(vaults);

    // Still cooling off: the gate says so and the Trash button stays disabled.
    await row(vaults, 'Still Cooling').getByRole('button', { name: 'Send to the Trash…' }).click();
    let panel = page.getByTestId('delete-vault-panel');
    await panel.getByTestId('gate-cooling').getByText('Cooling off').waitFor();
    assert.match(await panel.getByTestId('gate-cooling').innerText(), /It can be deleted from .*, about 24 more hours\./);
    await panel.getByText('A gate above is still shut. The reason is written beside it.').waitFor();
    assert.equal(await panel.getByRole('button', { name: 'Send this vault to the Trash…' }).isDisabled(), true);
    // Asked already: no second request is offered.
    assert.equal(await panel.getByRole('button', { name: 'Ask to delete this vault' }).count(), 0);
    await shot(page, 'vault-delete-cooling.png');
    // The back end refuses the same delete with its own sentence, and nothing moves.
    const early = await callCommand(app, 'vault_delete_guarded', { path: cooling, confirm: 'Still Cooling' });
    assert.equal(early.ok, false);
    assert.match(early.value, /is still cooling off\. About \d+ more hour\(s\)\. Nothing has been touched/);
    assert.equal(existsSync(join(cooling, 'note.txt')), true);
    await row(vaults, 'Still Cooling').getByRole('button', { name: 'Send to the Trash…' }).click();
    await panel.waitFor({ state: 'detached' });

    // Ready: the name must be typed exactly, letter case and spaces counting.
    await row(vaults, 'Old Scans').getByRole('button', { name: 'Send to the Trash…' }).click();
    panel = page.getByTestId('delete-vault-panel');
    await panel.getByTestId('gate-cooling').getByText('Cooling-off finished').waitFor();
    await panel.getByTestId('gate-trash').getByText('The Trash has room').waitFor();
    await panel.getByText('photographs in the catalog', { exact: false }).waitFor();
    await panel.getByRole('button', { name: 'Send this vault to the Trash…' }).click();
    const field = panel.getByPlaceholder('Old Scans');
    const confirm = panel.getByRole('button', { name: 'Send it to the Trash' });
    for (const wrong of ['old scans', 'Old Scans ', ' Old Scans', 'Old Scan']) {
      await field.fill(wrong);
      assert.equal(await confirm.isDisabled(), true, `"${wrong}" enabled the delete`);
    }
    const wrongName = await callCommand(app, 'vault_delete_guarded', { path: ready, confirm: 'Old Scan' });
    assert.equal(wrongName.ok, false);
    assert.equal(wrongName.value, 'Type the vault\'s name exactly to confirm: “Old Scans”.');
    assert.equal(existsSync(join(ready, 'note.txt')), true);
    assert.deepEqual(trashNames(app.home), []);
    await field.fill('Old Scans');
    await shot(page, 'vault-delete-confirm.png');
    await confirm.click();

    // The page closes the panel and lists the vaults as the back end left them.
    await panel.waitFor({ state: 'detached' });
    await row(vaults, 'Still Cooling').waitFor();
    // The list is read again after the panel closes; on a busy machine that reply comes later.
    await row(vaults, 'Old Scans').waitFor({ state: 'detached' });
    assert.equal(existsSync(ready), false);
    assert.deepEqual(trashNames(app.home), ['Old Scans']);
    assert.equal(readFileSync(join(app.home, '.local', 'share', 'Trash', 'files', 'Old Scans', 'note.txt'), 'utf8'), 'the Old Scans vault');
    const listed = (await ok(app, 'vault_list')).map((v) => v.name).sort();
    assert.deepEqual(listed, ['Keep', 'Still Cooling']);
    assert.deepEqual(problems, []);
  });
});

// The move needs a second file system: the home (and with it the default vault place) on
// the shared-memory tmpfs, the vault in the temporary folder.
function secondFileSystem() {
  try {
    const shm = statfsSync('/dev/shm');
    return shm.type !== statfsSync(tmpdir()).type ? null : 'the temporary folder is on the same kind of file system as /dev/shm';
  } catch {
    return 'there is no /dev/shm here';
  }
}

describe('the vault move in Settings on the real binary', { timeout: TIMEOUT_MS * 8, skip: secondFileSystem() ?? false }, () => {
  let app;
  let browser;
  let page;
  const problems = [];
  let source;
  let fixtures;

  before(async () => {
    // A vault made by the program, then copied outside the vault places and registered there.
    const maker = await startOrrerium({ env: VAULT_ENV, vault: 'Family' });
    fixtures = mkdtempSync(join(tmpdir(), 'orrerium-e2e-move-'));
    source = join(fixtures, 'Family');
    let registry;
    let settings;
    try {
      // Files laid in by hand, no row for any of them: a vault big enough for the move to take a while.
      maker.skipLibraryCheck('its files are laid in by hand with no rows');
      mkdirSync(join(maker.vault, '2024', '07'), { recursive: true });
      for (let i = 0; i < 24; i++) writeFileSync(join(maker.vault, '2024', '07', `IMG_${i}.jpg`), Buffer.alloc(150_000 + i, i));
      await ok(maker, 'vault_list');
      cpSync(maker.vault, source, { recursive: true });
      const swap = (text) => text.split(maker.vault).join(source);
      registry = swap(readFileSync(join(dataHome(maker.home), 'vaults.json'), 'utf8'));
      settings = swap(readFileSync(join(dataHome(maker.home), 'settings.json'), 'utf8'));
    } finally {
      await maker.stop();
    }
    app = await startOrrerium({
      env: { ORRERIUM_ALLOW_ANY_FS: '1' },
      tmpRoot: '/dev/shm',
      prepare: (home) => {
        mkdirSync(dataHome(home), { recursive: true });
        writeFileSync(join(dataHome(home), 'vaults.json'), registry);
        writeFileSync(join(dataHome(home), 'settings.json'), settings);
      },
    });
    app.skipLibraryCheck('the vault it moves holds files laid in by hand with no rows');
    browser = await launchBrowser();
    page = await browser.newPage({ viewport: { width: 940, height: 620 } });
    page.setDefaultTimeout(TIMEOUT_MS);
    page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
    await page.goto(app.link);
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
    if (fixtures) rmSync(fixtures, { recursive: true, force: true });
  });

  it('previews the move, asks for MOVE, follows it to done and then describes the vault at its new place', async () => {
    await openFoot(page, 'Settings');
    const screens = page.getByRole('navigation', { name: 'Settings screens' });
    const libraryGroup = screens.getByRole('button', { name: /^Your library/ });
    if ((await libraryGroup.getAttribute('aria-expanded')) !== 'true') await libraryGroup.click();
    await screens.getByRole('button', { name: 'Vault & folders' }).click();
    const screen = page.getByTestId('screen-storage');
    await screen.getByTestId('this-vault').getByText(source, { exact: true }).waitFor();
    // Every section of the screen is offered, the RAW return among them.
    const bar = screen.getByRole('navigation', { name: 'Vault & folders sections' });
    assert.deepEqual(await bar.getByRole('button').allInnerTexts(), ['This vault', 'Library folders', 'Where everything is', 'Copies Orrerium makes', 'Move RAW files back into the library']);

    await bar.getByRole('button', { name: 'Library folders' }).click();
    const panel = screen.getByTestId('move-panel');
    await panel.getByRole('button', { name: 'Show me what would move' }).click();
    const destination = join(app.home, 'Pictures', 'Orrerium', 'Family');
    await panel.getByTestId('move-preview').getByText(`moving to ${destination}`, { exact: false }).waitFor();
    await panel.getByRole('button', { name: 'Move this vault now…' }).click();
    const confirm = panel.getByRole('button', { name: 'Move this vault', exact: true });
    const field = panel.getByPlaceholder('MOVE');
    for (const wrong of ['move', 'Move', 'MOVES', ' MOVE', 'MOVE ']) {
      await field.fill(wrong);
      assert.equal(await confirm.isDisabled(), true, `"${wrong}" enabled the move`);
    }
    await field.fill('MOVE');
    await shot(page, 'vault-move-confirm.png');
    await confirm.click();

    await panel.getByTestId('move-done').waitFor({ timeout: 120_000 });
    await shot(page, 'vault-move-done.png');
    assert.equal(existsSync(join(destination, '2024', '07', 'IMG_23.jpg')), true);
    assert.equal(readFileSync(join(destination, '2024', '07', 'IMG_5.jpg')).length, 150_005);
    // The screen read the settings and the vault list again: it names the new place.
    await screen.getByTestId('this-vault').getByText(destination, { exact: true }).waitFor();
    assert.equal((await ok(app, 'get_settings')).library_root, destination);
    assert.deepEqual(problems, []);
  });
});

describe('a library found gone at launch, in Settings on the real binary', { timeout: TIMEOUT_MS * 6 }, () => {
  let app;
  let browser;
  let page;
  const problems = [];
  let library;

  before(async () => {
    // A vault made by the program; the next start finds its folder back, but empty.
    const maker = await startOrrerium({ env: VAULT_ENV, vault: 'Emptied' });
    let registry;
    let settings;
    try {
      await ok(maker, 'vault_list');
      registry = readFileSync(join(dataHome(maker.home), 'vaults.json'), 'utf8');
      settings = readFileSync(join(dataHome(maker.home), 'settings.json'), 'utf8');
    } finally {
      await maker.stop();
    }
    app = await startOrrerium({
      env: VAULT_ENV,
      prepare: (home) => {
        const swap = (text) => text.split(maker.home).join(home);
        library = swap(maker.vault);
        mkdirSync(library, { recursive: true });
        mkdirSync(dataHome(home), { recursive: true });
        writeFileSync(join(dataHome(home), 'vaults.json'), swap(registry));
        writeFileSync(join(dataHome(home), 'settings.json'), swap(settings));
      },
    });
    browser = await launchBrowser();
    page = await browser.newPage({ viewport: { width: 940, height: 620 } });
    page.setDefaultTimeout(TIMEOUT_MS);
    page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
    await page.goto(app.link);
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  it('says so from the start, and choosing the folder again sets a new library up in it', async () => {
    await openFoot(page, 'Settings');
    const gone = page.getByTestId('library-gone');
    await gone.getByRole('heading', { name: 'Orrerium cannot find your library' }).waitFor();
    await gone.getByText(`The catalog of the library at ${library} is gone: `, { exact: false }).waitFor();
    // Not told as a file the data home could not move.
    assert.equal(await page.getByRole('heading', { name: 'Orrerium could not move some of its files' }).count(), 0);
    assert.equal(existsSync(join(library, '.orrerium')), false, 'nothing is made before the folder is chosen again');
    await shot(page, 'library-gone.png');

    await gone.getByRole('button', { name: `Choose ${library} again` }).click();
    await page.getByTestId('library-gone-done').getByText(`Orrerium set up a new, empty library in ${library}.`).waitFor();
    assert.equal(existsSync(join(library, '.orrerium', 'catalog.db')), true);
    await shot(page, 'library-chosen.png');
    assert.equal((await ok(app, 'get_stats')).photo_count ?? 0, 0);
    // The launch's sentence is taken back: the banner does not come again.
    assert.deepEqual(await ok(app, 'datahome_migration_errors'), []);
    assert.deepEqual(problems, []);
  });
});

describe('the vault panels in the browser preview', { timeout: TIMEOUT_MS * 6 }, () => {
  const run = withOrrerium();

  for (const viewport of [
    { width: 1380, height: 900 },
    { width: 940, height: 620 },
  ]) {
    it(`shows the Delete panel and the Vault & folders screen at ${viewport.width}×${viewport.height}`, async () => {
      const context = await run.browser.newContext({ viewport });
      // The page's clock runs as the real one until the test moves it on: the preview plays a
      // vault move out over seconds of the page's time, which the test need not sit through.
      await context.clock.install();
      const page = await context.newPage();
      page.setDefaultTimeout(TIMEOUT_MS);
      const problems = [];
      page.on('pageerror', (error) => problems.push(error.message));
      try {
        await page.goto(`${run.app.origin}/?demo=launch`);
        const launch = page.getByTestId('launch-mode');
        await launch.waitFor();
        await showArchived(launch);
        const rowOf = (name) => launch.getByTestId('vault-row').filter({ has: page.getByText(name, { exact: true }) });

        // A vault on a drive without a Trash: the move aside is recommended and is the way out.
        await rowOf('Trip 2019').getByRole('button', { name: 'Send to the Trash…' }).click();
        let panel = page.getByTestId('delete-vault-panel');
        await panel.getByTestId('gate-trash').getByText('No Trash on that drive').waitFor();
        await panel.getByText('Not asked for yet').waitFor();
        await panel.getByText('The Trash on that drive cannot take this vault', { exact: false }).waitFor();
        await shot(page, `vault-delete-preview-${viewport.width}.png`);
        await panel.getByRole('button', { name: 'Ask to delete this vault' }).click();
        await panel.getByTestId('gate-cooling').getByText('Cooling off').waitFor();
        assert.equal(await panel.getByRole('button', { name: 'Send this vault to the Trash…' }).isDisabled(), true);
        await panel.getByRole('button', { name: 'Move it aside instead' }).click();
        await panel.getByPlaceholder('MOVE').fill('MOVE');
        await panel.getByRole('button', { name: 'Move it aside', exact: true }).click();
        await panel.waitFor({ state: 'detached' });
        assert.equal(await rowOf('Trip 2019').count(), 0);

        // A vault asked about more than a day ago goes to the Trash after its name is typed.
        await rowOf('Old Scans').getByRole('button', { name: 'Send to the Trash…' }).click();
        panel = page.getByTestId('delete-vault-panel');
        await panel.getByText('Cooling-off finished').waitFor();
        await panel.getByText('This vault\'s data that sits outside its folder (1)').waitFor();
        await panel.getByRole('button', { name: 'Send this vault to the Trash…' }).click();
        await panel.getByPlaceholder('Old Scans').fill('Old Scans');
        await panel.getByRole('button', { name: 'Send it to the Trash' }).click();
        await panel.waitFor({ state: 'detached' });
        assert.equal(await rowOf('Old Scans').count(), 0);

        // Settings › Vault & folders: the open vault lives outside, so the move is offered.
        await launch.getByRole('button', { name: 'Continue to Photo Library' }).click();
        await openFoot(page, 'Settings');
        const screens = page.getByRole('navigation', { name: 'Settings screens' });
        const libraryGroup = screens.getByRole('button', { name: /^Your library/ });
        if ((await libraryGroup.getAttribute('aria-expanded')) !== 'true') await libraryGroup.click();
        await screens.getByRole('button', { name: 'Vault & folders' }).click();
        const screen = page.getByTestId('screen-storage');
        await screen.getByText('48,213 photos · 3.0 GB', { exact: false }).waitFor();
        await screen.getByRole('button', { name: 'Switch vault (1 other)…' }).waitFor();
        await shot(page, `vault-settings-${viewport.width}.png`);
        await screen.getByRole('navigation').getByRole('button', { name: 'Library folders' }).click();
        const move = screen.getByTestId('move-panel');
        await move.getByRole('button', { name: 'Show me what would move' }).click();
        await move.getByRole('button', { name: 'Move this vault now…' }).click();
        await move.getByPlaceholder('MOVE').fill('MOVE');
        await move.getByRole('button', { name: 'Move this vault', exact: true }).click();
        await move.getByTestId('move-line').waitFor();
        await shot(page, `vault-move-running-${viewport.width}.png`);
        await move.getByRole('button', { name: 'Pause' }).click();
        await move.getByTestId('move-stopped').waitFor();
        await move.getByRole('button', { name: 'Resume the move…' }).click();
        await move.getByPlaceholder('MOVE').fill('MOVE');
        await move.getByRole('button', { name: 'Resume the move', exact: true }).click();
        await move.getByTestId('move-line').waitFor();
        // The rest of the move, at once: the preview's move takes 12 s of the page's time.
        await page.clock.fastForward(13_000);
        await move.getByTestId('move-done').waitFor();

        // The cache section: the counts, and emptying it.
        await screen.getByRole('navigation').getByRole('button', { name: 'Copies Orrerium makes' }).click();
        await screen.getByText('25.0 GB limit. Past this, the oldest working copies are removed.').waitFor();
        const clear = screen.getByRole('button', { name: 'Clear cached working copies now' });
        await clear.click();
        await page.waitForFunction(() =>
          [...document.querySelectorAll('button')].some((b) => b.textContent?.trim() === 'Clear cached working copies now' && b.disabled),
        );
        await shot(page, `vault-copies-${viewport.width}.png`);
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
      }
    });
  }
});
