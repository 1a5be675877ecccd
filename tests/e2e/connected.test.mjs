// The Connected libraries page on the real binary against a small Immich server of the
// test's own on 127.0.0.1: the address check while typing, a refused key, a test that
// shows the version and counts, a comparison of a library's files with the server's
// fingerprints followed to its result, and forgetting the key. The same page in the
// browser preview, answered by its made-up server.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { TIMEOUT_MS, VAULT_ENV, catalogSql, missingCommandNote, openPage, readScreen, watchPreview, withOrrerium } from './harness.mjs';

const KEY = 'e2e-immich-key-5c1d';
const openConnected = (page) => openPage(page, 'Connected libraries', 'Safety & storage');

/** An Immich server that knows one key and lists `assets` one page at a time. */
function fakeImmich(assets) {
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      const json = (status, value) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(value));
      };
      const keyOk = req.headers['x-api-key'] === KEY;
      switch (req.url) {
        case '/api/server/ping':
          return json(200, { res: 'pong' });
        case '/api/server/version':
          return json(200, { major: 1, minor: 132, patch: 3 });
        case '/api/server/features':
          return json(200, { trash: true });
        case '/api/server/config':
          return json(200, { trashDays: 30 });
        case '/api/api-keys/me':
          return keyOk ? json(200, { permissions: ['asset.read', 'asset.statistics'] }) : json(401, { message: 'Invalid API key' });
        case '/api/assets/statistics':
          return keyOk ? json(200, { total: assets.length, images: assets.length, videos: 0 }) : json(401, {});
        case '/api/search/metadata': {
          if (!keyOk) return json(401, {});
          return json(200, { assets: { items: assets, nextPage: null } });
        }
        default:
          return json(404, { message: 'Not found' });
      }
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

describe('the Connected libraries page', { timeout: TIMEOUT_MS * 6 }, () => {
  const run = withOrrerium({ vault: 'Linked', env: VAULT_ENV });
  let server = null;
  let address = '';

  before(async () => {
    const { app } = run;
    mkdirSync(join(app.vault, '2024', '05'), { recursive: true });
    const rows = [];
    const assets = [];
    for (let i = 1; i <= 4; i++) {
      const name = `IMG_${2000 + i}.JPG`;
      const bytes = Buffer.alloc(2048 * i, i);
      writeFileSync(join(app.vault, '2024', '05', name), bytes);
      // The row records the bytes as the import would: the comparison reads only a file proven to be the photo's.
      const hash = execFileSync('b3sum', ['--no-names'], { input: bytes, encoding: 'utf8' }).trim();
      rows.push(`('${hash}', ${bytes.length}, '2024-05-07 10:00:00', 2024, 5, '2024/05/${name}', '${name}')`);
      // Immich holds the first three of them.
      if (i <= 3) {
        assets.push({ id: `a${i}`, checksum: createHash('sha1').update(bytes).digest('base64'), type: 'IMAGE', exifInfo: { fileSizeInByte: bytes.length } });
      }
    }
    catalogSql(app.vault, `INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES ${rows.join(',')};`);
    server = await fakeImmich(assets);
    address = `http://127.0.0.1:${server.address().port}`;
  });
  after(() => server?.close());

  it('tests the key, compares, and forgets the key', async () => {
    const { app, browser } = run;
    const page = await browser.newPage({ viewport: { width: 1380, height: 900 } });
    page.setDefaultTimeout(TIMEOUT_MS);
    const problems = [];
    page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
    const refused = (m) => m.location().url.endsWith('/ipc/connected_library_test') && m.text().includes('status of 400');
    page.on('console', (m) => m.type() === 'error' && !missingCommandNote(m) && !refused(m) && problems.push(`console: ${m.text()}`));
    await page.goto(app.link);
    await openConnected(page);
    const view = page.getByTestId('connected-page');

    // An address on the home network over plain http asks for consent.
    await view.getByTestId('connected-address').fill('nas.lan:2283');
    await view.getByText('Not encrypted').waitFor();
    await readScreen(page, 'connected-unencrypted');
    // One on the internet is refused.
    await view.getByTestId('connected-address').fill('http://203.0.113.7:2283');
    await view.getByTestId('connected-refused').waitFor();

    // A wrong key is refused with the server's answer, and nothing is held.
    await view.getByTestId('connected-address').fill(address);
    await view.getByTestId('connected-key').fill('not-the-key');
    await view.getByRole('button', { name: 'Test the connection' }).click();
    await view.getByTestId('connected-error').getByText('The API key was refused. Make a new one in Immich under your account settings.').waitFor();
    assert.equal(await view.getByRole('button', { name: 'Forget the key' }).count(), 0);

    // The right key: version and counts, the key box emptied.
    await view.getByTestId('connected-key').fill(KEY);
    await view.getByRole('button', { name: 'Show the key' }).click();
    assert.equal(await view.getByTestId('connected-key').getAttribute('type'), 'text');
    await view.getByRole('button', { name: 'Test the connection' }).click();
    await view.getByTestId('connected-report').getByText('1.132.3').waitFor();
    assert.equal(await view.getByTestId('connected-key').inputValue(), '');
    await view.getByText('Immich keeps deleted files for 30 days before they are gone for good.').waitFor();
    await readScreen(page, 'connected-tested');

    // The comparison: three of Immich's three files are in the vault.
    await view.getByRole('button', { name: 'Compare my best copies with Immich' }).click();
    const result = view.getByTestId('connected-result');
    await result.getByText(/^3 of Immich's 3 files are identical to a best copy in your vault/).waitFor();
    await result.getByText(new RegExp(`^Compared with ${address.replace(/\./g, '\\.')} on `)).waitFor();
    const text = await readScreen(page, 'connected-result');
    assert.match(text, /\b4\s*Best copies in your vault/i);

    // Forgetting: the key is no longer held, Compare asks for a test.
    await view.getByRole('button', { name: 'Forget the key' }).click();
    await view.getByText('Test the connection first. Orrerium needs your API key.').waitFor();
    assert.ok(await view.getByRole('button', { name: 'Compare my best copies with Immich' }).isDisabled());

    // The key was never written anywhere under the program's home.
    const holding = [];
    const walk = (dir) => {
      for (const name of readdirSync(dir)) {
        const path = join(dir, name);
        const s = statSync(path, { throwIfNoEntry: false });
        if (!s) continue;
        if (s.isDirectory()) walk(path);
        else if (s.isFile() && readFileSync(path).includes(KEY)) holding.push(path);
      }
    };
    walk(app.home);
    assert.deepEqual(holding, []);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('works in the browser preview with its made-up server', async () => {
    const { app, browser } = run;
    const page = await browser.newPage({ viewport: { width: 1380, height: 900 } });
    page.setDefaultTimeout(TIMEOUT_MS);
    const problems = watchPreview(page);
    await page.goto(`${app.origin}/?demo`);
    await openConnected(page);
    const view = page.getByTestId('connected-page');
    await view.getByTestId('connected-address').fill('192.168.1.20:2283');
    await view.getByTestId('connected-consent').check();
    await view.getByTestId('connected-key').fill('everything');
    await view.getByRole('button', { name: 'Test the connection' }).click();
    await view.getByText('This key can do everything in Immich, including deleting files.', { exact: false }).waitFor();
    await readScreen(page, 'connected-preview');
    assert.deepEqual(problems, []);
    await page.close();
  });
});
