// What a new user meets in Settings, Help and Activity on the real binary, at both window
// sizes: the Power screen quotes the workers each situation really runs, in agreement with
// its mode's own words; Settings search answers a word that names settings still to come;
// Help says which articles describe pages this version lacks; Activity reads recorded reasons
// as sentences; and no page's subtitle is cut, nor the cleanup steps left hanging, in a
// narrow window.

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { SHOTS, SMALL, TIMEOUT_MS, WIDE, callCommand, catalogSql, openFoot, openPage, withOrrerium, withPage } from './harness.mjs';

mkdirSync(SHOTS, { recursive: true });

const shot = (page, name, size) => page.screenshot({ path: join(SHOTS, `newuser-${name}-${size.width}.png`) });

// Opens the Duplicates page, whose rail entry may carry a badge after its name.
async function openDuplicates(page) {
  await page.locator('main[aria-busy="false"]').waitFor();
  const nav = page.getByRole('navigation', { name: 'Pages' });
  const entry = nav.getByRole('button', { name: /^Duplicates/ });
  if (!(await entry.isVisible())) await nav.getByRole('button', { name: /^Clean up/ }).click();
  await entry.click();
  await page.getByRole('heading', { name: 'Duplicates', level: 1 }).waitFor();
}

async function openSettingsScreen(page, name) {
  await openFoot(page, 'Settings');
  const screens = page.getByRole('navigation', { name: 'Settings screens' });
  const entry = screens.getByRole('button', { name, exact: true });
  const goTo = page.getByLabel('Go to');
  // The page may still be drawing its tree: wait until one of the two ways in is shown.
  await Promise.race([entry.waitFor().catch(() => {}), goTo.waitFor().catch(() => {})]);
  if (!(await entry.isVisible())) {
    // In a narrow window the tree gives way to the "Go to" list.
    await goTo.selectOption({ label: name });
    return;
  }
  await entry.click();
}

describe('settings, help and activity for a new user', { timeout: 12 * TIMEOUT_MS }, () => {
  const run = withOrrerium({ vault: 'First' });

  it('the Power screen quotes the workers each situation runs, as its mode says', async () => {
    await withPage(run.browser, { viewport: WIDE, url: run.app.link }, async (page) => {
      await openSettingsScreen(page, 'Power');
      await page.getByTestId('power-live').waitFor();
      const report = (await callCommand(run.app, 'hardware_report')).value;
      const n = report.governor.logical_cores;
      // The mode's own rule (a quarter of the cores; most of them; every core but two), held
      // under the cores the situation keeps free.
      const rule = {
        'low power': Math.min(4, Math.max(1, Math.floor(n / 4))),
        balanced: Math.min(16, Math.max(n - 1, 2)),
        maximum: Math.max(n - 2, 2),
      };
      for (const preview of report.governor.previews) {
        const want = Math.max(1, Math.min(rule[preview.mode], preview.worker_ceiling));
        assert.equal(preview.workers, want, `${preview.intent}: ${JSON.stringify(preview)}`);
        const line = page.getByTestId(`situation-${preview.intent}`).locator('p.preview');
        assert.match(await line.innerText(), new RegExp(`at most ${want} of ${n} cores for reading and copying files, `));
      }
      // The labels say the same rule in words.
      await page.getByText(/Low power — a quarter of the cores/).first().waitFor();
      await page.getByText(/Full power — every core but two/).first().waitFor();
      await shot(page, 'power', WIDE);
    });
  });

  it('the full-power advice never asks to close the window Orrerium is in', async () => {
    const pinned = await callCommand(run.app, 'set_full_power', { on: true });
    assert.ok(pinned.ok, JSON.stringify(pinned.value));
    try {
      const status = (await callCommand(run.app, 'power_status')).value;
      assert.equal(status.advice.length, 4);
      assert.equal(status.advice[0], 'Close every other browser window and tab — keep only the one Orrerium is in.');
      for (const line of status.advice) assert.doesNotMatch(line, /every browser completely/);
    } finally {
      await callCommand(run.app, 'set_full_power', { on: false });
    }
  });

  for (const size of [WIDE, SMALL]) {
    it(`Settings search answers "edition" with its section on Updates, and "duplicate" with its section, at ${size.width}×${size.height}`, async () => {
      await withPage(run.browser, { viewport: size, url: run.app.link }, async (page) => {
        await openFoot(page, 'Settings');
        const search = page.getByRole('searchbox', { name: 'Search settings' });
        await search.fill('edition');
        await page.getByRole('heading', { name: 'Search results' }).waitFor();
        assert.equal(await page.getByTestId('search-not-yet').count(), 0);
        await shot(page, 'settings-search', size);
        await page.getByRole('button', { name: 'Edition', exact: true }).click();
        await page.getByTestId('edition-section').waitFor();
        // Sorting & duplicates is here: its sections are offered.
        await search.fill('duplicate');
        await page.getByRole('heading', { name: 'Search results' }).waitFor();
        await page.getByRole('button', { name: 'Duplicate sensitivity' }).click();
        await page.getByTestId('likeness-readout').waitFor();
        // A word that names a screen this version has still leads there.
        await search.fill('power');
        await page.getByRole('heading', { name: 'Search results' }).waitFor();
        await page.getByRole('button', { name: 'How much of this computer' }).click();
        await page.getByTestId('power-live').waitFor();
        // A word that names nothing says so.
        await search.fill('zzzz');
        await page.getByText('Nothing matches "zzzz". Try another word, or clear the search to see every screen.').waitFor();
      });
    });
  }

  it('Help marks each article whose page or settings this version lacks, and no other', async () => {
    await withPage(run.browser, { viewport: WIDE, url: run.app.link }, async (page) => {
      await openFoot(page, 'Help');
      const noteOf = (topic) => page.locator(`.article[data-topic="${topic}"] [data-testid="help-not-yet"]`);
      await page.locator('.article[data-topic="memes"]').waitFor();
      // The rail of this build: the pages it leaves out are the ones the notes name.
      const rail = await page.evaluate(() => [...document.querySelectorAll('aside.rail button[data-entry="leaf"]')].map((b) => b.id));
      assert.ok(rail.includes('rail-i-memes'), rail.join(' '));
      assert.ok(rail.includes('rail-i-sorting'), rail.join(' '));
      assert.ok(rail.includes('rail-i-trainer'), rail.join(' '));
      assert.ok(rail.includes('rail-i-ai'), rail.join(' '));
      for (const built of ['start', 'vaults', 'importing', 'duplicates', 'computeruse', 'undng', 'videos', 'sorting', 'memes', 'text', 'steward', 'ai']) assert.equal(await noteOf(built).count(), 0, built);
      // Where the manual names pages in passing, it names only those the rail has.
      const layout = await page.locator('.article[data-topic="layout"]').innerText();
      assert.match(layout, /Clean up: Duplicates, Memes, Unpack DNGs\. A badge/);
      assert.match(layout, /Home \(when "Open on Home" is on\), Photos, Videos, Albums\./);
      assert.match(layout, /Steward & AI: Sorting, Sort the Others, AI\./);
      assert.match(layout, /Protected copy, Vaults, Connected libraries, Activity/);
      // The duplicates article points to the rescan buttons the Duplicates page has.
      const duplicates = await page.locator('.article[data-topic="duplicates"]').innerText();
      assert.doesNotMatch(duplicates, /Settings › Sorting/);
      assert.match(duplicates, /"Rescan 98%" \(recommended\)/);
      await page.locator('#memes').scrollIntoViewIfNeeded();
      await shot(page, 'help-memes', WIDE);
    });
  });

  it('Activity reads a declined file and an undo as sentences, not recorded words', async () => {
    const library = run.app.vault;
    const feed = await callCommand(run.app, 'activity_feed', { filter: {}, limit: 50 });
    assert.ok(feed.ok, JSON.stringify(feed.value));
    const declined =
      'Not imported: this is byte-for-byte the same file as one Orrerium already holds, so it carries nothing the kept copy does not have. No second copy was written.';
    catalogSql(
      library,
      `INSERT INTO photo_events(photo_id, hash, kind, from_path, to_path, reason, batch_id, at) VALUES
         (NULL, NULL, 'duplicate', '/media/card/IMG_0009.JPG', NULL, '${declined} (exact_duplicate)', 3, '2026-03-07 10:00:00'),
         (7, NULL, 'restored', NULL, '2026/03/IMG_0007.JPG', 'restored by undo of journal 1', NULL, '2026-03-08 10:00:00');`,
    );
    await withPage(run.browser, { viewport: SMALL, url: run.app.link }, async (page) => {
      await openPage(page, 'Activity', 'Safety & storage');
      const rows = page.getByTestId('activity-row');
      await rows.nth(1).waitFor();
      const texts = await rows.allInnerTexts();
      assert.match(texts[0], /^Undo put it back where it was\.$/m);
      assert.match(texts[1], new RegExp(`^${declined.replace(/[.]/g, '\\.')}$`, 'm'));
      for (const text of texts) assert.doesNotMatch(text, /exact_duplicate|journal 1/);
      await shot(page, 'activity', SMALL);
    });
  });

  for (const size of [WIDE, SMALL]) {
    it(`no page's subtitle is cut, and the Import page's reads to its end, at ${size.width}×${size.height}`, async () => {
      await withPage(run.browser, { viewport: size, url: run.app.link }, async (page) => {
        await openPage(page, 'Import');
        const subtitle = page.locator('main.main .host .subtitle').first();
        await subtitle.waitFor();
        const fits = await subtitle.evaluate((el) => el.scrollHeight <= el.clientHeight + 1);
        assert.ok(fits, `the Import subtitle is cut: ${await subtitle.innerText()}`);
        assert.match(await subtitle.innerText(), /Nothing leaves your computer\.$/);
        await shot(page, 'import', size);
        for (const [name, group] of [['Activity', 'Safety & storage'], ['Vaults', 'Safety & storage']]) {
          await openPage(page, name, group);
          const other = page.locator('main.main .host .subtitle').first();
          assert.ok(await other.evaluate((el) => el.scrollHeight <= el.clientHeight + 1), `${name}: ${await other.innerText()}`);
        }
      });
    });

    it(`a running import's panel and the page header leave the page most of the window, at ${size.width}×${size.height}`, async () => {
      await withPage(run.browser, { viewport: size, url: run.app.origin + '/?demo=import' }, async (page) => {
        await openPage(page, 'Import');
        await page.getByRole('button', { name: 'Start scan' }).first().click();
        const go = page.getByRole('button', { name: /^Copy \d+ photos/ }).first();
        await go.click();
        const hold = page.getByTestId('work-panel').locator('.hold');
        // Measured once the rate and time left are shown: they are what made the panel grow a
        // line in a narrow window, and a slow machine reached them before the measure.
        await hold.locator('.facts').waitFor();
        const panel = await hold.boundingBox();
        // One line for what runs and how far it is, one for the bar with the rate beside it.
        assert.ok(panel.height <= 64, `the running import takes ${panel.height} px`);
        const body = await page.locator('main.main [data-frame="body"]').boundingBox();
        assert.ok(body.y <= (size.width > 1000 ? 160 : 200), `the page starts ${body.y} px down`);
        await shot(page, 'import-running', size);
      });
    });

    it(`the cleanup steps stand on one line with no connector left hanging, at ${size.width}×${size.height}`, async () => {
      await withPage(run.browser, { viewport: size, url: run.app.origin + '/?demo' }, async (page) => {
        await openDuplicates(page);
        const banner = page.getByTestId('lookalike-banner');
        await banner.getByRole('button', { name: /^Send \d+ photos? to the Trash…$/ }).click();
        const rail = page.getByTestId('cleanup-wizard').getByRole('group', { name: 'Duplicate cleanup steps' });
        await rail.waitFor();
        const boxes = await rail.evaluate((el) =>
          [...el.children].map((c) => ({ link: c.classList.contains('link'), ...c.getBoundingClientRect().toJSON() })),
        );
        const marks = await rail.locator('.mark').evaluateAll((els) => els.map((m) => m.getBoundingClientRect().top));
        assert.equal(marks.length, 7);
        assert.ok(Math.max(...marks) - Math.min(...marks) < 1, `the steps stand on more than one line: ${marks.join(', ')}`);
        // Every connector lies between two steps, on their line.
        for (let i = 0; i < boxes.length; i++) {
          if (!boxes[i].link) continue;
          assert.ok(i > 0 && i < boxes.length - 1 && !boxes[i - 1].link && !boxes[i + 1].link);
          assert.ok(boxes[i].left >= boxes[i - 1].right - 1 && boxes[i].right <= boxes[i + 1].left + 1, JSON.stringify(boxes[i]));
        }
        // Each step's name stays inside its own step.
        const spill = await rail.locator('.dot').evaluateAll((dots) =>
          dots.filter((d) => {
            const label = d.querySelector('.label').getBoundingClientRect();
            const box = d.getBoundingClientRect();
            return label.bottom > box.bottom + 1 || label.left < box.left - 1 || label.right > box.right + 1;
          }).length,
        );
        assert.equal(spill, 0);
        await shot(page, 'cleanup-steps', size);
      });
    });
  }
});
