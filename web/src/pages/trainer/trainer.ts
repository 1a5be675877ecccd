// Sort the Others: what the trainer deck and its neighbours answer, the meaning of each key,
// the pile the page deals from, and every sentence the page says. The page itself only calls
// the commands in order and keeps the state; everything that can be worked out from that state
// is worked out here.

import { codeForKey } from '../../lib/categoryKeys';
import { errorText } from '../../lib/format';

export interface CategoryChoice {
  code: string;
  display: string;
  key: number | null;
  library: boolean;
  unknown: boolean;
  teaches: boolean;
}

export interface SortGuess {
  code: string;
  display: string;
  score: number;
  threshold: number;
}

export interface TrainerCard {
  photo_id: number;
  name: string;
  thumb: string | null;
  path: string;
  taken_at: string;
  why: string[];
  suggestion: SortGuess | null;
}

export interface StewardBlock {
  taught_total: number;
  taught_window: number;
  min_corrections: number;
  applied: boolean;
  agreement: { right: number; total: number } | null;
  agreement_is_learned: boolean;
}

export interface TrainerDeck {
  choices: CategoryChoice[];
  cards: TrainerCard[];
  order: string;
  remaining: number;
  skipped: number;
  steward: StewardBlock;
}

export interface FilingOutcome {
  moved: boolean;
  batch: number;
  undoable: boolean;
  taught: boolean;
  agreed: boolean | null;
  display: string;
}

export type BackKind = 'filing' | 'mark' | 'pass' | 'accept_all';

export interface BackEntry {
  id: number;
  kind: BackKind;
  photo_id: number | null;
  batch: number | null;
  name: string;
  into_code: string;
  into_display: string;
  count: number;
}

export interface MarkedPhoto {
  photo_id: number;
  name: string;
  thumb: string | null;
  path: string;
  marked_day: string;
}

export interface AcceptAnswer {
  stamped: number;
  refused: { name: string; why: string }[];
  reversible: number;
  stack_id: number | null;
}

export interface Refusal {
  name: string;
  reason: string;
}

export interface Counters {
  sorted: number;
  skipped: number;
  taught: number;
  agreed: number;
  judged: number;
}

export const freshCounters = (): Counters => ({ sorted: 0, skipped: 0, taught: 0, agreed: 0, judged: 0 });

export const SURFACE = 'sort_the_others';
export const NOTICE_MS = 20_000;
export const ORDERS = ['newest', 'hardest'] as const;
export type Order = (typeof ORDERS)[number];

const n = (value: number) => value.toLocaleString();
const one = (count: number, singular: string, plural: string) => (count === 1 ? singular : plural);

// ---- keys -------------------------------------------------------------------------------------

export type TrainerAction =
  | { act: 'file'; code: string }
  | { act: 'accept' }
  | { act: 'acceptAll' }
  | { act: 'mark' }
  | { act: 'pass' }
  | { act: 'back' }
  | { act: 'turnPile'; by: 1 | -1 }
  | { act: 'close' };

export interface KeyPress {
  key: string;
  code: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  repeat: boolean;
}

/**
 * What one key press does on the page, or null. `keys` are the keys dealt to the choices
 * (category code → key code, ../../lib/categoryKeys), so a digit files into the same category
 * here as on every other filing screen, from the number row or the number pad. A held key's
 * repeats do nothing; with Ctrl, Meta or Alt held only Ctrl+Enter acts. The page itself
 * ignores every key while a text field or a dialog has the focus.
 */
export function trainerKey(e: KeyPress, keys: ReadonlyMap<string, string>): TrainerAction | null {
  if (e.repeat) return null;
  const enter = e.key === 'Enter' || e.code === 'Enter' || e.code === 'NumpadEnter';
  if (e.ctrlKey || e.metaKey || e.altKey) {
    return enter && e.ctrlKey && !e.metaKey && !e.altKey && !e.shiftKey ? { act: 'acceptAll' } : null;
  }
  const owner = codeForKey(keys, e.code);
  if (owner) return { act: 'file', code: owner };
  if (enter) return { act: 'accept' };
  if (e.key === 'Delete' && !e.shiftKey) return { act: 'mark' };
  if (e.key === '+' || e.code === 'NumpadAdd') return { act: 'pass' };
  if (e.key === '-' || e.key === '\u2212' || e.code === 'NumpadSubtract') return { act: 'back' };
  if (e.key === 'ArrowRight') return { act: 'turnPile', by: 1 };
  if (e.key === 'ArrowLeft') return { act: 'turnPile', by: -1 };
  if (e.key === 'Escape') return { act: 'close' };
  return null;
}

/** The choice a category code files into, or null when it is not among the choices. */
export const choiceForCode = (choices: readonly CategoryChoice[], code: string) => choices.find((c) => c.code === code) ?? null;

/** The choice Enter files into: the card's suggestion when it is among the choices, else the library. */
export function acceptedChoice(choices: readonly CategoryChoice[], card: TrainerCard): CategoryChoice | null {
  const suggested = card.suggestion ? choices.find((c) => c.code === card.suggestion!.code) : undefined;
  return suggested ?? choices.find((c) => c.library) ?? null;
}

// ---- the pile ---------------------------------------------------------------------------------

/** The pile with the deck's new cards after it: not marked, not held already, in their order. */
export function appendCards(pile: readonly TrainerCard[], cards: readonly TrainerCard[], marked: ReadonlySet<number>): TrainerCard[] {
  const held = new Set(pile.map((c) => c.photo_id));
  const out = [...pile];
  for (const card of cards) {
    if (marked.has(card.photo_id) || held.has(card.photo_id)) continue;
    held.add(card.photo_id);
    out.push(card);
  }
  return out;
}

/** Whether a pile this short asks the deck for more. */
export const wantsRefill = (pileLength: number, pageSize: number, finished: boolean) =>
  !finished && pileLength < Math.max(6, Math.floor(pageSize / 3));

/** Right sends the first card to the end; Left brings the last to the front. */
export function turnPile<T>(pile: readonly T[], by: 1 | -1): T[] {
  if (pile.length < 2) return [...pile];
  return by === 1 ? [...pile.slice(1), pile[0]] : [pile[pile.length - 1], ...pile.slice(0, -1)];
}

/** The pile with `card` in front, unless it is there already. */
export function putInFront(pile: readonly TrainerCard[], card: TrainerCard): TrainerCard[] {
  return [card, ...pile.filter((c) => c.photo_id !== card.photo_id)];
}

// ---- counters ---------------------------------------------------------------------------------

/** The counters after a filing answered. */
export function countFiling(c: Counters, outcome: Pick<FilingOutcome, 'taught' | 'agreed'>): Counters {
  return {
    ...c,
    sorted: c.sorted + 1,
    taught: c.taught + (outcome.taught ? 1 : 0),
    judged: c.judged + (outcome.agreed === null || outcome.agreed === undefined ? 0 : 1),
    agreed: c.agreed + (outcome.agreed === true ? 1 : 0),
  };
}

/** The counters after Back one undid `entry`, and how much `remaining` grows. */
export function countBack(c: Counters, entry: BackEntry): { counters: Counters; remaining: number } {
  switch (entry.kind) {
    case 'filing':
      return { counters: { ...c, sorted: Math.max(0, c.sorted - 1), taught: Math.max(0, c.taught - 1) }, remaining: 1 };
    case 'mark':
      return { counters: c, remaining: 1 };
    case 'pass':
      return { counters: { ...c, skipped: Math.max(0, c.skipped - 1) }, remaining: 0 };
    case 'accept_all':
      return { counters: { ...c, sorted: Math.max(0, c.sorted - entry.count) }, remaining: entry.count };
  }
}

// ---- sentences --------------------------------------------------------------------------------

/** A refusal's reason: the back end's sentence without a leading "Error: ". */
export const reasonOf = (error: unknown) => errorText(error);

export const filedNotice = (display: string, next: string | null) => `Filed as ${display}. Next: ${next ?? 'nothing'}.`;
export const markedNotice = (marks: number) => `Marked for deletion, ${n(marks)} marked.`;
export const finishedLine = 'Nothing left waiting in this pile.';
export const nothingBack = 'Nothing to go back to yet.';
export const couldNotWrite = 'Orrerium could not write that answer.';
export const pileFailed = (error: unknown) => `Orrerium could not read the pile: ${reasonOf(error)}`;

export function backLabel(entry: BackEntry | null): string {
  if (!entry) return 'Back one';
  if (entry.kind === 'mark') return `Back one: unmarks ${entry.name}`;
  if (entry.kind === 'accept_all')
    return `Back one: puts back the ${n(entry.count)} ${one(entry.count, 'photograph', 'photographs')} you confirmed`;
  return `Back one: brings back ${entry.name}`;
}

export function backDone(entry: BackEntry): string {
  if (entry.kind === 'accept_all')
    return `Back one: ${n(entry.count)} ${one(entry.count, 'photograph is', 'photographs are')} back in the pile.`;
  return `Back one: ${entry.name} is back.`;
}

// What the move log answers for a batch none of whose moves is still open: every file of it
// was put back already.
const NOTHING_OPEN = 'There is nothing to undo.';

/**
 * Whether going back a filing step was refused only because its moves were all put back
 * already: a Back one cut short between its undo and its pop (the program closed or killed in
 * between), or the same batch undone on another page. Such a step has nothing left to reverse,
 * so it leaves the stack instead of refusing every later press and hiding the steps below it.
 */
export function filingAlreadyBack(entry: BackEntry, reason: unknown): boolean {
  return entry.kind === 'filing' && entry.batch !== null && reasonOf(reason).trim() === NOTHING_OPEN;
}

export function backAlreadyDone(entry: BackEntry): string {
  return entry.into_display
    ? `Back one: ${entry.name} was already put back from ${entry.into_display}.`
    : `Back one: ${entry.name} was already put back.`;
}

export const marksButton = (marks: number) => (marks === 0 ? 'Nothing marked for deletion' : `Send ${n(marks)} marked to the Trash`);
export const marksTitle = (marks: number) =>
  marks === 0 ? 'Nothing marked for deletion. Press Delete on a photo to mark it.' : `Marked for deletion (${n(marks)})`;
export const marksNote =
  'Marked photos stay here, even if you close Orrerium, until you send them to the Trash or unmark them.';
export const keyPadHint = 'Delete marks · the red button sends';
export const passRow = 'Pass · leave it in this pile';
export const noCategories = 'No categories are switched on. Turn some on under Settings.';

export const acceptButton = (guesses: number) =>
  guesses === 0 ? 'No ‘Photograph’ guesses left in this pile' : `Accept every ‘Photograph’ guess in this pile (${n(guesses)})`;
export const acceptExplanation = (guesses: number) =>
  `Writes “Photographs” as your answer for the ${n(guesses)} ${one(guesses, 'photo', 'photos')} Steward found no reason to move. Nothing moves. Back one puts all ${n(guesses)} back as one step.`;

export const recycledNotice = (sent: number) => `${n(sent)} ${one(sent, 'photo', 'photos')} sent to the Trash.`;
export const backInPile = (count: number) => `${n(count)} ${one(count, 'photo is', 'photos are')} back in the pile.`;
export const recycleRefusal = (left: number, total: number, reason: string) =>
  `${n(left)} of ${n(total)} could not be recycled. They stay marked. Reason: ${reason}.`;

export function acceptedNotice(stamped: number, remaining: number): string {
  return (
    `${n(stamped)} ${one(stamped, 'photo confirmed as a photograph', 'photos confirmed as photographs')}. ` +
    `${n(remaining)} contested ${one(remaining, 'photo is', 'photos are')} left to sort.`
  );
}

/** The guess line of the card: what Steward thinks, in its own words. */
export function guessLine(card: TrainerCard, libraryDisplay: string): string {
  if (card.suggestion) return `Steward thinks ${card.suggestion.display} · ${card.suggestion.score}% sure`;
  return `Steward's guess: ${libraryDisplay}. It found nothing that points elsewhere.`;
}

// ---- progress ---------------------------------------------------------------------------------

export const stillToSort = (remaining: number) => `${n(remaining)} still to sort`;

/** "{done} of the {total} this pile held when you opened it · {pct}%", or null before the first load. */
export function pileProgress(total: number | null, remaining: number): string | null {
  if (total === null || total <= 0) return null;
  const done = Math.min(total, Math.max(0, total - remaining));
  return `${n(done)} of the ${n(total)} this pile held when you opened it · ${Math.round((done / total) * 100)}%`;
}

export const neverOffered = (skipped: number) => (skipped > 0 ? `· ${n(skipped)} never offered` : null);

/** The line about this sitting: sorted, how often Steward's guess matched, the pace, what is saving. */
export function sittingLine(c: Counters, startedAt: number | null, now: number, queued: number): string {
  const parts = [`${n(c.sorted)} sorted this sitting`];
  if (c.judged > 0) parts.push(`Steward's guess matched ${Math.round((c.agreed / c.judged) * 100)}%`);
  if (startedAt !== null && now - startedAt >= 20_000) {
    const minutes = (now - startedAt) / 60_000;
    parts.push(`${n(Math.round((c.sorted + c.skipped) / minutes))}/min`);
  }
  if (queued > 0) parts.push(`saving ${n(queued)}…`);
  return parts.join(' · ');
}

/** What Steward has learned, from the deck's block: the agreement and the lessons still needed. */
export function learningLines(block: StewardBlock | null): { agreement: string | null; needs: string | null } {
  if (!block) return { agreement: null, needs: null };
  const a = block.agreement;
  const agreement = a && a.total > 0 ? `${Math.round((a.right / a.total) * 100)}% of ${n(a.total)}` : null;
  const more = block.min_corrections - block.taught_window;
  const needs =
    more > 0
      ? `It has ${n(block.taught_total)} ${one(block.taught_total, 'lesson', 'lessons')} so far and needs ${n(more)} more before it starts using them.`
      : null;
  return { agreement, needs };
}

// ---- the model panel --------------------------------------------------------------------------

export interface InstalledModel {
  model_version: number;
  previous_version: number | null;
}

export interface ModelListing {
  model_version: number;
  url: string;
  signature: string;
  notes: string;
  pub_date: string | null;
}

export const modelName = (version: number) => (version === 0 ? 'built-in' : `v${version}`);
export const modelOffer = (l: ModelListing) =>
  `A new Steward model is ready: v${l.model_version}${l.pub_date ? `, published ${l.pub_date}` : ''}.`;
export const checkFailed = (e: unknown) => `Orrerium could not check for a new Steward model. ${reasonOf(e)}`;
export const installFailed = (e: unknown) => `Orrerium could not install that Steward model. ${reasonOf(e)}`;
export const goBackFailed = (e: unknown) => `Orrerium could not go back to the earlier Steward model. ${reasonOf(e)}`;
export const checkNote = 'Orrerium checks when you press this button. Automatic checks are planned.';

/**
 * Why fewer lessons are kept for sharing than photos were sorted by hand, said under the two
 * figures; null when there are as many. Every photo sorted by hand is a decision Steward learns
 * from, wherever it was sorted; a lesson is written only where this page and the review of
 * Steward's guesses file a photo, only while sharing is on, and never for Unknown.
 */
export function lessonsKeptNote(kept: number, byHand: number): string | null {
  if (kept >= byHand) return null;
  return (
    'Sorted by hand counts every photo you sorted, wherever you sorted it. A lesson is kept for sharing only while ' +
    "sharing is on, for a photo sorted here or in Review Steward's guesses, and never for one put into Unknown."
  );
}
