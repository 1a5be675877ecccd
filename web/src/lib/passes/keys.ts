// The keys of the one-by-one dialog: B, T, N or 1, 2, 3 answer, and the boarding-pass and
// ticket categories also answer to the keys the sorting screens deal them.

import { categoryKeyCodes, type CategoryKeys } from '../storage';
import type { PassAnswer } from './passes';

export interface KeyAuthority {
  assignments: { code: string; key: string }[];
}

/**
 * The keys dealt to the categories shown, in their order: first the key the key list names
 * for a category (an offered key not taken yet), then the key the user had for it before,
 * then the first free key in the offered order. A key the list names for a category that is
 * not shown is given to no one.
 */
export function dealCategoryKeys(shown: readonly string[], authority: KeyAuthority | null, remembered: CategoryKeys): CategoryKeys {
  const offered = new Set(categoryKeyCodes);
  const dealt: CategoryKeys = {};
  const taken = new Set<string>();
  const give = (code: string, key: string | undefined) => {
    if (dealt[code] !== undefined || key === undefined || !offered.has(key) || taken.has(key)) return;
    dealt[code] = key;
    taken.add(key);
  };
  const shownSet = new Set(shown);
  for (const a of authority?.assignments ?? []) if (!shownSet.has(a.code) && offered.has(a.key)) taken.add(a.key);
  const named = new Map((authority?.assignments ?? []).map((a) => [a.code, a.key] as const));
  for (const code of shown) give(code, named.get(code));
  for (const code of shown) give(code, remembered[code]);
  for (const code of shown) give(code, categoryKeyCodes.find((k) => !taken.has(k)));
  return dealt;
}

// Keys the dialog keeps for itself: its letters, the number pad's digits that also answer,
// and U, which takes back.
const reserved = new Set(['KeyB', 'KeyT', 'KeyN', 'Numpad1', 'Numpad2', 'Numpad3', 'KeyU']);

/** The extra keys of the two pass categories: key code → answer. */
export function extraPassKeys(dealt: CategoryKeys): Record<string, PassAnswer> {
  const out: Record<string, PassAnswer> = {};
  for (const kind of ['boarding_passes', 'tickets'] as const) {
    const key = dealt[kind];
    if (key && !reserved.has(key) && out[key] === undefined) out[key] = kind;
  }
  return out;
}

export type DialogAction = { type: 'answer'; kind: PassAnswer } | { type: 'skip' } | { type: 'takeBack' } | { type: 'close' };

export interface KeyPress {
  key: string;
  code: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  repeat: boolean;
}

/** What a key press does in the dialog; null for a key it does not use. */
export function dialogAction(e: KeyPress, extra: Record<string, PassAnswer>): DialogAction | null {
  if (e.repeat) return null;
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  if ((e.ctrlKey || e.metaKey) && !e.altKey && key === 'z') return { type: 'takeBack' };
  if (e.ctrlKey || e.metaKey || e.altKey) return null;
  if (key === 'escape' || e.key === 'Escape') return { type: 'close' };
  if (e.key === ' ' || e.key === 'ArrowRight') return { type: 'skip' };
  if (key === 'u') return { type: 'takeBack' };
  if (key === 'b' || key === '1' || e.code === 'Numpad1') return { type: 'answer', kind: 'boarding_passes' };
  if (key === 't' || key === '2' || e.code === 'Numpad2') return { type: 'answer', kind: 'tickets' };
  if (key === 'n' || key === '3' || e.code === 'Numpad3') return { type: 'answer', kind: 'none' };
  const kind = extra[e.code];
  return kind ? { type: 'answer', kind } : null;
}

/** Whether a key press belongs to a text field rather than to the dialog. */
export function typingTarget(target: EventTarget | null): boolean {
  const el = target as { tagName?: string; isContentEditable?: boolean; getAttribute?: (n: string) => string | null } | null;
  if (!el || typeof el.tagName !== 'string') return false;
  if (el.isContentEditable) return true;
  const tag = el.tagName.toUpperCase();
  if (tag === 'TEXTAREA' || tag === 'SELECT') return true;
  if (tag !== 'INPUT') return false;
  const type = (el.getAttribute?.('type') ?? 'text').toLowerCase();
  return !['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color'].includes(type);
}
