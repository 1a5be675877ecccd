// The words of the Health & tools and Remove all data screens, worked out from what the
// back end answers: the library check, the leftover clean-up and the removal of all data.

import { formatBytes } from '../../lib/format';

export interface MissingFile {
  photo_id: number;
  tier: string;
  rel_path: string;
}

export interface LibraryCheck {
  missing: MissingFile[];
  missing_truncated: boolean;
  orphans: string[];
  orphans_truncated: boolean;
  orphans_found: number;
  // Of those, the ones in the RAW files' or videos' folder's caches, which the clean-up leaves
  // where they are (it sends only the library folder's own).
  orphans_beside_library?: number;
  untracked_photos: string[];
  untracked_truncated: boolean;
  // Side files (XMP, export JSON) no row names and no photo beside them owns, and the side
  // files' rows whose photo is gone: what a removal left behind.
  stray_side_files: string[];
  stray_side_files_truncated: boolean;
  stray_side_file_rows: string[];
  stray_side_file_rows_truncated: boolean;
}

export interface CleanupReport {
  dangling_members: number;
  empty_groups: number;
  stale_duplicate_rows: number;
  empty_date_folders: number;
  orphan_files: number;
  orphans_truncated: boolean;
  applied: boolean;
}

export interface RemovalOutcome {
  files_recycled: number;
  bytes_freed: number;
  skipped_missing: number;
  linked_originals_untouched: number;
  errors: string[];
  error_count: number;
  originals_vault_left: string;
}

/** "1 file", "2 files". */
export function counted(n: number, one: string, many = `${one}s`): string {
  return `${n} ${n === 1 ? one : many}`;
}

const tierWords: Record<string, string> = {
  original_copy: 'photo',
  thumb: 'thumbnail',
  daily: 'working copy',
  hq: 'working copy',
  screen: 'working copy',
  full: 'full-quality copy',
  enhanced: 'enhanced copy',
  original_vault: 'protected copy',
};

/** What kind of file a missing one was, in plain words. */
export function missingKind(tier: string): string {
  return tierWords[tier] ?? tier;
}

/** The counts shown for the check: a list that stopped at its cap says "more than". */
export function checkCounts(check: LibraryCheck): { missing: string; leftovers: string; unknown: string; sideFiles: string } {
  const listed = (n: number, truncated: boolean) => (truncated ? `${n}+` : String(n));
  const sideFiles = strayFiles(check);
  return {
    missing: listed(check.missing.length, check.missing_truncated),
    leftovers: String(check.orphans_found),
    unknown: listed(check.untracked_photos.length, check.untracked_truncated),
    sideFiles: listed(sideFiles.length, check.stray_side_files_truncated || check.stray_side_file_rows_truncated),
  };
}

/** The side files of photos that are gone, on disk or in the catalog, each named once. */
export function strayFiles(check: LibraryCheck): string[] {
  return [...new Set([...(check.stray_side_files ?? []), ...(check.stray_side_file_rows ?? [])])];
}

export function checkIsClean(check: LibraryCheck): boolean {
  return (
    check.missing.length === 0 &&
    check.orphans_found === 0 &&
    check.untracked_photos.length === 0 &&
    strayFiles(check).length === 0
  );
}

/** The leftovers the button sends: every one in the library folder's caches, listed or not. */
export function leftoversToSend(check: LibraryCheck): number {
  return Math.max(0, check.orphans_found - (check.orphans_beside_library ?? 0));
}

/** The leftover-files button. */
export function sendLeftoversLabel(check: LibraryCheck): string {
  return `Send ${counted(leftoversToSend(check), 'leftover file')} to the Trash`;
}

/** What the page says of leftovers the button leaves, or nothing when there are none. */
export function leftoversLeftSentence(check: LibraryCheck): string {
  const beside = check.orphans_beside_library ?? 0;
  if (beside === 0) return '';
  const [verb, they] = beside === 1 ? ['is', 'it lies'] : ['are', 'they lie'];
  return `${beside} of them ${verb} not sent: ${they} in the RAW files' or videos' folder, which the clean-up leaves alone.`;
}

/** The catalog rows the clean-up would clear (leftover files are only counted there). */
export function cleanupTotal(r: CleanupReport): number {
  return r.empty_groups + r.dangling_members + r.stale_duplicate_rows + r.empty_date_folders;
}

export function cleanupButtonLabel(r: CleanupReport): string {
  const n = cleanupTotal(r);
  return n === 0 ? 'Nothing to clean up' : `Clear ${n} leftover${n === 1 ? '' : 's'}`;
}

export function clearedSentence(r: CleanupReport): string {
  return (
    `Cleared ${counted(r.empty_groups, 'empty group')}, ${counted(r.dangling_members, 'member with no group', 'members with no group')}, ` +
    `${counted(r.stale_duplicate_rows, 'stale archive row')} and ${counted(r.empty_date_folders, 'empty folder')}. No file was removed.`
  );
}

export const removeConfirmPhrase = 'DELETE';

/** The confirmation's text for the state of the box. */
export function removalWarning(includeCopies: boolean): string {
  return (
    'This removes the catalog, thumbnails, duplicates archive, review area and backups for this library' +
    (includeCopies
      ? ', and every photo Orrerium copied into it'
      : '. The copied photos stay where they are. Tick the box above to include them') +
    '. How to get it back: all of it goes to the Trash. Orrerium never shreds a file, here or anywhere else. ' +
    'You can restore it from the Trash until the Trash is emptied. Orrerium keeps no record of this vault afterwards, ' +
    'so it cannot put it back for you. Linked RAW files are never touched. Your protected copy is not part of this sweep at all.'
  );
}

/** The lines shown after a removal, and the refusals (at most 20 of them, then a count). */
export function removalReport(o: RemovalOutcome): { lines: string[]; failed: string | null; refusals: string[] } {
  const lines = [`Sent ${counted(o.files_recycled, 'item')} to the Trash (${formatBytes(o.bytes_freed)}).`];
  if (o.linked_originals_untouched > 0)
    lines.push(
      o.linked_originals_untouched === 1
        ? '1 linked RAW file was left untouched.'
        : `${o.linked_originals_untouched} linked RAW files were left untouched.`,
    );
  if (o.originals_vault_left)
    lines.push(`Left alone on purpose: your protected copy at ${o.originals_vault_left}. Nothing in them was touched.`);
  const errors = o.errors ?? [];
  if (errors.length === 0) return { lines, failed: null, refusals: [] };
  const count = Math.max(o.error_count, errors.length);
  const refusals = errors.slice(0, 20);
  if (count > 20) refusals.push(`…and ${count - 20} more.`);
  return { lines, failed: `Orrerium could not remove ${counted(count, 'item')}`, refusals };
}
