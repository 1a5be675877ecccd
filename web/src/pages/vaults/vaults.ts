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
