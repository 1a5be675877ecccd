// Settings › What leaves this computer and the "Report a bug" card, on the real binary: with
// the usage-count switch never answered nothing is counted and its row reads off; turned on,
// it records itself and the Duplicates page queues a usage record; the row lists what is
// queued with its folder, and "Clear the queue" asks,
// then deletes the records for good; the lessons row says nothing is waiting and its send
// button stays unusable; switching usage counts off there leaves its own record and stops
// the others. A bug report is refused while blank, then saved into the library's outbox with
// no log lines and listed as queued. In the browser preview the queue holds its made-up
// records and empties, an empty outbox reads "Nothing is queued.", and a report is refused.
// Screens are photographed at 1380 × 900 and 940 × 620 and their sentences read.

import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { TIMEOUT_MS, VAULT_ENV, WIDE, ok, openDuplicates, openFoot, readScreen, waitUntil, watchPreview, withOrrerium, withPage } from './harness.mjs';

async function openScreen(page, groupName, label) {
  await openFoot(page, 'Settings');
  const screens = page.getByRole('navigation', { name: 'Settings screens' });
  const group = screens.getByRole('button', { name: new RegExp(`^${groupName}`) });
  if ((await group.getAttribute('aria-expanded')) !== 'true') await group.click();
  await screens.getByRole('button', { name: label, exact: true }).click();
}

const usageFolder = (app) => join(app.vault, '.orrerium', 'outbox', 'analytics');
const usageLines = (app) =>
  existsSync(usageFolder(app))
    ? readdirSync(usageFolder(app)).flatMap((f) =>
        readFileSync(join(usageFolder(app), f), 'utf8')
          .split('\n')
          .filter((l) => l.trim())
          .map((l) => JSON.parse(l)),
      )
    : [];

describe('what leaves this computer and bug reports', { timeout: TIMEOUT_MS * 10 }, () => {
  const run = withOrrerium({ vault: 'Private', env: VAULT_ENV });

  it('lists every opt-in, shows the queued usage records and deletes them', async () => {
    const { app, browser } = run;
    assert.equal((await ok(app, 'get_settings')).analytics_enabled ?? null, null);
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      const problems = [];
      page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));

      // Nothing is counted until the user turns counting on: opening the Duplicates page
      // keeps no record.
      await openDuplicates(page);
      await openScreen(page, 'Steward & privacy', 'What leaves this computer');
      const list = page.getByTestId('opt-in-list');
      await list.getByText('Never sent, and there is no switch for it').waitFor();
      // Under the list: the shared registry of category names.
      await page.locator('#privacy').getByTestId('registry').getByText('Not connected yet. Type the enrolment code below to turn this on.').waitFor();
      const rows = list.locator('[data-testid^="opt-in-"]').filter({ has: page.locator('.title') });
      assert.deepEqual(await rows.locator('.title').allInnerTexts(), [
        'Checking for updates',
        'Counting this install',
        'AI features',
        'The online category store',
        'Sharing what the sorter learns (analytics)',
        'Teaching the shared sorter',
        'Showing ads to support development',
      ]);
      const sharing = list.getByTestId('opt-in-sharing');
      const counting = sharing.getByRole('checkbox', { name: 'Sharing what the sorter learns (analytics)' });
      await sharing.getByText('OFF', { exact: true }).waitFor();
      await sharing.getByText('Off until you turn it on. Nothing is counted.', { exact: true }).waitFor();
      await sharing.getByText(/^This is off, which is how Orrerium ships: nothing is counted and no record is kept\./).waitFor();
      assert.equal(await counting.isChecked(), false);
      await sharing.getByTestId('outbox-summary').getByText('Nothing is queued.', { exact: true }).waitFor();
      assert.deepEqual(usageLines(app), []);
      assert.equal(existsSync(usageFolder(app)), false);
      await readScreen(page, 'privacy-top');
      await sharing.scrollIntoViewIfNeeded();
      await readScreen(page, 'privacy-counting-off');
      const store = list.getByTestId('opt-in-categories');
      await store.getByText('NOT BUILT', { exact: true }).waitFor();
      await store.getByText('No switch yet').waitFor();

      // Turned on, the switch leaves its own record, and opening the Duplicates page is counted.
      await counting.check();
      await list.getByRole('status').getByText('Saved.', { exact: true }).waitFor();
      assert.equal((await ok(app, 'get_settings')).analytics_enabled, true);
      assert.deepEqual(usageLines(app).map((l) => `${l.event} ${l.enabled}`), ['opt_out_changed true']);
      await openDuplicates(page);
      await waitUntil(() => usageLines(app).some((l) => l.event === 'feature_used' && l.feature === 'duplicates'), 'the duplicates record');
      await openScreen(page, 'Steward & privacy', 'What leaves this computer');
      await sharing.getByText('ON', { exact: true }).waitFor();
      await sharing.getByText('On — you turned this on.', { exact: true }).waitFor();
      assert.equal(await counting.isChecked(), true);

      // The queue: what the Duplicates page left, in the library's folder.
      const queue = sharing.getByTestId('outbox-queue');
      const summary = queue.getByTestId('outbox-summary');
      await summary.getByText(/^\d+ items? (is|are) queued, [\d.]+ (B|KB)\.$/).waitFor();
      const queued = usageLines(app).length;
      assert.match(await summary.innerText(), new RegExp(`^${queued} item`));
      await queue.getByRole('button', { name: "See what's queued" }).click();
      await queue.getByText('Each item carries:').waitFor();
      await queue.getByText('The Orrerium version number and the platform name, such as linux.').waitFor();
      await queue.locator('code').getByText(usageFolder(app), { exact: true }).waitFor();
      await queue.getByText('The queue holds at most 10 MB. When it is full, Orrerium deletes the oldest days first.').waitFor();

      // The lessons row: nothing waiting, and no send while sharing is off.
      const lessons = list.getByTestId('opt-in-lessons');
      await lessons.getByText('OFF', { exact: true }).waitFor();
      await lessons.getByTestId('lesson-queue').getByText('Nothing is waiting to be sent.').waitFor();
      assert.equal(await lessons.getByRole('button', { name: "Send what's waiting" }).isDisabled(), true);
      await lessons.getByTestId('lesson-queue').scrollIntoViewIfNeeded();
      await readScreen(page, 'privacy-lessons');
      await queue.scrollIntoViewIfNeeded();
      await readScreen(page, 'privacy-queue');

      // Clearing asks first; keeping them changes nothing.
      await queue.getByRole('button', { name: 'Clear the queue' }).click();
      const keep = queue.getByRole('button', { name: 'Keep them queued' });
      await keep.click();
      assert.equal(usageLines(app).length, queued);
      await queue.getByRole('button', { name: 'Clear the queue' }).click();
      await queue.getByText(/Orrerium removes them from this computer for good\. They do not go to the Trash\./).waitFor();
      await readScreen(page, 'privacy-clear-asked');
      await queue.getByRole('button', { name: new RegExp(`^Delete ${queued} items? for good$`) }).click();
      await queue.getByRole('status').getByText(new RegExp(`Deleted ${queued} items? \\([\\d.]+ (B|KB)\\)\\. Orrerium does not touch your photos`)).waitFor();
      await summary.getByText('Nothing is queued.', { exact: true }).waitFor();
      assert.equal(await queue.getByRole('button', { name: 'Clear the queue' }).isDisabled(), true);
      // The program's own records are gone; the folder that held them may stay, empty.
      assert.deepEqual(existsSync(usageFolder(app)) ? readdirSync(usageFolder(app)) : [], []);

      // Switching usage counts off here leaves its own record, and nothing after it.
      await counting.uncheck();
      await list.getByRole('status').getByText('Saved.', { exact: true }).waitFor();
      assert.equal((await ok(app, 'get_settings')).analytics_enabled, false);
      await sharing.getByText('OFF', { exact: true }).waitFor();
      await ok(app, 'analytics_note_feature_used', { feature: 'while off' });
      assert.deepEqual(
        usageLines(app).map((l) => `${l.event} ${l.enabled}`),
        ['opt_out_changed false'],
      );
      assert.deepEqual(problems, []);
    });
  });

  it('refuses a blank report, then saves one into the library and lists it', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      const submits = [];
      page.on('request', (r) => r.url().includes('/ipc/bug_report_submit') && submits.push(r.postData()));
      await openScreen(page, 'Your library', 'Sorting & duplicates');
      const screen = page.getByTestId('screen-sorting');
      await screen.getByRole('navigation', { name: 'Sorting & duplicates sections' }).getByRole('button', { name: 'Category store' }).click();
      const card = screen.getByTestId('bug-report');
      await card.waitFor();

      // One help text at a time.
      const suggestTip = screen.getByTestId('suggest-form').getByRole('button', { name: 'What happens to this?' });
      await suggestTip.click();
      await card.getByRole('button', { name: 'What happens to this?' }).click();
      await card.getByText(/^Saved on this computer, with your version and platform attached\./).waitFor();
      assert.equal(await suggestTip.getAttribute('aria-expanded'), 'false');

      await card.getByLabel('What happened').fill('   \n  ');
      await card.getByRole('button', { name: 'Send report' }).click();
      await card.getByRole('alert').getByText('Say what happened first.').waitFor();
      await card.getByLabel('What happened').fill('x'.repeat(5001));
      await card.getByRole('button', { name: 'Send report' }).click();
      await card.getByRole('alert').getByText('Keep it under 5000 characters — a short description is enough.').waitFor();
      assert.deepEqual(submits, []);

      await card.getByLabel('What happened').fill('  The import stopped at 40 photos.  ');
      await card.getByLabel('What you expected (optional)').fill('  It should have kept going.  ');
      await card.getByLabel('Include recent log lines').check();
      await card.getByRole('button', { name: 'Send report' }).click();
      await card.getByRole('status').getByText('Saved. It sends when the store comes online.').waitFor();
      await card.getByTestId('bug-reports').getByText('The import stopped at 40 photos. — queued').waitFor();
      assert.equal(await card.getByLabel('What happened').inputValue(), '');
      assert.equal(await card.getByLabel('Include recent log lines').isChecked(), false);
      assert.deepEqual(JSON.parse(submits[0]), {
        whatHappened: '  The import stopped at 40 photos.  ',
        whatExpected: 'It should have kept going.',
        includeLogs: true,
        rawLog: null,
      });
      const folder = join(app.vault, '.orrerium', 'outbox', 'bugs');
      const files = readdirSync(folder);
      assert.equal(files.length, 1);
      assert.match(files[0], /^\d{8}-\d{6}-[0-9a-f]{8}\.json$/);
      const saved = JSON.parse(readFileSync(join(folder, files[0]), 'utf8'));
      assert.equal(saved.what_happened, 'The import stopped at 40 photos.');
      assert.equal(saved.os, 'linux');
      assert.equal(saved.log_excerpt, null);
      await card.scrollIntoViewIfNeeded();
      await readScreen(page, 'bugreport-saved');
    });
  });

  it('shows a made-up queue in the browser preview, empties it and refuses a report', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: WIDE }, async (page) => {
      const problems = watchPreview(page);
      await page.goto(`${app.origin}/?demo`);
      await openScreen(page, 'Steward & privacy', 'What leaves this computer');
      const queue = page.getByTestId('outbox-queue');
      const summary = queue.getByTestId('outbox-summary');
      await summary.getByText('18 items are queued, 4.7 KB.', { exact: true }).waitFor();
      await queue.getByRole('button', { name: "See what's queued" }).click();
      await queue.getByText('12/SEP/2026').waitFor();
      await queue.getByText('Kept in these folders as plain files:').waitFor();
      await queue.scrollIntoViewIfNeeded();
      await readScreen(page, 'privacy-preview');
      await queue.getByRole('button', { name: 'Clear the queue' }).click();
      await queue.getByRole('button', { name: 'Delete 18 items for good' }).click();
      await queue.getByText('Deleted 18 items (4.7 KB). Orrerium does not touch your photos, your catalog or your settings.').waitFor();
      await summary.getByText('Nothing is queued.', { exact: true }).waitFor();
      // The lessons row reads its own lines outside the program.
      await page.getByTestId('opt-in-lessons').getByText('Nothing is waiting to be sent.').waitFor();

      await openScreen(page, 'Your library', 'Sorting & duplicates');
      const screen = page.getByTestId('screen-sorting');
      await screen.getByRole('navigation', { name: 'Sorting & duplicates sections' }).getByRole('button', { name: 'Category store' }).click();
      const card = screen.getByTestId('bug-report');
      await card.getByLabel('What happened').fill('It crashed.');
      await card.getByRole('button', { name: 'Send report' }).click();
      await card.getByRole('alert').getByText('Bug reports need the real app — the demo has nowhere to queue one.').waitFor();
      assert.deepEqual(problems, []);
    });
    await withPage(browser, { viewport: WIDE }, async (page) => {
      await page.goto(`${app.origin}/?demo=outbox-empty`);
      await openScreen(page, 'Steward & privacy', 'What leaves this computer');
      const queue = page.getByTestId('outbox-queue');
      await queue.getByTestId('outbox-summary').getByText('Nothing is queued.', { exact: true }).waitFor();
      assert.equal(await queue.getByRole('button', { name: 'Clear the queue' }).isDisabled(), true);
    });
  });
});
