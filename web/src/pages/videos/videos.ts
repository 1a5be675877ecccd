// The Videos page: what it reads from the back end (the library's video figures, the check of
// a move-out destination, the move-out's progress record) and the sentences it builds from
// them. The checks themselves are the back end's; these only put its answers into words.

import { formatBytes } from '../../lib/format';

export interface VideoYearRow {
  year: number;
  count: number;
  bytes: number;
}

/** The answer of `video_stats`. */
export interface VideoStats {
  count: number;
  bytes: number;
  by_year: VideoYearRow[];
}

/** The answer of `video_moveout_analyze`. */
export interface MoveoutAnalysis {
  destination: string;
  refusal: string;
  destination_reachable: boolean;
  same_volume: boolean;
  count: number;
  bytes_required: number;
  destination_free_bytes: number;
  fits: boolean;
}

/** The move-out's progress record: the detail of its progress events and its final report. */
export interface MoveoutProgress {
  phase: string;
  destination: string;
  current: string;
  total: number;
  done: number;
  moved: number;
  repaired: number;
  bytes_moved: number;
  skipped: number;
  error_count: number;
  errors: string[];
  stopped_early: boolean;
}

const word = (count: number, one: string, many: string) => (count === 1 ? one : many);
export const videos = (count: number) => `${count.toLocaleString()} ${word(count, 'video', 'videos')}`;

export const pageSubtitle = 'How many videos the library holds, year by year, and moving all of them out of Orrerium.';

export const moveoutIntro =
  'Orrerium keeps videos apart and never plays them. If you would rather keep them somewhere else, this moves every video of the library into a folder you choose, outside Orrerium, and takes them out of the catalog. On the same drive each file is renamed. Across drives Orrerium copies it, checks the copy byte for byte against the catalog, and only then removes the library’s file. Nothing already in that folder is replaced.';

export const undoHint = 'To bring the videos back into the library, use the Undo card in the sidebar: it puts every file back and the catalog knows them again.';

/** The year rows as the table shows them; a video without a year is "No date". */
export function yearLabel(year: number | null | undefined): string {
  return typeof year === 'number' && year > 0 ? String(year) : 'No date';
}

/** What the check of a destination says, line by line; empty when it was refused. */
export function analysisLines(a: MoveoutAnalysis): string[] {
  if (a.refusal) return [];
  const d = a.destination.trim();
  const lines = [`${videos(a.count)} would move to ${d}.`];
  if (!a.destination_reachable) {
    lines.push(`Orrerium cannot reach ${d} or the folder it would be made in. Is the drive connected?`);
    return lines;
  }
  if (a.same_volume) lines.push('That folder is on the library’s drive, so each video is renamed and no extra room is needed.');
  else
    lines.push(
      `That folder is on another drive. The copies need about ${formatBytes(a.bytes_required)} there, and ${formatBytes(a.destination_free_bytes)} is free.`,
    );
  if (!a.fits) lines.push('There is not enough room there. Orrerium will not start a move that could fill the drive part way through.');
  return lines;
}

/** The move-out may be asked for: an accepted destination with room and videos to move. */
export function canMoveOut(a: MoveoutAnalysis | null): boolean {
  return a !== null && !a.refusal && a.fits && a.count > 0;
}

export function confirmText(a: MoveoutAnalysis): string {
  return `This moves ${videos(a.count)} out of Orrerium into ${a.destination.trim()}, and the catalog forgets them. Orrerium removes a library file only once its video is at the destination and proved whole. Undo brings them all back.`;
}

/** Videos still to go, and the bar's percent. */
export function runFigures(p: Partial<MoveoutProgress> | null): { left: number; percent: number } {
  const total = Number(p?.total ?? 0);
  const done = Number(p?.done ?? 0);
  return { left: Math.max(0, total - done), percent: total > 0 ? Math.min(100, Math.round((done / total) * 100)) : 0 };
}

export function runLine(p: Partial<MoveoutProgress> | null, timeLeft = ''): string {
  const { left } = runFigures(p);
  let line = `${word(left, 'video', 'videos')} to go`;
  if (p) line += ` \u00b7 ${Number(p.done ?? 0)} of ${Number(p.total ?? 0)} done`;
  if (timeLeft) line += ` \u00b7 ${timeLeft}`;
  return line;
}

export function pausedText(r: MoveoutProgress): string {
  const done = Number(r.moved ?? 0) + Number(r.repaired ?? 0);
  return `Paused after ${videos(done)}. Every video already moved is at the destination and out of the catalog. Nothing is half done. Resume carries on into the same folder, and one Undo still brings back the whole move-out.`;
}

/** The report of a move-out that ended done or stopped. */
export function reportLines(r: MoveoutProgress, state: 'done' | 'cancelled'): string[] {
  const n = Number(r.moved ?? 0) + Number(r.repaired ?? 0);
  const lines = [`Moved ${videos(n)} (${formatBytes(r.bytes_moved)}) out of Orrerium to ${r.destination}.`];
  if (r.repaired > 0)
    lines.push(
      r.repaired === 1
        ? '1 of them was already there from an interrupted earlier run; Orrerium checked it and took it out of the catalog.'
        : `${r.repaired} of them were already there from an interrupted earlier run; Orrerium checked them and took them out of the catalog.`,
    );
  if (r.skipped > 0) lines.push(`${videos(r.skipped)} stayed in the library, as they were.`);
  if (state === 'cancelled') lines.push('You stopped the move-out. The videos not yet moved are still in the library.');
  return lines;
}
