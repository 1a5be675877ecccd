// Turning a photo from the pages: the words said after a turn, the rotation card's sentences,
// the turn table the preview follows, and the picture addresses that change after a turn.
// A turn rewrites the thumbnail under the same file name, so the page asks for it again
// under a new address, or the browser would keep showing the picture it already holds.

import { SvelteMap } from 'svelte/reactivity';
import { formatDate } from '../format';

export type Turn = 'left' | 'right' | 'upside_down';

/** What `rotation_state` tells about one photo. */
export interface RotationState {
  orientation: number;
  set_by: string;
  changed_at: string;
  unconfirmed: boolean;
  can_undo: boolean;
  can_rotate: boolean;
  refusal: string;
}

/** The turns in the order the buttons and menu items show them, with their labels. */
export const turnChoices: ReadonlyArray<{ turn: Turn; label: string }> = [
  { turn: 'left', label: 'Rotate left' },
  { turn: 'right', label: 'Rotate right' },
  { turn: 'upside_down', label: 'Turn upside down' },
];

/** "Rotated “a.jpg” to the left.", or "Turned “a.jpg” upside down." */
export function turnMessage(name: string, turn: Turn): string {
  if (turn === 'upside_down') return `Turned “${name}” upside down.`;
  return `Rotated “${name}” to the ${turn}.`;
}

export const undoMessage = (name: string) => `Put “${name}” back the way it was.`;

/** Ctrl+R turns right and Ctrl+Shift+R left; any other key, or Alt or Meta held, nothing. */
export function turnForKey(event: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'shiftKey' | 'altKey' | 'metaKey'>): Turn | null {
  if (!event.ctrlKey || event.altKey || event.metaKey || event.key.toLowerCase() !== 'r') return null;
  return event.shiftKey ? 'left' : 'right';
}

/**
 * "Set by you, 07/Mar/2026" or "Set by Correct rotation, 07/Mar/2026" while the turn can be
 * undone; null otherwise.
 */
export function setterWords(state: Pick<RotationState, 'set_by' | 'changed_at' | 'can_undo'> | null): string | null {
  if (!state || !state.can_undo || (state.set_by !== 'you' && state.set_by !== 'auto')) return null;
  const who = state.set_by === 'you' ? 'you' : 'Correct rotation';
  return `Set by ${who}, ${formatDate(state.changed_at)}`;
}

// ---- the turn table -----------------------------------------------------------------------

// The EXIF orientation after a clockwise quarter turn; mirrored values keep their own cycle.
const RIGHT: Record<number, number> = { 1: 6, 2: 7, 3: 8, 4: 5, 5: 2, 6: 3, 7: 4, 8: 1 };

/** A stored orientation outside 1..8 counts as 1. */
export const normaliseOrientation = (value: unknown): number =>
  typeof value === 'number' && Number.isInteger(value) && value >= 1 && value <= 8 ? value : 1;

export function applyTurn(orientation: number, turn: Turn): number {
  let o = normaliseOrientation(orientation);
  for (let i = turn === 'right' ? 1 : turn === 'upside_down' ? 2 : 3; i > 0; i--) o = RIGHT[o];
  return o;
}

/** The clockwise angle at which a picture stored upright shows under an orientation, mirrors aside. */
export function shownAngle(orientation: number): number {
  return ({ 3: 180, 4: 180, 5: 90, 6: 90, 7: 270, 8: 270 } as Record<number, number>)[normaliseOrientation(orientation)] ?? 0;
}

// ---- the rotation card's sentences -----------------------------------------------------------

const plural = (n: number, one: string, many: string) => (n === 1 ? one : many);

export interface RotationTally {
  corrected: number;
  left_as_is: number;
  unconfirmed: number;
}

/** The counters of a progress event's detail or the final report; missing values count 0. */
export function tallyOf(detail: Record<string, unknown> | null | undefined): RotationTally {
  const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  return { corrected: n(detail?.corrected), left_as_is: n(detail?.left_as_is), unconfirmed: n(detail?.unconfirmed) };
}

/** "Finished. 3 photos turned the right way up, 9 were already right, 1 could not be decided." */
export function finishedSentence(stopped: boolean, t: RotationTally): string {
  const head = stopped ? 'Stopped.' : 'Finished.';
  if (t.corrected === 0 && t.unconfirmed === 0) return `${head} Every photo was already the right way up.`;
  return (
    `${head} ${t.corrected.toLocaleString()} ${plural(t.corrected, 'photo', 'photos')} turned the right way up, ` +
    `${t.left_as_is.toLocaleString()} ${plural(t.left_as_is, 'was', 'were')} already right, ` +
    `${t.unconfirmed.toLocaleString()} could not be decided.`
  );
}

/** What "Put them back" reports. */
export function putBackSentence(n: number): string {
  if (n === 0) return 'There was nothing left to put back.';
  return `Put ${n.toLocaleString()} ${plural(n, 'photo', 'photos')} back the way ${plural(n, 'it was', 'they were')}.`;
}

/** The bar over the list of photos the correction could not decide. */
export function undecidedBar(n: number): string {
  if (n === 0) return 'There are no photos Orrerium could not turn the right way up.';
  return `${n.toLocaleString()} ${plural(n, 'photo', 'photos')} Orrerium could not turn the right way up. Open one and turn it yourself, or say it is already right.`;
}

export const failedRunSentence =
  'Correct rotation stopped. Photos already corrected stay corrected. Press “Check every photo\'s rotation” to carry on from where it stopped.';

// ---- picture addresses after a turn -----------------------------------------------------------

/** How many times each photo was turned while the page is open; read by the templates. */
export const turnCounts = new SvelteMap<number, number>();

export function noteTurned(photoId: number): void {
  turnCounts.set(photoId, (turnCounts.get(photoId) ?? 0) + 1);
}

/**
 * The address of a picture of a photo turned `turns` times: the same address with a query
 * that changes at each turn. Addresses that are the picture itself (data:, blob:) stay.
 */
export function freshUrl(url: string, turns: number): string {
  if (turns <= 0 || /^(data|blob):/i.test(url)) return url;
  return `${url}${url.includes('?') ? '&' : '?'}turn=${turns}`;
}
