// The Sorting page and the rapid filing deck: the keys of the categories, what a key press
// means, the words of a filing's answer, and the deck's rules for fetching the next page.

import { couldNot } from '../../lib/format';
import { codeForKey, dealKeys, keyCap, keyLabel, typingIn, type KeyAnswer } from '../../lib/categoryKeys';
import type { MoveOutcome, MoveTarget } from '../../lib/photo/moveTo';

export { codeForKey, dealKeys, keyCap, keyLabel, typingIn, type KeyAnswer };

export type Tab = 'unsure' | 'screenshots' | 'memes';
export const TABS: readonly Tab[] = ['unsure', 'screenshots', 'memes'];
export const QUEUE_PAGE = 500;
/** A filing of this many photos or more shows the progress bar. */
export const BULK = 20;
export const REFRESH_AFTER_MS = 400;

export interface QueueItem {
  photo_id: number;
  name: string;
  score: number;
  bytes: number;
  taken_at: string;
  thumb: string | null;
  path: string;
  routed_kind: string;
  guessed_kind: string;
  sort_verdict: string;
  why: string[];
  why_kind: string[];
  protections: string[];
}

export interface SortingStatus {
  memes_dir: string;
  screenshots_dir: string;
  unsure_dir: string;
  unsure_count: number;
  screenshot_count: number;
  meme_count: number;
  move_threshold: number;
  unsure_band: number;
  corrections: number;
  corrections_disagreed: number;
  last_batch: number | null;
  last_batch_count: number;
}

export interface Correction {
  guessed_kind: string;
  chosen_kind: string;
  count: number;
}

/** The counts of the status for each tab. */
export function tabCount(status: SortingStatus | null, tab: Tab): number | null {
  if (!status) return null;
  return tab === 'unsure' ? status.unsure_count : tab === 'screenshots' ? status.screenshot_count : status.meme_count;
}

export const tabLabel = (tab: Tab) => (tab === 'unsure' ? 'Unsure' : tab === 'screenshots' ? 'Screenshots' : 'Memes');

/** A category's word in messages: "pictures" for the library, else its name in lower case. */
export const filingLabel = (t: MoveTarget) => (t.library ? 'pictures' : t.display.toLowerCase());

const decisionKinds: Record<string, string> = { others: 'photo', memes: 'meme', screenshots: 'screenshot', boarding_passes: 'boarding_pass', tickets: 'ticket' };

/** The decision kind of a category code, or null when it is filed one photo at a time. */
export function decisionKind(code: string): string | null {
  return Object.hasOwn(decisionKinds, code) ? decisionKinds[code] : null;
}

/** The filing buttons of the page: every target but Unsure itself. */
export const pageTargets = (targets: readonly MoveTarget[]) => targets.filter((t) => t.code !== 'unsure');

/** A kind word of the answers as the page writes it. */
export function kindWords(kind: string): string {
  switch (kind) {
    case 'photo':
    case 'others':
      return 'pictures';
    case 'meme':
    case 'memes':
      return 'memes';
    case 'screenshot':
    case 'screenshots':
      return 'screenshots';
    case 'unsure':
      return 'unsure';
    default:
      return kind.replace(/_/g, ' ');
  }
}

/** The Sorting page's meaning of one key press. */
export type PageKey =
  | { act: 'undo' }
  | { act: 'none' }
  | { act: 'move'; by: 1 | -1 }
  | { act: 'toggle' }
  | { act: 'clear' }
  | { act: 'file'; code: string }
  | { act: 'absent'; code: string };

export function pageKey(
  event: Pick<KeyboardEvent, 'key' | 'code' | 'ctrlKey' | 'metaKey' | 'altKey' | 'repeat'>,
  keys: ReadonlyMap<string, string>,
  offered: ReadonlySet<string>,
): PageKey {
  const key = event.key ?? '';
  if ((event.ctrlKey || event.metaKey) && (key.toLowerCase() === 'z' || event.code === 'KeyZ')) return { act: 'undo' };
  if (event.ctrlKey || event.metaKey || event.altKey) return { act: 'none' };
  const owner = codeForKey(keys, event.code ?? '');
  const category = (): PageKey => {
    if (event.repeat) return { act: 'none' };
    return offered.has(owner!) ? { act: 'file', code: owner! } : { act: 'absent', code: owner! };
  };
  // A number-pad key with Num Lock off arrives as an arrow: the category that owns it wins.
  if (owner && (event.code ?? '').startsWith('Numpad')) return category();
  if (key === 'ArrowRight') return { act: 'move', by: 1 };
  if (key === 'ArrowLeft') return { act: 'move', by: -1 };
  if (key === ' ' || key === 'Spacebar') return { act: 'toggle' };
  if (key === 'Escape') return { act: 'clear' };
  if (owner) return category();
  if (key === 'j' || event.code === 'KeyJ') return { act: 'move', by: 1 };
  if (key === 'k' || event.code === 'KeyK') return { act: 'move', by: -1 };
  return { act: 'none' };
}

/** An error line of these pages. */
export const couldNotLine = (verb: string, reason: unknown) => couldNot('colon', verb, reason);

/** " Orrerium put “a.jpg” back in the queue." or " Orrerium put 3 photos back in the queue." */
export function putBackEnding(names: readonly string[]): string {
  return names.length === 1 ? ` Orrerium put “${names[0]}” back in the queue.` : ` Orrerium put ${names.length} photos back in the queue.`;
}

const withStop = (text: string) => (/[.!?…]$/.test(text) ? text : `${text}.`);

/** The error line of a filing whose command failed. */
export function failedFilingLine(reason: unknown, names: readonly string[]): string {
  return withStop(couldNotLine('file those photos', reason)) + putBackEnding(names);
}

/** What the page says after a filing answered, and what becomes of the photos. */
export function filingAnswer(
  outcome: MoveOutcome,
  label: string,
  names: readonly string[],
): { message: string; putBack: boolean; reload: boolean; undoLabel: string | null } {
  const errors = Array.isArray(outcome.errors) ? outcome.errors : [];
  let message = errors.length > 0 ? `${outcome.moved} filed · ${errors.length} could not be moved: ${errors[0]}` : `${outcome.moved} filed as ${label}.`;
  const putBack = outcome.moved === 0 && outcome.unchanged === 0;
  if (putBack) message += putBackEnding(names);
  return {
    message,
    putBack,
    reload: outcome.moved > 0 && errors.length > 0,
    undoLabel: outcome.batch > 0 ? `${outcome.moved} filed as ${label}` : null,
  };
}

/** Photos put back into a list at the places they had, lowest place first. */
export function putBackInto<T>(list: readonly T[], back: readonly { item: T; at: number }[]): T[] {
  const out = [...list];
  for (const { item, at } of [...back].sort((a, b) => a.at - b.at)) out.splice(Math.min(at, out.length), 0, item);
  return out;
}

/** "<size> · score <score> · <taken>" under the photo on the stage. */
export function stageFacts(item: QueueItem, size: (n: number) => string, day: (t: string) => string): string {
  return `${size(item.bytes)} · score ${item.score} · ${item.taken_at ? day(item.taken_at) : 'date unknown'}`;
}

/** One learned figure: "<right> of <total>", or "not measured yet". */
export function agreementWords(a: { right: number; total: number } | null | undefined): string {
  return a && a.total > 0 ? `${a.right} of ${a.total}` : 'not measured yet';
}

/** A weight of the folder evidence: "neither", or its size and the kind it points to. */
export function weightWords(w: number): string {
  if (!Number.isFinite(w) || Math.abs(w) < 0.05) return 'neither';
  return `${Math.abs(w).toFixed(1)} ${w > 0 ? 'screenshot' : 'meme'}`;
}

/**
 * The recycle sentence after the job ended, told by the photo: its thumbnail and working copy
 * go with it and are not counted as files of their own.
 */
export function recycledLine(name: string, photos: number, size: string): string {
  return photos > 0 ? `“${name}” went to the Trash (${size}).` : `“${name}”: nothing went to the Trash.`;
}

// ---- the rapid filing deck ----

export interface DeckCard {
  photo_id: number;
  name: string;
  thumb: string | null;
  path: string;
  taken_at: string;
  in_folder: string;
  guessed: string;
  score: number;
  why: string[];
}

export interface DeckPage {
  choices: MoveTarget[];
  cards: DeckCard[];
  scope: string;
  scope_display: string;
  remaining: number;
  skipped: number;
  taught: number;
  survives_rebuild: boolean;
}

/** The cards of a page that the deck does not already hold. */
export function newCards(held: ReadonlySet<number>, page: readonly DeckCard[]): DeckCard[] {
  const seen = new Set(held);
  const out: DeckCard[] = [];
  for (const c of page) {
    if (seen.has(c.photo_id)) continue;
    seen.add(c.photo_id);
    out.push(c);
  }
  return out;
}

/** Whether the deck asks for its next page now. */
export function wantsNextPage(waiting: number, pageSize: number, exhausted: boolean, loading: boolean): boolean {
  return !exhausted && !loading && waiting < Math.max(8, Math.floor(pageSize / 3));
}

/** The take-back key: U, unless a category owns U; then Ctrl+Z. */
export const takeBackKey = (keys: ReadonlyMap<string, string>) => (codeForKey(keys, 'KeyU') ? 'Ctrl+Z' : 'U');

/** The header's progress line. */
export function deckProgress(remaining: number, filed: number, passed: number, saving: number, skipped: number): string[] {
  const parts = [`${remaining} left · ${filed} filed`];
  if (passed > 0) parts.push(`· ${passed} passed`);
  if (saving > 0) parts.push(`· saving ${saving}…`);
  if (skipped > 0) parts.push(`· ${skipped} not offered`);
  return parts;
}
