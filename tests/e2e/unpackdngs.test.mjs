// The Unpack DNGs page on the real binary: a vault holding a DNG that carries its camera RAW
// file, one whose checksum does not match the RAW file inside, one with none and a JPEG named
// .dng. The page looks inside them, lists them on its tabs, ticks, refuses a lower-case
// "delete", unpacks after the typed DELETE (the RAW file in its month folder with its xside,
// the catalog pointing at it, the DNG in the Trash, the mismatched DNG untouched with nothing
// written) and puts the DNG back with "Undo the last unpack".

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { deflateSync } from 'node:zlib';
import { describe, it } from 'node:test';
import { SHOTS, SMALL, TIMEOUT_MS, VAULT_ENV, catalogSql, missingCommandNote, openPage, readScreen, withOrrerium, withPage } from './harness.mjs';

const BYTE = 1;
const ASCII = 2;
const LONG = 4;
const UNDEFINED = 7;
const SIZE = { [BYTE]: 1, [ASCII]: 1, [LONG]: 4, [UNDEFINED]: 1 };

// A little-endian TIFF: its directories one after the other from offset 8, the values that do
// not fit an entry after them, then `tail`. An entry [tag, type, values] takes a Buffer for
// BYTE, ASCII and UNDEFINED, an array of numbers for LONG, or { ifd: k } for the offset of
// directory k.
function tiff(ifds, tail = Buffer.alloc(0)) {
  const ifdAt = [];
  let at = 8;
  for (const entries of ifds) {
    ifdAt.push(at);
    at += 2 + 12 * entries.length + 4;
  }
  const head = Buffer.alloc(at);
  head.write('II', 0, 'latin1');
  head.writeUInt16LE(42, 2);
  head.writeUInt32LE(8, 4);
  const out = [];
  let dataAt = at;
  ifds.forEach((entries, k) => {
    let p = ifdAt[k];
    head.writeUInt16LE(entries.length, p);
    p += 2;
    for (const [tag, type, values] of [...entries].sort((a, b) => a[0] - b[0])) {
      let bytes;
      if (values.ifd !== undefined) bytes = Buffer.alloc(4);
      else if (Buffer.isBuffer(values)) bytes = values;
      else {
        bytes = Buffer.alloc(4 * values.length);
        values.forEach((v, i) => bytes.writeUInt32LE(v, 4 * i));
      }
      if (values.ifd !== undefined) bytes.writeUInt32LE(ifdAt[values.ifd]);
      head.writeUInt16LE(tag, p);
      head.writeUInt16LE(type, p + 2);
      head.writeUInt32LE(bytes.length / SIZE[type], p + 4);
      if (bytes.length <= 4) bytes.copy(head, p + 8);
      else {
        head.writeUInt32LE(dataAt, p + 8);
        out.push(bytes);
        dataAt += bytes.length;
        if (bytes.length % 2) {
          out.push(Buffer.alloc(1));
          dataAt += 1;
        }
      }
      p += 12;
    }
    head.writeUInt32LE(0, p);
  });
  return Buffer.concat([head, ...out, tail]);
}

const text = (s) => Buffer.from(`${s}\0`, 'latin1');

// A small camera RAW file: a TIFF with its capture date in the EXIF directory and some bytes.
function cameraRaw(date, seed) {
  const filler = Buffer.alloc(6000);
  for (let i = 0; i < filler.length; i++) filler[i] = (i * 31 + seed * 17) & 0x3f;
  return tiff([[[256, LONG, [16]], [257, LONG, [16]], [34665, LONG, { ifd: 1 }]], [[36867, ASCII, text(date)]]], filler);
}

// The embedded-original container: big-endian length, the block positions, one zlib stream
// per 64 KiB block and a tail.
function container(raw) {
  const blocks = [];
  for (let i = 0; i < raw.length; i += 65536) blocks.push(deflateSync(raw.subarray(i, i + 65536)));
  const head = Buffer.alloc(4 + 4 * (blocks.length + 1));
  head.writeUInt32BE(raw.length, 0);
  let pos = head.length;
  for (let i = 0; i <= blocks.length; i++) {
    head.writeUInt32BE(pos, 4 + 4 * i);
    if (i < blocks.length) pos += blocks[i].length;
  }
  return Buffer.concat([head, ...blocks, Buffer.from('resource fork')]);
}

function dng(name, data, { wrongDigest = false } = {}) {
  const entries = [[254, LONG, [0]], [256, LONG, [8]], [257, LONG, [8]], [306, ASCII, text('2024:05:17 10:11:12')]];
  if (name) entries.push([50827, BYTE, text(name)]);
  if (data) {
    entries.push([50828, UNDEFINED, data]);
    const digest = createHash('md5').update(data).digest();
    if (wrongDigest) digest[0] ^= 0xff;
    entries.push([50973, BYTE, digest]);
  }
  return tiff([entries]);
}

const b3 = (path) => execFileSync('b3sum', ['--no-names', path], { encoding: 'utf8' }).trim();

describe('the Unpack DNGs page on the real binary', { timeout: TIMEOUT_MS * 8 }, () => {
  const run = withOrrerium({ vault: 'Dngs', env: VAULT_ENV });

  it('looks inside, lists, unpacks after the typed DELETE and undoes the unpack', async () => {
    const { app, browser } = run;
    const raw = cameraRaw('2024:05:17 10:11:12', 1);
    const files = {
      good: join(app.vault, '2024', '05', 'Good.dng'),
      bad: join(app.vault, '2024', '05', 'Bad.dng'),
      plain: join(app.vault, '2024', '05', 'Plain.dng'),
      jpeg: join(app.vault, '2024', '05', 'Renamed.dng'),
    };
    mkdirSync(dirname(files.good), { recursive: true });
    writeFileSync(files.good, dng('IMG_0001.CR2', container(raw)));
    writeFileSync(files.bad, dng('IMG_0003.CR2', container(cameraRaw('2024:05:17 10:11:12', 3)), { wrongDigest: true }));
    writeFileSync(files.plain, dng(null, null));
    // A JPEG named .dng that no row names, as another program might leave one.
    app.skipLibraryCheck('a file no row names is planted on purpose');
    writeFileSync(files.jpeg, Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0, 16, 0x4a, 0x46, 0x49, 0x46, 0, 1]));
    const badBefore = readFileSync(files.bad);
    const rows = ['good', 'bad', 'plain'].map((k) => {
      const rel = `2024/05/${files[k].split('/').at(-1)}`;
      return `('${b3(files[k])}', ${readFileSync(files[k]).length}, '2024-05-17 10:11:12', 2024, 5, '${rel}', '${rel.split('/').at(-1)}')`;
    });
    catalogSql(app.vault, `INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES ${rows.join(',')};`);

    await withPage(browser, { viewport: { width: 1380, height: 900 }, url: app.link }, async (page) => {
      const problems = [];
      page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
      page.on('console', (m) => m.type() === 'error' && !missingCommandNote(m) && problems.push(`console: ${m.text()}`));
      await openPage(page, 'Unpack DNGs', 'Clean up');
      const view = page.getByTestId('unpack-dngs-page');

      // Nothing looked at yet.
      await view.getByText('No DNGs looked at yet').waitFor();
      const first = await readScreen(page, 'unpackdngs-first');
      assert.match(first, /Why this page exists/);
      assert.match(first, /What unpacking does/);

      // The look: the found card, the reasons of the DNGs that cannot be unpacked.
      await view.getByRole('button', { name: 'Look inside my DNGs' }).first().click();
      const found = view.getByTestId('undng-found');
      await found.waitFor({ timeout: TIMEOUT_MS * 2 });
      await view.getByText('What that look found').waitFor();
      await view.getByRole('button', { name: 'Look again' }).waitFor();
      await view.getByRole('button', { name: 'Unpack all 2' }).first().waitFor();
      await found.getByText(files.plain, { exact: true }).waitFor();
      await found.getByText(files.jpeg, { exact: true }).waitFor();
      const rowsList = view.getByTestId('undng-rows');
      await rowsList.getByText('IMG_0001.CR2').waitFor();
      await rowsList.getByText('inside Good.dng · lands in your library\'s month folder').waitFor();
      const shown = await readScreen(page, 'unpackdngs-found');
      assert.match(shown, /4\s*DNGs looked at/i);
      assert.match(shown, /2\s*Left to unpack/i);
      assert.match(shown, /1 carries no record of a camera RAW file at all\. It was never made with one embedded\./);

      // Ticking one row shows its count and size; the tick-all box unticks what it ticked.
      await view.getByRole('checkbox', { name: 'Tick IMG_0001.CR2, inside Good.dng' }).check();
      await view.getByTestId('undng-ticked').getByText(/^1 ticked · /).waitFor();
      await view.getByRole('button', { name: 'Unpack ticked (1)' }).waitFor();
      await view.getByLabel('Tick all 2 shown').check();
      await view.getByTestId('undng-ticked').getByText(/^2 ticked · /).waitFor();
      await view.getByLabel('Untick all shown').uncheck();
      await view.getByTestId('undng-ticked').getByText(/^0 ticked · 0 B$/).waitFor();

      // The cannot tab names the DNG without a camera RAW file and the JPEG.
      await view.getByRole('button', { name: /^Cannot unpack/ }).click();
      await rowsList.getByText('No camera RAW file').waitFor();
      await rowsList.getByText('Not a DNG', { exact: true }).waitFor();
      await view.getByRole('button', { name: /^Ready to unpack/ }).click();
      await rowsList.getByText('IMG_0003.CR2').waitFor();

      // The confirmation takes DELETE as typed, not in lower case.
      await view.getByRole('button', { name: 'Unpack all 2' }).first().click();
      await view.getByText(/^Unpacks 2 camera RAW files \(.+\) from 2 DNGs into their month folders\. Orrerium checks each one/).waitFor();
      const word = view.getByPlaceholder('DELETE');
      await word.fill('delete');
      assert.equal(await view.getByRole('button', { name: 'Unpack 2 camera RAW files' }).isDisabled(), true);
      await readScreen(page, 'unpackdngs-confirm');
      await view.getByRole('button', { name: 'Never mind' }).click();

      // The run of the ticked rows, both of them.
      await view.getByLabel('Tick all 2 shown').check();
      await view.getByRole('button', { name: 'Unpack ticked (2)' }).click();
      await view.getByText(/^Unpacks the camera RAW files inside 2 ticked DNGs \(about .+\) into their month folders\. Nothing else on the list is touched\./).waitFor();
      await word.fill('DELETE');
      await view.getByRole('button', { name: 'Unpack 2 ticked' }).click();

      // The report: one unpacked and checked, one kept because it did not match.
      const report = view.getByTestId('undng-last-unpack');
      await report.waitFor({ timeout: TIMEOUT_MS * 2 });
      const reported = await readScreen(page, 'unpackdngs-report');
      assert.match(reported, /1\s*Unpacked\n/i);
      assert.match(reported, /1\s*Checked and matched/i);
      assert.match(reported, /1\s*DNGs to Trash/i);
      assert.match(reported, /1\s*Kept: did not match/i);
      await report.getByTestId('undng-run-sentence').getByText(
        /^Unpacked 1 camera RAW file, checked against its DNG’s checksum\. 1 DNG went to the Trash, freeing .+\. 1 DNG was kept as it was; the figures below say why\.$/,
      ).waitFor();

      // On disk and in the catalog.
      const output = catalogSql(app.vault, `SELECT output_path FROM undng_scan WHERE path='${files.good}'`);
      assert.ok(output.endsWith('/IMG_0001.CR2') && output.includes('/2024/05'), output);
      assert.deepEqual(readFileSync(output), raw);
      assert.ok(existsSync(output.replace(/\.CR2$/, '.xmp')), 'the xside stands beside the RAW file');
      assert.equal(existsSync(files.good), false, 'the DNG left its folder');
      const trash = join(app.home, '.local', 'share', 'Trash', 'files');
      const trashed = [trash, join(app.vault, '..', `.Trash-${process.getuid()}`, 'files')].filter(existsSync).flatMap((d) => readdirSync(d));
      assert.ok(trashed.includes('Good.dng'), `the DNG is in the Trash: ${trashed}`);
      assert.equal(catalogSql(app.vault, "SELECT original_name FROM photos WHERE rel_path LIKE '%IMG_0001.CR2'"), 'IMG_0001.CR2');
      assert.deepEqual(readFileSync(files.bad), badBefore, 'the mismatched DNG is untouched');
      assert.equal(catalogSql(app.vault, `SELECT state || '|' || output_path FROM undng_scan WHERE path='${files.bad}'`), 'corrupt|');
      await view.getByRole('button', { name: /^Unpacked/ }).click();
      await rowsList.getByText('Unpacked · checked').waitFor();
      // Each tab's number is the number of files its list shows: the mismatched DNG now stands
      // on the cannot tab with the two that were there.
      for (const [tab, rows] of [['Unpacked', 1], ['Cannot unpack', 3]]) {
        const button = view.getByRole('button', { name: new RegExp(`^${tab}`) });
        await button.click();
        await rowsList.locator('li.row').nth(rows - 1).waitFor();
        assert.equal(await rowsList.locator('li.row').count(), rows, tab);
        assert.equal((await button.locator('.badge').innerText()).trim(), String(rows), `${tab}: ${await button.innerText()}`);
      }

      // The undo puts the DNG back and sends the RAW file to the Trash.
      await view.getByRole('button', { name: 'Undo the last unpack' }).click();
      await view.getByText(/^The 1 DNGs of the last unpack come back from the Trash/).waitFor();
      await view.getByRole('button', { name: 'Put the DNGs back' }).click();
      const undone = view.getByTestId('undng-undone');
      await undone.waitFor();
      const afterUndo = await readScreen(page, 'unpackdngs-undone');
      await page.setViewportSize(SMALL);
      await undone.scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(SHOTS, 'unpackdngs-undone-card-940.png') });
      assert.match(afterUndo, /1\s*DNGs put back/i);
      assert.ok(existsSync(files.good), 'the DNG is back');
      assert.equal(existsSync(output), false, 'the RAW file went to the Trash');
      assert.equal(catalogSql(app.vault, "SELECT COUNT(*) FROM photos WHERE rel_path='2024/05/Good.dng'"), '1');
      assert.deepEqual(problems, []);
    });
  });
});
