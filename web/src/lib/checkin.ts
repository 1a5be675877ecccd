// The optional anonymous check-in: once per start, when the user has allowed it, the
// front end tells the check-in server that this install exists and which version it runs.
// The back end takes no part in it. It never fails and never retries.

import { inShell } from './shell';
import { INSTALL_ID, LAST_CHECKIN_AT, LAST_CHECKIN_ERROR, openLocalStorage, storageInternals } from './storage';

declare const __ORRERIUM_CHECKIN_ORIGIN__: string;

/** The server the check-in goes to: a setting of the build. */
export const checkinOrigin: string =
  typeof __ORRERIUM_CHECKIN_ORIGIN__ === 'string' ? __ORRERIUM_CHECKIN_ORIGIN__ : 'https://checkin.marlowfen.com';

export const CHECKIN_PATH = '/orreriumrelay/checkin.php';
export const CHECKIN_TIMEOUT_MS = 6000;

function newInstallId(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

export interface CheckinOptions {
  /** Overrides the build's origin (tests use a server on 127.0.0.1). */
  origin?: string;
  storage?: Storage | null;
  timeoutMs?: number;
  /** Sends even outside the shell; only tests use it. */
  force?: boolean;
}

export async function runCheckin(version: string, options: CheckinOptions = {}): Promise<void> {
  if (!inShell && !options.force) return;
  const storage = options.storage === undefined ? openLocalStorage() : options.storage;
  const { write } = storageInternals;
  try {
    if (!storage) throw new Error('the browser storage is not available');
    let id = storage.getItem(INSTALL_ID);
    if (!id) {
      id = newInstallId();
      storage.setItem(INSTALL_ID, id);
    }
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), options.timeoutMs ?? CHECKIN_TIMEOUT_MS);
    let response: Response;
    try {
      response = await fetch((options.origin ?? checkinOrigin) + CHECKIN_PATH, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ device_id: id, version }),
        signal: controller.signal,
        credentials: 'omit',
      });
    } finally {
      clearTimeout(timer);
    }
    if (response.status >= 200 && response.status <= 299) {
      storage.setItem(LAST_CHECKIN_AT, new Date().toISOString());
      storage.removeItem(LAST_CHECKIN_ERROR);
    } else {
      storage.setItem(LAST_CHECKIN_ERROR, `the server answered ${response.status}`);
    }
  } catch (error) {
    const text = String(error).replace(/^Error:\s*/, '');
    write(storage, LAST_CHECKIN_ERROR, text);
  }
}
