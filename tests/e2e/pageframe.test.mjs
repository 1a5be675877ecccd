// The page frame as a new user meets it, measured in the browser at the window's usual size
// (1380×900) and at its minimum (940×620): the main script arrives as the Brotli bytes the
// program stores and comes from the browser's cache on the next load; every page of the rail
// puts its title and its content at the same place; the rail's icons sit on their labels'
// middle; the rail's foot stays in view under a rail full of open groups; a "Saved." never
// moves the page; a link to a place this version does not have is not offered.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { TIMEOUT_MS, frameReady, openFoot, withOrrerium } from './harness.mjs';

const SIZES = [
  { width: 1380, height: 900 },
  { width: 940, height: 620 },
];

/** Opens every closed group of the rail's page tree. */
async function openAllGroups(page) {
  const closed = page.locator('nav[aria-label="Pages"] button[aria-expanded="false"]');
  while ((await closed.count()) > 0) await closed.first().click();
}

/** Where the open page puts its title and its content, relative to the main area. */
function frameGeometry(page) {
  return page.evaluate(() => {
    const main = document.querySelector('main.main').getBoundingClientRect();
    const frame = document.querySelector('main.main .host [data-frame="content"]');
    const title = document.querySelector('main.main .host h1');
    if (!frame || !title) return null;
    // The content starts where its first drawn box starts, whatever wraps it.
    let top = Infinity;
    let left = Infinity;
    for (const element of frame.querySelectorAll('*')) {
      const box = element.getBoundingClientRect();
      if (box.width === 0 || box.height === 0 || getComputedStyle(element).visibility === 'hidden') continue;
      top = Math.min(top, box.top);
      left = Math.min(left, box.left);
    }
    const t = title.getBoundingClientRect();
    // The header's actions (buttons, the "?") share one middle line, or, in a narrow window
    // where they would not fit beside the title, one per line they wrapped onto.
    const boxes = [...document.querySelectorAll('main.main .host .page-header .actions > *')]
      .map((e) => e.getBoundingClientRect())
      .filter((r) => r.height > 0);
    const lines = [];
    for (const r of boxes) {
      const line = lines.find((l) => r.top < l.bottom && r.bottom > l.top);
      if (line) line.middles.push(r.top + r.height / 2);
      else lines.push({ top: r.top, bottom: r.bottom, middles: [r.top + r.height / 2] });
    }
    const spread = (m) => Math.max(...m) - Math.min(...m);
    // Nothing in the header is cut: its title and every action show their whole text.
    const cut = [title, ...document.querySelectorAll('main.main .host .page-header .actions *')].filter(
      (e) => e.getBoundingClientRect().width > 0 && e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).overflow !== 'visible',
    );
    // Only the frame's body scrolls: the area around it, header included, stays put. Whatever
    // overflows it is named, so a box the body does not clip is found.
    const host = document.querySelector('main.main .host');
    const hostBottom = host.getBoundingClientRect().bottom;
    const escaped =
      host.scrollHeight > host.clientHeight + 1
        ? [...host.querySelectorAll('*')]
            .filter((e) => {
              if (e.getBoundingClientRect().bottom <= hostBottom + 1) return false;
              const body = e.closest('[data-frame="body"]');
              // Inside the body, only a box placed against something outside it escapes its clip.
              return !body || (getComputedStyle(e).position === 'absolute' && !body.contains(e.offsetParent));
            })
            .map((e) => `${e.tagName.toLowerCase()} "${e.textContent.trim().slice(0, 40)}"`)
        : [];
    return {
      escaped,
      actionsSpread: lines.length ? Math.max(...lines.map((l) => spread(l.middles))) : 0,
      actionLines: lines.length,
      cut: cut.map((e) => e.textContent.trim()),
      title: title.textContent,
      titleTop: t.top - main.top,
      titleLeft: t.left - main.left,
      contentTop: top - main.top,
      contentLeft: left - main.left,
    };
  });
}

function assertAllWithin(rows, field, tolerance) {
  const values = rows.map((r) => r[field]);
  const spread = Math.max(...values) - Math.min(...values);
  assert.ok(spread <= tolerance, `${field} differs by ${spread.toFixed(1)} px: ${rows.map((r) => `${r.title} ${r[field].toFixed(1)}`).join(', ')}`);
}

describe('page frame', { timeout: 10 * TIMEOUT_MS }, () => {
  const run = withOrrerium({ vault: 'Frame' });

  it('serves the main script as its stored Brotli bytes, and the next load from the browser cache', async () => {
    const context = await run.browser.newContext();
    try {
      const page = await context.newPage();
      page.setDefaultTimeout(TIMEOUT_MS);
      const scripts = [];
      page.on('response', (response) => {
        if (/\/assets\/index-[^/]+\.js$/.test(new URL(response.url()).pathname)) scripts.push(response);
      });
      await page.goto(run.app.link);
      await frameReady(page);
      assert.equal(scripts.length, 1);
      const headers = await scripts[0].allHeaders();
      assert.equal(headers['content-encoding'], 'br');
      assert.equal(headers['cache-control'], 'public, max-age=31536000, immutable');
      const script = new URL(scripts[0].url()).pathname;
      const sizes = () =>
        page.evaluate((path) => {
          const entry = performance.getEntriesByType('resource').find((e) => new URL(e.name).pathname === path);
          return entry && { transfer: entry.transferSize, encoded: entry.encodedBodySize, decoded: entry.decodedBodySize };
        }, script);
      const first = await sizes();
      // Compressed on the wire: far smaller than the script itself.
      assert.ok(first.encoded > 0 && first.encoded * 2 < first.decoded, JSON.stringify(first));
      assert.ok(first.transfer >= first.encoded, JSON.stringify(first));

      // The page itself is asked for again; the hashed script is not.
      await page.goto(run.app.origin + '/');
      await frameReady(page);
      const second = await sizes();
      assert.equal(second.transfer, 0, `the script came over the network again: ${JSON.stringify(second)}`);
      assert.equal(second.decoded, first.decoded);
    } finally {
      await context.close();
    }
  });

  for (const size of SIZES) {
    it(`puts the title and the content of every rail page at the same place at ${size.width}×${size.height}`, async () => {
      const context = await run.browser.newContext({ viewport: size });
      try {
        const page = await context.newPage();
        page.setDefaultTimeout(TIMEOUT_MS);
        await page.goto(run.app.link);
        await frameReady(page);
        await openAllGroups(page);
        const entries = page.locator('aside.rail button[data-entry="leaf"]');
        const ids = await entries.evaluateAll((buttons) => buttons.map((b) => b.id));
        // Every page this version has: the rail leaves out the others.
        assert.ok(ids.length >= 10, ids.join(' '));
        const rows = [];
        for (const id of ids) {
          await page.locator(`#${id}`).click();
          const label = (await page.locator(`#${id}`).getAttribute('title')) ?? id;
          await page.locator('main.main .host h1', { hasText: label }).waitFor();
          // Pages read what they show after they appear: wait until the content has drawn a
          // box (on a busy machine that can take a while), then let it settle.
          await page.waitForFunction(() => {
            const frame = document.querySelector('main.main .host [data-frame="content"]');
            return !!frame && [...frame.querySelectorAll('*')].some((e) => {
              const box = e.getBoundingClientRect();
              return box.width > 0 && box.height > 0 && getComputedStyle(e).visibility !== 'hidden';
            });
          });
          await page.waitForTimeout(150);
          const geometry = await frameGeometry(page);
          assert.ok(geometry, `${id} has no page frame`);
          assert.ok(geometry.actionsSpread <= 1, `${geometry.title}: the header's actions stand ${geometry.actionsSpread} px apart`);
          assert.deepEqual(geometry.cut, [], `${geometry.title}: the header cuts its words`);
          assert.deepEqual(geometry.escaped, [], `${geometry.title}: the area around the page's frame scrolls`);
          // Only a narrow window wraps the actions, onto one more line at most.
          assert.ok(geometry.actionLines <= (size.width < 1100 ? 2 : 1), `${geometry.title}: ${geometry.actionLines} lines of actions`);
          rows.push(geometry);
        }
        for (const field of ['titleTop', 'titleLeft', 'contentLeft']) assertAllWithin(rows, field, 1);
        // The content starts at the same place on every page whose actions fit one line.
        assertAllWithin(rows.filter((r) => r.actionLines <= 1), 'contentTop', 1);
      } finally {
        await context.close();
      }
    });

    it(`centres the rail's icons on their labels and keeps its foot in view at ${size.width}×${size.height}`, async () => {
      const context = await run.browser.newContext({ viewport: size });
      try {
        const page = await context.newPage();
        page.setDefaultTimeout(TIMEOUT_MS);
        await page.goto(run.app.link);
        await frameReady(page);
        await openAllGroups(page);

        const offsets = await page.locator('aside.rail nav button').evaluateAll((buttons) =>
          buttons
            .filter((b) => b.getBoundingClientRect().height > 0)
            .map((b) => {
              const icon = b.querySelector('svg').getBoundingClientRect();
              const label = b.querySelector('.label').getBoundingClientRect();
              return { entry: b.id, off: icon.top + icon.height / 2 - (label.top + label.height / 2) };
            }),
        );
        assert.ok(offsets.length >= 13, JSON.stringify(offsets.map((o) => o.entry)));
        for (const { entry, off } of offsets) assert.ok(Math.abs(off) <= 1, `${entry}: icon centre ${off.toFixed(1)} px from its label's`);

        // Scrolled to its end, the page tree has moved under a header that has not.
        const brand = page.getByRole('button', { name: /^Orrerium/ });
        const brandTop = (await brand.boundingBox()).y;
        const scroller = page.getByTestId('rail-scroll');
        await scroller.evaluate((element) => (element.scrollTop = element.scrollHeight));
        await page.locator('#rail-i-activity').scrollIntoViewIfNeeded();
        assert.equal((await brand.boundingBox()).y, brandTop);
        assert.ok(await page.locator('#rail-i-activity').isVisible());

        // The foot: Help, Settings, the vault line and the version, whole and uncovered.
        const foot = [
          page.locator('#foot-i-help'),
          page.locator('#foot-i-settings'),
          page.getByTitle(/^Open vault: .*Click to switch vaults$/),
          page.getByTitle('Orrerium version'),
        ];
        for (const item of foot) {
          const box = await item.boundingBox();
          assert.ok(box, `${item} is not shown`);
          assert.ok(box.y >= 0 && box.y + box.height <= size.height, `${item} lies at ${box.y}..${box.y + box.height}`);
          const onTop = await item.evaluate((element) => {
            const r = element.getBoundingClientRect();
            const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            return element.contains(hit);
          });
          assert.ok(onTop, `${item} is covered`);
        }
      } finally {
        await context.close();
      }
    });
  }

  it('shows "Saved." without moving the page, and offers no way to a screen this version lacks', async () => {
    const context = await run.browser.newContext({ viewport: SIZES[1] });
    try {
      const page = await context.newPage();
      page.setDefaultTimeout(TIMEOUT_MS);
      await page.goto(run.app.link);
      await openFoot(page, 'Settings');
      await page.getByTestId('theme-section').waitFor();
      const marks = ['#screen-title', '[data-testid="theme-section"]', 'input[aria-label="Search settings"]', 'main.main .host h1'];
      const places = () => Promise.all(marks.map((m) => page.locator(m).first().evaluate((e) => JSON.stringify(e.getBoundingClientRect()))));
      await page.getByRole('button', { name: /^Nord dark/ }).click();
      const note = page.getByTestId('save-note');
      await note.getByText('Saved.').waitFor();
      // The note takes no room: the page stands the same with it and without it. Both are
      // measured in one go inside the page, as the note goes away by itself after a while.
      const both = await page.evaluate((selectors) => {
        const at = () => selectors.map((m) => JSON.stringify(document.querySelector(m)?.getBoundingClientRect()));
        const element = document.querySelector('[data-testid="save-note"]');
        if (!element) return null;
        const withNote = at();
        element.style.display = 'none';
        const withoutNote = at();
        element.style.display = '';
        return { withNote, withoutNote };
      }, marks);
      assert.ok(both, 'the "Saved." note was gone before it could be measured');
      assert.deepEqual(both.withoutNote, both.withNote);
      const shown = both.withNote;
      // and when it goes away by itself
      await note.waitFor({ state: 'detached' });
      assert.deepEqual(await places(), shown);

      // Every screen of the list is in this version now: the last one to arrive, Updates, draws
      // its sections and no "not yet" line.
      const screens = page.getByRole('navigation', { name: 'Settings screens' });
      const upkeepGroup = screens.getByRole('button', { name: /^Maintenance/ });
      if ((await upkeepGroup.getAttribute('aria-expanded')) !== 'true') await upkeepGroup.click();
      await screens.getByRole('button', { name: 'Updates', exact: true }).click();
      const screen = page.getByTestId('screen-updates');
      await screen.getByTestId('updates-section').waitFor();
      assert.equal(await screen.getByTestId('screen-not-yet').count(), 0);

      // The vault line's "?" leads to Help and to the vault's settings, which this version has.
      await page.getByRole('button', { name: 'More about vaults' }).first().click();
      const tip = page.getByRole('dialog', { name: 'Vaults' });
      await tip.waitFor();
      await tip.getByRole('button', { name: /^→ More in Help › / }).waitFor();
      await tip.getByRole('button', { name: /^→ Settings › / }).click();
      await page.getByTestId('screen-storage').locator('#vault').waitFor();
    } finally {
      await context.close();
    }
  });
});
