import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { runCheckin } from './checkin';
import {
  CATEGORY_KEYS,
  HELP_GROUPS,
  INSTALL_ID,
  LAST_CHECKIN_AT,
  LAST_CHECKIN_ERROR,
  THEME_PREFERENCE,
  categoryKeyCodes,
  checkinStatusSentence,
  groupIsOpen,
  openLocalStorage,
  readCheckinStatus,
  readOpenGroups,
  readRememberedCategoryKeys,
  readThemePreference,
  rememberCategoryKeys,
  writeOpenGroups,
  writeThemePreference,
} from './storage';

class MemoryStorage implements Storage {
  data = new Map<string, string>();
  writes = 0;
  get length() {
    return this.data.size;
  }
  clear() {
    this.data.clear();
  }
  getItem(key: string) {
    return this.data.get(key) ?? null;
  }
  key(i: number) {
    return [...this.data.keys()][i] ?? null;
  }
  removeItem(key: string) {
    this.data.delete(key);
  }
  setItem(key: string, value: string) {
    this.writes += 1;
    this.data.set(key, value);
  }
}

// A storage that refuses every access, as a locked-down browser profile does.
class RefusingStorage extends MemoryStorage {
  getItem(): string | null {
    throw new DOMException('The operation is insecure.', 'SecurityError');
  }
  setItem(): void {
    throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
  }
  removeItem(): void {
    throw new DOMException('The operation is insecure.', 'SecurityError');
  }
}

describe('storage readers', () => {
  it('openLocalStorage gives nothing when the storage is missing or refuses the probe', () => {
    const saved = Object.getOwnPropertyDescriptor(globalThis, 'localStorage');
    try {
      Object.defineProperty(globalThis, 'localStorage', { configurable: true, get: () => new RefusingStorage() });
      expect(openLocalStorage()).toBeNull();
      Object.defineProperty(globalThis, 'localStorage', {
        configurable: true,
        get: () => {
          throw new DOMException('denied', 'SecurityError');
        },
      });
      expect(openLocalStorage()).toBeNull();
      const working = new MemoryStorage();
      Object.defineProperty(globalThis, 'localStorage', { configurable: true, get: () => working });
      expect(openLocalStorage()).toBe(working);
    } finally {
      if (saved) Object.defineProperty(globalThis, 'localStorage', saved);
      else delete (globalThis as { localStorage?: unknown }).localStorage;
    }
  });

  it.each([
    ['missing', null, {}],
    ['not JSON', '{open', {}],
    ['an array', '[true]', {}],
    ['a number', '7', {}],
    ['a member with a text value', '{"help":"yes"}', {}],
    ['a mixed object', '{"a":true,"b":false,"c":1,"d":null}', { a: true, b: false }],
  ])('open groups %s', (_case, stored, groups) => {
    const storage = new MemoryStorage();
    if (stored !== null) storage.setItem(HELP_GROUPS, stored);
    expect(readOpenGroups(storage, HELP_GROUPS)).toEqual(groups);
  });

  it('a tree without a stored member opens the group holding the active item', () => {
    const groups = readOpenGroups(null, HELP_GROUPS);
    expect(groupIsOpen(groups, 'import', true)).toBe(true);
    expect(groupIsOpen(groups, 'other', false)).toBe(false);
    expect(groupIsOpen({ import: false }, 'import', true)).toBe(false);
    expect(groupIsOpen({ import: false }, 'import', true, true)).toBe(true);
  });

  it('every reader gives its default and every writer nothing with a refusing storage', () => {
    const storage = new RefusingStorage();
    expect(readOpenGroups(storage, HELP_GROUPS)).toEqual({});
    expect(() => writeOpenGroups(storage, HELP_GROUPS, { a: true })).not.toThrow();
    expect(readRememberedCategoryKeys(storage)).toEqual({});
    expect(() => rememberCategoryKeys({ memes: 'KeyQ' }, storage)).not.toThrow();
    expect(readThemePreference(storage)).toBe('system');
    expect(() => writeThemePreference('dark', storage)).not.toThrow();
    expect(readCheckinStatus(storage)).toEqual({ at: null, error: null });
    expect(readOpenGroups(null, HELP_GROUPS)).toEqual({});
    expect(readThemePreference(null)).toBe('system');
  });

  it.each([
    ['missing', null, 'system'],
    ['empty', '', 'system'],
    ['a word', 'light', 'light'],
    ['a theme id', 'nord', 'nord'],
  ])('theme preference %s', (_case, stored, word) => {
    const storage = new MemoryStorage();
    if (stored !== null) storage.setItem(THEME_PREFERENCE, stored);
    expect(readThemePreference(storage)).toBe(word);
  });

  it('offers the 46 keys in their order', () => {
    expect(categoryKeyCodes).toHaveLength(46);
    expect(categoryKeyCodes.slice(0, 11)).toEqual([
      'Numpad1', 'Numpad2', 'Numpad3', 'Numpad4', 'Numpad5', 'Numpad6', 'Numpad7', 'Numpad8', 'Numpad9', 'Numpad0', 'F1',
    ]);
    expect(categoryKeyCodes.slice(19, 22)).toEqual(['F10', 'KeyQ', 'KeyW']);
    expect(categoryKeyCodes.at(-1)).toBe('KeyM');
  });

  it.each([
    ['not an object', '["KeyQ"]', {}],
    ['a key outside the 46', '{"memes":"KeyQ","docs":"Digit1"}', { memes: 'KeyQ' }],
    ['one key for two categories: the first keeps it', '{"memes":"KeyQ","docs":"KeyQ"}', { memes: 'KeyQ' }],
    ['an empty or too long code', `{"":"KeyQ","${'x'.repeat(65)}":"KeyW","${'y'.repeat(64)}":"KeyE"}`, { ['y'.repeat(64)]: 'KeyE' }],
  ])('remembered category keys: %s', (_case, stored, keys) => {
    const storage = new MemoryStorage();
    storage.setItem(CATEGORY_KEYS, stored);
    expect(readRememberedCategoryKeys(storage)).toEqual(keys);
  });

  it('rememberCategoryKeys keeps old keys until another category takes them, and writes only on change', () => {
    const storage = new MemoryStorage();
    storage.setItem(CATEGORY_KEYS, JSON.stringify({ receipts: 'KeyQ', tickets: 'KeyW' }));
    storage.writes = 0;
    rememberCategoryKeys({ memes: 'KeyW' }, storage);
    expect(JSON.parse(storage.getItem(CATEGORY_KEYS)!)).toEqual({ memes: 'KeyW', receipts: 'KeyQ' });
    expect(storage.writes).toBe(1);
    // The same assignment in another member order writes nothing.
    rememberCategoryKeys({ receipts: 'KeyQ', memes: 'KeyW' }, storage);
    expect(storage.writes).toBe(1);
  });
});

describe('check-in', () => {
  let server: Server;
  let origin: string;
  let answer = 204;
  let delayMs = 0;
  const received: Array<{ path: string; type: string | undefined; body: string }> = [];

  beforeAll(async () => {
    server = createServer((req, res) => {
      let body = '';
      req.on('data', (chunk) => (body += chunk));
      req.on('end', () => {
        received.push({ path: req.url ?? '', type: req.headers['content-type'], body });
        setTimeout(() => {
          res.statusCode = answer;
          res.end();
        }, delayMs);
      });
    });
    await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
    origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  });
  afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));

  it('does nothing outside Orrerium', async () => {
    received.length = 0;
    const storage = new MemoryStorage();
    await runCheckin('0.7.5', { origin, storage });
    expect(received).toHaveLength(0);
    expect(storage.data.size).toBe(0);
  });

  it('a first check-in makes a 32-digit id, sends it, and records the time', async () => {
    received.length = 0;
    answer = 204;
    const storage = new MemoryStorage();
    storage.setItem(LAST_CHECKIN_ERROR, 'the server answered 500');
    await runCheckin('0.7.5', { origin, storage, force: true });
    const id = storage.getItem(INSTALL_ID)!;
    expect(id).toMatch(/^[0-9a-f]{32}$/);
    expect(received).toEqual([{ path: '/orreriumrelay/checkin.php', type: 'application/json', body: `{"device_id":"${id}","version":"0.7.5"}` }]);
    expect(storage.getItem(LAST_CHECKIN_AT)).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(storage.getItem(LAST_CHECKIN_ERROR)).toBeNull();
    // The id is kept for the next start.
    await runCheckin('0.7.5', { origin, storage, force: true });
    expect(JSON.parse(received[1].body).device_id).toBe(id);
  });

  it('a refusal after an earlier success keeps the old time and records the status', async () => {
    answer = 503;
    const storage = new MemoryStorage();
    storage.setItem(LAST_CHECKIN_AT, '2026-03-01T09:15:02.114Z');
    await runCheckin('0.7.5', { origin, storage, force: true });
    expect(storage.getItem(LAST_CHECKIN_AT)).toBe('2026-03-01T09:15:02.114Z');
    expect(storage.getItem(LAST_CHECKIN_ERROR)).toBe('the server answered 503');
    expect(checkinStatusSentence(true, readCheckinStatus(storage))).toBe('Last counted on 01/MAR/2026. Nothing is sent between check-ins.');
  });

  it('no answer in time stores the abort message', async () => {
    answer = 204;
    delayMs = 500;
    const storage = new MemoryStorage();
    await runCheckin('0.7.5', { origin, storage, force: true, timeoutMs: 50 });
    delayMs = 0;
    expect(storage.getItem(LAST_CHECKIN_AT)).toBeNull();
    const error = storage.getItem(LAST_CHECKIN_ERROR)!;
    expect(error).toMatch(/abort/i);
    expect(error.startsWith('Error:')).toBe(false);
  });

  it('nothing is sent without a working storage, and nothing fails', async () => {
    received.length = 0;
    await expect(runCheckin('0.7.5', { origin, storage: new RefusingStorage(), force: true })).resolves.toBeUndefined();
    await expect(runCheckin('0.7.5', { origin, storage: null, force: true })).resolves.toBeUndefined();
    expect(received).toHaveLength(0);
  });

  it.each([
    [false, { at: null, error: null }, 'This install has never been counted, which is what being off means.'],
    [
      true,
      { at: null, error: null },
      'This install has not been counted yet. If a check-in never gets through, nothing is kept and nothing is retried in the background.',
    ],
    [
      false,
      { at: null, error: 'the server answered 503' },
      'This install has never been counted — the last attempt did not get through (the server answered 503). Nothing was sent, and nothing is waiting to be.',
    ],
  ])('status sentence (on: %s, %j)', (on, status, sentence) => expect(checkinStatusSentence(on, status)).toBe(sentence));
});
