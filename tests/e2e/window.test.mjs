// The native window on a real (virtual) X display: it opens with its title and shows the
// page, the page learns it is in a window, file dialogs come up and answer, a second start
// brings the window forward instead of opening another, the page can restart the program,
// and SIGTERM or closing the window ends it cleanly. Without a display the program serves
// and opens a browser.
//
// Needs Xvfb, ImageMagick (import, identify), xwininfo, xprop, xdotool and Perl's X11::Protocol
// (scripts/bootstrap).

import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createServer } from 'node:net';
import { createInterface } from 'node:readline';
import { after, before, describe, it } from 'node:test';
import { promisify } from 'node:util';
import { TIMEOUT_MS } from './harness.mjs';

const run = promisify(execFile);
const binary = process.env.ORRERIUM_BIN;
const TITLE = 'Orrerium - Beta V 0.7.5';
const KEY_LINK = /http:\/\/127\.0\.0\.1:\d+\/\?key=\S+/g;
// A screenshot left for a person to look at after the run.
const SHOT = join(tmpdir(), 'orrerium-window-test.png');

// The window is an optional part of the build: it is there when the program links WebKitGTK.
async function windowBuilt() {
  if (!binary) return false;
  const { stdout } = await run('ldd', [binary]);
  return /libwebkit2gtk-4\.1/.test(stdout);
}

const live = new Set();
process.once('exit', () => {
  for (const child of live) child.kill('SIGKILL');
});

function track(child) {
  live.add(child);
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  exited.then(() => live.delete(child));
  return exited;
}

async function waitFor(what, probe, timeout = TIMEOUT_MS) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > end) throw new Error(`${what} did not happen within ${timeout / 1000} s (last: ${last})`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

// A virtual display of its own; -displayfd picks a free display number and tells us.
async function startXvfb() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  const exited = track(child);
  child.stderr.resume();
  const number = await new Promise((resolve, reject) => {
    let text = '';
    child.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.trim());
    });
    exited.then(({ code }) => reject(new Error(`Xvfb ended with ${code} before it was ready`)));
  });
  return {
    display: `:${number}`,
    async stop() {
      child.kill('SIGTERM');
      await exited;
    },
  };
}

// A fresh home with a stand-in xdg-open that records what it was asked to open.
function makeHome() {
  const home = mkdtempSync(join(tmpdir(), 'orrerium-window-home-'));
  const env = {
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_DATA_HOME: join(home, '.local', 'share'),
    XDG_CACHE_HOME: join(home, '.cache'),
    XDG_RUNTIME_DIR: join(home, 'runtime'),
  };
  for (const dir of Object.values(env)) mkdirSync(dir, { recursive: true, mode: 0o700 });
  const bin = join(home, 'bin');
  mkdirSync(bin);
  const opened = join(home, 'opened.txt');
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(join(bin, 'xdg-open'), 0o755);
  return {
    home,
    dataHome: join(home, '.local', 'share', 'Orrerium'),
    env: { ...env, PATH: `${bin}:${process.env.PATH}`, GSETTINGS_BACKEND: 'memory', NO_AT_BRIDGE: '1' },
    opened: () => (existsSync(opened) ? readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []),
    remove: () => rmSync(home, { recursive: true, force: true }),
  };
}

// Starts the program; `links` collects every key link it prints (a restart prints a new one).
function startOrrerium(home, display) {
  const env = { ...process.env, ...home.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  if (display) env.DISPLAY = display;
  const child = spawn(binary, ['--port', '0'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const exited = track(child);
  const lines = [];
  const links = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    lines.push(line);
    links.push(...(line.match(KEY_LINK) ?? []));
  });
  createInterface({ input: child.stderr }).on('line', (line) => lines.push(`[stderr] ${line}`));
  const app = {
    child,
    exited,
    links,
    output: () => lines.slice(-50).join('\n'),
    link: (n = 1) => waitFor(`key link #${n}`, () => links.length >= n && links[n - 1]),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      return exited;
    },
  };
  return app;
}

// A session with the shell as the page has it: the cookie from the key link.
async function session(link) {
  const origin = new URL(link).origin;
  const response = await fetch(link, { redirect: 'manual' });
  assert.equal(response.status, 303);
  const cookie = response.headers.get('set-cookie').split(';')[0];
  return {
    origin,
    async get(path) {
      const r = await fetch(origin + path, { headers: { Cookie: cookie } });
      return { status: r.status, body: await r.json() };
    },
    async post(path, body) {
      const r = await fetch(origin + path, {
        method: 'POST',
        headers: { Cookie: cookie, Origin: origin, 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      });
      return { status: r.status, body: await r.json() };
    },
  };
}

async function topWindows(display) {
  const { stdout } = await run('xwininfo', ['-root', '-children'], { env: { ...process.env, DISPLAY: display } });
  return stdout
    .split('\n')
    .map((line) => line.match(/^\s+(0x[0-9a-f]+) "([^"]*)"/))
    .filter(Boolean)
    .map(([, id, name]) => ({ id, name }));
}

async function windowsNamed(display, name) {
  return (await topWindows(display)).filter((w) => w.name === name);
}

// The number of distinct colours in a screenshot of the window: 1 for a blank window.
async function colours(display, id, file) {
  const env = { ...process.env, DISPLAY: display };
  await run('import', ['-window', id, file], { env });
  const { stdout } = await run('identify', ['-format', '%k', file]);
  return Number(stdout.trim());
}

async function xdotool(display, ...args) {
  await run('xdotool', args, { env: { ...process.env, DISPLAY: display } });
}

// What the close button does: the window manager asks the window to close itself
// (WM_DELETE_WINDOW). Xvfb runs no window manager, so the test sends the request.
async function closeWindow(display, id) {
  const script = `
    use X11::Protocol;
    my $x = X11::Protocol->new($ENV{DISPLAY});
    my $window = hex($ARGV[0]);
    my $event = $x->pack_event(name => 'ClientMessage', window => $window, type => $x->atom('WM_PROTOCOLS'),
      format => 32, data => pack('LLLLL', $x->atom('WM_DELETE_WINDOW'), 0, 0, 0, 0));
    $x->SendEvent($window, 0, 0, $event);
    $x->GetInputFocus;`;
  await run('perl', ['-e', script, id], { env: { ...process.env, DISPLAY: display } });
}

describe('native window', { timeout: 8 * TIMEOUT_MS }, async () => {
  const built = await windowBuilt();
  let x;
  let home;
  let app;
  let shell;

  before(async () => {
    if (!built) return;
    x = await startXvfb();
    home = makeHome();
    app = startOrrerium(home, x.display);
    shell = await session(await app.link());
  });

  after(async () => {
    await app?.stop();
    await x?.stop();
    home?.remove();
  });

  const test = (name, body) => it(name, { skip: !built && 'this build has no native window' }, body);

  test('opens one window with its launch title, showing the page', async (t) => {
    const [window] = await waitFor('the window', async () => {
      const found = await windowsNamed(x.display, TITLE);
      return found.length > 0 && found;
    });
    assert.equal((await windowsNamed(x.display, TITLE)).length, 1);
    // The window system is told the smallest size the window may take.
    const { stdout: hints } = await run('xprop', ['-id', window.id, 'WM_NORMAL_HINTS'], {
      env: { ...process.env, DISPLAY: x.display },
    });
    assert.match(hints, /minimum size: 940 by 620/);
    // The page has drawn itself once the window holds more than its blank background.
    const count = await waitFor('the page to be drawn', async () => {
      const n = await colours(x.display, window.id, SHOT);
      return n > 8 && n;
    });
    t.diagnostic(`screenshot ${SHOT}: ${count} colours`);
  });

  test('tells the page it is in a window, and keeps its storage in the data home', async () => {
    const facts = await shell.get('/shell/facts');
    assert.equal(facts.status, 200);
    assert.equal(facts.body.window, true);
    await waitFor('the page storage folder', () => existsSync(join(home.dataHome, 'webview')));
  });

  test('shows the file dialogs and answers what the user chose', async () => {
    const dialogWindow = (title) =>
      waitFor(`the dialog "${title}"`, async () => (await windowsNamed(x.display, title))[0]);
    // A dialog's window is named before it is shown, and cannot take the focus until then.
    const focus = (win) =>
      waitFor(`the focus on window ${win.id}`, async () => {
        try {
          await xdotool(x.display, 'windowfocus', '--sync', String(Number(win.id)));
          return true;
        } catch {
          return false;
        }
      });

    // Choosing a file by typing its path.
    const photo = join(home.home, 'a photo.jpg');
    writeFileSync(photo, 'not really a photo');
    const chosen = shell.post('/shell/dialog/open', {
      directory: false,
      multiple: true,
      title: 'Pick a photo',
      defaultPath: home.home,
      filters: [{ name: 'Photos', extensions: ['jpg'] }],
    });
    // On a loaded machine the dialog can take keys before its location field has the focus, or
    // take Return while it still completes the typed name, and then waits for the user again:
    // a user would type the path again, and so does the test while the dialog is still there.
    let answer;
    chosen.then((a) => (answer = a), (e) => (answer = e));
    for (let attempt = 1; answer === undefined; ++attempt) {
      const open = await dialogWindow('Pick a photo');
      await focus(open);
      await xdotool(x.display, 'key', 'ctrl+l');
      await xdotool(x.display, 'key', 'ctrl+a');
      await xdotool(x.display, 'type', '--delay', '10', photo);
      await xdotool(x.display, 'key', 'Return');
      const gone = await waitFor('the dialog to answer', async () => answer !== undefined || (await windowsNamed(x.display, 'Pick a photo')).length === 0, 15000).catch(() => false);
      if (!gone && attempt >= 4) throw new Error('the dialog did not take the typed path in four attempts');
      if (gone) break;
    }
    assert.deepEqual(await chosen, { status: 200, body: [photo] });

    // Cancelling a save dialog.
    const saved = shell.post('/shell/dialog/save', { title: 'Save the report', defaultPath: null, filters: [] });
    const save = await dialogWindow('Save the report');
    await focus(save);
    await xdotool(x.display, 'key', 'Escape');
    assert.deepEqual(await saved, { status: 200, body: null });
  });

  test('a second start brings the window forward and exits 0, opening nothing', async () => {
    const second = startOrrerium(home, x.display);
    const { code } = await second.exited;
    assert.equal(code, 0, second.output());
    assert.match(second.output(), /already running/);
    assert.deepEqual(home.opened(), []);
    assert.equal(app.child.exitCode, null, 'the first start is still running');
    assert.equal((await windowsNamed(x.display, TITLE)).length, 1);
  });

  test('restarts in place when the page asks, then shows the page again', async () => {
    assert.deepEqual(await shell.post('/shell/restart', null), { status: 200, body: null });
    const fresh = await app.link(2);
    assert.notEqual(fresh, app.links[0]);
    assert.equal(app.child.exitCode, null, 'the restart happens in the same process');
    shell = await session(fresh);
    assert.equal((await shell.get('/shell/facts')).body.window, true);
    const [window] = await waitFor('the window after the restart', async () => {
      const found = await windowsNamed(x.display, TITLE);
      return found.length === 1 && found;
    });
    await waitFor('the page after the restart', async () => (await colours(x.display, window.id, SHOT)) > 8);
  });

  test('SIGTERM closes the window and ends with exit code 0', async () => {
    const { code, signal } = await app.stop();
    assert.equal(signal, null);
    assert.equal(code, 0, app.output());
    assert.deepEqual(await windowsNamed(x.display, TITLE), []);
  });

  test('closing the window ends the program with exit code 0; starting again gets a new window', async () => {
    const again = startOrrerium(home, x.display);
    let next;
    try {
      const [window] = await waitFor('the window', async () => {
        const found = await windowsNamed(x.display, TITLE);
        return found.length > 0 && found;
      });
      await closeWindow(x.display, window.id);
      await waitFor('the window to go', async () => (await windowsNamed(x.display, TITLE)).length === 0);
      // A start right after the close runs on its own, with a window of its own.
      next = startOrrerium(home, x.display);
      const { code, signal } = await again.exited;
      assert.equal(signal, null);
      assert.equal(code, 0, again.output());
      await next.link();
      assert.equal(next.child.exitCode, null, next.output());
      await waitFor('the new window', async () => (await windowsNamed(x.display, TITLE)).length === 1);
    } finally {
      await again.stop();
      await next?.stop();
    }
  });
});

describe('a start while the running one closes down', { timeout: 2 * TIMEOUT_MS }, () => {
  it('waits for it to let go, then runs on its own', async () => {
    const home = makeHome();
    const dataHome = home.dataHome;
    mkdirSync(dataHome, { recursive: true });
    // Stands in for an instance on its way out: it holds the lock until told to let go,
    // and answers every hand-over with "closing".
    const requests = [];
    const socket = createServer((connection) => {
      connection.on('data', (chunk) => requests.push(String(chunk)));
      connection.end('closing\n');
    });
    await new Promise((resolve) => socket.listen(join(dataHome, 'orrerium.sock'), resolve));
    const holder = spawn('flock', ['--exclusive', join(dataHome, 'orrerium.lock'), 'sh', '-c', 'echo held; cat'], {
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    const released = track(holder);
    let app;
    try {
      await new Promise((resolve) => holder.stdout.once('data', resolve));
      app = startOrrerium(home, null);
      await waitFor('a second hand-over attempt', () => requests.filter((r) => r.startsWith('focus')).length >= 2);
      assert.deepEqual(app.links, [], 'it ran while the other still held the lock');
      assert.equal(app.child.exitCode, null, app.output());
      holder.stdin.end();
      await released;
      await app.link();
      assert.doesNotMatch(app.output(), /already running/);
      const { code, signal } = await app.stop();
      assert.equal(code, 0, `${signal}\n${app.output()}`);
    } finally {
      holder.stdin.end();
      await app?.stop();
      await released;
      socket.close();
      home.remove();
    }
  });
});

describe('without a display', { timeout: 4 * TIMEOUT_MS }, () => {
  let home;
  let app;

  before(() => {
    home = makeHome();
    app = startOrrerium(home, null);
  });

  after(async () => {
    await app?.stop();
    home?.remove();
  });

  it('serves the page, opens it in the browser, refuses native dialogs and restarts', async () => {
    const link = await app.link();
    await waitFor('the browser to be asked', () => home.opened().includes(link));
    const shell = await session(link);
    assert.equal((await shell.get('/shell/facts')).body.window, false);
    const refused = await shell.post('/shell/dialog/open', {});
    assert.equal(refused.status, 409);
    assert.equal(typeof refused.body, 'string');
    const page = await fetch(shell.origin + '/');
    assert.equal(page.status, 200);

    // A restart serves again from the same process, and hands the new address to the browser.
    assert.deepEqual(await shell.post('/shell/restart', null), { status: 200, body: null });
    const fresh = await app.link(2);
    assert.equal(app.child.exitCode, null);
    await waitFor('the browser to be asked again', () => home.opened().includes(fresh));
    assert.equal((await (await session(fresh)).get('/shell/facts')).body.window, false);

    const { code } = await app.stop();
    assert.equal(code, 0, app.output());
  });

  it('closes down cleanly on a SIGTERM that arrives just after the start', async () => {
    // The libraries of the window start threads of their own before the program does; a
    // signal the kernel hands to one of them must still end the program cleanly.
    for (let i = 0; i < 8; i++) {
      const quick = startOrrerium(home, null);
      await quick.link();
      const { code, signal } = await quick.stop();
      assert.deepEqual({ code, signal }, { code: 0, signal: null }, quick.output());
    }
  });
});
