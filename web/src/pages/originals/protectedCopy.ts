// The records the Protected copy page reads, and the wording rules it shares with its tests.

export interface CopyStatus {
  configured: boolean;
  vault_path: string;
  root_path: string;
  reachable: boolean;
  free_bytes: number;
  photos_held: number;
  bytes_held: number;
  photos_total: number;
}

export interface CannotRow {
  reason: string;
  count: number;
  samples: string[];
}

export interface CopyAnalysis {
  configured: boolean;
  vault_path: string;
  vault_reachable: boolean;
  library_path: string;
  photos_scanned: number;
  already_held: number;
  already_held_bytes: number;
  to_copy: number;
  to_copy_bytes: number;
  cannot_copy: number;
  cannot: CannotRow[];
  bytes_required: number;
  destination_free_bytes: number;
  fits: boolean;
}

/** The progress record of a copying run: each event's detail, and its final one. */
export interface RelocateReport {
  phase: string;
  vault_path: string;
  current: string;
  photos_total: number;
  photos_done: number;
  copied: number;
  already_held: number;
  skipped: number;
  bytes_copied: number;
  mb_per_sec: number;
  eta_secs: number | null;
  error_count: number;
  errors: string[];
  stopped_early: boolean;
  manifest_path: string;
  destination_lost: boolean;
}

/** A count in the user's digit grouping. */
export function grouped(n: number | null | undefined): string {
  return Number(n ?? 0).toLocaleString();
}

/** "best copy" for one, "best copies" for any other count. */
export function bestCopies(n: number): string {
  return n === 1 ? 'best copy' : 'best copies';
}

/** The start button's label. */
export function startLabel(toCopy: number): string {
  return toCopy === 0 ? 'Everything is protected' : `Copy ${grouped(toCopy)} ${bestCopies(toCopy)}`;
}

/** The confirmation bar's message. */
export function confirmMessage(toCopy: number, vaultPath: string): string {
  return (
    `Copy ${grouped(toCopy)} ${bestCopies(toCopy)} to ${vaultPath}. Nothing is deleted or moved. ` +
    'Every file is read back and checked byte for byte before it counts. You can pause and resume.'
  );
}

/** What the start sends: a limit above 0, else no limit. */
export function speedArgument(speedLimit: number | null | undefined): number | null {
  return typeof speedLimit === 'number' && Number.isFinite(speedLimit) && speedLimit > 0 ? speedLimit : null;
}

/** The rate with one decimal. */
export function rateText(mbPerSec: number | null | undefined): string {
  const n = Number(mbPerSec ?? 0);
  return `${(Number.isFinite(n) ? n : 0).toFixed(1)} MB/s`;
}

/** The time left: 45s, 2m, 1h 1m; "—" when there is none. */
export function etaText(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds) || seconds <= 0) return '—';
  const s = Math.floor(seconds);
  if (s >= 3600) return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
  if (s >= 60) return `${Math.floor(s / 60)}m`;
  return `${s}s`;
}

/** The line under a shortened list of errors; empty when every error is listed. */
export function showingLine(shown: number, total: number): string {
  return total > shown ? `(showing ${shown} of ${total})` : '';
}
