// What a new user meets once photos are in, on the real binary at both window sizes: the
// viewer shows the whole photo above its caption (a 4:3 photo in a wide window, a phone
// screenshot in the smallest one) and a TIFF scan through its working copy; the Duplicates
// page's header follows a rescan it did not start, and "Keep only the best copy" points to the
// clean-up that exists; with "Start the
// next one automatically" on, the ZIP queued after a folder imports by itself once the
// folder's import ends; a thumbnail rebuild that failed on its own is shown on the Rebuild
// thumbnails card with its sentence and its Resume.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { SHOTS, SMALL, TIMEOUT_MS, VAULT_ENV, WIDE, catalogSql, idle, importFolder, ok, openDuplicates, openPage, readScreen, smoothJpeg, withOrrerium, withPage } from './harness.mjs';

const SCREENSHOT = 'Screenshot_20240211-101010.png';

function fixture(home) {
  const card = join(home, 'Card');
  mkdirSync(card, { recursive: true });
  // A 4:3 photo larger than the window, a phone screenshot's 1170 × 2532, and a TIFF scan.
  smoothJpeg(card, 'Source.jpg', 5);
  execFileSync('vips', ['resize', join(card, 'Source.jpg'), join(card, 'Harbour.jpg'), '2']);
  execFileSync('vips', ['black', join(card, 'shot.v'), '1170', '2532', '--bands', '3']);
  execFileSync('vips', ['linear', join(card, 'shot.v'), join(card, SCREENSHOT), '1', '180']);
  execFileSync('vips', ['copy', join(card, 'Source.jpg'), join(card, 'Scan.tif')]);
  // A smaller copy of the photo: a look-alike once the library is rescanned.
  execFileSync('vips', ['resize', join(card, 'Source.jpg'), join(card, 'Harbour-small.jpg'), '0.5']);
  execFileSync('rm', [join(card, 'shot.v'), join(card, 'Source.jpg')]);
  // A second folder and a phone's ZIP, queued one after the other.
  const second = join(home, 'Second');
  mkdirSync(second);
  smoothJpeg(second, 'Garden.jpg', 31);
  const loose = join(home, 'Loose');
  mkdirSync(loose);
  smoothJpeg(loose, 'Beach.jpg', 41);
  smoothJpeg(loose, 'Pier.jpg', 47);
  execFileSync('zip', ['-q', '-j', join(home, 'Phone.zip'), join(loose, 'Beach.jpg'), join(loose, 'Pier.jpg')]);
}

// Where the viewer drew the picture and its caption, in the page's pixels.
const viewerBoxes = (page) =>
  page.evaluate(() => {
    const img = document.querySelector('[data-testid="viewer"] .stage img');
    const caption = document.querySelector('[data-testid="viewer"] .caption');
    return {
      img: img ? img.getBoundingClientRect().toJSON() : null,
      natural: img ? [img.naturalWidth, img.naturalHeight] : null,
      src: img ? decodeURIComponent(img.getAttribute('src')) : null,
      caption: caption.getBoundingClientRect().toJSON(),
      window: [window.innerWidth, window.innerHeight],
    };
  });

async function openViewer(page, name) {
  await page.locator(`.tile[title^="${name}"]`).first().click();
  await page.getByRole('button', { name: 'Full screen' }).click();
  const viewer = page.getByTestId('viewer');
  await viewer.waitFor();
  await page.waitForFunction(() => {
    const img = document.querySelector('[data-testid="viewer"] .stage img');
    return img && img.complete && img.naturalWidth > 0;
  });
  return viewer;
}

describe('a new user’s library', { timeout: TIMEOUT_MS * 12 }, () => {
  const run = withOrrerium({ vault: 'First', env: VAULT_ENV, prepare: fixture });

  it('imports the card', async () => {
    const settings = await ok(run.app, 'get_settings');
    await ok(run.app, 'set_settings', { newSettings: { ...settings, likeness_threshold: 95 } });
    await importFolder(run.app, join(run.app.home, 'Card'));
    assert.equal(catalogSql(run.app.vault, 'SELECT COUNT(*) FROM photos'), '4');
  });

  it('shows each photo whole, above its caption, at both window sizes', async () => {
    for (const [viewport, name] of [
      [WIDE, 'Harbour.jpg'],
      [SMALL, 'Harbour.jpg'],
      [SMALL, SCREENSHOT],
      [WIDE, SCREENSHOT],
      [WIDE, 'Scan.tif'],
    ]) {
      await withPage(run.browser, { viewport, url: run.app.link }, async (page) => {
        await openPage(page, 'Photos', 'Library');
        const viewer = await openViewer(page, name);
        const at = await viewerBoxes(page);
        const where = `${name} at ${viewport.width} × ${viewport.height}: ${JSON.stringify(at)}`;
        const [w, h] = at.natural;
        // Inside the window, above the caption, and not cut: the drawn box has the picture's
        // own proportions.
        assert.ok(at.img.left >= 0 && at.img.top >= 0 && at.img.right <= at.window[0], where);
        assert.ok(at.img.bottom <= at.caption.top + 0.5, where);
        assert.ok(Math.abs(at.img.width / at.img.height - w / h) < 0.01, where);
        if (name === 'Scan.tif') {
          // The page cannot draw a TIFF: its working copy is shown instead.
          assert.match(at.src, /\/\.orrerium\/derived\/screen\/.+\.jpg/, where);
          assert.equal(await viewer.getByText('No preview available').count(), 0);
        }
        await page.screenshot({ path: join(SHOTS, `newuserlibrary-viewer-${name}-${viewport.width}.png`) });
        await page.keyboard.press('Escape');
        await viewer.waitFor({ state: 'detached' });
      });
    }
  });

  it('counts the sets a rescan found in the header, and points to the clean-up that exists', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      await openDuplicates(page);
      const header = page.locator('[data-frame="head"]');
      await header.getByText('0 waiting for you · 0 open sets · 0 archived').waitFor();
      // The rescan an import's processing starts, not this page's button.
      await ok(app, 'rescan_start', { threshold: 95 });
      await page.getByTestId('lookalike-banner').waitFor({ timeout: TIMEOUT_MS * 2 });
      await header.getByText('0 waiting for you · 1 open set · 0 archived').waitFor();
      // The list, empty before, shows the set the header counts.
      await page.getByTestId('conflict-entry').first().waitFor();
      assert.equal(await page.getByText('No duplicates to deal with').count(), 0);

      const kob = page.getByTestId('keep-only-best');
      await kob.getByRole('button', { name: 'Keep only the best copy…' }).click();
      await kob.getByText(/^None of your categories is set to Recycle, .* use the duplicate clean-up at the top of this page/).waitFor();
      const text = await kob.innerText();
      assert.doesNotMatch(text, /Where things go|Vault & storage|Keep the best copy and delete the rest/);
      await readScreen(page, 'newuserlibrary-keep-only-best');
      await kob.getByRole('button', { name: 'Open the duplicate clean-up' }).click();
      await page.getByTestId('cleanup-wizard').getByRole('button', { name: 'Start survey' }).waitFor();
    });
  });

  it('starts the queued ZIP by itself once the folder before it is imported', async () => {
    const { app, browser } = run;
    await ok(app, 'queue_add', { path: join(app.home, 'Second') });
    await ok(app, 'archive_queue_add', { path: join(app.home, 'Phone.zip') });
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      await openPage(page, 'Import');
      const importPage = page.getByTestId('import-page');
      const auto = importPage.getByRole('checkbox', { name: 'Start the next one automatically' });
      await auto.check();
      await importPage.getByText('When one folder or archive finishes, Orrerium starts the next one by itself.').waitFor();
      const folder = importPage.getByTestId('import-card').filter({ has: page.getByRole('heading', { name: 'Second' }) });
      const zip = importPage.getByTestId('import-card').filter({ hasText: 'Phone.zip' });
      await zip.getByText('Orrerium has not scanned this yet. It copies nothing until you say so.').waitFor();
      await folder.getByTestId('start-scan').click();
      await folder.locator('[data-step="review"]').getByRole('button', { name: 'Copy 1 photo into the library' }).click();
      await folder.getByTestId('card-closing').getByText('Every photo from this folder is in your library.').waitFor({ timeout: TIMEOUT_MS * 3 });
      // Nobody touches the ZIP's card: it scans and imports by itself.
      await zip.getByTestId('card-closing').getByText(/Every photo from this (archive|ZIP) is in your library\./).waitFor({ timeout: TIMEOUT_MS * 4 });
      assert.equal(catalogSql(app.vault, "SELECT COUNT(*) FROM photos WHERE original_name IN ('Beach.jpg', 'Pier.jpg')"), '2');
      await readScreen(page, 'newuserlibrary-auto-advance');
    });
  });

  it('shows a thumbnail rebuild that failed by itself, with its Resume', async () => {
    const { app, browser } = run;
    // The photo's file is gone from the library (a drive unplugged, say), and so is its
    // thumbnail, so that cannot be made again; a rebuild that nobody watched fails.
    const rel = catalogSql(app.vault, "SELECT rel_path FROM photos WHERE original_name='Beach.jpg'");
    rmSync(join(app.vault, rel));
    app.skipLibraryCheck('the photo whose file is taken away stays in the catalog on purpose');
    const thumb = catalogSql(app.vault, "SELECT rel_path FROM artifacts WHERE tier='thumb' AND photo_id=(SELECT id FROM photos WHERE original_name='Beach.jpg')");
    assert.notEqual(thumb, '', 'the photo had a thumbnail');
    rmSync(join(app.vault, thumb), { force: true });
    catalogSql(app.vault, "UPDATE photos SET has_thumb=0 WHERE original_name='Beach.jpg'; DELETE FROM artifacts WHERE tier='thumb' AND photo_id=(SELECT id FROM photos WHERE original_name='Beach.jpg')");
    await ok(app, 'thumb_regen_start', { onlyGhosts: false, onlyMissing: true });
    await idle(app);
    const error = catalogSql(app.vault, "SELECT error FROM jobs WHERE kind='thumb_regen' ORDER BY id DESC LIMIT 1");
    assert.match(error, /press Resume/);
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      await openPage(page, 'Import');
      const importPage = page.getByTestId('import-page');
      await importPage.getByRole('group', { name: 'Import view' }).getByRole('button', { name: 'History' }).click();
      const rebuild = importPage.locator('section.card', { has: page.getByRole('heading', { name: 'Rebuild thumbnails' }) });
      await rebuild.getByTestId('upkeep-line').getByText(error).waitFor();
      await rebuild.getByTestId('upkeep-missing').getByText('1 photo has no thumbnail yet. On the Photos page each grey tile says why.').waitFor();
      await rebuild.getByRole('button', { name: 'Resume' }).waitFor();
      await readScreen(page, 'newuserlibrary-thumbs-failed');
      // Resume runs the same job again; it fails the same way while the file is gone.
      await rebuild.getByRole('button', { name: 'Resume' }).click();
      await rebuild.getByTestId('upkeep-line').getByText(error).waitFor({ timeout: TIMEOUT_MS * 2 });
    });
  });

  it('cuts neither "Jump to month…" nor the title of Sort the Others in the smallest window', async () => {
    const { app, browser } = run;
    await withPage(browser, { viewport: SMALL, url: app.link }, async (page) => {
      await openPage(page, 'Photos', 'Library');
      const jump = page.getByRole('combobox', { name: 'Jump to month' });
      await jump.waitFor();
      // The menu is as wide as its label with the room its arrow and padding take.
      const room = await jump.evaluate((select) => {
        const style = getComputedStyle(select);
        const ctx = document.createElement('canvas').getContext('2d');
        ctx.font = style.font;
        const label = select.options[select.selectedIndex].text;
        return { label, needs: ctx.measureText(label).width + parseFloat(style.paddingLeft) + parseFloat(style.paddingRight) + 16, has: select.clientWidth };
      });
      assert.equal(room.label, 'Jump to month…');
      assert.ok(room.has >= room.needs, JSON.stringify(room));
      await page.screenshot({ path: join(SHOTS, 'newuserlibrary-photos-head-940.png') });
      await openPage(page, 'Sort the Others', 'Steward & AI');
      const title = page.getByRole('heading', { name: 'Sort the Others', level: 1 });
      assert.deepEqual(await title.evaluate((h) => [h.scrollWidth <= h.clientWidth, h.textContent]), [true, 'Sort the Others']);
      await page.screenshot({ path: join(SHOTS, 'newuserlibrary-trainer-head-940.png') });
    });
  });

  it('warns that a protected copy on the library’s own drive does not survive that drive', async () => {
    const { app, browser } = run;
    const settings = await ok(app, 'get_settings');
    // A folder of the same file system as the library, as choosing it on the page saves it.
    mkdirSync(join(app.home, 'Copy'));
    await ok(app, 'set_settings', { newSettings: { ...settings, originals_vault_dir: join(app.home, 'Copy') } });
    await withPage(browser, { viewport: WIDE, url: app.link }, async (page) => {
      await openPage(page, 'Protected copy', 'Safety & storage');
      await page
        .getByTestId('copy-warning')
        .getByText('This is the same drive as your vault. A copy here protects against deleting a photo by mistake, not against the drive failing. A different drive protects against both.')
        .waitFor();
      await readScreen(page, 'newuserlibrary-protected-copy-same-drive');
    });
  });
});
