// The keys the sorting screens deal to the categories they show, shared by the Sorting page,
// its rapid deck and the boarding-pass dialog, so that a category answers to one key everywhere.

import { categoryKeyCodes, type CategoryKeys } from './storage';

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
