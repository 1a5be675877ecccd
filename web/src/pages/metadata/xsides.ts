// The records the Xsides card reads from the back end, and its wording rules.

export interface SidecarFieldRow {
  code: string;
  label: string;
  files: number;
  items: number;
  portable: boolean;
  note: string;
}

export interface SidecarAnalysis {
  scanned: number;
  scanned_at: string;
  photos_with_sidecar: number;
  fields: SidecarFieldRow[];
  portable: number;
  unportable_only: number;
  unportable_any: number;
  empty: number;
  unreadable: number;
  ready: number;
  already: number;
  skipped_raw: number;
  skipped_format: number;
  missing: number;
  backup_bytes: number;
  free_bytes: number;
  fits: boolean;
  backups_held: number;
  backup_bytes_held: number;
  last_run_id: number;
}

export interface ScanReport {
  photos_examined: number;
  sidecars_found: number;
  with_portable: number;
  unportable_only: number;
  empty: number;
  unreadable: number;
  stopped_early?: boolean;
}

export interface EmbedReport {
  embedded: number;
  already: number;
  skipped_raw: number;
  skipped_format: number;
  missing: number;
  failed: number;
  backup_bytes: number;
  stopped_early: boolean;
  errors: string[];
  error_count: number;
}

export interface UndoReport {
  restored: number;
  missing: number;
  failed: number;
  errors: string[];
}

/** Counts in the user's own number formatting. */
export function n(value: number | null | undefined): string {
  return Number(value ?? 0).toLocaleString();
}

export function summaryLine(a: SidecarAnalysis): string {
  if (a.scanned === 0) return 'Nothing looked at yet.';
  return `${n(a.scanned)} xsides beside ${n(a.photos_with_sidecar)} photos · ${n(a.portable)} hold something that can move into the photo · ${n(a.unportable_any)} hold edits that never can`;
}

export function movableRows(a: SidecarAnalysis): SidecarFieldRow[] {
  return a.fields.filter((f) => f.portable && f.files > 0);
}

export function xsideOnlyRows(a: SidecarAnalysis): SidecarFieldRow[] {
  return a.fields.filter((f) => !f.portable && f.files > 0);
}

/** "12 keywords (40 in total)": files, the label in lower case, the item total when there is one. */
export function fieldLine(f: SidecarFieldRow): string {
  const total = f.items > 0 ? ` (${n(f.items)} in total)` : '';
  return `${n(f.files)} ${f.label.toLowerCase()}${total}`;
}

/** "3 hold nothing worth keeping, and 1 could not be read." or nothing. */
export function emptyLine(a: SidecarAnalysis): string | null {
  if (a.empty <= 0 && a.unreadable <= 0) return null;
  const unread = a.unreadable > 0 ? `, and ${n(a.unreadable)} could not be read` : '';
  return `${n(a.empty)} hold nothing worth keeping${unread}.`;
}

export function scanLabel(a: SidecarAnalysis): string {
  return a.scanned === 0 ? 'Look for xsides' : 'Look again';
}

export function moveLabel(a: SidecarAnalysis): string {
  return a.ready === 0 ? 'Nothing left to move in' : `Move metadata into ${n(a.ready)} photos`;
}

export function moveDisabled(a: SidecarAnalysis): boolean {
  return a.ready === 0 || !a.fits;
}

/** The notices under the summary, in the card's order. */
export function notices(a: SidecarAnalysis, formatBytes: (b: number) => string): { tone: 'warn' | 'bad'; text: string }[] {
  const out: { tone: 'warn' | 'bad'; text: string }[] = [];
  if (a.skipped_raw > 0)
    out.push({
      tone: 'warn',
      text: `${n(a.skipped_raw)} sit beside a RAW. Orrerium never writes into a RAW file; that is exactly why xsides exist. Their metadata goes into the RAW's Quick-View Copy instead.`,
    });
  if (a.skipped_format > 0)
    out.push({
      tone: 'warn',
      text: `${n(a.skipped_format)} belong to photos Orrerium cannot write metadata into yet. Only JPEG copies are supported here. Nothing was changed for these.`,
    });
  if (a.missing > 0)
    out.push({
      tone: 'warn',
      text: `${n(a.missing)} belong to photos whose file is not where the catalog expects it. Check the library under Settings › Health & tools to see them.`,
    });
  if (a.ready > 0 && !a.fits)
    out.push({
      tone: 'bad',
      text: `Undo backups for this need about ${formatBytes(a.backup_bytes)} and that drive has ${formatBytes(a.free_bytes)} free. Nothing would be changed.`,
    });
  return out;
}

export function moveConfirm(a: SidecarAnalysis, formatBytes: (b: number) => string): string {
  return `Move the ratings, labels, keywords, captions, dates and locations from ${n(a.ready)} xsides into Orrerium's own copy of each photo. The file you imported from is not touched, and your .xmp files are not touched. Orrerium saves the bytes each file had first (about ${formatBytes(a.backup_bytes)}) so this can be undone exactly.`;
}

export const undoConfirm =
  "Put every file from the last move back to the exact bytes it had. If a backup has gone missing, Orrerium reports it and leaves that file alone.";

export function discardConfirm(a: SidecarAnalysis, formatBytes: (b: number) => string): string {
  return `Remove the saved earlier bytes and free ${formatBytes(a.backup_bytes_held)}. The metadata stays in your photos. What you lose is the ability to undo it. This cannot be reversed.`;
}

export const pausedWarning = 'Paused. Nothing is lost. Press the button again to pick up where it left off.';
export const stoppedWarning =
  'Stopped early. Everything already moved in is complete and can be undone. Run it again to finish the rest.';

/** "(showing 50 of 60)" when the list was cut, else nothing. */
export function showingOf(shown: number, count: number): string | null {
  return count > shown ? `(showing ${n(shown)} of ${n(count)})` : null;
}

/** The text of a failed call, without a leading "Error: ". */
export function failureText(reason: unknown): string {
  const text = reason instanceof Error ? reason.message : typeof reason === 'string' ? reason : String(reason ?? '');
  return text.replace(/^Error: /, '');
}
