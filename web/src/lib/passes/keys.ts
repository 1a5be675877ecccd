// The keys of the one-by-one dialog: B, T, N or 1, 2, 3 answer, and the boarding-pass and
// ticket categories also answer to the keys the sorting screens deal them (../categoryKeys).

import { offeredKeyOf } from '../categoryKeys';
import type { PassAnswer } from './passes';

// Keys the dialog keeps for itself: its letters, the number pad's digits that also answer,
// and U, which takes back.
const reserved = new Set(['KeyB', 'KeyT', 'KeyN', 'Numpad1', 'Numpad2', 'Numpad3', 'KeyU']);

/** The extra keys of the two pass categories: key code → answer. */
export function extraPassKeys(dealt: ReadonlyMap<string, string>): Record<string, PassAnswer> {
  const out: Record<string, PassAnswer> = {};
  for (const kind of ['boarding_passes', 'tickets'] as const) {
    const key = dealt.get(kind);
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
  const kind = extra[offeredKeyOf(e.code)];
  return kind ? { type: 'answer', kind } : null;
}
