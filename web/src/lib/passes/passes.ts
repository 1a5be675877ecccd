// What the "Boarding passes & tickets" panel shows: the records the pass commands answer
// with, and the sentences the panel builds from them.

export type PassAnswer = 'boarding_passes' | 'tickets' | 'none';

export interface PassFolder {
  code: string;
  display: string;
  dir: string;
  dir_exists: boolean;
  enabled: boolean;
  disposition: string;
  filed: number;
}

export interface PassStatus {
  folders: PassFolder[];
  pending: number;
  pending_unsure: number;
  decisions: number;
  decisions_active: number;
  decisions_disagreed: number;
  text_read: number;
  unread: number;
  learning_applied: boolean;
  learning_note: string;
}

export interface PassQueueItem {
  photo_id: number;
  name: string;
  score: number;
  bytes: number;
  taken_at: string;
  thumb: string | null;
  path: string;
  guessed: string;
  routed_kind: string;
  why: string[];
  why_kind: string[];
  protections: string[];
  snippet: string;
  reasons: string;
}

export interface PassQueuePage {
  total: number;
  items: PassQueueItem[];
}

export interface PassDecisionOutcome {
  filed: number;
  labelled_only: number;
  dismissed: number;
  unchanged: number;
  errors: string[];
  batch: number;
  note: string;
}

export interface PassReopenOutcome {
  photo_id: number;
  name: string;
  moved_back: boolean;
  note: string;
  item: PassQueueItem | null;
}

/** The three answers in the order they are offered, with their labels, letters and digits. */
export const passAnswers: readonly { kind: PassAnswer; label: string; letter: string; digit: string }[] = [
  { kind: 'boarding_passes', label: 'Boarding pass', letter: 'B', digit: '1' },
  { kind: 'tickets', label: 'Ticket', letter: 'T', digit: '2' },
  { kind: 'none', label: 'Neither', letter: 'N', digit: '3' },
];

export function answerLabel(kind: PassAnswer): string {
  return passAnswers.find((a) => a.kind === kind)?.label ?? kind;
}

/** The guessed kind in words, for a row's caption. */
export function guessWords(code: string): string {
  if (code === 'boarding_passes') return 'Looks like a boarding pass';
  if (code === 'tickets') return 'Looks like a ticket';
  return 'A pass or a ticket — unclear which';
}

/** The notice after answering one row of the list. */
export function decisionNotice(o: PassDecisionOutcome): string {
  const parts: string[] = [];
  if (o.filed > 0) parts.push(`Filed ${o.filed}`);
  if (o.dismissed > 0) parts.push(`Kept ${o.dismissed} where ${o.dismissed === 1 ? 'it is' : 'they are'}`);
  if (o.unchanged > 0) parts.push(`${o.unchanged} already in place`);
  let text = parts.join(' · ');
  if (o.note) text = text ? `${text} — ${o.note}` : o.note;
  return text;
}

export function errorLine(errors: readonly string[]): string {
  return errors.join(' · ');
}

export function filingSwitchNotice(display: string, on: boolean): string {
  return on
    ? `Filing into ${display} is on. Anything you confirm from now on goes there.`
    : `Filing into ${display} is off. Nothing already filed moves back.`;
}

export function fileConfirmedNotice(o: PassDecisionOutcome, display: string): string {
  return `Filed ${o.filed} into ${display}.`;
}

export const scanStartedNotice = 'Looking through everything already imported. This runs in the background.';

export function scanFinishedNotice(waiting: number): string {
  if (waiting <= 0) return 'Finished looking. Nothing new is waiting.';
  return `Finished looking. ${waiting} ${waiting === 1 ? 'photo is' : 'photos are'} waiting for you.`;
}

export function forgetQuestion(decisions: number): string {
  return `Go back to Orrerium's own numbers for boarding passes and tickets? Your ${decisions} ${
    decisions === 1 ? 'decision is' : 'decisions are'
  } kept, and what it learned about memes and screenshots is not touched.`;
}

export const forgotNotice = 'Orrerium is back to its own numbers for boarding passes and tickets. Your decisions are kept.';

export function unreadLine(unread: number): string {
  const one = unread === 1;
  return `${unread} ${one ? 'photo has' : 'photos have'} never been read for text, so ${
    one ? 'it was' : 'they were'
  } not looked at. Run “Read the text inside your photos” in Settings first if you want everything covered.`;
}

export const nothingWaiting = 'Nothing is waiting. New imports are checked as they come in.';

/** The panel's counters, in the order they stand. */
export function counters(s: PassStatus): { label: string; value: number }[] {
  const out = [{ label: 'Waiting for you', value: s.pending }];
  if (s.pending_unsure > 0) out.push({ label: 'Unclear which', value: s.pending_unsure });
  out.push({ label: 'Your decisions', value: s.decisions }, { label: 'Text read', value: s.text_read });
  return out;
}

/** The page size of the panel's list. */
export const listPage = 40;

/** A failed command's sentence, without the "Error: " an exception's text starts with. */
export function failureText(error: unknown): string {
  const text = error instanceof Error ? error.message : String(error);
  return text.replace(/^Error: /, '');
}
