// The "Vault & folders" screen's records and the rules its sections follow: which vault is
// open, which registered drives are missing, when the move panel shows and what its lines
// say, and the values the working-copy settings are saved with.

import { formatBytes } from '../../lib/format';
import type { VaultListEntry } from '../vaults/vaults';

export interface VaultMoveStatus {
  active: boolean;
  phase: string;
  name: string;
  source: string;
  destination: string;
  files_done: number;
  files_total: number;
  bytes_done: number;
  bytes_total: number;
  eta_seconds: number | null;
  refusal: string | null;
  done_message: string | null;
}

export interface VaultMovePreview {
  name: string;
  source: string;
  destination: string;
  files: number;
  bytes: number;
  free_bytes: number | null;
  resuming: boolean;
  files_already_done: number;
}

export interface VaultRootStatus {
  qz_root: string;
  vault_outside_root: boolean;
  sentence: string;
}

export interface CacheStatus {
  bytes: number;
  count: number;
}

export const idleMoveStatus: VaultMoveStatus = {
  active: false,
  phase: 'idle',
  name: '',
  source: '',
  destination: '',
  files_done: 0,
  files_total: 0,
  bytes_done: 0,
  bytes_total: 0,
  eta_seconds: null,
  refusal: null,
  done_message: null,
};

/** How often a running move is asked for its status. */
export const MOVE_POLL_MS = 700;

/** The place vaults live when the back end has not said: the Pictures folder's Orrerium. */
export const DEFAULT_PLACE = 'Pictures/Orrerium';

const plural = (n: number, one: string, many: string) => (n === 1 ? one : many);
const count = (n: number) => Number(n ?? 0).toLocaleString();

/** A move that ended paused or stopped, and can be resumed. */
export function moveStopped(status: VaultMoveStatus): boolean {
  return !status.active && (status.phase === 'paused' || status.phase === 'stopped');
}

/** Whether the move panel shows: only with an open vault, and only when there is a move to offer or follow. */
export function movePanelShown(current: VaultListEntry | null, root: VaultRootStatus | null, status: VaultMoveStatus): boolean {
  if (!current) return false;
  return Boolean(root?.vault_outside_root) || status.active || moveStopped(status) || status.phase === 'done';
}

/** For each missing drive, the first vault on it in list order. */
export function missingDrives(vaults: readonly VaultListEntry[]): VaultListEntry[] {
  const seen = new Set<string>();
  const out: VaultListEntry[] = [];
  for (const v of vaults) {
    if (!v.not_connected || !v.drive || seen.has(v.drive)) continue;
    seen.add(v.drive);
    out.push(v);
  }
  return out;
}

/** A drive as a sentence names it: with its label after a spaced dash when it has one. */
export function driveDisplay(drive: string, label: string): string {
  return label ? `${drive} — ${label}` : drive;
}

/** The re-point proposal for a missing drive whose serial turned up under another path. */
export function proposalSentence(e: VaultListEntry): string {
  const c = e.repoint_candidate!;
  const trimmedLabel = e.drive_label.trim();
  const l = trimmedLabel || e.drive;
  if (e.repoint_label_differs)
    return `The drive on ${c.drive} calls itself "${c.label}" but reports the serial Orrerium recorded for "${l}" (${c.volume_serial}). The name is different; the serial is the same.`;
  const first = trimmedLabel ? `This looks like ${trimmedLabel}, now on ${c.drive}.` : `This looks like the drive that was on ${e.drive}, now on ${c.drive}.`;
  return `${first} The drive on ${c.drive} reports the same serial Orrerium recorded for ${l} (${c.volume_serial}).`;
}

/** A re-point failure as the screen shows it: a leading "Error:" and the space after it removed. */
export function repointFailure(error: unknown): string {
  const text = error instanceof Error ? error.message : String(error);
  return text.replace(/^Error:\s*/, '');
}

/** A failure of the move panel's commands, as received. */
export function moveFailure(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/** "<photos> photos · <size>", with " · opened <date>" added by the caller. */
export function vaultFacts(v: VaultListEntry): string {
  return `${count(v.photo_count)} ${plural(v.photo_count, 'photo', 'photos')} · ${formatBytes(v.bytes)}`;
}

/** The switch button's label. */
export function switchLabel(others: number): string {
  return others > 0 ? `Switch vault (${count(others)} ${plural(others, 'other', 'others')})…` : 'Manage vaults…';
}

/** " · about <m> minutes left", or nothing without an estimate. */
export function minutesLeft(eta: number | null | undefined): string {
  if (eta === null || eta === undefined || !Number.isFinite(eta) || eta === 0) return '';
  const m = Math.round(eta / 60);
  return ` · about ${m} ${plural(m, 'minute', 'minutes')} left`;
}

/** The running move's line under its progress bar. */
export function moveLine(s: VaultMoveStatus): string {
  return (
    `${s.phase} · ${count(s.files_done)} of ${count(s.files_total)} files · ${formatBytes(s.bytes_done)} of ${formatBytes(s.bytes_total)}` +
    minutesLeft(s.eta_seconds)
  );
}

export function stoppedSentence(s: VaultMoveStatus): string {
  return `Stopped after ${count(s.files_done)} of ${count(s.files_total)} files. Nothing has been deleted. Resume carries on from what is already proved.`;
}

export function previewLine(p: VaultMovePreview): string {
  return (
    `${count(p.files)} ${plural(p.files, 'file', 'files')}, ${formatBytes(p.bytes)}, moving to ${p.destination}` +
    (p.resuming ? ` · resuming: ${count(p.files_already_done)} already copied and proved` : '')
  );
}

/** The parts of the typed move confirmation, taken from the preview or else the status. */
export function confirmParts(p: VaultMovePreview | null, s: VaultMoveStatus) {
  return {
    files: count(p ? p.files : s.files_total),
    size: p ? `, ${formatBytes(p.bytes)} altogether,` : '',
    destination: p ? p.destination : s.destination,
    source: p ? p.source : s.source,
  };
}

/** The hint under the library folder: the back end's sentence for a vault outside, else the place vaults live. */
export function libraryHint(root: VaultRootStatus | null): string {
  if (root?.vault_outside_root) return root.sentence;
  const place = root ? root.qz_root : DEFAULT_PLACE;
  return `Every best copy lives here in dated folders (2024/07). RAW files, JPEGs, PNGs, HEICs: all of them, side by side. Their xsides (the .xmp files beside them) sit next to them. Every vault lives in ${place} or on a drive you added, one folder per vault. To work on a different one, switch vaults.`;
}

/** The long edge a working copy is saved with. */
export function clampLongEdge(value: number): number {
  if (!Number.isFinite(value)) return 3840;
  return Math.min(32000, Math.max(640, Math.round(value)));
}

/** "<GB> GB limit. …" for the cache slider. */
export function cacheLimitText(mb: number): string {
  return `${(mb / 1024).toFixed(1)} GB limit. Past this, the oldest working copies are removed.`;
}

export const qualityChoices = [
  { value: 'q85', title: '85', tag: 'smaller files, visible loss on fine detail' },
  { value: 'q92', title: '92', tag: 'the default. Leave this alone unless you know why' },
  { value: 'q95', title: '95', tag: 'larger files, no visible gain' },
  { value: 'tiff', title: 'Lossless TIFF', tag: "about five times the size, and it cannot carry an xside's data" },
] as const;

/** The answer of `storage_report`, as far as the screen reads it. */
export interface StorageReport {
  tiers: { tier: string; count?: number; bytes: number }[];
  archive_bytes: number;
  backups_bytes: number;
}

/** One folder of `storage_locations`. */
export interface StorageLocation {
  key: string;
  label: string;
  path: string;
  what: string;
  exists: boolean;
  bytes: number | null;
  free_bytes: number | null;
  movable: boolean;
  inactive: boolean;
}

export interface FullCopyStatus {
  raw_photos: number;
  with_full: number;
  bytes: number;
  missing_codec: string | null;
  with_xmp: number;
}

// The catalog sends its own names for the kinds of file it keeps; each reads as the user
// knows that kind from the rest of the program.
const tierLabels: Record<string, string> = {
  library: 'Library',
  thumbnails: 'Thumbnails',
  working_copies: 'Working copies',
  full_quality: 'Quick-View Copies',
  original_copy: 'Library copies',
  thumb: 'Thumbnails',
  screen: 'Working copies',
  full: 'Quick-View Copies',
  hq: 'Large previews',
  daily: 'Daily copies',
  enhanced: 'Enhanced copies',
};

/** A storage tier's label; a tier the program has no word for is shown under its own name. */
export function tierLabel(tier: string): string {
  return Object.hasOwn(tierLabels, tier) ? tierLabels[tier] : tier;
}

/** The stat chips of "Where everything is": one per tier, then the archive and the backups. */
export function storageChips(report: StorageReport | null): { label: string; value: string }[] {
  if (!report) return [];
  const tiers = Array.isArray(report.tiers) ? report.tiers : [];
  return [
    ...tiers.map((t) => ({ label: tierLabel(String(t.tier)), value: formatBytes(Number(t.bytes) || 0) })),
    { label: 'duplicates archive', value: formatBytes(Number(report.archive_bytes) || 0) },
    { label: 'backups', value: formatBytes(Number(report.backups_bytes) || 0) },
  ];
}

/** The Quick-View Copy line, or "" when the library holds no RAW file. */
export function quickViewLine(status: FullCopyStatus | null): string {
  if (!status || !(status.raw_photos > 0)) return '';
  return ` ${status.with_full.toLocaleString()} of ${status.raw_photos.toLocaleString()} RAW files have one, using ${formatBytes(status.bytes)}. `;
}

/** The size line of one folder. */
export function locationSize(l: StorageLocation): string {
  const size = l.bytes === null || l.bytes === undefined ? 'size not measured yet' : formatBytes(l.bytes);
  return l.free_bytes === null || l.free_bytes === undefined ? size : `${size} · ${formatBytes(l.free_bytes)} free on this drive`;
}
