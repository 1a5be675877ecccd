// The cleanup wizard's figures: which step a plan's phase belongs to, how far the plan is,
// its likeness floor, the clock and scope lines, and the resumed sweep's slices and
// sentences. The dialog only shows these.

import { formatBytes } from '../../lib/format';
import { counted, grouped } from './duplicates';

export interface StepDef {
  index: number;
  id: 'survey' | 'check' | 'merge' | 'plan' | 'review' | 'delete' | 'verify';
  label: string;
}

export const STEPS: StepDef[] = [
  { index: 0, id: 'survey', label: 'Find every copy' },
  { index: 1, id: 'check', label: 'Check for extra information' },
  { index: 2, id: 'merge', label: 'Move that information into the copies you keep' },
  { index: 3, id: 'plan', label: 'Decide what happens to each copy' },
  { index: 4, id: 'review', label: 'Move the extra copies to the Trash' },
  { index: 5, id: 'delete', label: 'Check for leftover derived files' },
  { index: 6, id: 'verify', label: 'Check the result' },
];

export const CONFIRM_WORD = 'DELETE';

/** Each plan step's description under its title. */
export const STEP_DESCRIPTIONS: Record<StepDef['id'], string> = {
  survey: 'Links every best copy to every duplicate, and every file to its thumbnail and working copy. Nothing is deleted here.',
  check: 'Looks at every copy for details the kept photo might be missing. Nothing is written to a file here — only the catalog.',
  merge: "Merges what the check found into the kept photo's catalog row, file, xside (an XML sidecar file) and working copy. Nothing is deleted here.",
  plan: 'Looks at every copy in every duplicate set and works out which stays, which goes to the Trash, and which is left for the tidy-up step. Nothing is sent to the Trash here.',
  review: 'Everything this run would do, before it does it.',
  delete:
    'Removes thumbnails, working copies and xsides (XML sidecar files) that no photo you are keeping still needs. Nothing new is decided here. This only carries out what the previous step settled.',
  verify: 'Confirms every file the catalog expects is really there, and closes out every duplicate set this cleanup touched.',
};

export interface PlanStatus {
  plan_id: number | null;
  job_id: number | null;
  phase: string;
  phases_done: number;
  job_state: string;
  last_progress: Record<string, unknown>;
  last_refusal: string | null;
  notes: Record<string, unknown>;
  eta: { seconds: number | null; files_left: number; bytes_left: number };
}

const PLAN_STEP: Record<string, number> = {
  survey: 0,
  scoring: 1,
  merging: 2,
  planning: 3,
  ready: 4,
  executing: 4,
  sweeping: 5,
  verifying: 6,
};

/** The step a plan's phase belongs to, or null. */
export const planStepOf = (phase: string | null | undefined): number | null => (phase && phase in PLAN_STEP ? PLAN_STEP[phase] : null);

/** Phase progress P of steps 1 to 3. */
export function phaseProgress(status: PlanStatus | null, resume: boolean): number {
  if (resume) return 2;
  if (!status) return -1;
  switch (status.phase) {
    case 'scoring':
      return 0;
    case 'merging':
      return 1;
    case '':
    case 'survey':
    case 'stale':
    case 'abandoned':
      return -1;
    default:
      return 2;
  }
}

const LAST_DONE: Record<string, number> = { scoring: 0, merging: 1, planning: 2, ready: 3, executing: 3, sweeping: 4, verifying: 5, done: 6 };

/** The last done step D of a plan cleanup. */
export const lastDone = (status: PlanStatus | null): number => (status && status.phase in LAST_DONE ? LAST_DONE[status.phase] : -1);

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const clampFloor = (n: number) => Math.min(100, Math.max(95, Math.round(n)));
const objectAt = (value: unknown, key: string): Record<string, unknown> | null => {
  const inner = value && typeof value === 'object' ? (value as Record<string, unknown>)[key] : undefined;
  return inner && typeof inner === 'object' && !Array.isArray(inner) ? (inner as Record<string, unknown>) : null;
};

/** The plan's likeness floor (95..100), or null when it has none. */
export function planFloor(status: PlanStatus | null): number | null {
  const value = objectAt(status?.notes, 'scope')?.min_likeness;
  return finite(value) ? clampFloor(value) : null;
}

/** The sets the survey found, or null. */
export function surveyedSets(status: PlanStatus | null): number | null {
  const value = objectAt(status?.notes, 'survey')?.groups_surveyed;
  return finite(value) ? value : null;
}

/** "7.4s" below a minute, "3m 05s" from there, "—" for no time. */
export function elapsedText(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return '—';
  if (seconds < 60) return `${(Math.floor(seconds * 10) / 10).toFixed(1)}s`;
  let minutes = Math.floor(seconds / 60);
  let rest = Math.round(seconds - minutes * 60);
  if (rest === 60) {
    minutes += 1;
    rest = 0;
  }
  return `${minutes}m ${String(rest).padStart(2, '0')}s`;
}

/**
 * The clock line. `seconds` counts from the first step started in this dialog; before one
 * is started (null) nothing is running, and the line says only what has been done.
 */
export function clockLine(seconds: number | null, state: { resumeDeleting: boolean; executeStarted: boolean; resume: boolean }): string {
  const tail = state.resumeDeleting
    ? 'Deleting files.'
    : state.executeStarted
      ? 'Sending files to the Trash.'
      : state.resume
        ? 'Nothing has been deleted.'
        : 'Nothing has been recycled.';
  return seconds === null ? tail : `Running for ${elapsedText(seconds)}. ${tail}`;
}

/** The scope line or warning under the clock, or null when neither applies. */
export function scopeLine(status: PlanStatus | null, openerFloor: number | null): { text: string; warning: boolean } | null {
  const floor = planFloor(status);
  const planOpen = status !== null && status.plan_id !== null;
  if (openerFloor !== null && planOpen && floor === null)
    return {
      warning: true,
      text: `A clean-up of every duplicate is already open, so this one covers all of them, not only the photos that are ${openerFloor}% or more alike. Nothing has been sent yet.`,
    };
  if (floor !== null || (openerFloor !== null && !planOpen)) {
    const n = floor ?? clampFloor(Number.isFinite(openerFloor) ? (openerFloor as number) : 98);
    return { warning: false, text: `This clean-up covers only photos that are ${n}% or more alike. Every other duplicate is left alone.` };
  }
  return null;
}

export const rowsPhrase = (n: number): string => `Writing to the catalog — ${counted(n, 'row', 'rows')} committed`;

export const num = (value: unknown): number => (finite(value) ? value : 0);

// ---- the resumed sweep (steps 4 to 7 of the resume mode) ----

export interface BinPlan {
  fits: boolean;
  quota_bytes: number;
  used_bytes?: number;
  payload_bytes: number;
  slices: { files: number; bytes: number }[];
}

export interface SweepPreflight {
  open_groups: number;
  slices: { code?: string; display: string; members: number; bytes: number; law_refusal: string; example: string | null }[];
  recyclable_members: number;
  recyclable_bytes: number;
  survivors_kept?: number;
  against_disposition: number;
  nothing_because: string;
  confirm_phrase?: string;
  destination: string;
  permanent_destination: string;
  bin: BinPlan;
}

/** How many slices the whole sweep takes: done plus still to go, one when permanent. */
export function slicesInAll(permanent: boolean, done: number, binSlices: number): number {
  if (permanent) return 1;
  const all = done + binSlices;
  return all === 0 ? 1 : all;
}

export function fitSentence(p: SweepPreflight, drive: string): string {
  if (p.bin.fits) return `Your Trash on ${drive} has room for this.`;
  return `Your Trash on ${drive} holds ${formatBytes(p.bin.quota_bytes)}. This is ${formatBytes(p.bin.payload_bytes)}. The drive would run out of room while the job was still running.`;
}

export function sliceAdvice(p: SweepPreflight): string | null {
  if (p.bin.fits || p.bin.slices.length <= 1) return null;
  const bytes = Math.max(...p.bin.slices.map((s) => s.bytes));
  const files = Math.max(...p.bin.slices.map((s) => s.files));
  return `Do it in ${p.bin.slices.length} slices of up to ${formatBytes(bytes)} and ${grouped(files)} files. After each slice, empty the Trash (or don't — Undo works until you do), then start the next.`;
}

export interface Protected {
  reason: string;
  display: string;
  count: number;
  bytes: number;
  example: string | null;
}

export function protectedCopies(p: SweepPreflight): { count: number; list: Protected[] } {
  const list = p.slices
    .filter((s) => s.law_refusal)
    .map((s) => ({ reason: s.law_refusal, display: s.display, count: s.members, bytes: s.bytes, example: s.example }))
    .sort((a, b) => b.count - a.count);
  return { count: list.reduce((sum, s) => sum + s.count, 0), list };
}

export const protectedLine = (p: Protected): string =>
  `${grouped(p.count)} ${p.display} (${formatBytes(p.bytes)}) left alone — ${p.reason}${p.example ? ` for example ${p.example}` : ''}`;

export const againstLine = (n: number): string =>
  `${grouped(n)} of these have a category set to Keep or Move. This run removes them anyway. It follows Orrerium's protection rules, not your category settings.`;

export function sweepConfirmLabel(permanent: boolean, slices: number): string {
  if (permanent) return 'Permanently delete the rest';
  return slices > 1 ? `Send the rest to the Trash in ${slices} slices` : 'Send the rest to the Trash';
}

export function sweepConfirmText(p: SweepPreflight, permanent: boolean, slices: number): string {
  const parts = [
    `Type DELETE to keep the best copy of each of your ${grouped(p.open_groups)} duplicate ${p.open_groups === 1 ? 'set' : 'sets'}. Orrerium merges every other copy's details into the one it keeps, then removes up to ${grouped(p.recyclable_members)} ${p.recyclable_members === 1 ? 'copy' : 'copies'} (${formatBytes(p.recyclable_bytes)}) across your whole library, not just what is on screen.`,
  ];
  if (slices > 1)
    parts.push(
      'This goes in ' +
        slices +
        ' slices, so your Trash is never pushed past its room. Typing the word here confirms the whole plan. The next screen still asks for a separate click to start each slice.',
    );
  parts.push(permanent ? `They are ${p.permanent_destination}` : `They go to ${p.destination}, where you can get them back yourself.`);
  parts.push('The best copy of every set stays exactly where it is. So does every RAW file and anything still waiting in Unsure or Unknown.');
  return parts.join(' ');
}

/** The delete step's title and description of the resume mode. */
export function deleteStepText(p: SweepPreflight | null, permanent: boolean, done: number, all: number): { title: string; description: string; railSuffix: string } {
  const suffix = all > 1 ? ` · slice ${done + 1} of ${all}` : '';
  const firstSlice = !permanent && p && p.bin.slices.length > 0 ? p.bin.slices[0].bytes : (p?.recyclable_bytes ?? 0);
  return {
    title: all > 1 ? `Delete · slice ${done + 1} of ${all}` : 'Delete',
    description: all > 1 ? `Slice ${done + 1} of ${all} · ${formatBytes(firstSlice)}.` : `${formatBytes(firstSlice)} to go to the Trash.`,
    railSuffix: suffix,
  };
}

export function slicesDoneLine(done: number, all: number, freed: number, permanent: boolean): string {
  if (done >= all) return all === 1 ? `All copies done. ${formatBytes(freed)} back so far.` : `All ${all} slices done. ${formatBytes(freed)} back so far.`;
  const base = `Slice ${done} of ${all} done. ${formatBytes(freed)} back so far.`;
  return permanent ? base : `${base} Empty the Trash now, or leave it; Undo works until you do. Then start the next slice.`;
}

export function sendLabel(done: number, all: number, running: boolean): string {
  if (running) return 'Sending to the Trash…';
  return all > 1 ? `Send batch ${done + 1} of ${all} to the Trash` : 'Send them to the Trash';
}

export interface VerifyAnswer {
  missing?: { tier: string; rel_path: string }[];
  orphans_found?: number;
  orphans?: string[];
  untracked_photos?: string[];
}
