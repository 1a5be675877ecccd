// The Memes page: what it reads from the back end (the router's status, the flagged and
// scanned lists, the review list, the process-all plan, the moves' outcomes, the jobs'
// progress) and the sentences it builds from them. Every decision is the back end's; these
// only put its answers into words and work out what the screen shows.

import { couldNot, formatBytes } from '../../lib/format';
import type { JobProgress } from '../../lib/api/core';

/** The first page of the flagged and scan lists, and all this page ever shows of them. */
export const LIST_PAGE = 60;
/** One page of the review list. */
export const REVIEW_PAGE = 500;
/** The flag threshold named when the status could not be read. */
export const DEFAULT_FLAG_THRESHOLD = 70;
export const MOVE_WORD = 'MOVE';

/** The answer of `meme_router_status`. */
export interface MemeRouterStatus {
  flag_threshold: number;
  move_threshold: number;
  auto_route: boolean;
  memes_dir: string;
  memes_dir_exists: boolean;
  archive_dir: string;
  archive_dir_exists: boolean;
  routed: number;
  archived: number;
  flagged: number;
  not_a_meme: number;
  eligible: number;
  last_batch: number | null;
  last_batch_action: string | null;
  last_batch_count: number;
}

export interface FlaggedMemeRow {
  photo_id: number;
  name: string;
  score: number;
  reasons: string;
  why: string[];
  bytes: number;
  taken_at: string;
  thumb: string | null;
}

export interface FlaggedList {
  total: number;
  threshold: number;
  items: FlaggedMemeRow[];
}

export interface MemeCandidateRow {
  id: number;
  path: string;
  bytes: number;
  score: number;
  reasons: string;
  why: string[];
  scanned_at: string;
  file_exists: boolean;
  in_library: boolean;
}

export interface CandidateList {
  total: number;
  items: MemeCandidateRow[];
}

export interface ReviewedMemeRow {
  photo_id: number;
  name: string;
  score: number;
  reasons: string;
  why: string[];
  bytes: number;
  taken_at: string;
  thumb: string | null;
  path: string;
  archived: boolean;
  routed_kind: string | null;
}

export interface ReviewList {
  total: number;
  archived_total: number;
  items: ReviewedMemeRow[];
}

/** The answer of every hand-filing command and of the undo. */
export interface MoveOutcome {
  moved: number;
  unchanged: number;
  errors: string[];
  batch: number;
}

export interface LeftReason {
  reason: string;
  count: number;
  example: string;
}

/** The answer of `meme_autotrust_preflight`. */
export interface AutotrustPlan {
  library_total: number;
  into: { memes: number; screenshots: number; unsure: number };
  eligible: number;
  left_alone: number;
  left_reasons: LeftReason[];
  floor: number;
  threshold: number;
  band: number;
  confirm_word: string;
  requires_typed_confirm: boolean;
  nothing_because: string;
}

export type View = 'review' | 'archived' | 'flagged' | 'scans';

const num = (n: unknown) => (Number(n) || 0).toLocaleString();
const count = (n: unknown) => Number(n) || 0;

/** The words of a counted sentence: the singular words when the count is 1. */
export function counted(n: number, many: string, one: string): string {
  return n === 1 ? one : many;
}

/** The page's error line for a failed action. */
export const errorLine = (verb: string, reason: unknown): string => couldNot('help', verb, reason);

// Where the routing files a photo at the move threshold: by what the detector says it looks like.
const filedByLook = 'by what it looks like, in Memes, Screenshots or, when it could be either, Unsure';

/** The page's help: what the flag and the move thresholds each do. */
export const pageHelp = `A photo scored at or above the flag threshold shows up under "Flagged in library" without moving. At or above the higher move threshold, Orrerium files it ${filedByLook}, and lists it for review here, unless something in it speaks for a real photograph. Scoring alone never deletes anything.`;

/** The rescan panel's help. */
export const rescanHelp = `Scores every photo in this vault again and files the ones it is at least this confident about ${filedByLook}, for review. Near the top of the slider (95 and up) only near-certain matches move. That is the safe setting. Lower it and more photos move, including some real photos you will want to send back. Below about 80 is aggressive. RAW files and videos are never scored. Anything you have marked "not a meme" is skipped for good.`;

export function thresholdLine(status: MemeRouterStatus): string {
  const flag = `Orrerium flags a photo at ${status.flag_threshold} out of 100.`;
  const files = `files a meme here, a screenshot in Screenshots and one it cannot tell in Unsure, unless something speaks for a real photograph (camera details, a photo-like picture, a document, too few pixels): then it stays among your photographs, flagged.`;
  if (!status.auto_route) return `${flag} New photos are not moved as they come in. A rescan at ${status.move_threshold} or more ${files}`;
  return `${flag} At ${status.move_threshold} or more it ${files}`;
}

/** Where a photo Orrerium filed by itself now is, in the words of the category. */
export function filedInto(routedKind: string | null): string {
  switch (routedKind) {
    case 'memes':
      return 'In Memes';
    case 'screenshots':
      return 'In Screenshots';
    case 'unsure':
      return 'In Unsure';
    case 'boarding_passes':
      return 'In Boarding passes';
    case 'tickets':
      return 'In Tickets';
    default:
      return '';
  }
}

/** The Undo button's caption for the status's newest batch; "" when it offers none. */
export function undoLabel(status: MemeRouterStatus): string {
  const n = num(status.last_batch_count);
  switch (status.last_batch_action) {
    case 'archive':
      return `Undo archiving ${n}`;
    case 'to_pictures':
      return `Undo sending ${n} back`;
    case 'route':
      return `Undo moving ${n} here`;
    default:
      return '';
  }
}

export function undoSentence(moved: number): string {
  return `Put ${num(moved)} ${counted(moved, 'files', 'file')} back.`;
}

/** The mass recycle's outcome in one sentence. */
export function recycledSentence(detail: Record<string, unknown>): string {
  const lead = detail.stopped_early ? 'Stopped early. The rest is untouched. ' : '';
  return `${lead}${num(detail.files_recycled)} files (${formatBytes(count(detail.bytes_freed))}) went to the Trash.`;
}

export function flaggedRecycleQuestion(n: number): string {
  return n === 1
    ? 'Send 1 photo to the Trash? Orrerium removes its catalog record too. You can restore it from the Trash.'
    : `Send ${num(n)} photos to the Trash? Orrerium removes their catalog records too. You can restore them from the Trash.`;
}

export function scansRecycleQuestion(n: number): string {
  return n === 1
    ? 'Send 1 file to the Trash? You can restore it from the Trash.'
    : `Send ${num(n)} files to the Trash? You can restore them from the Trash.`;
}

export function flaggedHelp(status: MemeRouterStatus | null): string {
  const threshold = status ? status.flag_threshold : DEFAULT_FLAG_THRESHOLD;
  const move = status ? status.move_threshold : 98;
  return `Scored at or above the flag threshold (${threshold}). These have not been moved: they score below the move threshold (${move}), or something in them speaks for a real photograph. Flagging and moving are two different settings. "Not a meme" clears a photo for good.`;
}

/** A candidate can be chosen for the Trash: its file is there and lies outside the library. */
export const selectableCandidate = (c: MemeCandidateRow) => c.file_exists && !c.in_library;

/** The view switch's options; counts only where the status (or the list) gives them. */
export function viewOptions(status: MemeRouterStatus | null, flagged: FlaggedList | null): { key: View; label: string }[] {
  return [
    { key: 'review', label: status ? `Awaiting review (${num(status.routed)})` : 'Awaiting review' },
    { key: 'archived', label: status && status.archived > 0 ? `Archived (${num(status.archived)})` : 'Archived' },
    { key: 'flagged', label: `Flagged in library (${num(flagged?.total ?? 0)})` },
    { key: 'scans', label: 'Folder scans' },
  ];
}

/** What a finished scan or rescan event does to the page. */
export interface JobEventEffect {
  /** The beat is the running job (running or paused). */
  running?: JobProgress;
  info?: string;
  error?: string;
  /** The job ended: clear the running job and refresh. */
  ended?: boolean;
}

export const scanFailedSentence = 'The scan stopped before it finished. Press Scan a folder… or Rescan… to try again.';

export function jobEventEffect(beat: JobProgress): JobEventEffect | null {
  if (beat.kind !== 'meme_scan' && beat.kind !== 'meme_rescan') return null;
  if (beat.state === 'running' || beat.state === 'paused') return { running: beat };
  const d = (beat.detail ?? {}) as Record<string, unknown>;
  if (beat.state === 'failed') {
    const error = typeof d.error === 'string' && d.error ? d.error : scanFailedSentence;
    return { error, ended: true };
  }
  if (beat.state === 'done') {
    if (beat.kind === 'meme_rescan' && d.phase !== 'meme_autotrust' && d.phase !== 'scope_refile') {
      let info = `Rescan finished. Scored ${num(d.rescored)} photos again and moved ${num(d.routed)} here for review.`;
      if (count(d.undecodable) !== 0) info += ` ${num(d.undecodable)} could not be opened.`;
      return { info, ended: true };
    }
    if (beat.kind === 'meme_scan')
      return { info: `Scan finished. Looked at ${num(d.scanned)} images and flagged ${num(d.found)} as possible memes.`, ended: true };
    return { ended: true };
  }
  if (beat.state === 'cancelled') return { ended: true };
  return null;
}

/** The first sentences a failed job kept about what went wrong, at most ten. */
export function jobErrors(beat: JobProgress | null): string[] {
  const errors = (beat?.detail as Record<string, unknown> | null | undefined)?.errors;
  return Array.isArray(errors) ? errors.filter((e): e is string => typeof e === 'string').slice(0, 10) : [];
}

export type JobRole = 'processing' | 'rescanning' | 'scanning';

export function jobRole(beat: JobProgress): JobRole {
  const d = (beat.detail ?? {}) as Record<string, unknown>;
  if (beat.kind === 'meme_rescan') return d.phase === 'meme_autotrust' ? 'processing' : 'rescanning';
  return 'scanning';
}

export const jobChip: Record<JobRole, string> = { processing: 'Processing', rescanning: 'Rescanning', scanning: 'Scanning' };
export const jobTitle: Record<JobRole, string> = {
  processing: 'Processing your library',
  rescanning: 'Rescanning this vault',
  scanning: 'Scanning for memes',
};

/** The job card's figures line. */
export function jobLine(beat: JobProgress): string {
  const d = (beat.detail ?? {}) as Record<string, unknown>;
  const role = jobRole(beat);
  let line = `${num(beat.done)} of ${num(beat.total)} `;
  if (role === 'processing') line += `· ${num(count(d.memes) + count(d.screenshots) + count(d.unsure))} filed `;
  else if (role === 'rescanning') line += `· ${num(d.routed)} moved `;
  else line += `· ${num(d.found)} flagged`;
  if (role !== 'scanning' && d.remaining !== undefined && d.remaining !== null) line += `· ${num(d.remaining)} left`;
  return line.trim();
}

// Process all.

export const autotrustScopes: { key: string; label: string }[] = [
  { key: 'library', label: 'Entire library' },
  { key: 'memes', label: 'Memes only' },
  { key: 'screenshots', label: 'Screenshots only' },
  { key: 'unsure', label: 'Unsure only' },
];

export function autotrustScope(option: string): { kind: 'library' } | { kind: 'category'; code: string } {
  return option === 'library' ? { kind: 'library' } : { kind: 'category', code: option };
}

export function scopeWords(option: string): string {
  return option === 'library' ? 'your library' : option.charAt(0).toUpperCase() + option.slice(1);
}

export function planIntoLines(plan: AutotrustPlan): string[] {
  if (plan.eligible <= 0) return [];
  const lines: string[] = [];
  if (plan.into.memes > 0) lines.push(`${num(plan.into.memes)} into Memes`);
  if (plan.into.screenshots > 0) lines.push(`${num(plan.into.screenshots)} into Screenshots`);
  if (plan.into.unsure > 0) lines.push(`${num(plan.into.unsure)} into Unsure`);
  return lines;
}

export const leftReasonLine = (r: LeftReason) => `${num(r.count)} — ${r.reason} (for example ${r.example})`;

export function processAllConfirm(plan: AutotrustPlan, option: string): { message: string; label: string; typed: string } {
  const n = plan.eligible;
  const photos = `${num(n)} ${counted(n, 'photos', 'photo')}`;
  const label = `File ${photos}`;
  if (plan.requires_typed_confirm)
    return {
      message: `Type MOVE to file ${photos} into ${counted(n, 'their folders', 'its folder')} now. Nothing is deleted, and you can undo it from this page.`,
      label,
      typed: MOVE_WORD,
    };
  return { message: `File ${photos} from ${scopeWords(option)} now? Nothing is deleted, and you can undo it from this page.`, label, typed: '' };
}

export function processAllOutcome(detail: Record<string, unknown>): string {
  const memes = count(detail.memes);
  const screenshots = count(detail.screenshots);
  const unsure = count(detail.unsure);
  const n = memes + screenshots + unsure;
  const photos = `${num(n)} ${counted(n, 'photos', 'photo')}`;
  let sentence: string;
  if (detail.stopped_early) sentence = `Stopped. ${photos} filed before it stopped.`;
  else if (n === 0) return 'Nothing cleared the confidence floor. Your library is exactly as it was.';
  else {
    const parts = `${num(memes)} memes, ${num(screenshots)} screenshots${unsure > 0 ? `, ${num(unsure)} to Unsure` : ''}`;
    sentence = `Processed the library. ${photos} filed (${parts}).`;
  }
  if (n > 0) sentence += ' Undo is in the sidebar.';
  return sentence;
}

// The review grid.

export const TILE_MIN = 170;
export const TILE_GAP = 12;
export const TILE_PAD = 4;

/** How many more the "Show <n> more" button offers: the next page, or what is left. */
export function moreToShow(total: number, loaded: number): number {
  return Math.min(REVIEW_PAGE, Math.max(0, total - loaded));
}

export interface ReviewShape {
  columns: number;
  tile: number;
  rowHeight: number;
  rows: number;
  height: number;
}

/** The review grid's shape for a scroller `width` wide holding `count` tiles. */
export function reviewShape(width: number, count: number): ReviewShape {
  const columns = Math.max(2, Math.floor((width - 2 * TILE_PAD + TILE_GAP) / (TILE_MIN + TILE_GAP)));
  const tile = Math.max(0, (width - 2 * TILE_PAD - TILE_GAP * (columns - 1)) / columns);
  const tileHeight = tile * 0.72 + 46;
  const rowHeight = tileHeight + TILE_GAP;
  const rows = Math.ceil(Math.max(0, count) / columns);
  return { columns, tile, rowHeight, rows, height: rows > 0 ? rows * rowHeight - TILE_GAP + 2 * TILE_PAD : 0 };
}

/** The indexes of the tiles to draw: the rows in view and two more above and below. */
export function reviewVisible(shape: ReviewShape, count: number, scroll: number, view: number): number[] {
  if (shape.rows === 0) return [];
  const first = Math.max(0, Math.floor((scroll - TILE_PAD) / shape.rowHeight) - 2);
  const last = Math.min(shape.rows - 1, Math.floor((scroll + view - TILE_PAD) / shape.rowHeight) + 2);
  const out: number[] = [];
  for (let i = first * shape.columns; i < Math.min(count, (last + 1) * shape.columns); i++) out.push(i);
  return out;
}

export function reviewPlace(shape: ReviewShape, index: number): { x: number; y: number } {
  return {
    x: TILE_PAD + (index % shape.columns) * (shape.tile + TILE_GAP),
    y: TILE_PAD + Math.floor(index / shape.columns) * shape.rowHeight,
  };
}

/** A click on tile `index`: toggles it, or with shift after an earlier click adds the run between. */
export function clickSelection(
  items: { photo_id: number }[],
  selected: Set<number>,
  index: number,
  lastIndex: number,
  shift: boolean,
): Set<number> {
  const next = new Set(selected);
  if (shift && lastIndex >= 0 && lastIndex < items.length) {
    const [from, to] = lastIndex < index ? [lastIndex, index] : [index, lastIndex];
    for (let i = from; i <= to; i++) next.add(items[i].photo_id);
    return next;
  }
  const id = items[index].photo_id;
  if (next.has(id)) next.delete(id);
  else next.add(id);
  return next;
}

export interface SmartFilters {
  min: number;
  max: number;
  from: string;
  to: string;
  type: string;
  text: 'any' | 'has' | 'none';
}

export const initialFilters = (): SmartFilters => ({ min: 0, max: 100, from: '', to: '', type: '', text: 'any' });

export function extensionOf(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
}

/** The file types among the loaded names, lower case, sorted. */
export function loadedTypes(items: { name: string }[]): string[] {
  return [...new Set(items.map((i) => extensionOf(i.name)).filter((e) => e !== ''))].sort();
}

export function smartMatches(item: ReviewedMemeRow, f: SmartFilters): boolean {
  if (item.score < Number(f.min) || item.score > Number(f.max)) return false;
  const day = (item.taken_at ?? '').slice(0, 10);
  if (f.from && day < f.from) return false;
  if (f.to && day > f.to) return false;
  if (f.type && extensionOf(item.name) !== f.type) return false;
  const hasText = (item.reasons ?? '').split(',').includes('text_density');
  if (f.text === 'has' && !hasText) return false;
  if (f.text === 'none' && hasText) return false;
  return true;
}

export function tileTooltip(item: ReviewedMemeRow): string {
  return [item.name, item.path, ...(item.why ?? [])].join('\n');
}

export function unsureTooltip(k: number): string {
  return k > 0 ? `${num(k)} of these are in Unsure. Orrerium asks what they are first.` : '';
}

export function rampText(k: number): string {
  return `${num(k)} of these are in Unsure, where Orrerium puts what it could not judge. That folder is never a delete queue. Say what they are. They move to that folder, and you can recycle them from there.`;
}

const folderName = (kind: 'meme' | 'screenshot') => (kind === 'meme' ? 'Memes' : 'Screenshots');

export function filingUndoLabel(kind: 'meme' | 'screenshot', moved: number): string {
  return `Undo filing ${num(moved)} as ${kind === 'meme' ? 'memes' : 'screenshots'}`;
}

export function filedRampMessage(kind: 'meme' | 'screenshot', moved: number): string {
  return `${num(moved)} moved to ${folderName(kind)}.`;
}

export function filedWithErrorsInfo(kind: 'meme' | 'screenshot', moved: number, errors: number): string {
  return `${num(moved)} moved to ${folderName(kind)}; ${num(errors)} could not be moved.`;
}

export const firstErrors = (errors: string[]) => errors.slice(0, 3).join(' · ');

export function picturesQuestion(n: number): string {
  return `Move ${num(n)} back into your pictures and mark them as not memes, for good? A future rescan never flags them again. You can undo this.`;
}

export function archiveQuestion(n: number): string {
  return `Move ${num(n)} into the memes archive folder, together? Nothing is deleted, and you can undo this.`;
}

export function reviewRecycleQuestion(ramp: string, n: number): string {
  const q = `Send ${num(n)} to the Trash? They leave your catalog too. You can restore them from the Trash.`;
  return ramp ? `${ramp} ${q}` : q;
}

export function movedInfo(action: 'pictures' | 'archive', outcome: MoveOutcome): string {
  let info =
    action === 'pictures'
      ? `${num(outcome.moved)} moved back into your pictures and marked as "not a meme" for good.`
      : `${num(outcome.moved)} archived together. Clearing that folder out is one step.`;
  if (outcome.errors?.length) info += ` ${num(outcome.errors.length)} could not be moved.`;
  return info;
}

export function candidateLine(c: MemeCandidateRow, date: string): string {
  let line = `${formatBytes(c.bytes)} · ${(c.why ?? []).join(' · ')} · scanned ${date} `;
  if (!c.file_exists) line += '· missing ';
  if (c.in_library) line += '· in library · see Duplicates';
  return line.trim();
}
