// What the two review dialogs of Steward's guesses work out: "Review Steward's guesses" (a
// batch at a time, one tab per guess) and "Confirm Steward's photographs" (every photograph
// guess in one go). The dialogs only call commands and show these sentences.

import { codeForKey } from '../categoryKeys';

export interface CategoryChoice {
  code: string;
  display: string;
  key: number | null;
  library: boolean;
  unknown: boolean;
  teaches: boolean;
}

export interface DeckTab {
  code: string;
  display: string;
  count: number;
}

export interface DeckItem {
  photo_id: number;
  name: string;
  thumb: string | null;
  path: string;
  taken_at: string;
  guess_code: string;
  guess_display: string;
  score: number | null;
  threshold: number | null;
  why: string[];
}

export interface ReviewDeck {
  tabs: DeckTab[];
  category: string;
  total: number;
  offset: number;
  items: DeckItem[];
  choices: CategoryChoice[];
}

export interface FilingOutcome {
  moved: number;
  batch: number | null;
  undoable: boolean;
  taught: boolean;
  agreed: boolean | null;
  display: string;
}

export interface Refused {
  name: string;
  why: string;
}

export interface AcceptAnswer {
  stamped: number;
  refused: Refused[];
  reversible: number;
  stack_id: number | null;
}

/** The photograph label: the library category of the choices. */
export const PHOTOGRAPHS = 'others';
/** A slice of photograph labels sent in one call. */
export const ACCEPT_SLICE = 500;
/** The largest page the review deck serves. */
export const DECK_PAGE = 500;
export const BATCH_SIZES = [24, 48, 96] as const;
export const NOTICE_MS = 20_000;

const grouped = (n: number) => n.toLocaleString();
const photos = (n: number) => `${grouped(n)} ${n === 1 ? 'photo' : 'photos'}`;

/** A refusal's text without the "Error: " the bridge puts in front of it. */
export function reasonText(reason: unknown): string {
  return String(reason instanceof Error ? reason.message : reason).replace(/^Error:\s*/, '');
}

/**
 * The choice a key press files into, if any: `keys` are the keys dealt to the choices
 * (../categoryKeys), the same on every filing screen, from the number row or the number pad.
 */
export function choiceForPress(choices: readonly CategoryChoice[], keys: ReadonlyMap<string, string>, keyCode: string): CategoryChoice | null {
  const owner = codeForKey(keys, keyCode);
  return owner === null ? null : (choices.find((c) => c.code === owner) ?? null);
}

// ---- Review Steward's guesses

/** How many batches the tab holds from where the dialog stands. */
export function batchCount(total: number, offset: number, size: number): number {
  if (size <= 0) return 0;
  const ahead = Math.ceil(Math.max(0, total - offset) / size);
  return ahead + (offset > 0 ? Math.floor(offset / size) : 0);
}

export function batchLine(k: number, n: number, count: number, ticked: number): string {
  return `Batch ${grouped(k)} of ${grouped(n)} · ${photos(count)} · ${grouped(ticked)} ticked`;
}

export function correctLabel(ticked: number): string {
  return ticked > 0 ? `Correct · ${grouped(ticked)}` : 'Correct';
}

export function correctExplanation(count: number, ticked: number, display: string): string {
  if (count > 0 && ticked === count) return `Correct files all ${grouped(count)} as ${display}.`;
  return `Correct files the ${grouped(ticked)} ticked as ${display} and sends the ${grouped(count - ticked)} unticked back to Sort the Others.`;
}

export function tickedLine(ticked: number, count: number, stop = '.'): string {
  return `${grouped(ticked)} of ${grouped(count)} ticked${stop}`;
}

export function clueLine(item: DeckItem): string {
  return item.score === null || item.threshold === null ? 'no clue pointed elsewhere' : `${item.score} of ${item.threshold}`;
}

export function tileLabel(item: DeckItem, ticked: boolean): string {
  const score = item.score === null || item.threshold === null ? '' : `, ${item.score} of ${item.threshold}`;
  return `${item.name}, Steward guessed ${item.guess_display}${score}, ${ticked ? 'ticked' : 'not ticked'}`;
}

/** "a meme", "a screenshot", "a photograph", or the display itself. */
export function guessKind(display: string): string {
  const d = display.toLowerCase();
  if (d.startsWith('meme')) return 'a meme';
  if (d.startsWith('screenshot')) return 'a screenshot';
  if (d.startsWith('photograph')) return 'a photograph';
  return display;
}

export function emptyTab(display: string): { title: string; body: string } {
  return { title: `No ${display} guesses left`, body: `Every photo Steward guessed was ${guessKind(display)} has been reviewed.` };
}

export function correctedNotice(filed: number, display: string, unticked: number): string {
  const head = `${grouped(filed)} filed as ${display}.`;
  return unticked > 0 ? `${head} ${grouped(unticked)} went back to Sort the Others.` : head;
}

export function correctedAnnouncement(filed: number, display: string, unticked: number, nextBatch: number, batches: number): string {
  return `${grouped(filed)} filed as ${display}. ${grouped(unticked)} back to Sort the Others. Batch ${grouped(nextBatch)} of ${grouped(batches)}.`;
}

/** Where the tab stands after a Correct: the filed photos left it, the unticked are stepped over. */
export function afterCorrect(offset: number, batch: number, unticked: number): { offset: number; batch: number } {
  return { offset: offset + unticked, batch: batch + 1 };
}

/** Where the tab stands after going back one batch. */
export function afterBackOne(offset: number, batch: number, batchPhotos: number): { offset: number; batch: number } {
  return { offset: Math.max(0, offset - batchPhotos), batch: Math.max(1, batch - 1) };
}

/** The focus after an arrow, Home or End in a grid of `count` tiles, `columns` to a row. */
export function moveFocus(at: number, key: string, count: number, columns: number): number {
  if (count <= 0) return 0;
  const cols = Math.max(1, columns);
  let next = at;
  if (key === 'ArrowRight') next = at + 1;
  else if (key === 'ArrowLeft') next = at - 1;
  else if (key === 'ArrowDown') next = at + cols;
  else if (key === 'ArrowUp') next = at - cols;
  else if (key === 'Home') next = 0;
  else if (key === 'End') next = count - 1;
  return Math.min(count - 1, Math.max(0, next));
}

// ---- Confirm Steward's photographs

/** The ids sent in one call each, in grid order. */
export function slices<T>(ids: readonly T[], size = ACCEPT_SLICE): T[][] {
  const out: T[][] = [];
  for (let at = 0; at < ids.length; at += size) out.push(ids.slice(at, at + size));
  return out;
}

/**
 * What the accept writes: A, the ticked photos keeping their photograph label; C, the
 * photos given another category. An unticked photo without a change stays waiting.
 */
export function acceptPlan(
  items: readonly { photo_id: number }[],
  unticked: ReadonlySet<number>,
  changed: ReadonlyMap<number, CategoryChoice>,
): { labels: number[]; filings: { photo_id: number; choice: CategoryChoice }[]; untouched: number } {
  const labels: number[] = [];
  const filings: { photo_id: number; choice: CategoryChoice }[] = [];
  let untouched = 0;
  for (const item of items) {
    const choice = changed.get(item.photo_id);
    if (choice) filings.push({ photo_id: item.photo_id, choice });
    else if (unticked.has(item.photo_id)) untouched += 1;
    else labels.push(item.photo_id);
  }
  return { labels, filings, untouched };
}

/** The announcement when the written share crossed a tenth, or null. */
export function tenthCrossed(before: number, after: number, total: number): string | null {
  if (total <= 0) return null;
  if (Math.floor((after * 10) / total) <= Math.floor((before * 10) / total)) return null;
  return `${Math.round((after * 100) / total)} percent written`;
}

export function confirmSubtitle(count: number, ticked: number, changed: number): string {
  return `${photos(count)} · ${grouped(ticked)} ticked · ${grouped(changed)} changed`;
}

export function acceptLabel(total: number): string {
  return `Accept all photograph labels · ${grouped(total)}`;
}

export function acceptExplanation(labels: number, changed: number, unticked: number): string {
  let text = `Accept all photograph labels writes “Photographs” for ${photos(labels)}`;
  if (changed > 0) text += ` and files ${grouped(changed)} changed ${changed === 1 ? 'photo' : 'photos'} where you set them`;
  if (unticked > 0) text += ` and sends ${grouped(unticked)} unticked ${unticked === 1 ? 'photo' : 'photos'} back to Sort the Others`;
  return `${text}.`;
}

export function writingLine(total: number, done: number): string {
  return `Writing ${grouped(total)} answers… ${grouped(done)} done`;
}

export function acceptRefusal(written: number, total: number, refused: number): string {
  const one = refused === 1;
  return `${grouped(written)} of ${grouped(total)} answers were written. ${grouped(refused)} ${one ? 'was' : 'were'} refused and ${one ? 'is' : 'are'} listed below; ${one ? 'it stays' : 'they stay'} in the pile.`;
}

export function confirmedSentence(stamped: number, filed: number): string {
  const head = `${grouped(stamped)} ${stamped === 1 ? 'photograph' : 'photographs'} confirmed.`;
  const middle = filed > 0 ? ` ${grouped(filed)} filed where you set ${filed === 1 ? 'it' : 'them'}.` : '';
  return `${head}${middle} Now showing Steward's other guesses.`;
}

export function changedAnnouncement(names: readonly string[], display: string): string {
  return names.length === 1 ? `${names[0]} changed to ${display}` : `${grouped(names.length)} changed to ${display}`;
}

export function changedNotice(names: readonly string[], display: string): string {
  return names.length === 1
    ? `${names[0]} will be filed as ${display} when you accept.`
    : `${grouped(names.length)} photos will be filed as ${display} when you accept.`;
}

export function markedNotice(marked: number, inAll: number): string {
  return `${grouped(marked)} marked for deletion. ${grouped(inAll)} marked in all.`;
}

export interface Selection {
  ids: number[];
  anchor: number | null;
}

/**
 * A click on a tile: alone it selects that photo; with Ctrl it adds or removes it; with
 * Shift it selects the range from the anchor, kept with the earlier selection when Ctrl is
 * held too. `order` is the grid's order.
 */
export function clickSelect(order: readonly number[], current: Selection, id: number, ctrl: boolean, shift: boolean): Selection {
  if (shift && current.anchor !== null && order.includes(current.anchor)) {
    const a = order.indexOf(current.anchor);
    const b = order.indexOf(id);
    const range = order.slice(Math.min(a, b), Math.max(a, b) + 1);
    const ids = ctrl ? [...current.ids.filter((x) => !range.includes(x)), ...range] : range;
    return { ids: order.filter((x) => ids.includes(x)), anchor: current.anchor };
  }
  if (ctrl) {
    const ids = current.ids.includes(id) ? current.ids.filter((x) => x !== id) : [...current.ids, id];
    return { ids: order.filter((x) => ids.includes(x)), anchor: id };
  }
  return { ids: [id], anchor: id };
}

// ---- the writes, one call at a time, in grid order

export interface BatchWrite {
  filed: number;
  moves: number[];
  stamp: number | null;
  refusals: Refused[];
}

/**
 * Correct on a tab: photograph labels go in one call; any other category files the ticked
 * photos one after another, a refused one listed and the others going on.
 */
export async function fileBatch(
  chosen: readonly { photo_id: number; name: string }[],
  category: string,
  calls: { accept: (ids: number[]) => Promise<AcceptAnswer>; file: (id: number, code: string) => Promise<FilingOutcome> },
  onFiled?: (left: number) => void,
): Promise<BatchWrite> {
  const out: BatchWrite = { filed: 0, moves: [], stamp: null, refusals: [] };
  if (chosen.length === 0) return out;
  if (category === PHOTOGRAPHS) {
    try {
      const answer = await calls.accept(chosen.map((c) => c.photo_id));
      out.filed = answer.stamped;
      out.stamp = answer.stack_id;
      out.refusals.push(...answer.refused);
    } catch (reason) {
      out.refusals.push({ name: 'Correct', why: reasonText(reason) });
    }
    onFiled?.(0);
    return out;
  }
  let left = chosen.length;
  for (const item of chosen) {
    try {
      const outcome = await calls.file(item.photo_id, category);
      out.filed += 1;
      if (outcome.undoable && outcome.batch) out.moves.push(outcome.batch);
    } catch (reason) {
      out.refusals.push({ name: item.name, why: reasonText(reason) });
    }
    left -= 1;
    onFiled?.(left);
  }
  return out;
}

export interface AcceptRun {
  total: number;
  written: number;
  stamped: number;
  filed: number;
  refused: number;
  refusals: Refused[];
}

/**
 * Accept all photograph labels: the labels in slices of 500, then each changed photo filed
 * where the user set it. A slice that fails ends the step with what was written so far.
 * `progress` hears the written count after every call, with the announcement when a tenth
 * was crossed.
 */
export async function writeAnswers(
  plan: { labels: number[]; filings: { photo_id: number; choice: CategoryChoice }[] },
  calls: { accept: (ids: number[]) => Promise<AcceptAnswer>; file: (id: number, code: string) => Promise<unknown> },
  nameOf: (id: number) => string,
  progress?: (written: number, total: number, announcement: string | null) => void,
): Promise<AcceptRun> {
  const total = plan.labels.length + plan.filings.length;
  const run: AcceptRun = { total, written: 0, stamped: 0, filed: 0, refused: 0, refusals: [] };
  const step = (more: number) => {
    const before = run.written;
    run.written += more;
    progress?.(run.written, total, tenthCrossed(before, run.written, total));
  };
  for (const slice of slices(plan.labels)) {
    let answer: AcceptAnswer;
    try {
      answer = await calls.accept(slice);
    } catch (reason) {
      run.refusals.push({ name: 'Accept', why: reasonText(reason) });
      run.refused = total - run.written;
      return run;
    }
    run.stamped += answer.stamped;
    run.refused += answer.refused.length;
    run.refusals.push(...answer.refused);
    step(answer.stamped);
  }
  for (const f of plan.filings) {
    try {
      await calls.file(f.photo_id, f.choice.code);
      run.filed += 1;
      step(1);
    } catch (reason) {
      run.refused += 1;
      run.refusals.push({ name: nameOf(f.photo_id), why: reasonText(reason) });
    }
  }
  return run;
}
