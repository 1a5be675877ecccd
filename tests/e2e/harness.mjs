// Starts the real Orrerium binary and a headless Chromium for browser tests.
//
// Every process started here is also killed when the test process ends,
// however it ends, so a failed or interrupted run leaves nothing behind.

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync, statSync, statfsSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { createHash } from 'node:crypto';
import { basename, dirname, extname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before } from 'node:test';

// playwright-core is a dependency of the web project; resolve it from there.
const requireFromWeb = createRequire(new URL('../../web/package.json', import.meta.url));
const { chromium } = requireFromWeb('playwright-core');

/**
 * Upper bound for each wait on the binary or the browser. The programs built with the
 * sanitizers run several times slower, beside the C++ tests: their runs give it longer
 * (ORRERIUM_E2E_TIMEOUT_MS); a wait that ends in time ends as soon.
 */
export const TIMEOUT_MS = Number(process.env.ORRERIUM_E2E_TIMEOUT_MS) > 0 ? Number(process.env.ORRERIUM_E2E_TIMEOUT_MS) : 30_000;

const KEY_LINK = /http:\/\/127\.0\.0\.1:\d+\/\?key=\S+/;
const OUTPUT_LINES_KEPT = 200;
// CI runs the browser tests on the program built with the sanitizers. A report of theirs is a
// fault of the program even when the page went on working (a leak is reported only at the
// exit): `stop()` then fails with the report.
const SANITIZER_REPORT = /^==\d+==ERROR: \w+Sanitizer|runtime error: /;
const REPORT_LINES_KEPT = 80;

const liveChildren = new Set();

function killLiveChildren() {
  for (const child of liveChildren) child.kill('SIGKILL');
  liveChildren.clear();
}

process.once('exit', killLiveChildren);
for (const [signal, number] of [['SIGINT', 2], ['SIGTERM', 15]]) {
  process.once(signal, () => {
    killLiveChildren();
    process.exit(128 + number);
  });
}

// Orrerium refuses vaults on volatile file systems; a test machine whose temporary folder is
// one lets the tests' own vaults live there.
const TMPFS = 0x01021994;
const OVERLAY = 0x794c7630;
/** The environment a test that makes vaults adds to the binary's. */
export const VAULT_ENV = [TMPFS, OVERLAY].includes(statfsSync(tmpdir()).type) ? { ORRERIUM_ALLOW_ANY_FS: '1' } : {};

/**
 * Starts the binary named by ORRERIUM_BIN without a window on a free port,
 * in a fresh home so it creates a fresh data home, and waits for the key link
 * it prints. `env` adds variables to the child's environment.
 *
 * With `vault` (a name), the binary first makes that vault and opens it, through the
 * same command the New vault wizard sends, so the page starts as it does for a user who
 * has their one vault: straight into the frame, without the vault chooser.
 *
 * With `binary`, that program is started instead of ORRERIUM_BIN (one that is Orrerium with a
 * test's stand-in for an outside service).
 *
 * With `tmpRoot`, the fresh home is made inside that folder instead of the temporary folder
 * (a test that needs its home on another file system than its fixtures). With `prepare`, that
 * function is called with the fresh home before the binary starts, to lay files into it.
 *
 * Resolves with { link, origin, home, vault, output(), stop() }: `vault` is the open
 * vault's folder (or null), `output()` gives the binary's recent stdout and stderr lines,
 * `stop()` sends SIGTERM, waits for the exit, runs the library consistency check on the library
 * the settings then named, removes the home and resolves with { code, signal }; it rejects
 * instead when the binary (built with the sanitizers) reported a fault or the library is not
 * consistent with its catalog. `skipLibraryCheck(why)` leaves the check out for a test that
 * damages its library on purpose.
 */
export async function startOrrerium({ env = {}, vault = null, tmpRoot = null, prepare = null, binary = process.env.ORRERIUM_BIN, keptVault = null } = {}) {
  if (!binary) throw new Error('Set ORRERIUM_BIN to the Orrerium binary to test.');

  const kept = vault !== null && !keptVault ? await keptVaultOf(binary) : null;
  const home = await mkdtemp(join(tmpRoot ?? tmpdir(), 'orrerium-e2e-home-'));
  const checkLibrary = { optedOut: null };
  const xdg = {
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_DATA_HOME: join(home, '.local', 'share'),
    XDG_CACHE_HOME: join(home, '.cache'),
    XDG_RUNTIME_DIR: join(home, 'runtime'),
  };
  for (const dir of Object.values(xdg)) mkdirSync(dir, { recursive: true, mode: 0o700 });
  if (prepare) await prepare(home);

  const child = spawn(binary, ['--no-window', '--port', '0'], {
    env: { ...process.env, ...(vault === null ? {} : VAULT_ENV), ...env, HOME: home, ...xdg },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  liveChildren.add(child);

  let spawnError = null;
  const exited = new Promise((resolve) => {
    const done = (code, signal) => {
      liveChildren.delete(child);
      resolve({ code, signal });
    };
    child.once('exit', done);
    // A binary that cannot be started reports an error and never exits.
    child.once('error', (error) => {
      spawnError = error;
      done(null, null);
    });
  });

  const lines = [];
  const keep = (stream) => (line) => {
    lines.push(`[${stream}] ${line}`);
    if (lines.length > OUTPUT_LINES_KEPT) lines.shift();
  };
  const output = () => lines.join('\n');
  // Both pipes are read to the end so the binary never blocks on a full pipe.
  const stdout = createInterface({ input: child.stdout });
  stdout.on('line', keep('stdout'));
  const report = [];
  const stderr = keep('stderr');
  const stderrLines = createInterface({ input: child.stderr });
  stderrLines.on('line', (line) => {
    stderr(line);
    if ((report.length > 0 || SANITIZER_REPORT.test(line)) && report.length < REPORT_LINES_KEPT) report.push(line);
  });
  // The last lines (a leak report is written at the very end) may still be in the pipe when the
  // exit is seen; a helper the binary started may hold the pipe open longer.
  const stderrRead = new Promise((resolve) => stderrLines.once('close', resolve));
  const lastLines = () => Promise.race([stderrRead, new Promise((resolve) => setTimeout(resolve, 1000).unref())]);

  let stopping = null;
  let started = null;
  const stop = () => {
    stopping ??= (async () => {
      // The settings name the library the test left open; they are read while the program
      // still answers, and the library is checked once it has exited and let go of it.
      const checked = started && checkLibrary.optedOut === null ? await openLibrary(started) : null;
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      try {
        const ended = await within(exited, 'Orrerium did not exit after SIGTERM', output);
        await lastLines();
        if (report.length > 0) throw new Error(`Orrerium's sanitizers reported a fault:\n${report.join('\n')}`);
        if (checked) libraryConsistent(checked, { ...process.env, HOME: home, ...xdg });
        // The vault a test file keeps for the others, taken once the program let go of it.
        if (keptVault?.root) keptVault.keep(keptVault.root);
        return ended;
      } catch (error) {
        child.kill('SIGKILL');
        await exited;
        throw error;
      } finally {
        await rm(home, { recursive: true, force: true });
      }
    })();
    return stopping;
  };

  try {
    const link = await within(
      new Promise((resolve, reject) => {
        stdout.on('line', (line) => {
          const found = line.match(KEY_LINK);
          if (found) resolve(found[0]);
        });
        exited.then(({ code, signal }) =>
          reject(
            spawnError
              ? new Error(`Orrerium could not be started from ${binary}: ${spawnError.message}`)
              : new Error(`Orrerium exited (code ${code}, signal ${signal}) before printing its key link.\n${output()}`),
          ),
        );
      }),
      'Orrerium printed no key link',
      output,
    );
    const app = { link, origin: new URL(link).origin, home, vault: null, output, stop, skipLibraryCheck: (why) => (checkLibrary.optedOut = why) };
    started = app;
    if (vault !== null) {
      app.vault = kept ? await openCopyOfVault(app, kept, vault) : await createVault(app, vault);
      if (keptVault) keptVault.root = app.vault;
    }
    return app;
  } catch (error) {
    await stop().catch(() => {});
    throw error;
  }
}

// The library consistency check of the C++ tests, run by the chaos run's tool on what the
// program left behind: every photo's row against its file's bytes, every derived copy, every
// undo item against the Trash. A browser test that changed files ends with it, as theirs do.
const CHECK_TOOL = process.env.ORRERIUM_CHAOS_TOOL ?? (process.env.ORRERIUM_BIN ? join(dirname(process.env.ORRERIUM_BIN), 'orrerium_chaos_tool') : null);

async function openLibrary(app) {
  const settings = await callCommand(app, 'get_settings').catch(() => null);
  const root = settings?.ok ? settings.value.library_root : null;
  if (!root || !existsSync(join(root, '.orrerium', 'catalog.db'))) return null;
  const file = join(app.home, 'settings-at-stop.json');
  writeFileSync(file, JSON.stringify(settings.value));
  return { root, file };
}

function libraryConsistent({ root, file }, env) {
  if (!CHECK_TOOL || !existsSync(CHECK_TOOL))
    throw new Error('The library check needs orrerium_chaos_tool: build it, or set ORRERIUM_CHAOS_TOOL to it.');
  try {
    execFileSync(CHECK_TOOL, ['check', root, file], { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  } catch (e) {
    if (e.status === 1) throw new Error(`The library ${root} is not consistent with its catalog after the test:\n${e.stdout}`);
    throw new Error(`The library check could not run on ${root}:\n${e.stdout ?? ''}${e.stderr ?? e.message}`);
  }
}

/**
 * Calls a command of the running binary over its bridge, as the page does: with the key
 * of this start in the cookie and the page's own origin. Resolves with { ok, value }.
 * `ownConnection` sends the call on a connection of its own, closed after its answer.
 */
export async function callCommand(app, name, args = {}, { ownConnection = false } = {}) {
  const key = new URL(app.link).search.match(/[?&]key=([^&]*)/)[1];
  const headers = { 'Content-Type': 'application/json', Cookie: `orrerium_key=${key}`, Origin: app.origin };
  if (ownConnection) headers.Connection = 'close';
  const response = await fetch(`${app.origin}/ipc/${name}`, {
    method: 'POST',
    headers,
    body: JSON.stringify(args),
  });
  return { ok: response.ok, value: await response.json() };
}

/**
 * Makes a vault named `name` in the default vault folder and opens it, as the New vault
 * wizard does; resolves with the vault's folder once the settings name it.
 */
export async function createVault(app, name) {
  const made = await callCommand(app, 'vault_create', { name, drive: null });
  if (!made.ok) throw new Error(`Orrerium did not make the vault ${name}: ${JSON.stringify(made.value)}\n${app.output()}`);
  const settings = await callCommand(app, 'get_settings');
  const root = settings.ok ? settings.value.library_root : null;
  if (!root) throw new Error(`The vault ${name} was made but is not open: ${JSON.stringify(settings.value)}`);
  return root;
}

// A new vault's catalog runs every schema step from an empty file, about two seconds a vault
// under the sanitizers, and nearly every test file starts from one. A vault made once by each
// build of a program, through the New vault wizard's command, is kept beside it (test-vaults/,
// in a folder of that program's, under its size, time and inode; its other builds' are removed),
// and a test that starts with a vault gets a copy of it, under the name it asked for and with a
// vault id of its own, chosen as the library folder as a user chooses one. The tests of making
// a vault make theirs.
const KEPT_VAULTS = process.env.ORRERIUM_BIN ? join(dirname(process.env.ORRERIUM_BIN), 'test-vaults') : null;
const keptVaults = new Map();

async function keptVaultOf(binary) {
  if (!KEPT_VAULTS) return null;
  if (!keptVaults.has(binary)) keptVaults.set(binary, makeKeptVault(binary));
  return keptVaults.get(binary);
}

async function makeKeptVault(binary) {
  const st = statSync(binary, { bigint: true });
  const name = `${st.size}-${st.mtimeNs}-${st.ino}`;
  // Each program keeps its own (the test-only programs are builds of their own, started beside
  // the main one): a build of one program never removes what another still copies from.
  const own = join(KEPT_VAULTS, basename(binary));
  const kept = join(own, name);
  if (existsSync(kept)) return kept;
  mkdirSync(own, { recursive: true });
  const making = mkdtempSync(join(own, '.making-'));
  try {
    const made = { root: null, keep: (root) => execFileSync('cp', ['-a', root, join(making, 'vault')]) };
    const app = await startOrrerium({ vault: 'Kept', binary, keptVault: made });
    await app.stop();
    // All or nothing under the kept name; another test file that made it first keeps its own.
    try {
      renameSync(making, kept);
    } catch (error) {
      if (!existsSync(kept)) throw error;
    }
  } finally {
    rmSync(making, { recursive: true, force: true });
  }
  // Only this build's vault is kept: another build's catalog may be of another schema.
  for (const other of readdirSync(own))
    if (other !== name && !other.startsWith('.')) rmSync(join(own, other), { recursive: true, force: true });
  return kept;
}

async function openCopyOfVault(app, kept, name) {
  const vaults = join(app.home, 'Pictures', 'Orrerium');
  const root = join(vaults, name);
  mkdirSync(vaults, { recursive: true });
  execFileSync('cp', ['-r', join(kept, 'vault'), root]);
  catalogSql(root, "UPDATE schema_meta SET value=lower(hex(randomblob(16))) WHERE key='vault_id'");
  const current = await callCommand(app, 'get_settings');
  if (!current.ok) throw new Error(`Orrerium gave no settings: ${JSON.stringify(current.value)}`);
  const saved = await callCommand(app, 'set_settings', { newSettings: { ...current.value, library_root: root }, libraryChosen: true });
  if (!saved.ok) throw new Error(`Orrerium did not open the copy of its kept vault at ${root}: ${JSON.stringify(saved.value)}\n${app.output()}`);
  // Opened as the New vault wizard's command leaves a vault it made: its session marked open,
  // so a run cut short is checked at the next start, and listed among the vaults.
  catalogSql(root, "UPDATE schema_meta SET value='1' WHERE key='session_open'");
  const listed = await callCommand(app, 'vault_list');
  if (!listed.ok) throw new Error(`Orrerium did not list its vaults: ${JSON.stringify(listed.value)}`);
  return root;
}

/**
 * Whether a console message is the browser's note on a command this version of the binary
 * does not have (it answers 404). The page shows such a refusal in its own words; with a
 * vault open, the frame asks for some of them (the undo status, for one).
 */
export function missingCommandNote(message) {
  return (
    message.text().startsWith('Failed to load resource: the server responded with a status of 404') &&
    new URL(message.location().url).pathname.startsWith('/ipc/')
  );
}

// Debian's headless shell is the same Chromium (same Blink, same fonts, same pictures) without
// the desktop browser around its pages: no tab strip, profile services or spare renderers, and
// none of the launcher script's extra switches. The browser tests spend about a fifth less
// processor time in it than in the full browser run headless; without it they use the full one.
const HEADLESS_SHELL = '/usr/lib/chromium/chromium-headless-shell';
const CHROMIUM = process.env.ORRERIUM_CHROMIUM ?? (existsSync(HEADLESS_SHELL) ? HEADLESS_SHELL : '/usr/bin/chromium');
const BROWSER_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// One browser per test file, started on the first `launchBrowser()` and closed once the file's
// tests are done: starting Chromium costs more than most of the pages a test opens. Each caller
// still gets a browser of its own to the page: its pages live in contexts of their own (cookies,
// storage and permissions apart), and its `close()` closes them.
let sharedBrowser = null;

async function realBrowser() {
  if (sharedBrowser) {
    const browser = await sharedBrowser.catch(() => null);
    if (browser?.isConnected()) return browser;
  }
  const launching = chromium.launch({ executablePath: CHROMIUM, headless: true, timeout: TIMEOUT_MS, args: BROWSER_ARGS });
  sharedBrowser = launching;
  return launching;
}

after(async () => {
  const browser = await sharedBrowser?.catch(() => null);
  sharedBrowser = null;
  await browser?.close();
});

/**
 * Launches the system's headless Chromium; close it with `browser.close()`. The browser answers
 * as Playwright's does (`newContext`, `newPage`, `contexts`, `close`, ...); behind it the test
 * file's one browser process serves every caller, each in contexts of its own.
 */
export async function launchBrowser() {
  const browser = await realBrowser();
  const contexts = new Set();
  let closed = false;
  const track = (context) => {
    contexts.add(context);
    context.once('close', () => contexts.delete(context));
    return context;
  };
  const own = {
    async newContext(options) {
      if (closed) throw new Error('launchBrowser: this browser was closed');
      return track(await browser.newContext(options));
    },
    // As Playwright's own: the page has a context of its own, closed with the page.
    async newPage(options) {
      const context = await own.newContext(options);
      const page = await context.newPage();
      page.once('close', () => context.close().catch(() => {}));
      return page;
    },
    contexts: () => [...contexts],
    isConnected: () => !closed && browser.isConnected(),
    async close() {
      closed = true;
      await Promise.all([...contexts].map((context) => context.close().catch(() => {})));
      contexts.clear();
    },
  };
  return new Proxy(own, {
    get(target, name) {
      if (name in target) return target[name];
      const value = browser[name];
      return typeof value === 'function' ? value.bind(browser) : value;
    },
  });
}

// Settles like `promise`, or rejects after TIMEOUT_MS with `message` followed
// by the text `details()` returns.
async function within(promise, message, details) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(
      () => reject(new Error(`${message} within ${TIMEOUT_MS / 1000} s.\n${details()}`)),
      TIMEOUT_MS,
    );
  });
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

// Continues to the current vault whenever the vault chooser fills the window (it can
// appear just after the rail), then opens a page of the rail's foot ("Help", "Settings").
// Without a current vault the chooser stays: start the binary with a vault for such tests.
// The frame shows its rail before it is ready, and becoming ready opens the start page: a
// click on the rail before that would be overtaken.
const READY_FRAME = 'main[aria-busy="false"]';

/** Waits until the frame is ready for clicks on its rail. */
export async function frameReady(page) {
  await page.locator(READY_FRAME).waitFor();
}

export async function openFoot(page, name) {
  const launch = page.getByTestId('launch-mode');
  const entry = page.getByRole('navigation', { name: 'Help and settings' }).getByRole('button', { name });
  const readyFrame = page.locator(READY_FRAME);
  const deadline = Date.now() + TIMEOUT_MS;
  for (;;) {
    await Promise.race([launch.waitFor(), readyFrame.waitFor()]);
    if (await launch.isVisible()) await launch.getByRole('button', { name: /^Continue to / }).click();
    try {
      await entry.click({ timeout: 2000 });
      return;
    } catch (error) {
      if (Date.now() > deadline) throw error;
    }
  }
}

/**
 * Starts Orrerium (with `options` as startOrrerium takes them) and a browser before the tests
 * of the enclosing `describe`, and stops both after them. Resolves nothing: the returned
 * object's `app` and `browser` are filled once the suite's first `before` has run. A suite
 * that needs more set-up adds its own `before` after this call.
 */
export function withOrrerium(options = {}) {
  const run = { app: null, browser: null };
  before(async () => {
    run.app = await startOrrerium(options);
    run.browser = await launchBrowser();
  });
  after(async () => {
    await run.browser?.close();
    await run.app?.stop();
  });
  return run;
}

/**
 * Runs `body(page, context)` in a fresh browser context with the harness's timeout, opened
 * at `url` when one is given, and closes the context however the body ends. With
 * `reducedMotion: 'reduce'` the page is told its user asked for less motion.
 */
export async function withPage(browser, { viewport = null, url = null, reducedMotion = null } = {}, body) {
  const context = await browser.newContext({ ...(viewport ? { viewport } : {}), ...(reducedMotion ? { reducedMotion } : {}) });
  try {
    const page = await context.newPage();
    page.setDefaultTimeout(TIMEOUT_MS);
    if (url) await page.goto(url);
    return await body(page, context);
  } catch (error) {
    await tellPageAtFailure(context);
    throw error;
  } finally {
    await context.close();
  }
}

// What each page of a failed test showed, in the test's output: a wait that timed out then
// says what was on the screen instead of only what it waited for.
async function tellPageAtFailure(context) {
  for (const page of context.pages()) {
    try {
      const text = await page.locator('body').innerText({ timeout: 5000 });
      console.error(`--- the page at the failure (${page.url()}):\n${text.slice(0, 6000)}\n---`);
    } catch {
      // A page already gone says nothing more.
    }
  }
}

/**
 * Chooses `folder` in the page's own folder picker, already open: once its starting folder is
 * listed (a path typed while that listing is on its way would be joined to it), types the path,
 * goes there, waits for that folder's listing and chooses it.
 */
export async function chooseFolderInPicker(page, folder) {
  const picker = page.getByTestId('picker');
  const entries = picker.getByRole('list', { name: 'Contents of this folder' });
  await picker.locator('ul.entries[aria-busy="false"]').waitFor();
  await picker.getByTestId('picker-path').fill(folder);
  await picker.getByRole('button', { name: 'Go', exact: true }).click();
  await page.waitForFunction(
    ([list, path]) => list.getAttribute('aria-busy') === 'false' && document.querySelector('[data-testid="picker-path"]').value === path,
    [await entries.elementHandle(), folder],
  );
  await picker.getByRole('button', { name: 'Choose this folder' }).click();
  await picker.waitFor({ state: 'detached' });
}

/**
 * Opens a page of the rail by its name, in its group when it has one (the group is unfolded
 * when folded), once the frame is ready; waits for the page's heading. A page already shown
 * stays.
 */
export async function openPage(page, name, group = null) {
  await frameReady(page);
  const heading = page.getByRole('heading', { name, level: 1 });
  if (await heading.count()) return;
  const nav = page.getByRole('navigation', { name: 'Pages' });
  if (group) {
    const toggle = nav.getByRole('button', { name: new RegExp(`^${group}`) });
    if ((await toggle.count()) && (await toggle.getAttribute('aria-expanded')) !== 'true') await toggle.click();
  }
  await nav.getByRole('button', { name, exact: true }).click();
  await heading.waitFor();
}

/** Points the settings of the running binary at `library` (made when missing); its catalog is made on first use. */
export async function useLibrary(app, library) {
  mkdirSync(library, { recursive: true });
  const current = await callCommand(app, 'get_settings');
  assert.ok(current.ok, JSON.stringify(current.value));
  const saved = await callCommand(app, 'set_settings', { newSettings: { ...current.value, library_root: library } });
  assert.ok(saved.ok, JSON.stringify(saved.value));
}

/** Runs SQL on the catalog of the library at `library` with the sqlite3 program, as any other writer would; answers its output. */
export function catalogSql(library, statement) {
  return execFileSync('sqlite3', ['-cmd', '.timeout 10000', join(library, '.orrerium', 'catalog.db'), statement], { encoding: 'utf8' }).trim();
}

/**
 * Makes the rows of photos a test entered by hand describe the files it wrote for them: their
 * size (and their library copy's) and the BLAKE3 of the bytes as the content now, the made-up
 * import hash staying. The program proves a file by these before it changes it.
 */
export function describeFiles(library, ids) {
  for (const id of ids) {
    const rel = catalogSql(library, `SELECT rel_path FROM photos WHERE id=${Number(id)}`);
    const file = join(library, rel);
    const size = statSync(file).size;
    const hash = execFileSync('b3sum', ['--no-names', file], { encoding: 'utf8' }).trim();
    catalogSql(
      library,
      `UPDATE photos SET size=${size}, content_hash='${hash}' WHERE id=${Number(id)};
       UPDATE artifacts SET bytes=${size} WHERE photo_id=${Number(id)} AND tier='original_copy';`,
    );
  }
}

// Pictures drawn with libvips's command-line tool, each kept beside the program under test
// (test-pictures/) once drawn: starting the tool three or four times for a picture costs more
// than the page that shows it, and every test file draws the same few. A kept picture is found
// by what drew it: the drawing function's own text, its arguments and the file's extension
// (which picks the format), so a changed recipe draws anew.
const KEPT_PICTURES = process.env.ORRERIUM_BIN ? join(dirname(process.env.ORRERIUM_BIN), 'test-pictures') : null;

/**
 * The folder of the files `draw(folder, ...args)` writes, drawn once for this build and kept.
 * `draw` must depend on nothing but its arguments. Without ORRERIUM_BIN it draws into a fresh
 * temporary folder each time.
 */
export function drawnOnce(draw, ...args) {
  if (!KEPT_PICTURES) {
    const folder = mkdtempSync(join(tmpdir(), 'orrerium-e2e-picture-'));
    draw(folder, ...args);
    return folder;
  }
  const key = createHash('sha256').update(draw.toString()).update(JSON.stringify(args)).digest('hex').slice(0, 32);
  const kept = join(KEPT_PICTURES, key);
  if (!existsSync(kept)) {
    mkdirSync(KEPT_PICTURES, { recursive: true });
    const making = mkdtempSync(join(KEPT_PICTURES, '.drawing-'));
    try {
      draw(making, ...args);
      // All or nothing under the kept name; another test file that drew it first keeps its own.
      renameSync(making, kept);
    } catch (error) {
      rmSync(making, { recursive: true, force: true });
      if (!existsSync(kept)) throw error;
    }
  }
  return kept;
}

function drawColour(folder, ext) {
  const xyz = join(folder, `picture${ext}.xyz.v`);
  const joined = join(folder, `picture${ext}.rgb.v`);
  execFileSync('vips', ['xyz', xyz, '640', '480']);
  execFileSync('vips', ['bandjoin_const', xyz, joined, '90']);
  execFileSync('vips', ['cast', joined, join(folder, `picture${ext}`), 'uchar']);
}

/**
 * Writes a colourful 640 × 480 JPEG named `name` into `dir`, made with libvips's own
 * command-line tool, and beside it the tool's two working files (`<name>.xyz.v`, `<name>.rgb.v`).
 */
export function colourJpeg(dir, name) {
  const ext = extname(name);
  const kept = drawnOnce(drawColour, ext);
  for (const suffix of ['', '.xyz.v', '.rgb.v']) copyFileSync(join(kept, `picture${ext}${suffix}`), join(dir, `${name}${suffix}`));
}

function drawSmooth(folder, ext, seed, width) {
  const noise = join(folder, 'noise.v');
  const soft = join(folder, 'soft.v');
  const joined = join(folder, 'rgb.v');
  execFileSync('vips', ['gaussnoise', noise, '800', '600', '--mean', '128', '--sigma', '90', '--seed', String(seed)]);
  execFileSync('vips', ['gaussblur', noise, soft, '40']);
  execFileSync('vips', ['bandjoin', `${soft} ${soft} ${soft}`, joined]);
  const full = join(folder, width === 800 ? `picture${ext}` : 'full.jpg');
  execFileSync('vips', ['cast', joined, full, 'uchar']);
  if (width !== 800) {
    execFileSync('vips', ['resize', full, join(folder, `picture${ext}`), String(width / 800)]);
    rmSync(full);
  }
  for (const f of [noise, soft, joined]) rmSync(f);
}

/** A smooth 800 × 600 picture (or `width` wide), different for every seed: blurred noise, so a smaller copy of it still looks alike to the perceptual hash. */
export function smoothJpeg(dir, name, seed, width = 800) {
  const ext = extname(name);
  copyFileSync(join(drawnOnce(drawSmooth, ext, seed, width), `picture${ext}`), join(dir, name));
}

function drawNoise(folder, ext, seed, width, height) {
  const noise = join(folder, 'noise.v');
  const joined = join(folder, 'rgb.v');
  execFileSync('vips', ['gaussnoise', noise, String(width), String(height), '--mean', '128', '--sigma', '70', '--seed', String(seed)]);
  execFileSync('vips', ['bandjoin', `${noise} ${noise} ${noise}`, joined]);
  execFileSync('vips', ['cast', joined, join(folder, `picture${ext}`), 'uchar']);
  rmSync(noise);
  rmSync(joined);
}

/** A `width` × `height` picture of random noise, different for every seed: every one looks unlike every other, so none is held as a look-alike. */
export function noiseJpeg(dir, name, seed, width, height) {
  const ext = extname(name);
  copyFileSync(join(drawnOnce(drawNoise, ext, seed, width, height), `picture${ext}`), join(dir, name));
}

/** The names of the first `n` tiles of the Photos grid, in the grid's order. */
export const tileNames = (page, n) =>
  page.evaluate((count) => {
    const tiles = [...document.querySelectorAll('[data-testid="grid"] .tile[data-position]')];
    tiles.sort((a, b) => Number(a.dataset.position) - Number(b.dataset.position));
    return tiles.slice(0, count).map((t) => t.getAttribute('title').split('\n')[0]);
  }, n);

/** Opens the Duplicates page from the rail (its entry carries a count, so the name is matched by its start). */
export async function openDuplicates(page) {
  await frameReady(page);
  const nav = page.getByRole('navigation', { name: 'Pages' });
  const group = nav.getByRole('button', { name: /^Clean up/ });
  if ((await group.getAttribute('aria-expanded')) !== 'true') await group.click();
  await nav.getByRole('button', { name: /^Duplicates/ }).click();
  await page.getByRole('heading', { name: 'Duplicates', level: 1 }).waitFor();
}

/** Opens a screen of the Maintenance group on the Settings page. */
/**
 * A wide page on the program's own link, its errors collected into `problems`, opened at
 * Settings › Maintenance › Health & tools.
 */
export async function openHealthTools(browser, app, problems) {
  const page = await browser.newPage({ viewport: { width: 1380, height: 900 } });
  page.setDefaultTimeout(TIMEOUT_MS);
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  await page.goto(app.link);
  await openFoot(page, 'Settings');
  await openMaintenanceScreen(page, 'Health & tools');
  return page;
}

export async function openMaintenanceScreen(page, label) {
  const screens = page.getByRole('navigation', { name: 'Settings screens' });
  const group = screens.getByRole('button', { name: /^Maintenance/ });
  if ((await group.getAttribute('aria-expanded')) !== 'true') await group.click();
  await screens.getByRole('button', { name: label, exact: true }).click();
}

/**
 * Collects what goes wrong on a page of the preview: errors of the page and of its console,
 * and any request to the binary's commands (the preview answers them itself).
 */
export function watchPreview(page) {
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (m) => m.type() === 'error' && problems.push(`console: ${m.text()}`));
  page.on('request', (r) => new URL(r.url()).pathname.startsWith('/ipc/') && problems.push(`asked the back end: ${r.url()}`));
  return problems;
}

/** The window sizes every page is looked at in: the usual one and the smallest Orrerium allows. */
export const WIDE = { width: 1380, height: 900 };
export const SMALL = { width: 940, height: 620 };
/** Where the browser tests leave their screenshots. */
export const SHOTS = process.env.ORRERIUM_SHOTS ?? join(tmpdir(), 'orrerium-shots');

// Words of the other platform that a Linux page must never show.
const WINDOWS_WORDS = /Recycle Bin|Explorer|[A-Z]:\\|\bDrive [A-Z]:/;

/**
 * Photographs the page at both sizes as `<name>-<width>.png` and checks that its text has no
 * Windows word and no value that was never filled in; resolves with that text.
 */
export async function readScreen(page, name) {
  mkdirSync(SHOTS, { recursive: true });
  for (const viewport of [WIDE, SMALL]) {
    await page.setViewportSize(viewport);
    await page.screenshot({ path: join(SHOTS, `${name}-${viewport.width}.png`) });
  }
  await page.setViewportSize(WIDE);
  const text = await page.locator('body').innerText();
  assert.doesNotMatch(text, WINDOWS_WORDS, `${name} shows a Windows word:\n${text}`);
  assert.doesNotMatch(text, /undefined|NaN|\[object Object\]/, `${name} shows a value that was never filled in:\n${text}`);
  return text;
}

/**
 * The ids (file names in their Trash) of the items of the Trash folders under `roots` (a home's
 * `.local/share`, the top of a volume) that were sent from inside `from`, sorted. A volume's Trash
 * (`/.Trash-0`, `/tmp/.Trash-0`) is shared with every other program and test on the machine:
 * only what came from the test's own folder is the test's.
 */
export function trashedFrom(roots, from) {
  const ids = [];
  for (const root of roots) {
    if (!existsSync(root)) continue;
    for (const dir of readdirSync(root)) {
      if (dir !== 'Trash' && !dir.startsWith('.Trash-')) continue;
      const info = join(root, dir, 'info');
      if (!existsSync(info)) continue;
      for (const name of readdirSync(info)) {
        if (!name.endsWith('.trashinfo')) continue;
        let text = '';
        try {
          text = readFileSync(join(info, name), 'utf8');
        } catch {
          continue; // taken out of the Trash meanwhile
        }
        const path = text.match(/^Path=(.*)$/m);
        if (!path) continue;
        let original;
        try {
          original = decodeURIComponent(path[1]);
        } catch {
          continue;
        }
        // A volume's Trash may record a path relative to the volume's top.
        if (!original.startsWith('/')) original = join(root, original);
        if (original.startsWith(`${from}/`) && existsSync(join(root, dir, 'files', name.slice(0, -'.trashinfo'.length))))
          ids.push(name.slice(0, -'.trashinfo'.length));
      }
    }
  }
  return ids.sort();
}

/** Calls a command that must succeed and resolves with its value. */
export async function ok(app, name, args = {}) {
  const answer = await callCommand(app, name, args);
  assert.ok(answer.ok, `${name}: ${JSON.stringify(answer.value)}\n${app.output()}`);
  return answer.value;
}

/** Waits until `check()` holds: for what the program writes to disk after a page has moved on. */
export async function waitUntil(check, what) {
  const until = Date.now() + TIMEOUT_MS;
  while (!check()) {
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/** Waits until no job runs and the work gate is free. */
export async function idle(app) {
  const until = Date.now() + TIMEOUT_MS * 4;
  await new Promise((r) => setTimeout(r, 200));
  for (;;) {
    const gate = await ok(app, 'gate_status');
    if (!gate.held) return;
    if (Date.now() > until) throw new Error(`The work gate stayed held.\n${app.output()}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/** Queues a folder, scans it and imports it in copy mode, as the Import page does. */
export async function importFolder(app, folder) {
  const entry = await ok(app, 'queue_add', { path: folder });
  const id = typeof entry === 'number' ? entry : entry.id;
  await ok(app, 'import_plan_scan', { entryId: id, entryKind: 'folder' });
  await idle(app);
  const plan = Number(catalogSql(app.vault, `SELECT id FROM dup_plans WHERE kind='import' AND json_extract(source_json,'$.entry_id')=${id}`));
  await ok(app, 'import_plan_go', { planId: plan, transferMode: 'copy' });
  await idle(app);
}
