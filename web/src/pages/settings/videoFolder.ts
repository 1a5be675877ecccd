// Settings › Import › Videos: what the section reads from the back end (the preview of
// moving videos into the video folder, the move job's progress and report) and its wording.

import { formatBytes } from '../../lib/format';

export interface VideoFolderCannotRow {
  reason: string;
  count: number;
  samples: string[];
}

/** The answer of `video_folder_analyze`. */
export interface VideoFolderAnalysis {
  folder_path: string;
  folder_reachable: boolean;
  library_path: string;
  same_volume: boolean;
  already_filed: number;
  already_filed_bytes: number;
  to_relocate: number;
  to_relocate_bytes: number;
  cannot_move: number;
  cannot: VideoFolderCannotRow[];
  bytes_required: number;
  destination_free_bytes: number;
  fits: boolean;
  videos_scanned: number;
}

/** The move job's progress record. */
export interface VideoFolderProgress {
  phase: string;
  folder_path: string;
  current: string;
  videos_total: number;
  videos_done: number;
  relocated: number;
  already_filed: number;
  repaired: number;
  bytes_moved: number;
  skipped: number;
  error_count: number;
  errors: string[];
  stopped_early: boolean;
}

export const videosCaption = 'Where videos go, never among your photos.';

export const videosHelp = [
  'Videos live in a folder of their own, filed by date as YYYY/MM just like your photos. Orrerium catalogues each one fully: its hash, its size, where it came from and which import it arrived in. Trash and undo work exactly as they do for a photo. An identical copy of a video is skipped on import, the same as a photo. Orrerium never opens a video to make a preview picture or play it back.',
  'Videos are left out of the photo gallery, filters and search, duplicate groups, the review queue, RAW and JPEG pairing, sorting, meme scoring, text search and working copies.',
  'Changing the folder later is safe. Videos already in the old one stay exactly where they are and keep working. The move below is for videos imported before this folder existed, sitting in YYYY/MM beside your photos.',
];

export const analysisNote =
  'Nothing above has happened. This check reads your catalog and reports what a move would do. It does not create the folder, move a file, or change a single record.';

const word = (count: number, one: string, many: string) => (count === 1 ? one : many);
const videos = (count: number) => `${count} ${word(count, 'video', 'videos')}`;

export interface PreviewRow {
  label: string;
  count: string;
  size: string;
  bad?: boolean;
}

/** The preview's table: what is filed, what would move, what stays, and the room it needs. */
export function previewRows(a: VideoFolderAnalysis): PreviewRow[] {
  const rows: PreviewRow[] = [
    { label: 'Already in the video folder', count: videos(a.already_filed), size: formatBytes(a.already_filed_bytes) },
    { label: 'To move out of the photo library', count: videos(a.to_relocate), size: formatBytes(a.to_relocate_bytes) },
  ];
  if (a.cannot_move > 0) rows.push({ label: 'Cannot be moved', count: videos(a.cannot_move), size: 'left alone' });
  rows.push({
    label: 'Space needed at the destination',
    count: a.same_volume ? 'same drive, so no extra room is needed' : 'different drive',
    size: formatBytes(a.bytes_required),
  });
  rows.push({ label: 'Free there now', count: '', size: formatBytes(a.destination_free_bytes), bad: !a.fits });
  return rows;
}

export function noRoomText(a: VideoFolderAnalysis): string {
  return `There is not enough room at ${a.folder_path} for this. Orrerium will not start a move that could fill the drive part way through. Free some space, or choose a folder on a bigger drive.`;
}

/** "Move them…" leads somewhere only when something would move and it fits. */
export function canMove(a: VideoFolderAnalysis | null): boolean {
  return a !== null && a.fits && a.to_relocate > 0;
}

export function confirmText(a: VideoFolderAnalysis): string {
  return `This moves ${videos(a.to_relocate)} into ${a.folder_path}. On the same drive that is an instant rename. Across drives Orrerium reads every copy back and checks it byte for byte. It removes the old copy only once the new one is proved identical.`;
}

/** Videos still to go, and the bar's percent. */
export function runFigures(p: Partial<VideoFolderProgress> | null): { left: number; percent: number } {
  const total = Number(p?.videos_total ?? 0);
  const done = Number(p?.videos_done ?? 0);
  return { left: Math.max(0, total - done), percent: total > 0 ? Math.min(100, Math.round((done / total) * 100)) : 0 };
}

export function runLine(p: Partial<VideoFolderProgress> | null, timeLeft = ''): string {
  const { left } = runFigures(p);
  let line = `${word(left, 'video to go ', 'videos to go ')}`;
  if (p) line += `\u00b7 ${Number(p.videos_done ?? 0)} of ${Number(p.videos_total ?? 0)} done`;
  if (timeLeft) line += ` \u00b7 ${timeLeft}`;
  return line.trim();
}

export function pausedText(r: Partial<VideoFolderProgress> | null): string {
  const done = Number(r?.videos_done ?? 0);
  return `Paused after ${videos(done)}. Every video already moved is checked and recorded. Nothing is half done.`;
}

/** The report of a move that ended done or stopped: one line, then the first 20 errors apart. */
export function reportText(r: VideoFolderProgress): string {
  let text = `Moved ${videos(r.relocated)} (${formatBytes(r.bytes_moved)}). `;
  if (r.repaired > 0)
    text +=
      r.repaired === 1
        ? 'Orrerium reconnected 1 record from an interrupted earlier run to its file. '
        : `Orrerium reconnected ${r.repaired} records from an interrupted earlier run to their files. `;
  if (r.skipped > 0) text += `${r.skipped} left alone.`;
  return text.trim();
}
