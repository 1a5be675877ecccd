// Help and the Settings frame's Power screen: Help's search and the "why?" popover link
// into Help run on the browser preview; the Power screen runs against the real binary and
// must show this computer's own cores and save a change through set_settings. With a
// library open, the frame reads the library's totals and counters from the real binary
// without a single failed command or console error.

import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { TIMEOUT_MS, openFoot, withOrrerium } from './harness.mjs';

describe('help and power settings', { timeout: 8 * TIMEOUT_MS }, () => {
  const run = withOrrerium({ vault: 'Help' });

  it('Help search narrows the topic tree and says when nothing matches', async () => {
    const context = await run.browser.newContext();
    try {
      const page = await context.newPage();
      page.setDefaultTimeout(TIMEOUT_MS);
      await page.goto(run.app.origin + '/?demo');
      await openFoot(page, 'Help');
      const tree = page.getByRole('navigation', { name: 'Help sections' });
      await tree.getByRole('button', { name: 'Getting started' }).waitFor();
      assert.equal(await tree.getByRole('button', { name: 'Getting started' }).getAttribute('aria-current'), 'true');

      await page.getByRole('searchbox', { name: 'Search Help topics' }).fill('scan all');
      const items = tree.locator('[data-entry="leaf"]');
      await page.waitForFunction(() => document.querySelectorAll('nav[aria-label="Help sections"] [data-entry="leaf"]').length === 2);
      assert.deepEqual(await items.allInnerTexts(), ['Importing folders', 'Importing archives']);
      // While searching the group heads are plain labels, not toggles.
      assert.equal(await tree.locator('button[aria-expanded]').count(), 0);
      // The articles all stay.
      assert.equal(await page.locator('.article').count(), 42);

      await page.getByRole('searchbox', { name: 'Search Help topics' }).fill('zzz');
      await page.getByText('No topics match "zzz". Try another word, or clear the search.').waitFor();
      assert.equal(await items.count(), 0);
      if (process.env.HELPUI_SHOTS) await page.screenshot({ path: `${process.env.HELPUI_SHOTS}/help-none.png` });
    } finally {
      await context.close();
    }
  });

  it('Help search finds a word that stands only in an article, and shows where it stands', async () => {
    const context = await run.browser.newContext({ viewport: { width: 940, height: 620 } });
    try {
      const page = await context.newPage();
      page.setDefaultTimeout(TIMEOUT_MS);
      await page.goto(run.app.origin + '/?demo');
      await openFoot(page, 'Help');
      const search = page.getByRole('searchbox', { name: 'Search Help topics' });
      // "input/output error" stands in the Import errors article, in no title and no search word.
      await search.fill('input/output error');
      const hits = page.getByTestId('help-hits');
      const hit = hits.getByRole('button', { name: /^Import errors/ });
      await hit.waitFor();
      assert.equal(await hits.getByRole('button').count(), 1);
      assert.equal(await page.locator('nav[aria-label="Help sections"] [data-entry="leaf"]').count(), 0);
      assert.equal(await page.getByText(/^No topics match/).count(), 0);
      // The words found, in their sentence.
      assert.equal(await hit.locator('mark').innerText(), 'input/output error');
      assert.match(await hit.innerText(), /reported an input\/output error while reading or writing/);

      await hit.click();
      await page.locator('#errors.lit').waitFor();
      // The article column marks where the words stand, and the place is in view.
      const marked = await page.evaluate(() => {
        const found = CSS.highlights.get('help-found');
        if (!found) return null;
        const body = document.querySelector('[data-testid="help-page"] [data-frame="body"]').getBoundingClientRect();
        const places = [...found].map((range) => range.getBoundingClientRect());
        return { count: places.length, inView: places.some((r) => r.top >= body.top && r.bottom <= body.bottom) };
      });
      assert.ok(marked && marked.count >= 2, JSON.stringify(marked));
      await page.waitForFunction(() => {
        const body = document.querySelector('[data-testid="help-page"] [data-frame="body"]').getBoundingClientRect();
        return [...CSS.highlights.get('help-found')].some((r) => {
          const box = r.getBoundingClientRect();
          return box.top >= body.top && box.bottom <= body.bottom;
        });
      });

      // Clearing the search takes the marks away.
      await search.fill('');
      await page.waitForFunction(() => !CSS.highlights.has('help-found'));
    } finally {
      await context.close();
    }
  });

  it('a link inside an article scrolls to its topic without changing the address', async () => {
    const context = await run.browser.newContext({ viewport: { width: 1280, height: 800 } });
    try {
      const page = await context.newPage();
      page.setDefaultTimeout(TIMEOUT_MS);
      await page.goto(run.app.origin + '/?demo');
      await openFoot(page, 'Help');
      const before = page.url();
      await page.locator('[data-topic="promises"] a[href="#raw"]').click();
      const tree = page.getByRole('navigation', { name: 'Help sections' });
      // The card's top reaches the top of the body, and the tree marks its topic.
      await page.waitForFunction(() => {
        const box = document.getElementById('raw').getBoundingClientRect();
        const top = document.querySelector('[data-testid="help-page"] [data-frame="body"]').getBoundingClientRect().top;
        return Math.abs(box.top - top) < 40;
      });
      assert.equal(page.url(), before);
      assert.equal(await tree.getByRole('button', { name: 'RAW files', exact: true }).getAttribute('aria-current'), 'true');
      assert.equal(await page.locator('#raw.lit').count(), 0);
    } finally {
      await context.close();
    }
  });

  it('a popover link opens its Help topic, lit and in view', async () => {
    const context = await run.browser.newContext({ viewport: { width: 1280, height: 800 } });
    try {
      const page = await context.newPage();
      page.setDefaultTimeout(TIMEOUT_MS);
      await page.goto(run.app.origin + '/?demo');
      await openFoot(page, 'Settings');
      await page.getByRole('button', { name: 'More about vaults' }).click();
      await page.getByRole('button', { name: '→ More in Help › Vaults' }).click();

      const card = page.locator('#vaults');
      await page.locator('#vaults.lit').waitFor();
      const tree = page.getByRole('navigation', { name: 'Help sections' });
      // Its group is open in the tree.
      await tree.getByRole('button', { name: 'Vaults', exact: true }).waitFor();
      await page.waitForFunction(() => {
        const box = document.getElementById('vaults').getBoundingClientRect();
        return box.top < window.innerHeight && box.bottom > 0;
      });
      if (process.env.HELPUI_SHOTS) await page.screenshot({ path: `${process.env.HELPUI_SHOTS}/help-vaults.png` });
      // The light goes out by itself.
      await page.waitForFunction(() => !document.getElementById('vaults').classList.contains('lit'), null, { timeout: 6000 });
      assert.equal(await card.count(), 1);
    } finally {
      await context.close();
    }
  });

  it('the Power screen shows this computer and saves a change through set_settings', async () => {
    const context = await run.browser.newContext({ viewport: { width: 1280, height: 1000 } });
    try {
      const page = await context.newPage();
      page.setDefaultTimeout(TIMEOUT_MS);
      const saves = [];
      page.on('request', (request) => {
        if (new URL(request.url()).pathname === '/ipc/set_settings') saves.push(JSON.parse(request.postData()));
      });
      await page.goto(run.app.link);
      await openFoot(page, 'Settings');
      await page.getByRole('navigation', { name: 'Settings screens' }).getByRole('button', { name: 'Power' }).click();
      await page.getByTestId('power-live').waitFor();

      const report = await page.evaluate(async () => {
        const response = await fetch('/ipc/hardware_report', { method: 'POST', body: '{}', credentials: 'same-origin' });
        return response.json();
      });
      const cores = report.governor.logical_cores;
      assert.ok(cores >= 1);
      // Every situation's preview names this computer's core count.
      const away = page.getByTestId('situation-when_away');
      await away.getByText(new RegExp(`at most \\d+ of ${cores} cores for reading and copying files, a [\\d.]+ [KMGT]B memory budget`)).waitFor();
      assert.match(await page.getByTestId('figure-memory').innerText(), /^[\d.]+ (KB|MB|GB)$/);

      const minutes = page.getByRole('spinbutton', { name: 'Minutes idle before stepping up' });
      await minutes.fill('7');
      await minutes.press('Tab');
      await page.getByTestId('save-note').getByText('Saved.').waitFor();
      assert.equal(saves.length, 1);
      // The whole record goes back, with the one field changed.
      assert.equal(saves[0].newSettings.governor.away_after_minutes, 7);
      assert.ok('library_root' in saves[0].newSettings && 'theme' in saves[0].newSettings);

      // An emptied field saves the default three minutes.
      await minutes.fill('');
      await minutes.press('Tab');
      await page.waitForFunction(() => document.querySelector('input[aria-label="Minutes idle before stepping up"]').value === '3');
      await page.waitForFunction(async () => {
        const response = await fetch('/ipc/get_settings', { method: 'POST', body: '{}', credentials: 'same-origin' });
        return (await response.json()).governor.away_after_minutes === 3;
      });
      if (process.env.HELPUI_SHOTS) await page.screenshot({ path: `${process.env.HELPUI_SHOTS}/power.png`, fullPage: true });
    } finally {
      await context.close();
    }
  });

  it('with a library open the frame reads its totals and counters, and the totals again after a save', async () => {
    const context = await run.browser.newContext({ viewport: { width: 1280, height: 1000 } });
    try {
      const page = await context.newPage();
      page.setDefaultTimeout(TIMEOUT_MS);
      const problems = [];
      page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
      page.on('console', (m) => m.type() === 'error' && problems.push(`console: ${m.text()} (${m.location().url})`));
      const answers = [];
      page.on('response', async (response) => {
        const path = new URL(response.url()).pathname;
        if (!path.startsWith('/ipc/')) return;
        answers.push({ name: path.slice(5), status: response.status(), body: await response.text().catch(() => '') });
      });
      await page.goto(run.app.link);

      // A library whose staging folder holds two leftovers.
      const library = join(run.app.home, 'Pictures', 'Orrerium', 'Totals');
      mkdirSync(join(library, '.orrerium', 'staging'), { recursive: true });
      writeFileSync(join(library, '.orrerium', 'staging', 'qz_a.part'), 'x');
      writeFileSync(join(library, '.orrerium', 'staging', 'qz_b.part'), 'x');
      const saved = await page.evaluate(async (root) => {
        const call = async (name, args) => (await fetch('/ipc/' + name, { method: 'POST', body: JSON.stringify(args) })).json();
        const current = await call('get_settings', {});
        return call('set_settings', { newSettings: { ...current, library_root: root } });
      }, library);
      assert.equal(saved.library_root, library);
      await page.reload();
      answers.length = 0;

      await openFoot(page, 'Settings');
      await page.getByTestId('theme-section').waitFor();
      const answered = (name) => answers.filter((a) => a.name === name);
      await page.waitForFunction(() => performance.getEntriesByType('resource').some((e) => e.name.endsWith('/ipc/lifetime_counters')));
      await page.waitForFunction(() => performance.getEntriesByType('resource').some((e) => e.name.endsWith('/ipc/hardware_report')));
      const stats = answered('get_stats');
      assert.equal(stats.length, 1);
      assert.equal(stats[0].status, 200, stats[0].body);
      const totals = JSON.parse(stats[0].body);
      assert.deepEqual(Object.keys(totals), ['photos', 'duplicates', 'batches', 'library_bytes', 'catalog_bytes', 'staging_files']);
      assert.equal(totals.photos, 0);
      assert.equal(totals.staging_files, 2);
      assert.ok(totals.catalog_bytes > 0);
      const counters = answered('lifetime_counters');
      assert.equal(counters.length, 1);
      assert.equal(counters[0].status, 200, counters[0].body);
      assert.equal(JSON.parse(counters[0].body).length, 6);

      // A save reads the totals again.
      await page.getByRole('button', { name: /^Forest dark/ }).click();
      await page.getByTestId('save-note').getByText('Saved.').waitFor();
      // The re-read may be answered a moment after the note shows.
      for (const deadline = Date.now() + TIMEOUT_MS; answered('get_stats').length < 2 && Date.now() < deadline; )
        await page.waitForTimeout(50);
      assert.equal(answered('get_stats').length, 2);

      // Every command the frame called is one the back end answers. The shell's undo banner,
      // which stands above every page once a library is open, asks for undo_status, which
      // the back end does not serve yet: that is the shell's, not this page's.
      const shellOnly = (name) => name === 'undo_status';
      assert.deepEqual(answers.filter((a) => a.status !== 200 && !shellOnly(a.name)), []);
      assert.deepEqual(problems.filter((p) => !/\/ipc\/undo_status\b/.test(p)), []);
    } finally {
      await context.close();
    }
  });
});
