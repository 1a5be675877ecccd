// The records the Unpack DNGs page reads and the wording rules it shares with its tests: the
// status word of a row, when a row can be ticked, the room message, the confirmations and
// the paging line.

import { formatBytes } from '../../lib/format';

export const PAGE_SIZE = 100;
export const CONFIRM_WORD = 'DELETE';

export type Tab = 'ready' | 'unpacked' | 'cannot';

export interface CannotGroup {
  reason: string;
  reason_one: string;
  count: number;
  samples: string[];
}

export interface Analysis {
  scanned: number;
  last_scan_at: string;
  recoverable_copies: number;
  recoverable_unique: number;
  name_only: number;
  no_original: number;
  not_a_dng: number;
  unsupported: number;
  already_recovered: number;
  already_in_library: number;
  changed: number;
  to_recover: number;
  bytes_required: number;
  destination: string;
  output_example: string;
  library_example?: string;
  destination_free_bytes: number;
  fits: boolean;
  cannot: CannotGroup[];
  refusal: string;
  dngs_recycled: number;
}

export interface FileRow {
  dng_path: string;
  dng_name: string;
  original_name: string;
  bytes: number;
  state: string;
  copies: number;
  verified: boolean;
  output_path: string;
  error: string;
  capture_date: string;
  date_read: boolean;
}

export interface FilesPage {
  rows: FileRow[];
  total: number;
}

/** The scan job's final report. */
export interface ScanReport {
  scanned: number;
  recoverable: number;
  name_only: number;
  no_original: number;
  not_a_dng: number;
  gone: number;
}

/** The run's progress record, as its last event carries it. */
export interface RunReport {
  recovered: number;
  unverified: number;
  xsides_written: number;
  catalog_repointed: number;
  dngs_recycled: number;
  dngs_recycle_bytes: number;
  catalog_not_in_library: number;
  xsides_refused: number;
  dngs_kept_unverified: number;
  dngs_kept_duplicate: number;
  dngs_kept_output_unproven: number;
  dngs_recycle_refused: number;
  corrupt: number;
  in_library: number;
  changed: number;
  dngs_kept_changed: number;
  gone: number;
  failed: number;
  errors: string[];
  error_count: number;
}

export interface UndoReport {
  removed: number;
  dngs_restored: number;
  dngs_restore_failed: number;
  dngs_recycled: number;
}

export type Tone = 'good' | 'warn' | 'neutral' | 'bad';

export const grouped = (n: number | null | undefined): string => Number(n ?? 0).toLocaleString();

/** The status word of a row and the tone of its chip. */
export function statusWord(row: Pick<FileRow, 'state' | 'verified' | 'copies'>): { text: string; tone: Tone } {
  switch (row.state) {
    case 'recovered':
      return row.verified ? { text: 'Unpacked · checked', tone: 'good' } : { text: 'Unpacked · no checksum in the DNG', tone: 'warn' };
    case 'duplicate':
      return { text: 'The same camera RAW file came out of another DNG', tone: 'neutral' };
    case 'name_only':
      return { text: 'Name only', tone: 'neutral' };
    case 'no_original':
      return { text: 'No camera RAW file', tone: 'neutral' };
    case 'not_a_dng':
      return { text: 'Not a DNG', tone: 'neutral' };
    case 'unsupported':
      return { text: 'Not a DNG Orrerium can read', tone: 'neutral' };
    case 'corrupt':
      return { text: 'Kept: did not match', tone: 'warn' };
    case 'changed':
      return { text: 'Not unpacked: it changed', tone: 'warn' };
    case 'in_library':
      return { text: 'Already in your library', tone: 'good' };
    case 'failed':
      return { text: 'Ready: the last run could not finish it', tone: 'neutral' };
    case 'gone':
      return { text: 'Ready: it had moved when Orrerium reached it', tone: 'neutral' };
    default:
      return row.copies > 1 ? { text: `Also in ${grouped(row.copies - 1)} other DNGs`, tone: 'neutral' } : { text: 'Ready', tone: 'neutral' };
  }
}

export const tickable = (row: Pick<FileRow, 'state'>): boolean => row.state === 'found' || row.state === 'failed' || row.state === 'gone';

/** The sentence that holds "Unpack all" back, or '' when nothing does. */
export function roomMessage(a: Analysis | null): string {
  if (!a || a.to_recover <= 0) return '';
  if (a.refusal) return a.refusal;
  if (a.fits) return '';
  const shortfall = Math.max(a.bytes_required - a.destination_free_bytes, 0);
  return (
    `Not enough room: unpacking needs about ${formatBytes(a.bytes_required)} and ${a.destination} has ${formatBytes(a.destination_free_bytes)} free. ` +
    `Nothing has been written. Free up ${formatBytes(shortfall)} on ${a.destination}, or choose a different destination. ` +
    'You can also unpack a smaller selection: tick rows below, and the ticked total shows how much space they need.'
  );
}

/**
 * What the last unpack did, in a sentence above its figures: how many camera RAW files came
 * out and were proven, what became of their DNGs, and how many DNGs were kept (the figures
 * below say why).
 */
export function runSentence(r: Partial<RunReport> | null | undefined): string {
  const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 0);
  const recovered = n(r?.recovered);
  const checked = Math.max(0, recovered - n(r?.unverified));
  const kept =
    n(r?.dngs_kept_unverified) + n(r?.dngs_kept_duplicate) + n(r?.dngs_kept_output_unproven) + n(r?.dngs_recycle_refused) + n(r?.dngs_kept_changed) + n(r?.corrupt);
  const notReached = n(r?.gone) + n(r?.failed) + n(r?.changed);
  const files = (k: number, one: string, many: string) => `${grouped(k)} ${k === 1 ? one : many}`;
  const parts: string[] = [];
  if (recovered === 0) parts.push('Nothing was unpacked.');
  else {
    const proven = checked === recovered ? (recovered === 1 ? ', checked against its DNG’s checksum' : ', each checked against its DNG’s checksum') : checked > 0 ? `, ${grouped(checked)} of them checked against a checksum` : '';
    parts.push(`Unpacked ${files(recovered, 'camera RAW file', 'camera RAW files')}${proven}.`);
  }
  const recycled = n(r?.dngs_recycled);
  if (recycled > 0) parts.push(`${files(recycled, 'DNG', 'DNGs')} went to the Trash, freeing ${formatBytes(n(r?.dngs_recycle_bytes))}.`);
  if (kept > 0) parts.push(`${files(kept, 'DNG was', 'DNGs were')} kept as ${kept === 1 ? 'it was' : 'they were'}; the figures below say why.`);
  if (notReached > 0) parts.push(`${files(notReached, 'DNG was', 'DNGs were')} not unpacked; the figures below say why.`);
  return parts.join(' ');
}

export const tabBadges = (a: Analysis): Record<Tab, number> => ({
  ready: a.to_recover,
  unpacked: a.already_recovered + a.already_in_library,
  cannot: a.name_only + a.no_original + a.not_a_dng + a.unsupported + a.changed,
});

/** One line of why some DNGs cannot be unpacked: the count, then its reason as a sentence. */
export function cannotLine(group: Pick<CannotGroup, 'count' | 'reason' | 'reason_one'>): string {
  const reason = group.count === 1 ? group.reason_one : group.reason;
  return `${grouped(group.count)} ${reason}${/[.!?]$/.test(reason) ? '' : '.'}`;
}

/** The label of a row's tick box. */
export function tickLabel(row: Pick<FileRow, 'original_name' | 'dng_name'>): string {
  return `Tick ${row.original_name || 'the camera RAW file'}, inside ${row.dng_name}`;
}

export function tickAllLabel(shown: number, ticked: number): string {
  return shown > 0 && ticked === shown ? 'Untick all shown' : `Tick all ${grouped(shown)} shown`;
}

export function showingLine(offset: number, rows: number, total: number): string {
  return `Showing ${grouped(offset + 1)}–${grouped(Math.min(offset + rows, total))} of ${grouped(total)}`;
}

const safety =
  "Orrerium checks each one against its DNG's own checksum first. Each DNG then goes to the Trash, where it stays until you empty the Trash. " +
  'A DNG with no checksum, one that does not match, or one that has changed since Orrerium looked is kept and named. ' +
  `"Undo the last unpack" puts every DNG back. Type ${CONFIRM_WORD} to unpack them.`;

export function tickedConfirmText(count: number, bytes: number): string {
  return `Unpacks the camera RAW files inside ${grouped(count)} ticked DNGs (about ${formatBytes(bytes)}) into their month folders. Nothing else on the list is touched. ${safety}`;
}

export function allConfirmText(a: Analysis): string {
  return `Unpacks ${grouped(a.to_recover)} camera RAW files (${formatBytes(a.bytes_required)}) from ${grouped(a.recoverable_copies)} DNGs into their month folders. ${safety}`;
}

export function undoConfirmText(dngsRecycled: number): string {
  return (
    `The ${grouped(dngsRecycled)} DNGs of the last unpack come back from the Trash and become the best copies again. ` +
    'The camera RAW files it unpacked go to the Trash instead; the xsides beside them stay where they are. ' +
    'Nothing is permanently deleted, but a DNG cannot come back once the Trash has been emptied.'
  );
}

/** Ticked map → total bytes. */
export const tickedBytes = (ticked: Map<string, number>): number => [...ticked.values()].reduce((sum, n) => sum + n, 0);
