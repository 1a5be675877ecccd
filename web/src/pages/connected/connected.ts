// The Connected libraries page's words: what a test report, a paused run and a finished
// comparison say. Everything counted comes from the back end; this only phrases it.

import { formatBytes, formatDateTime, parseStamp } from '../../lib/format';

export interface ProbeReport {
  version: string;
  asset_total: number | null;
  image_count: number | null;
  video_count: number | null;
  permissions: string[] | null;
  missing_permissions: string[];
  extra_permissions?: string[];
  trash_days: number | null;
  key_sent_unencrypted: boolean;
}

export interface AddressCheck {
  clean: string | null;
  unencrypted: boolean;
  refused: string | null;
}

export interface ConnectionStatus {
  address: string | null;
  key_in_memory: boolean;
  resumable_job_id: number | null;
  last_report: CompareReport | null;
  has_library: boolean;
}

export interface IndexCounts {
  listed: number;
  fingerprinted: number;
  without_fingerprint: number;
  external_library?: number;
  unreadable: number;
  videos: number;
  bytes_known: number;
  repeated?: number;
}

export interface Tally {
  local_checked: number;
  local_read: number;
  local_skipped_by_size: number;
  local_unreadable: number;
  local_bytes_read: number;
  matched_files: number;
  matched_assets: number;
  matched_bytes: number;
}

export interface CompareReport {
  phase: string;
  address: string;
  server: IndexCounts;
  tally: Tally;
  library_total: number;
  current: string;
  resume_prints?: string;
  finished_at?: string;
}

export const grouped = (n: number): string => n.toLocaleString();

/** "1 file", "3 files"; `plural` for words that do not take an s. */
export function counted(n: number, word: string, plural = `${word}s`): string {
  return `${grouped(n)} ${n === 1 ? word : plural}`;
}

export const ADVICE =
  'Orrerium only needs asset.read and asset.statistics. Make a new key with just those two, so a mistake could never change anything in Immich.';

export function trashLine(days: number | null | undefined): { tone: 'good' | 'warn'; pill: string; text: string } {
  if (typeof days === 'number' && days > 0) {
    return { tone: 'good', pill: 'Trash is on', text: `Immich keeps deleted files for ${counted(days, 'day')} before they are gone for good.` };
  }
  if (days === 0) {
    return {
      tone: 'warn',
      pill: 'Trash is off',
      text: "Immich's trash is turned off, so a delete there could not be undone. Orrerium will not delete anything from it.",
    };
  }
  return { tone: 'warn', pill: 'Trash is off', text: "Orrerium could not tell whether Immich's trash is on. It will not delete anything from it." };
}

export function missingKeyLine(missing: string[]): string {
  if (missing.length === 0) return '';
  const names = missing.join(' and ');
  return `This key cannot yet do everything the comparison needs: it is missing ${names}. Make a new key in Immich and tick ${names}.`;
}

export function extraKeyLine(extra: string[] | undefined): string {
  const list = extra ?? [];
  if (list.length === 0) return '';
  const first = list.includes('all') ? 'This key can do everything in Immich, including deleting files.' : `This key can also do ${list.join(', ')}.`;
  return `${first} ${ADVICE}`;
}

export function pausedSentence(report: CompareReport): string {
  if (report.phase === 'listing' || report.library_total === 0) {
    return "Paused while reading Immich's list of files. Press “Resume the comparison” to read it again and carry on.";
  }
  return `${grouped(report.tally.local_checked)} of ${counted(report.library_total, 'best copy', 'best copies')} compared so far. Press “Resume the comparison” to carry on from there.`;
}

function externalSentence(x: number): string {
  if (x === 0) return '';
  if (x === 1) return ' 1 of them comes from an External Library, so Orrerium cannot compare it.';
  return ` ${grouped(x)} of them come from an External Library, so Orrerium cannot compare them.`;
}

function unreadableSentence(n: number): string {
  if (n === 0) return '';
  const what = n === 1 ? '1 best copy, so it was not checked' : `${grouped(n)} best copies, so they were not checked`;
  return ` Orrerium could not read ${what}. If a drive is not connected, plug it in and compare again.`;
}

export function headline(report: CompareReport): string {
  const L = report.server.listed;
  const M = report.tally.matched_assets;
  const X = report.server.external_library ?? 0;
  const unreadable = report.tally.local_unreadable;
  if (L === 0) return 'Immich holds no files this key can see, so there is nothing to compare.';
  if (report.server.fingerprinted === 0) {
    if (X === L) {
      return L === 1
        ? 'All 1 file in Immich comes from an External Library, so Orrerium cannot compare it.'
        : `All ${grouped(L)} files in Immich come from an External Library, so Orrerium cannot compare them.`;
    }
    return `Immich listed ${counted(L, 'file')} but gave no way to tell which are the same, so Orrerium could not compare them.${externalSentence(X)}`;
  }
  if (M === 0) {
    const first =
      unreadable > 0
        ? `None of the best copies Orrerium could read is identical to one of Immich's ${counted(L, 'file')}.`
        : `None of Immich's ${counted(L, 'file')} is identical to a best copy in your vault.`;
    return `${first}${externalSentence(X)}${unreadableSentence(unreadable)}`;
  }
  return `${grouped(M)} of Immich's ${counted(L, 'file')} ${M === 1 ? 'is' : 'are'} identical to a best copy in your vault (${formatBytes(report.tally.matched_bytes)}).${externalSentence(X)}${unreadableSentence(unreadable)}`;
}

export function finishLine(report: CompareReport): string {
  let line = 'Compared';
  if (report.address) line += ` with ${report.address}`;
  // In the program's own date form; a time it cannot read is left out rather than guessed.
  if (report.finished_at && parseStamp(report.finished_at)) line += ` on ${formatDateTime(report.finished_at)}`;
  return `${line}.`;
}

export function mostUnread(report: CompareReport): boolean {
  return report.tally.local_unreadable > 0 && 2 * report.tally.local_unreadable > report.tally.local_checked;
}

export function resultChips(report: CompareReport): { label: string; value: string }[] {
  const s = report.server;
  const t = report.tally;
  const chips = [
    { label: 'Files in Immich', value: grouped(s.listed) },
    { label: 'Identical to a best copy', value: grouped(t.matched_assets) },
    { label: 'Their size', value: formatBytes(t.matched_bytes) },
    { label: 'Not identical', value: grouped(Math.max(0, s.fingerprinted - t.matched_assets)) },
    { label: 'Best copies in your vault', value: grouped(report.library_total) },
    { label: 'Best copies read', value: grouped(t.local_read) },
  ];
  const optional: [string, number][] = [
    ['Skipped: no file that size in Immich', t.local_skipped_by_size],
    ['Could not be read', t.local_unreadable],
    ['Immich files with no fingerprint', s.without_fingerprint],
    ['In an External Library (cannot be compared)', s.external_library ?? 0],
    ['Listed twice by Immich, counted once', s.repeated ?? 0],
  ];
  for (const [label, n] of optional) if (n > 0) chips.push({ label, value: grouped(n) });
  return chips;
}

/** The job card's caption while a comparison runs. */
export function jobCaption(detail: Record<string, unknown> | null): string {
  if (!detail) return '';
  if (detail.phase === 'listing') {
    const listed = (detail.server as IndexCounts | undefined)?.listed ?? 0;
    return listed > 0 ? `Reading Immich's list of files: ${grouped(listed)} so far` : "Reading Immich's list of files";
  }
  return typeof detail.current === 'string' ? detail.current : '';
}

export type CanCompare = { ok: true } | { ok: false; reason: string };

export function canCompare(busy: boolean, hasLibrary: boolean, keyHeld: boolean): CanCompare {
  if (busy) return { ok: false, reason: '' };
  if (!hasLibrary) return { ok: false, reason: 'Open a vault first. The comparison looks at the best copies in your vault.' };
  if (!keyHeld) return { ok: false, reason: 'Test the connection first. Orrerium needs your API key.' };
  return { ok: true };
}
