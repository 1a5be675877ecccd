// Starts the real Orrerium binary and a headless Chromium for browser tests.
//
// Every process started here is also killed when the test process ends,
// however it ends, so a failed or interrupted run leaves nothing behind.

import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

// playwright-core is a dependency of the web project; resolve it from there.
const requireFromWeb = createRequire(new URL('../../web/package.json', import.meta.url));
const { chromium } = requireFromWeb('playwright-core');

/** Upper bound for each wait on the binary or the browser. */
export const TIMEOUT_MS = 30_000;

const KEY_LINK = /http:\/\/127\.0\.0\.1:\d+\/\?key=\S+/;
const OUTPUT_LINES_KEPT = 200;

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

/**
 * Starts the binary named by ORRERIUM_BIN without a window on a free port,
 * in a fresh home so it creates a fresh data home, and waits for the key link
 * it prints.
 *
 * Resolves with { link, origin, home, output(), stop() }: `output()` gives the
 * binary's recent stdout and stderr lines, `stop()` sends SIGTERM, waits for
 * the exit, removes the home and resolves with { code, signal }.
 */
/** Starts the binary on a fresh data home; `env` adds variables to the child's environment. */
export async function startOrrerium({ env = {} } = {}) {
  const binary = process.env.ORRERIUM_BIN;
  if (!binary) throw new Error('Set ORRERIUM_BIN to the Orrerium binary to test.');

  const home = await mkdtemp(join(tmpdir(), 'orrerium-e2e-home-'));
  const xdg = {
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_DATA_HOME: join(home, '.local', 'share'),
    XDG_CACHE_HOME: join(home, '.cache'),
    XDG_RUNTIME_DIR: join(home, 'runtime'),
  };
  for (const dir of Object.values(xdg)) mkdirSync(dir, { recursive: true, mode: 0o700 });

  const child = spawn(binary, ['--no-window', '--port', '0'], {
    env: { ...process.env, ...env, HOME: home, ...xdg },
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
  createInterface({ input: child.stderr }).on('line', keep('stderr'));

  let stopping = null;
  const stop = () => {
    stopping ??= (async () => {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      try {
        return await within(exited, 'Orrerium did not exit after SIGTERM', output);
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
    return { link, origin: new URL(link).origin, home, output, stop };
  } catch (error) {
    await stop().catch(() => {});
    throw error;
  }
}

/** Launches the system's headless Chromium; close it with `browser.close()`. */
export async function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    timeout: TIMEOUT_MS,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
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

// Leaves the vault chooser whenever it fills the window (it can appear just after the
// rail), then opens a page of the rail's foot ("Help", "Settings").
export async function openFoot(page, name) {
  const launch = page.getByTestId('launch-mode');
  const entry = page.getByRole('navigation', { name: 'Help and settings' }).getByRole('button', { name });
  const deadline = Date.now() + TIMEOUT_MS;
  for (;;) {
    await Promise.race([launch.waitFor(), entry.waitFor()]);
    if (await launch.isVisible()) await launch.getByRole('button', { name: /^Continue/ }).click();
    try {
      await entry.click({ timeout: 2000 });
      return;
    } catch (error) {
      if (Date.now() > deadline) throw error;
    }
  }
}
