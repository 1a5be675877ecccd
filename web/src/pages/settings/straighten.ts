// Settings › Health & tools › "Straighten a folder": what the section reads from the back end
// (the preflight, the plan card, the job's progress record) and its wording rules.

import { formatBytes } from '../../lib/format';

export interface StraightenBucket {
  code: string;
  label: string;
  path: string;
  files: number;
  bytes: number;
  adopted: boolean;
}

/** The answer of `straighten_preflight`. */
export interface StraightenPreflight {
  root: string;
  root_volume: string;
  ok: boolean;
  refusal: string;
  categories: StraightenBucket[];
  confirm_phrase: string;
  filesystem_note: string;
}

/** The answer of `straighten_plan`. */
export interface StraightenPlanCard {
  plan_id: number;
  root: string;
  depth: string;
  state: string;
  scan_done: boolean;
  files_seen: number;
  files_planned: number;
  bytes_planned: number;
  dirs_pruned: number;
  categories: StraightenBucket[];
  untouched: { reason: string; files: number }[];
  untouched_total: number;
  refused_rows: number;
  filesystem_note: string;
  approved: boolean;
  confirm_phrase: string;
  undo_note: string;
}

/** The progress record of the `archive_straighten` job, in both its stages. */
export interface StraightenProgress {
  phase: string;
  plan_id: number;
  root: string;
  files_total: number;
  files_done: number;
  moved: number;
  adopted: number;
  failed: number;
  lost: number;
  current: string;
  files_seen: number;
  drive_present: boolean;
  drive_note: string;
  retry_note: string;
  paused_reason: string;
  error_count: number;
  errors: string[];
}

export type Depth = 'fast' | 'thorough';

export const straightenCaption = 'Sort a messy folder outside the library into five folders.';
export const straightenIntro =
  'Sort a folder that is not Orrerium\u2019s library into RAW, non-RAW, Screenshots, Memes and Others. Nothing is deleted, and every move can be undone.';
export const chooseTitle = 'Choose the folder to straighten';
export const depthOptions: { value: Depth; label: string }[] = [
  { value: 'fast', label: 'Fast: names and extensions only' },
  { value: 'thorough', label: 'Thorough: open every picture' },
];
export const depthCaption = 'Thorough tells a screenshot from a photograph, and is far slower on a big folder.';
export const planningLabel = 'Looking through the folder';
export const notYetNote = 'Nothing above has happened.';
/** What becomes of the folder tree: the layout inside each bucket is flat. */
export const flatNote =
  'Every file goes straight into one of these five folders, whichever subfolder it is in now; the subfolders themselves stay where they are.';

const restartAdvice = 'Try again, and if it keeps happening, restart Orrerium.';

/** The sentence of a failed call of the section, with the back end's own sentence logged only. */
export function straightenCouldNot(what: string, reason: unknown): string {
  console.error(`Straighten: could not ${what}:`, reason);
  return `Orrerium could not ${what}. Nothing changed. ${restartAdvice}`;
}

/** A refused or failed run, or a failed resume. */
export function moveCouldNot(resuming: boolean, reason: unknown): string {
  const what = resuming ? 'resume that move' : 'move those files';
  console.error(`Straighten: could not ${what}:`, reason);
  return `Orrerium could not ${what}. Some may already have moved. ${restartAdvice}`;
}

export function filesWord(n: number): string {
  return n === 1 ? 'file' : 'files';
}

export function countFiles(n: number): string {
  return `${n.toLocaleString('en-US')} ${filesWord(n)}`;
}

/** The line under the planning bar: how many files were looked at and how many will move. */
export function planningLine(p: Partial<StraightenProgress> | null): string {
  const seen = p?.files_seen ?? 0;
  const total = p?.files_total ?? 0;
  return `Looked at ${countFiles(seen)}; ${total.toLocaleString('en-US')} to move so far.`;
}

export interface BucketRow {
  label: string;
  path: string;
  files: string;
  size: string;
}

export function bucketRows(card: StraightenPlanCard | null): BucketRow[] {
  return (card?.categories ?? []).map((b) => ({
    label: b.label,
    path: b.path,
    files: countFiles(b.files),
    size: formatBytes(b.bytes),
  }));
}

/** The card's button that opens the typed confirmation: "Move 12 files". */
export function moveLabel(card: StraightenPlanCard): string {
  return `Move ${countFiles(card.files_planned)}`;
}

/** Move is offered for a finished walk with files to move, while nothing runs. */
export function canMove(card: StraightenPlanCard | null, busy: boolean): boolean {
  return Boolean(card && card.scan_done && card.files_planned > 0 && !busy && card.state !== 'done' && card.state !== 'abandoned');
}

/** Planning is offered for an accepted folder unless a finished plan of it is on the card. */
export function canPlan(pre: StraightenPreflight | null, card: StraightenPlanCard | null, busy: boolean): boolean {
  if (!pre?.ok || busy) return false;
  return !(card && card.scan_done && card.root === pre.root);
}

export function confirmMessage(card: StraightenPlanCard): string {
  const n = card.files_planned;
  return `This moves ${n.toLocaleString('en-US')} ${filesWord(n)}, ${formatBytes(card.bytes_planned)} altogether, into five folders inside ${card.root}. Nothing is deleted. Every move can be undone.`;
}

export function runPercent(p: Partial<StraightenProgress> | null): number {
  const total = p?.files_total ?? 0;
  if (!total) return 0;
  return Math.min(100, Math.round(((p?.files_done ?? 0) / total) * 100));
}

export function runLine(p: Partial<StraightenProgress> | null): string {
  return `${(p?.files_done ?? 0).toLocaleString('en-US')} of ${countFiles(p?.files_total ?? 0)} done`;
}

export function pausedText(p: Partial<StraightenProgress> | null): string {
  const reason = (p?.paused_reason ?? '').trim();
  return reason || 'Paused. Nothing is lost. Press Resume to pick up where it left off.';
}

export function doneText(p: Partial<StraightenProgress> | null): string {
  const moved = p?.moved ?? 0;
  return `Moved ${countFiles(moved)} into five folders. Undo puts every one back and removes the folders it made.`;
}

/** After a planning walk that did not finish: how to go on. */
export function planStoppedText(state: 'paused' | 'cancelled'): string {
  return state === 'paused'
    ? 'Planning is paused. Nothing has been moved. Press \u201cPlan the moves\u201d again to go on where it stopped.'
    : 'Planning was stopped. Nothing has been moved. Press \u201cPlan the moves\u201d again to go on where it stopped.';
}

/** What the walk left alone, for the card: "3 Windows housekeeping files". */
export function untouchedLines(card: StraightenPlanCard | null): string[] {
  const lines = (card?.untouched ?? []).map((u) => `${u.reason}: ${u.files.toLocaleString('en-US')}`);
  if (card && card.dirs_pruned > 0)
    lines.push(`${card.dirs_pruned.toLocaleString('en-US')} ${card.dirs_pruned === 1 ? 'folder' : 'folders'} left out (Trash, system, Lightroom data, bucket or Orrerium folders, other drives)`);
  if (card && card.refused_rows > 0)
    lines.push(`${countFiles(card.refused_rows)} whose new path would be too long to move`);
  return lines;
}
