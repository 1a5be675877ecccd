// The records the Vaults page and the New vault wizard read, and the small rules they share.

import { formatDate } from '../../lib/format';

export interface VaultListEntry {
  path: string;
  name: string;
  created_at: string | null;
  last_opened_at: string | null;
  state: string;
  is_current: boolean;
  reachable: boolean;
  has_catalog: boolean;
  photo_count: number;
  bytes: number;
  stats_stale: boolean;
  stats_at: string | null;
  outside_root: boolean;
  drive: string;
  drive_label: string;
  not_connected: boolean;
  repoint_candidate: { drive: string; label: string; volume_serial: string } | null;
  repoint_label_differs: boolean;
  repoint_blocked: string | null;
}

export interface DriveFacts {
  drive: string;
  filesystem: string;
  free_bytes: number;
  total_bytes: number;
  is_ntfs: boolean;
  below_floor: boolean;
  floor_bytes: number;
  floor_gb: number;
  floor_pct: number;
}

export interface DriveOption {
  drive: string;
  label: string;
  display: string;
  kind: string;
  kind_word: string;
  volume_serial: string;
  filesystem: string;
  is_ntfs: boolean;
  free_bytes: number | null;
  total_bytes: number | null;
  root: string;
  is_default_home: boolean;
  registered: boolean;
  connected: boolean;
  usable: boolean;
  reason: string | null;
  facts: DriveFacts | null;
}

/** A refusal as the error line shows it: the sentence without a leading "Error: ". */
export function refusalText(error: unknown): string {
  const text = error instanceof Error ? error.message : String(error);
  return text.replace(/^Error:\s*/, '');
}

/** "1 vault", "3 vaults · 2 archived"; empty before the list is known. */
export function vaultsSubtitle(rows: VaultListEntry[], loaded: boolean): string {
  if (!loaded || rows.length === 0) return '';
  const active = rows.filter((r) => r.state === 'active').length;
  const archived = rows.filter((r) => r.state === 'archived').length;
  return `${active} ${active === 1 ? 'vault' : 'vaults'}` + (archived > 0 ? ` · ${archived} archived` : '');
}

/** A date chip's text: "never" for a date that was never set. */
export function chipDate(text: string | null | undefined): string {
  return text ? formatDate(text) : 'never';
}

/**
 * What the user can do about a vault in the list whose folder is there but whose catalog is
 * not: reconnect the drive it lives on (an empty folder is what a drive's place looks like
 * while the drive is away), put the folder back, or forget the vault here. Null for the vault
 * that is open (Settings has its own banner for it) and for one that has its catalog or cannot
 * be reached at all.
 */
export function goneVaultSentence(row: VaultListEntry): string | null {
  if (row.is_current || !row.reachable || row.has_catalog) return null;
  return (
    `The catalog of \u201c${row.name}\u201d is not in ${row.path} any more. If this vault is on a drive that is not ` +
    'connected, connect it and press Check again; if its folder was moved, put it back and press Check again. If you ' +
    'no longer need it, press Remove from list: Orrerium forgets it here and deletes nothing.'
  );
}

const goneCatalogOpening = 'The catalog of the library at ';

/**
 * The refusal of opening a vault from the list, as the page shows it. The program's sentence for
 * a gone catalog sends the user to Settings, which offers its way back only for the library in
 * use; for another vault the sentence says what the user can do on this page instead, keeping
 * what the run that found the catalog gone said.
 */
export function openRefusal(row: VaultListEntry, refusal: string): string {
  const gone = goneVaultSentence(row);
  if (!gone || !refusal.startsWith(goneCatalogOpening)) return refusal;
  const told = refusal.indexOf(' The run that found it gone');
  return `${gone} Orrerium has not made a new, empty catalog in its place.${told >= 0 ? refusal.slice(told) : ''}`;
}
