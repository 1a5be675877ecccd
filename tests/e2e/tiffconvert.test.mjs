// Settings › Health & tools › Convert TIFF scans to JPEG on the real binary: a vault holding
// one flat 8-bit scan and one 16-bit scan shows its figures and decisions, converts the one
// it may, reports the run, refuses to send the source TIFF to the Trash while its JPEG has
// not been imported, after the typed DELETE, and sends it there once the JPEG is a photo of
// the library.

import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { TIMEOUT_MS, VAULT_ENV, catalogSql, launchBrowser, openHealthTools, readScreen, startOrrerium } from './harness.mjs';

// An uncompressed RGB TIFF, little-endian, one strip, `bits` 8 or 16 per sample.
function rgbTiff(width, height, bits) {
  const pixelBytes = width * height * 3 * (bits / 8);
  const entries = [
    [256, 3, 1, width],
    [257, 3, 1, height],
    [258, 3, 3, 134],
    [259, 3, 1, 1],
    [262, 3, 1, 2],
    [273, 4, 1, 140],
    [277, 3, 1, 3],
    [278, 3, 1, height],
    [279, 4, 1, pixelBytes],
    [284, 3, 1, 1],
  ];
  const b = Buffer.alloc(140 + pixelBytes);
  b.write('II', 0, 'latin1');
  b.writeUInt16LE(42, 2);
  b.writeUInt32LE(8, 4);
  b.writeUInt16LE(entries.length, 8);
  entries.forEach(([tag, type, count, value], i) => {
    const at = 10 + 12 * i;
    b.writeUInt16LE(tag, at);
    b.writeUInt16LE(type, at + 2);
    b.writeUInt32LE(count, at + 4);
    if (type === 3 && count === 1) b.writeUInt16LE(value, at + 8);
    else b.writeUInt32LE(value, at + 8);
  });
  for (let i = 0; i < 3; i += 1) b.writeUInt16LE(bits, 134 + 2 * i);
  for (let i = 140; i < b.length; i += 1) b[i] = (i * 7) & 0xff;
  return b;
}

describe('converting TIFF scans from Settings on the real binary', { timeout: TIMEOUT_MS * 6 }, () => {
  let app;
  let browser;
  const problems = [];

  before(async () => {
    app = await startOrrerium({ env: VAULT_ENV, vault: 'Scans' });
    mkdirSync(join(app.vault, '2019/03'), { recursive: true });
    writeFileSync(join(app.vault, '2019/03/Scan 0042.tif'), rgbTiff(64, 48, 8));
    writeFileSync(join(app.vault, '2019/03/Deep scan.tif'), rgbTiff(8, 8, 16));
    // Rows that describe the files, as an import writes them: recycling proves the TIFF by them.
    const row = (name) => {
      const file = join(app.vault, '2019/03', name);
      const hash = execFileSync('b3sum', ['--no-names', file], { encoding: 'utf8' }).trim();
      return `('${hash}', ${statSync(file).size}, 't', 2019, 3, '2019/03/${name}', '${name}')`;
    };
    catalogSql(
      app.vault,
      `INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES
         ${row('Scan 0042.tif')}, ${row('Deep scan.tif')};`,
    );
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  it('shows the figures, converts the flat scan and keeps its TIFF until the copy is imported', async () => {
    const page = await openHealthTools(browser, app, problems);
    const section = page.locator('#tiffconvert');
    const tiles = section.getByTestId('tiff-tiles');
    await tiles.waitFor();
    assert.match(await tiles.innerText(), /2\s+TIFF files here/i);
    assert.match(await tiles.innerText(), /1\s+Can become a JPEG/i);
    assert.match(await tiles.innerText(), /1\s+Stay exactly as they are/i);
    await section.getByText('What Orrerium decided about each file, and why').click();
    // Each decision in the words of someone who scanned a photograph.
    await section.getByText('This is a 16-bit scan.', { exact: false }).waitFor();
    assert.match(await section.getByTestId('tiff-what').innerText(), /Scans with 16 bits per colour, several pages or layers/);
    await section.scrollIntoViewIfNeeded();
    await readScreen(page, 'tiffconvert-status');

    await section.getByRole('button', { name: 'Convert them' }).click();
    const report = section.getByTestId('tiff-report');
    await report.waitFor();
    assert.match(await report.innerText(), /Scanned 2 · converted 1 · left alone 1\./);
    assert.match(await report.innerText(), /The converted copies are queued\./);
    const dest = join(app.home, '.local/share/Orrerium/tiff-converted');
    assert.deepEqual(readdirSync(dest), ['Scan 0042.jpg']);

    const recycle = section.getByTestId('tiff-recycle');
    await recycle.getByText('Remove a source TIFF, after you have checked its copy').click();
    await recycle.getByRole('button', { name: 'Recycle this source TIFF' }).click();
    const input = recycle.getByRole('textbox');
    const confirm = recycle.getByRole('button', { name: 'Send to the Trash' });
    await input.fill('delete');
    assert.equal(await confirm.isDisabled(), true, 'a lower-case word must not enable the button');
    await input.fill('DELETE');
    await section.scrollIntoViewIfNeeded();
    await readScreen(page, 'tiffconvert-recycle');
    await confirm.click();
    const error = section.getByTestId('tiff-error');
    await error.waitFor();
    assert.match(await error.innerText(), /was KEPT: its converted copy is not in the library yet/);
    assert.ok(existsSync(join(app.vault, '2019/03/Scan 0042.tif')), 'the source TIFF is still there');
    await error.scrollIntoViewIfNeeded();
    await readScreen(page, 'tiffconvert-refused');

    // What the ordinary import does with the copy: a library file and its photo row with the
    // copy's length and content hash. Then the same confirmation lets the source TIFF go to the
    // Trash.
    const staged = join(dest, 'Scan 0042.jpg');
    const hash = execFileSync('b3sum', ['--no-names', staged], { encoding: 'utf8' }).trim();
    copyFileSync(staged, join(app.vault, '2019/03/Scan 0042.jpg'));
    catalogSql(
      app.vault,
      `INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES
         ('${hash}', ${statSync(staged).size}, 't', 2019, 3, '2019/03/Scan 0042.jpg', 'Scan 0042.jpg');`,
    );
    await input.fill('DELETE');
    await confirm.click();
    const sent = section.getByTestId('tiff-recycled');
    await sent.waitFor();
    assert.match(await sent.innerText(), /^Sent to the Trash — [\d.]+ [KM]?B\. /);
    assert.ok(!existsSync(join(app.vault, '2019/03/Scan 0042.tif')), 'the source TIFF left the library');
    const trash = join(app.home, '.local/share/Trash/files');
    assert.ok(existsSync(trash) && readdirSync(trash).includes('Scan 0042.tif'), 'and lies in the Trash');
    assert.ok(existsSync(staged), 'the converted copy is untouched');
    // The figures are read again after the recycle.
    const until = Date.now() + TIMEOUT_MS;
    while (!/1\s+TIFF files here/i.test(await tiles.innerText()) && Date.now() < until) await page.waitForTimeout(100);
    assert.match(await tiles.innerText(), /1\s+TIFF files here/i);
    await sent.scrollIntoViewIfNeeded();
    await readScreen(page, 'tiffconvert-recycled');
    assert.deepEqual(problems, []);
  });
});
