// Settings › Vault & folders › "Move RAW files back into the library": what the section reads
// from the back end and its wording rules.

import { formatBytes } from '../../lib/format';

export interface RawReturnCannotRow {
  reason: string;
  count: number;
  samples: string[];
}

/** The answer of `raw_return_analyze`. */
export interface RawReturnAnalysis {
  vault_path: string;
  vault_exists: boolean;
  library_path: string;
  same_volume: boolean;
  photos: number;
  photo_bytes: number;
  xsides: number;
  xside_bytes: number;
  derived_files: number;
  derived_bytes: number;
  cannot_move: number;
  cannot: RawReturnCannotRow[];
  bytes_required: number;
  library_free_bytes: number;
  fits: boolean;
  photos_scanned: number;
  finished: boolean;
}

/** The progress record of the return job. */
export interface RawReturnReport {
  phase: string;
  current: string;
  photos_total: number;
  photos_done: number;
  moved: number;
  xsides_moved: number;
  derived_moved: number;
  bytes_moved: number;
  skipped: number;
  folder_removed: boolean;
  errors: string[];
}

export const rawCaption = 'RAW files now live with every other photo.';

export const rawHelp = [
  'RAW files live in the library with every other photo, filed by the date they were taken. A RAW is not a better or a worse photograph than a JPEG. It is a photograph whose file is bigger, and it is filed the same way.',
  'An earlier version of Orrerium could keep RAW files in a folder of their own. This section moves each one back into its dated folder and points the catalog at the new place. Its thumbnail, its Quick-View Copy, its working copy and its xside (the .xmp file beside it) all travel with it.',
  'Nothing is copied twice and nothing is deleted. On one drive each file is renamed, which moves no bytes at all. Across two drives Orrerium copies the file, reads it back, checks it byte for byte, and only then removes the old copy. The move can be undone.',
];

export const rawIntro =
  'An earlier version of Orrerium could keep RAW files in a folder of their own. That folder still holds files. Orrerium will move each one back into its dated folder in the library and update the catalog. Nothing is copied twice, nothing is deleted, and the move can be undone.';

export const rawNoRoom =
  'There is not enough room in the library for this. Orrerium refuses to start rather than run a drive out part way through. Free some space, then open this section again.';

export const rawUndoHint = 'To undo this move, use the Undo card in the sidebar. It puts every file back in the old folder with its catalog row.';

const word = (count: number, one: string, many: string) => (count === 1 ? one : many);
const files = (count: number) => `${count} ${word(count, 'file', 'files')}`;

export interface RawState {
  dismissed: boolean;
  running: boolean;
  paused: boolean;
  report: RawReturnReport | null;
  preview: RawReturnAnalysis | null;
}

/** The section is drawn while a run is followed or reported, or while the folder holds files. */
export function rawSectionShown(st: RawState): boolean {
  if (st.dismissed) return false;
  if (st.running || st.paused || st.report) return true;
  return st.preview !== null && !st.preview.finished;
}

export interface PlanRow {
  label: string;
  count: string;
  size: string;
  bad?: boolean;
}

/** The plan's rows: what goes, what stays, and the room it needs on another drive. */
export function planRows(a: RawReturnAnalysis): PlanRow[] {
  const rows: PlanRow[] = [
    { label: 'RAW files to move', count: files(a.photos), size: formatBytes(a.photo_bytes) },
    { label: 'xsides going with them', count: files(a.xsides), size: formatBytes(a.xside_bytes) },
    { label: 'Thumbnails and copies going with them', count: files(a.derived_files), size: formatBytes(a.derived_bytes) },
  ];
  if (a.cannot_move > 0) rows.push({ label: 'Orrerium cannot find these, so it leaves them alone', count: files(a.cannot_move), size: 'left alone' });
  if (!a.same_volume) {
    rows.push({ label: 'Room the library needs', count: 'the vault is on another drive', size: formatBytes(a.bytes_required) });
    rows.push({ label: 'Free there now', count: '', size: formatBytes(a.library_free_bytes), bad: !a.fits });
  }
  return rows;
}

export function confirmText(a: RawReturnAnalysis): string {
  return `Orrerium will move ${a.photos} RAW ${word(a.photos, 'file', 'files')} out of ${a.vault_path} and into their dated folders in the library. Every file is checked before the old copy is removed. The whole move can be undone afterwards.`;
}

/** Files still to go, and the bar's percent. */
export function runFigures(p: Partial<RawReturnReport> | null): { left: number; percent: number } {
  if (!p) return { left: 0, percent: 0 };
  const total = Number(p.photos_total ?? 0);
  const done = Number(p.photos_done ?? 0);
  const left = Math.max(0, total - done);
  const percent = total > 0 ? Math.min(100, Math.round((done / total) * 100)) : 0;
  return { left, percent };
}

export function runLine(p: Partial<RawReturnReport> | null): string {
  const { left } = runFigures(p);
  let line = `${word(left, 'file', 'files')} to go`;
  if (p) line += ` \u00b7 ${Number(p.photos_done ?? 0)} of ${Number(p.photos_total ?? 0)} done`;
  return line;
}

export function pausedText(report: RawReturnReport | null): string {
  const done = Number(report?.photos_done ?? 0);
  return `Paused after ${done} ${word(done, 'file', 'files')}. Every file already moved is in the library, and the catalog knows where it is. Nothing is half done.`;
}

/** The report of a run that ended: what moved, whether the folder went, what stayed. */
export function reportLines(r: RawReturnReport): string[] {
  const lines = [
    `Moved ${r.moved} RAW ${word(r.moved, 'file', 'files')} and ${r.xsides_moved} ${word(r.xsides_moved, 'xside', 'xsides')} back into the library (${formatBytes(r.bytes_moved)}). ${r.derived_moved} thumbnails and copies came with them.`,
  ];
  if (r.folder_removed) lines.push('The old folder is empty, so Orrerium removed it.');
  if (r.skipped > 0) lines.push(r.skipped === 1 ? '1 file was left alone.' : `${r.skipped} files were left alone.`);
  return lines;
}

/** The return is complete once nothing is left in the catalog's view of the vault. */
export function readyToFinish(a: RawReturnAnalysis | null): boolean {
  return a !== null && a.photos === 0 && a.cannot_move === 0;
}
