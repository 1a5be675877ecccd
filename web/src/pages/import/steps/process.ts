// Processing Accepted Images on a finished import's card: the options the user may tick, the
// record the back end reads, and the lines the step shows from the post-import plan's view
// and status. GPS and Lightroom details are never offered: this build has no step for either.

import { minutesLeftWords } from '../../../lib/format';

export interface ProcessChoice {
  ocr: boolean;
  tags: boolean;
  working_copies: boolean;
}

export const PROCESS_OPTIONS: ReadonlyArray<{ key: keyof ProcessChoice; label: string; hint: string }> = [
  { key: 'ocr', label: 'Read the text in each photo', hint: 'Also turns photos upright when their text reads sideways or upside down.' },
  { key: 'tags', label: 'Suggest tags', hint: 'Uses the search model installed on the AI page; nothing is downloaded.' },
  { key: 'working_copies', label: 'Make working copies', hint: 'Quicker copies for viewing, where your copy policy asks for one.' },
];

export interface SkippedView {
  step: string;
  kind: string;
  detail: string;
  waiting: number;
}
export interface FailureGroupView {
  step: string;
  reason: string;
  count: number;
  example: string;
}
export interface PostprocessView {
  plan_id: number;
  import_plan_id: number;
  stage: 'running' | 'done' | string;
  job_state: string;
  options: (ProcessChoice & { gps: boolean; lightroom: boolean | null }) | null;
  gps_provider_available: boolean;
  photo_count: number;
  report: { photos: number; worked: number | null; skipped: SkippedView[]; failures: FailureGroupView[] };
}
export interface PostprocessStatus {
  stage: string;
  job_state: string;
  axes: { work: { done: number; total: number } };
  eta: { seconds: number | null; files_left: number };
}

/** The record `postprocess_run` reads: every member given, GPS off, Lightroom left unasked. */
export function optionsRecord(choice: ProcessChoice): Record<string, boolean | null> {
  return { ocr: choice.ocr, tags: choice.tags, working_copies: choice.working_copies, gps: false, lightroom: null };
}

export const anyTicked = (choice: ProcessChoice): boolean => choice.ocr || choice.tags || choice.working_copies;

/** The last run's choice, or the first run's default (text only). */
export function initialChoice(view: PostprocessView | null): ProcessChoice {
  const o = view?.options;
  if (!o) return { ocr: true, tags: false, working_copies: false };
  return { ocr: Boolean(o.ocr), tags: Boolean(o.tags), working_copies: Boolean(o.working_copies) };
}

const STEP_NAMES: Record<string, string> = {
  ocr: 'Reading text',
  rotate: 'Turning upright',
  tags: 'Tags',
  working_copy: 'Working copies',
  lightroom: 'Lightroom details',
};
export const stepName = (step: string): string => STEP_NAMES[step] ?? step;

const plural = (n: number, one: string, many: string): string => `${n} ${n === 1 ? one : many}`;

/** "3 of 12 photos done · about 4 min left"; the time only once the estimate is trusted. */
export function progressLine(status: PostprocessStatus | null): string {
  if (!status) return '';
  const { done, total } = status.axes.work;
  const head = `${Math.max(0, done)} of ${plural(Math.max(0, total), 'photo', 'photos')} done`;
  const left = minutesLeftWords(status.eta?.seconds ?? null);
  return left ? `${head} · ${left}` : head;
}

/** What the last finished run did. */
export function outcomeLine(view: PostprocessView): string {
  const worked = view.report.worked;
  if (view.stage !== 'done' || worked === null) return '';
  if (worked === 0) return 'Nothing was left to do for these photos.';
  return `Worked through ${plural(worked, 'step', 'steps')} for ${plural(view.report.photos, 'photo', 'photos')}.`;
}

export const waitingLine = (s: SkippedView): string => `${plural(s.waiting, 'step waits', 'steps wait')} for this.`;

export const failureLine = (g: FailureGroupView): string =>
  `${stepName(g.step)}: ${g.reason} ${plural(g.count, 'photo', 'photos')}${g.example ? `, for example “${g.example}”` : ''}.`;
