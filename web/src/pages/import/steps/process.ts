// Processing Accepted Images on a finished import's card: the options the user may tick, the
// record the back end reads, and the lines the step shows from the post-import plan's view
// and status. GPS is never offered: this build has no step for it. Lightroom details are
// offered only when the import's Lightroom catalogs matched at least one of its files.

import { minutesLeftWords } from '../../../lib/format';
import { grouped } from '../importPage';

export interface ProcessChoice {
  ocr: boolean;
  tags: boolean;
  working_copies: boolean;
  /** The Lightroom box; sent only while the option is shown. */
  lightroom: boolean;
}

export const PROCESS_OPTIONS: ReadonlyArray<{ key: 'ocr' | 'tags' | 'working_copies'; label: string; hint: string }> = [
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
  options: (Omit<ProcessChoice, 'lightroom'> & { gps: boolean; lightroom: boolean | null }) | null;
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

/** The record `postprocess_run` reads: every member given, GPS off, Lightroom the box's state when it is shown, else unasked. */
export function optionsRecord(choice: ProcessChoice, lightroomShown: boolean): Record<string, boolean | null> {
  return {
    ocr: choice.ocr,
    tags: choice.tags,
    working_copies: choice.working_copies,
    gps: false,
    lightroom: lightroomShown ? choice.lightroom : null,
  };
}

/** Whether a run has something to do: the Lightroom box counts only while it is shown. */
export const anyTicked = (choice: ProcessChoice, lightroomShown: boolean): boolean =>
  choice.ocr || choice.tags || choice.working_copies || (lightroomShown && choice.lightroom);

/** The last run's choice, or the first run's default (text only, and Lightroom when offered). */
export function initialChoice(view: PostprocessView | null): ProcessChoice {
  const o = view?.options;
  if (!o) return { ocr: true, tags: false, working_copies: false, lightroom: true };
  return { ocr: Boolean(o.ocr), tags: Boolean(o.tags), working_copies: Boolean(o.working_copies), lightroom: o.lightroom !== false };
}

const STEP_NAMES: Record<string, string> = {
  ocr: 'Reading text',
  rotate: 'Turning upright',
  tags: 'Tags',
  working_copy: 'Working copies',
  lightroom: 'Put back the Lightroom details',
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

/**
 * What the last finished run did; with the Lightroom details among its options and the
 * catalogs' matched images known, how many photos they were added to.
 */
export function outcomeLine(view: PostprocessView, lightroomMatched: number | null = null): string {
  const worked = view.report.worked;
  if (view.stage !== 'done' || worked === null) return '';
  if (worked === 0) return 'Nothing was left to do for these photos.';
  const head = `Worked through ${plural(worked, 'step', 'steps')} for ${plural(view.report.photos, 'photo', 'photos')}`;
  if (view.options?.lightroom === true && lightroomMatched !== null && lightroomMatched > 0)
    return `${head} · Lightroom details added to ${grouped(lightroomMatched)}.`;
  return `${head}.`;
}

export const waitingLine = (s: SkippedView): string => `${plural(s.waiting, 'step waits', 'steps wait')} for this.`;

export const failureLine = (g: FailureGroupView): string =>
  `${stepName(g.step)}: ${g.reason} ${plural(g.count, 'photo', 'photos')}${g.example ? `, for example “${g.example}”` : ''}.`;
