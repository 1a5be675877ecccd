// One headless Chromium for a whole run of the browser tests, instead of one per test file:
// starting the browser costs more processor time than many of the files spend on their pages.
// The test files connect to it (harness.mjs, when ORRERIUM_E2E_BROWSER names this folder);
// each of them still works in browser contexts of its own, so cookies, storage and permissions
// stay apart as before.
//
//   node browser-server.mjs start DIR   starts the browser in the background, waits until it
//                                       takes connections and writes its address to DIR/endpoint
//   node browser-server.mjs stop DIR    ends the browser started for DIR and waits for its exit
//
// The process serving the browser also ends by itself when the process that asked for it (the
// test runner) is gone, so an interrupted run leaves no browser behind.

import { spawn } from 'node:child_process';
import { closeSync, existsSync, mkdirSync, openSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const requireFromWeb = createRequire(new URL('../../web/package.json', import.meta.url));
const { chromium } = requireFromWeb('playwright-core');

export const CHROMIUM = process.env.ORRERIUM_CHROMIUM ?? '/usr/bin/chromium';
export const BROWSER_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

const STARTUP_MS = Number(process.env.ORRERIUM_E2E_TIMEOUT_MS) > 0 ? Number(process.env.ORRERIUM_E2E_TIMEOUT_MS) : 30_000;
const THIS_FILE = fileURLToPath(import.meta.url);

const endpointFile = (dir) => join(dir, 'endpoint');
const pidFile = (dir) => join(dir, 'pid');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code === 'EPERM';
  }
}

// The pid in DIR/pid, when that process is still the server started for DIR.
function serverPid(dir) {
  if (!existsSync(pidFile(dir))) return null;
  const pid = Number(readFileSync(pidFile(dir), 'utf8'));
  if (!Number.isInteger(pid) || pid <= 0) return null;
  try {
    const command = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
    return command.includes(THIS_FILE) && command.includes('serve') && command.includes(dir) ? pid : null;
  } catch {
    return null;
  }
}

async function stop(dir) {
  const pid = serverPid(dir);
  if (pid !== null) {
    process.kill(pid, 'SIGTERM');
    const until = Date.now() + STARTUP_MS;
    while (alive(pid) && Date.now() < until) await sleep(50);
    if (alive(pid)) process.kill(pid, 'SIGKILL');
  }
  rmSync(endpointFile(dir), { force: true });
  rmSync(pidFile(dir), { force: true });
}

async function start(dir) {
  mkdirSync(dir, { recursive: true });
  // A server a killed run left is ended first: its address must not be taken for this run's.
  await stop(dir);
  const log = openSync(join(dir, 'server.log'), 'w');
  const child = spawn(process.execPath, [THIS_FILE, 'serve', dir, String(process.ppid)], {
    detached: true,
    stdio: ['ignore', log, log],
  });
  closeSync(log);
  let exited = null;
  child.once('exit', (code, signal) => (exited = { code, signal }));
  const until = Date.now() + STARTUP_MS;
  while (!existsSync(endpointFile(dir))) {
    if (exited) throw new Error(`The browser server ended (${JSON.stringify(exited)}) before it took connections:\n${readFileSync(join(dir, 'server.log'), 'utf8')}`);
    if (Date.now() > until) {
      child.kill('SIGKILL');
      throw new Error(`The browser server took no connections within ${STARTUP_MS / 1000} s.`);
    }
    await sleep(50);
  }
  child.unref();
  console.log(`browser server ${child.pid} at ${readFileSync(endpointFile(dir), 'utf8')}`);
}

async function serve(dir, watched) {
  const server = await chromium.launchServer({ executablePath: CHROMIUM, headless: true, timeout: STARTUP_MS, args: BROWSER_ARGS });
  let closing = null;
  const close = () => {
    closing ??= server.close().finally(() => process.exit(0));
    return closing;
  };
  process.once('SIGTERM', close);
  process.once('SIGINT', close);
  writeFileSync(pidFile(dir), String(process.pid));
  // Written whole under another name first: a reader never sees half an address.
  writeFileSync(`${endpointFile(dir)}.part`, server.wsEndpoint());
  renameSync(`${endpointFile(dir)}.part`, endpointFile(dir));
  for (;;) {
    await sleep(1000);
    if (!alive(watched)) return close();
  }
}

// Run as a program (the harness imports only the browser's settings from here).
if (process.argv[1] === THIS_FILE) {
  const [what, dir, watched] = process.argv.slice(2);
  const jobs = { start: () => start(dir), stop: () => stop(dir), serve: () => serve(dir, Number(watched)) };
  if (!dir || !jobs[what]) {
    console.error('usage: browser-server.mjs start|stop DIR');
    process.exit(2);
  }
  jobs[what]().catch((error) => {
    console.error(error);
    process.exit(1);
  });
}
