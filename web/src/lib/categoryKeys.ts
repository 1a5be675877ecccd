// The keys the filing screens deal to the categories they show, shared by the Sorting page,
// its rapid deck, Sort the Others, the review dialogs and the boarding-pass dialog, so that a
// category answers to one key everywhere: the key Steward's key list names, else the key it
// had before, else the next free one. The digits of the number row and of the number pad are
// the same key, so a laptop without a number pad files with the keys a desktop shows.

import { category_keys_get } from './api/commands';
import { categoryKeyCodes, readRememberedCategoryKeys, rememberCategoryKeys, type CategoryKeys } from './storage';

export interface KeyAnswer {
  authority: { version: number; order_rule: string; assignments: { code: string; key: string }[] } | null;
  problem: string;
}

/**
 * The key of every category shown, as a keyboard key code of the 46 offered ones: the key
 * Steward's key list names for it (when it is offered and still free), else the key the user
 * had for it before, else the first free key in the offered order. A key the list names for
 * a category that is not shown stays unused.
 */
export function dealKeys(targets: readonly { code: string }[], answer: KeyAnswer | null, remembered: CategoryKeys = {}): Map<string, string> {
  const offered = new Set(categoryKeyCodes);
  const shown = new Set(targets.map((t) => t.code));
  const keys = new Map<string, string>();
  const taken = new Set<string>();
  const give = (code: string, key: unknown) => {
    if (!shown.has(code) || keys.has(code) || typeof key !== 'string' || !offered.has(key) || taken.has(key)) return;
    keys.set(code, key);
    taken.add(key);
  };
  const assignments = answer?.authority?.assignments;
  for (const a of Array.isArray(assignments) ? assignments : []) {
    const code = String(a?.code ?? '').trim();
    if (shown.has(code)) give(code, a?.key);
    else if (typeof a?.key === 'string' && offered.has(a.key)) taken.add(a.key);
  }
  for (const t of targets) if (Object.hasOwn(remembered, t.code)) give(t.code, remembered[t.code]);
  for (const t of targets) give(t.code, categoryKeyCodes.find((k) => !taken.has(k)));
  return keys;
}

/**
 * The keys of the categories a filing screen shows, in the order it lists them: dealt from
 * the key list, then from the keys remembered in this browser. Call `rememberKeys` with the
 * answer once it is shown, so the next screen deals each category the same key.
 */
export function filingKeys(targets: readonly { code: string }[], answer: KeyAnswer | null): Map<string, string> {
  return dealKeys(targets, answer, readRememberedCategoryKeys());
}

/** Keeps the keys a screen dealt, so that every other screen gives those categories the same ones. */
export function rememberKeys(keys: ReadonlyMap<string, string>): void {
  if (keys.size > 0) rememberCategoryKeys(Object.fromEntries(keys));
}

/** Steward's key list, or null when it cannot be read (the keys are then dealt without it). */
export async function readKeyAnswer(): Promise<KeyAnswer | null> {
  try {
    return await category_keys_get<KeyAnswer>();
  } catch {
    return null;
  }
}

/** The offered key a key press stands for: a digit of the number row is that digit of the number pad. */
export function offeredKeyOf(code: string): string {
  const digit = /^Digit([0-9])$/.exec(code);
  return digit ? `Numpad${digit[1]}` : code;
}

/** The category whose key a key press is (its `KeyboardEvent.code`), or null. */
export function codeForKey(keys: ReadonlyMap<string, string>, keyCode: string): string | null {
  const key = offeredKeyOf(keyCode);
  for (const [code, owned] of keys) if (owned === key) return code;
  return null;
}

/** A key as messages name it: "Number pad 3", "Q", "F2". */
export function keyLabel(code: string): string {
  if (code.startsWith('Numpad')) return `Number pad ${code.slice(6)}`;
  if (code.startsWith('Key')) return code.slice(3);
  return code;
}

/** A key as its key cap shows it: the digit alone (either row files), "Q", "F2". */
export const keyCap = (code: string) => (code.startsWith('Numpad') ? code.slice(6) : keyLabel(code));

/** The key cap of a category in a dealt map, or "·" when it has no key. */
export function capFor(keys: ReadonlyMap<string, string>, code: string): string {
  const key = keys.get(code);
  return key ? keyCap(key) : '·';
}

/** Whether a key event comes from where the user is typing. */
export function typingIn(target: EventTarget | null): boolean {
  if (!target || typeof (target as HTMLElement).tagName !== 'string') return false;
  const el = target as HTMLElement;
  const tag = el.tagName.toLowerCase();
  if (tag === 'textarea' || tag === 'select') return true;
  if (tag === 'input') {
    const type = ((el as HTMLInputElement).type || 'text').toLowerCase();
    return !['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color', 'file', 'image'].includes(type);
  }
  return el.isContentEditable === true;
}
