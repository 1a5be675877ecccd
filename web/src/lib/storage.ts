// The few values the front end keeps in the browser's local storage. None is needed for
// correctness: every read has a default and every write may be refused (private modes,
// a full or disabled storage), so every access is guarded.

import { formatDay } from './format';

export const NAV_PROBE = 'qz.nav.probe';
export const NAV_GROUPS = 'qz.nav.groups.v1';
export const NAV_FOOT = 'qz.nav.foot.v1';
export const HELP_GROUPS = 'qz.help.groups.v1';
export const SETTINGS_GROUPS = 'qz.settings.groups.v1';
export const CATEGORY_KEYS = 'qz.categoryKeys.v1';
export const THEME_PREFERENCE = 'qz-theme-preference';
export const INSTALL_ID = 'qz_install_id';
export const LAST_CHECKIN_AT = 'qz_last_checkin_at';
export const LAST_CHECKIN_ERROR = 'qz_last_checkin_error';

/** The key the Import page clears when a queue entry goes. */
export function runTransferModeKey(libraryRoot: string | null, kind: 'folder' | 'archive', id: number): string {
  return `qz.runTransferMode:${libraryRoot ?? ''}:${kind}:${id}`;
}

/** The local storage, after one test read; null when there is none or it refuses. */
export function openLocalStorage(): Storage | null {
  try {
    const storage = globalThis.localStorage;
    if (!storage) return null;
    storage.getItem(NAV_PROBE);
    return storage;
  } catch {
    return null;
  }
}

function read(storage: Storage | null, key: string): string | null {
  if (!storage) return null;
  try {
    return storage.getItem(key);
  } catch {
    return null;
  }
}

function write(storage: Storage | null, key: string, value: string): boolean {
  if (!storage) return false;
  try {
    storage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

function remove(storage: Storage | null, key: string): boolean {
  if (!storage) return false;
  try {
    storage.removeItem(key);
    return true;
  } catch {
    return false;
  }
}

function parseObject(text: string | null): Record<string, unknown> {
  if (text === null) return {};
  try {
    const value: unknown = JSON.parse(text);
    return value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

export type OpenGroups = Record<string, boolean>;

export function readOpenGroups(storage: Storage | null, key: string): OpenGroups {
  const groups: OpenGroups = {};
  for (const [group, open] of Object.entries(parseObject(read(storage, key)))) {
    if (typeof open === 'boolean') groups[group] = open;
  }
  return groups;
}

export function writeOpenGroups(storage: Storage | null, key: string, groups: OpenGroups): void {
  write(storage, key, JSON.stringify(groups));
}

/** Whether a tree's group shows open. */
export function groupIsOpen(groups: OpenGroups, group: string, holdsActive: boolean, forcedOpen = false): boolean {
  if (forcedOpen) return true;
  return group in groups ? groups[group] : holdsActive;
}

/** The 46 keys offered for filing a photo by keyboard, in the order they are offered. */
export const categoryKeyCodes: readonly string[] = [
  ...['1', '2', '3', '4', '5', '6', '7', '8', '9', '0'].map((d) => `Numpad${d}`),
  ...Array.from({ length: 10 }, (_, i) => `F${i + 1}`),
  ...'QWERTYUIOPASDFGHJKLZXCVBNM'.split('').map((c) => `Key${c}`),
];

export type CategoryKeys = Record<string, string>;

function cleanCategoryKeys(value: Record<string, unknown>): CategoryKeys {
  const keys: CategoryKeys = {};
  const used = new Set<string>();
  for (const [code, key] of Object.entries(value)) {
    if (code.length < 1 || code.length > 64) continue;
    if (typeof key !== 'string' || !categoryKeyCodes.includes(key) || used.has(key)) continue;
    keys[code] = key;
    used.add(key);
  }
  return keys;
}

export function readRememberedCategoryKeys(storage: Storage | null = openLocalStorage()): CategoryKeys {
  return cleanCategoryKeys(parseObject(read(storage, CATEGORY_KEYS)));
}

function sortedMembers(keys: CategoryKeys): string {
  return JSON.stringify(Object.entries(keys).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)));
}

/**
 * Merges today's assignment into the remembered keys: a category not in today's list keeps
 * its key until another category takes that key. Writes only when something changed.
 */
export function rememberCategoryKeys(current: CategoryKeys, storage: Storage | null = openLocalStorage()): void {
  const remembered = readRememberedCategoryKeys(storage);
  const result: CategoryKeys = { ...current };
  const used = new Set(Object.values(result));
  for (const [code, key] of Object.entries(remembered)) {
    if (code in result || used.has(key)) continue;
    result[code] = key;
    used.add(key);
  }
  if (sortedMembers(result) !== sortedMembers(remembered)) write(storage, CATEGORY_KEYS, JSON.stringify(result));
}

export function readThemePreference(storage: Storage | null = openLocalStorage()): string {
  const value = read(storage, THEME_PREFERENCE);
  return value ? value : 'system';
}

export function writeThemePreference(word: string, storage: Storage | null = openLocalStorage()): void {
  write(storage, THEME_PREFERENCE, word);
}

export interface CheckinStatus {
  at: string | null;
  error: string | null;
}

export function readCheckinStatus(storage: Storage | null = openLocalStorage()): CheckinStatus {
  return { at: read(storage, LAST_CHECKIN_AT), error: read(storage, LAST_CHECKIN_ERROR) };
}

export function checkinStatusSentence(on: boolean, status: CheckinStatus): string {
  if (status.at) return `Last counted on ${formatDay(status.at.slice(0, 10))}. Nothing is sent between check-ins.`;
  if (status.error) {
    return `This install has never been counted — the last attempt did not get through (${status.error}). Nothing was sent, and nothing is waiting to be.`;
  }
  if (on) {
    return 'This install has not been counted yet. If a check-in never gets through, nothing is kept and nothing is retried in the background.';
  }
  return 'This install has never been counted, which is what being off means.';
}

export const storageInternals = { read, write, remove };
