// Settings › What leaves this computer on the real binary: the two questions of what Orrerium
// may send. The lessons switch saves at once and stamps the consent time; the photos switch
// opens a panel that takes SHARE only in capitals (spaces around it set aside), and turning
// photos off needs no panel. The Steward profile section stands on Steward & AI.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { TIMEOUT_MS, VAULT_ENV, catalogSql, launchBrowser, ok, openFoot, readScreen, startOrrerium } from './harness.mjs';

async function openSettingsScreen(page, label) {
  const screens = page.getByRole('navigation', { name: 'Settings screens' });
  const group = screens.getByRole('button', { name: /^Steward & privacy/ });
  if ((await group.getAttribute('aria-expanded')) !== 'true') await group.click();
  await screens.getByRole('button', { name: label, exact: true }).click();
}

describe('the sharing consent section on the real binary', { timeout: TIMEOUT_MS * 4 }, () => {
  let app;
  let browser;
  const problems = [];

  before(async () => {
    app = await startOrrerium({ env: VAULT_ENV, vault: 'Sharing' });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  it('saves each switch on its own and asks for SHARE before photos', async () => {
    const page = await browser.newPage({ viewport: { width: 1380, height: 900 } });
    page.setDefaultTimeout(TIMEOUT_MS);
    page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
    await page.goto(app.link);
    await openFoot(page, 'Settings');
    await openSettingsScreen(page, 'What leaves this computer');
    const section = page.getByTestId('sharing-consent');
    await section.getByText('Two separate questions, and saying yes to one is never saying yes to the other.').waitFor();
    const line = section.getByTestId('photo-channel-line');
    await line.waitFor();
    assert.equal(await line.innerText(), 'Photo training: off');
    // The consent disclosure lists the fields a lesson carries.
    await section.getByText('Exactly this, and nothing else:').waitFor();
    const shown = await readScreen(page, 'sharingconsent-ready');
    // The version badge and the sentences about the photo channel name the same stage of the
    // release; no sentence names another.
    const badge = await page.getByTitle('Orrerium version').innerText();
    const stage = badge.match(/^(\w+) V /)?.[1];
    assert.ok(stage, badge);
    const stages = new Set([...shown.matchAll(/\b(alpha|beta)\b/gi)].map((m) => m[1].toLowerCase()));
    assert.deepEqual([...stages], [stage.toLowerCase()], shown);
    await section.getByText(`During the ${stage.toLowerCase()}, you can send some of your photos`).waitFor();

    // Lessons: one tick saves, and the consent time is stamped.
    const lessons = section.getByRole('checkbox', { name: 'Sorting lessons' });
    await lessons.check();
    await section.getByText('Saved.', { exact: true }).waitFor();
    assert.equal((await ok(app, 'get_settings')).steward_sharing, true);
    assert.equal(catalogSql(app.vault, "SELECT COUNT(*) FROM steward_meta WHERE key='consent_granted_at';").trim(), '1');
    assert.equal((await ok(app, 'get_settings')).training_photos_opt_in, false);

    // Photos: ticking asks first; cancelling changes nothing.
    const photos = section.getByRole('checkbox', { name: 'Photos for training (beta)' });
    await photos.click();
    assert.equal(await photos.isChecked(), false);
    const confirm = section.getByRole('button', { name: 'Send my photos for training' });
    await confirm.waitFor();
    await section.getByRole('button', { name: 'Never mind' }).click();
    await confirm.waitFor({ state: 'detached' });
    assert.equal((await ok(app, 'get_settings')).training_photos_opt_in, false);

    // The word in lower case is not enough; in capitals with spaces around it, it is.
    await photos.click();
    const word = section.getByPlaceholder('SHARE');
    await word.fill('share');
    assert.equal(await confirm.isDisabled(), true);
    await word.fill('SHA RE');
    assert.equal(await confirm.isDisabled(), true);
    await word.fill('  SHARE ');
    assert.equal(await confirm.isDisabled(), false);
    await readScreen(page, 'sharingconsent-asking');
    await confirm.click();
    await section.getByText('Photo training: on — no server key yet, so nothing can be sent').waitFor();
    assert.equal(await photos.isChecked(), true);
    assert.equal((await ok(app, 'get_settings')).training_photos_opt_in, true);

    // Off needs no panel.
    await photos.click();
    await section.getByText('Photo training: off', { exact: true }).waitFor();
    assert.equal(await confirm.count(), 0);
    assert.equal((await ok(app, 'get_settings')).training_photos_opt_in, false);
    assert.equal((await ok(app, 'get_settings')).steward_sharing, true);

    // Lessons off: the held lessons and the consent time go.
    await lessons.uncheck();
    await section.getByText('Saved.', { exact: true }).waitFor();
    assert.equal((await ok(app, 'get_settings')).steward_sharing, false);
    assert.equal(catalogSql(app.vault, "SELECT COUNT(*) FROM steward_meta WHERE key='consent_granted_at';").trim(), '0');

    // The Steward profile, on Steward & AI.
    await openSettingsScreen(page, 'Steward & AI');
    const profile = page.locator('#steward');
    await profile.getByText('Carry your Steward to another machine.').waitFor();
    await profile.getByRole('button', { name: 'Export profile…' }).waitFor();
    await profile.getByRole('button', { name: 'Import profile…' }).waitFor();
    await readScreen(page, 'stewardprofile-ready');

    // "Full detail" leads to the Help article that writes every field out, not to a file name.
    await openSettingsScreen(page, 'What leaves this computer');
    await section.waitFor();
    assert.doesNotMatch(await page.getByTestId('settings-page').innerText(), /\\|why-we-collect-data/);
    await section.getByTestId('full-detail').click();
    await page.locator('#privacy.lit').getByRole('heading', { name: 'Never sent, and there is no switch for it' }).waitFor();
    await page.waitForFunction(() => {
      const box = document.getElementById('privacy').getBoundingClientRect();
      return box.top >= 0 && box.top < window.innerHeight / 2;
    });
    await readScreen(page, 'sharingconsent-full-detail');
    assert.deepEqual(problems, []);
  });
});
