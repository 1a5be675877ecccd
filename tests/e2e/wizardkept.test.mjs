// The New vault wizard on the real binary, left open while the user goes to another page of
// the rail: coming back finds it on the same step with every choice made so far; closing it
// forgets them, so the next visit shows the Vaults page without it.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { TIMEOUT_MS, VAULT_ENV, WIDE, frameReady, openPage, readScreen, withOrrerium, withPage } from './harness.mjs';

async function openVaults(page) {
  await frameReady(page);
  await page.getByTitle(/Click to switch vaults/).click();
  const vaults = page.getByTestId('vaults-page');
  await vaults.waitFor();
  return vaults;
}

describe('the New vault wizard kept across pages', { timeout: TIMEOUT_MS * 4 }, () => {
  const run = withOrrerium({ vault: 'Everyday', env: VAULT_ENV });

  it('comes back on the step it was left at, with its choices, until it is closed', async () => {
    await withPage(run.browser, { viewport: WIDE, url: run.app.link }, async (page) => {
      const problems = [];
      page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
      let vaults = await openVaults(page);
      await vaults.getByRole('button', { name: 'New vault…' }).click();
      const wizard = page.getByTestId('new-vault-wizard');
      await wizard.getByRole('textbox', { name: 'Vault name' }).fill('Kept Trip');
      await wizard.getByRole('radio', { name: /^Move videos into the video folder/ }).check();
      await wizard.getByRole('button', { name: 'Next: Folders' }).click();
      await wizard.getByRole('radio', { name: /^Year and month name/ }).check();
      await wizard.getByRole('button', { name: 'Next: Source files' }).click();
      await wizard.getByRole('radio', { name: /^Clear out the source files/ }).check();
      await wizard.getByRole('button', { name: 'Next: Protected copy' }).click();
      await wizard.getByRole('radio', { name: /^Decide later/ }).check();

      // Away to the Photos page and back again, twice: the wizard stays where it was.
      for (let visit = 0; visit < 2; visit++) {
        await openPage(page, 'Photos', 'Library');
        assert.equal(await wizard.count(), 0);
        vaults = await openVaults(page);
        await wizard.waitFor();
        const rail = wizard.getByRole('navigation', { name: 'Vault setup steps' });
        assert.match(await rail.locator('[aria-current="step"]').innerText(), /Protected copy/);
        assert.equal(await wizard.getByRole('radio', { name: /^Decide later/ }).isChecked(), true);
      }
      await readScreen(page, 'wizard-kept');

      // Every earlier choice is still there.
      await wizard.getByRole('button', { name: 'Back: Source files' }).click();
      assert.equal(await wizard.getByRole('radio', { name: /^Clear out the source files/ }).isChecked(), true);
      await wizard.getByRole('button', { name: 'Back: Folders' }).click();
      assert.equal(await wizard.getByRole('radio', { name: /^Year and month name/ }).isChecked(), true);
      await wizard.getByRole('button', { name: 'Back: Where' }).click();
      assert.equal(await wizard.getByRole('textbox', { name: 'Vault name' }).inputValue(), 'Kept Trip');
      assert.equal(await wizard.getByRole('radio', { name: /^Move videos into the video folder/ }).isChecked(), true);
      // The steps already reached can still be jumped to.
      await wizard.getByRole('navigation', { name: 'Vault setup steps' }).getByRole('button', { name: /Protected copy/ }).click();
      assert.equal(await wizard.getByRole('radio', { name: /^Decide later/ }).isChecked(), true);

      // Closed on purpose: the next visit shows the page without it, and a new wizard starts afresh.
      await page.keyboard.press('Escape');
      await wizard.getByRole('button', { name: 'Close the wizard' }).click();
      await wizard.waitFor({ state: 'detached' });
      await openPage(page, 'Photos', 'Library');
      vaults = await openVaults(page);
      await vaults.getByRole('button', { name: 'New vault…' }).waitFor();
      assert.equal(await wizard.count(), 0);
      await vaults.getByRole('button', { name: 'New vault…' }).click();
      assert.equal(await wizard.getByRole('textbox', { name: 'Vault name' }).inputValue(), '');
      assert.match(await wizard.getByRole('navigation', { name: 'Vault setup steps' }).locator('[aria-current="step"]').innerText(), /Where/);
      // Nothing was ever created.
      assert.doesNotMatch(await vaults.innerText(), /Kept Trip/);
      assert.deepEqual(problems, []);
    });
  });
});
