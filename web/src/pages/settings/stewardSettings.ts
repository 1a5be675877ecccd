// Settings › Steward & AI: the sentences of the Steward model, what Steward has learned
// here, and reading the text in photos.

export interface ModelStatus {
  installed_version: string | null;
  installed_at_unix: number | null;
  trained_on_events: number | null;
  previous_version: string | null;
  last_refusal: string | null;
  sentence: string;
  disclosure: string;
}

export type ModelCheck =
  | { status: 'no_key_pinned' | 'nothing_published'; note: string }
  | { status: 'up_to_date'; model_version: string; note: string }
  | { status: 'available'; offer: { model_version: string; notes?: string; trained_on_events?: number } }
  | { status: 'refused' | 'offline'; reason: string };

export type Rollback =
  | { status: 'rolled_back'; model_version: string; note: string }
  | { status: 'nothing_to_roll_back_to'; note: string }
  | { status: 'failed'; reason: string };

export interface Agreement {
  right: number;
  total: number;
}

export interface StewardStats {
  steward: {
    enabled: boolean;
    corrections: number;
    corrections_total: number;
    forgotten: number;
    min_corrections: number;
    to_min_corrections: number;
    axis_applied: boolean;
    restraint_applied: boolean;
    note: string;
    agreement: { half: string; judges: string; shipped: Agreement | null; learned: Agreement | null; applied: boolean }[];
    moved_evidence: { code: string; moved_says: string }[];
    moved_signals: { code: string; moved_says: string }[];
    last_taught: string | null;
  };
  library: boolean;
  overruled: number;
  confirmed: number;
  context_available: boolean;
}

export interface ShareStatus {
  enabled: boolean;
  pending: number;
  batches: number;
}

export interface OcrStatus {
  capability: { available: boolean; engine_language: string | null; detail: string };
  install_hint: string;
  eligible: number;
  scanned: number;
  with_text: number;
  remaining: number;
  perf_mode: string;
}

const grouped = (n: number) => n.toLocaleString();

/** The answer of a shelf check in one sentence. */
export function modelCheckSentence(answer: ModelCheck): string {
  switch (answer.status) {
    case 'available':
      return `A new Steward model is ready: ${answer.offer.model_version}.`;
    case 'refused':
    case 'offline':
      return answer.reason;
    default:
      return answer.note;
  }
}

/** What going back to the previous model said: its note, or why it failed. */
export function rollbackSentence(answer: Rollback): string {
  return answer.status === 'failed' ? answer.reason : answer.note;
}

export const rollbackFailed =
  'Orrerium could not go back to that model. Nothing changed. The current model is still in use. Try again, and if it keeps happening, restart Orrerium.';

/** The facts of the installed base model, each as a label and its value. */
export function modelFacts(status: ModelStatus, dateOf: (unix: number) => string): { label: string; value: string }[] {
  const facts = [{ label: 'version', value: status.installed_version ?? '—' }];
  if (status.trained_on_events !== null && status.trained_on_events !== undefined)
    facts.push({ label: 'trained on', value: `${grouped(status.trained_on_events)} ${status.trained_on_events === 1 ? 'lesson' : 'lessons'}` });
  if (status.installed_at_unix !== null && status.installed_at_unix !== undefined) facts.push({ label: 'installed', value: dateOf(status.installed_at_unix) });
  return facts;
}

/** "9 of 12", or "not measured yet" when nothing could be held out and checked. */
export function agreementWords(a: Agreement | null): string {
  return a && a.total > 0 ? `${grouped(a.right)} of ${grouped(a.total)}` : 'not measured yet';
}

/** The read button's words. */
export function readButtonLabel(running: boolean, remaining: number): string {
  if (running) return 'Reading…';
  if (remaining <= 0) return 'Every readable photo has been read';
  return `Read text in ${grouped(remaining)} ${remaining === 1 ? 'photo' : 'photos'}`;
}

/** What a finished read says, from the job's report. */
export function readDoneSentence(report: { read?: number; with_text?: number; unreadable?: number }): string {
  const read = Number(report.read ?? 0);
  const withText = Number(report.with_text ?? 0);
  const unreadable = Number(report.unreadable ?? 0);
  const head = `Read ${grouped(read)} ${read === 1 ? 'photo' : 'photos'}; ${grouped(withText)} contained text`;
  return unreadable > 0 ? `${head}; ${grouped(unreadable)} could not be opened.` : `${head}.`;
}

export const readFailed =
  'Orrerium could not finish reading text in those photos. Some photos may already have been read. Try again, and if it keeps happening, restart Orrerium.';

export const lowPowerNote = 'In Low power, reading waits until you step away from the computer.';
