// The New vault wizard's steps and the rules that turn its choices into the new vault's
// settings. A step is one entry in `wizardSteps`: adding a step is one entry here (in its
// place in the order), its fields in `VaultSetupChoices`, one body and one review row in the
// wizard; the rail's numbers, Back, Next and the Change buttons follow by themselves.
//
// Four steps join once Orrerium can act on their choices, in this order:
//   Where · Folders · Source files · Protected copy · Words · Categories · Sharing · Review
// - Folders: the dated folder shape, written as `library_layout`; waits for the library
//   layout commands (`library_layout_status`, `library_restructure_*`).
// - Protected copy: waits for `originals_default_choice` and `originals_folder_check`, and
//   writes `originals_vault_dir`.
// - Categories: waits for `category_set_enabled` (and `categories_list`).
// - Sharing: waits for `training_consent_disclosure` and `training_photos_set`, and writes
//   `steward_sharing`.

import { formatBytes } from '../../lib/format';
import type { Settings } from '../../lib/settings';
import type { DriveOption } from './vaults';

export type StepId = 'where' | 'sources' | 'words' | 'review';

export interface WizardStep {
  id: StepId;
  label: string;
  title: string;
}

export const wizardSteps: WizardStep[] = [
  { id: 'where', label: 'Where', title: 'Name your vault' },
  { id: 'sources', label: 'Source files', title: 'Your source files' },
  { id: 'words', label: 'Words', title: 'Words inside pictures' },
  { id: 'review', label: 'Review', title: 'Review and create' },
];

export interface VaultSetupChoices {
  vaultName: string;
  vaultDrive: string;
  videoPolicy: 'move_videos_to_folder' | 'ignore_videos';
  ocrOnImport: boolean;
  transferMode: 'copy' | 'move';
}

export function initialChoices(): VaultSetupChoices {
  return {
    vaultName: '',
    vaultDrive: '',
    videoPolicy: 'ignore_videos',
    ocrOnImport: false,
    transferMode: 'copy',
  };
}

/** Whether the user changed any choice from the ones the wizard opened with. */
export function choicesDiffer(a: VaultSetupChoices, b: VaultSetupChoices): boolean {
  return (Object.keys(a) as (keyof VaultSetupChoices)[]).some((key) =>
    key === 'vaultName' ? a.vaultName.trim() !== b.vaultName.trim() : a[key] !== b[key],
  );
}

/**
 * Whether an Enter key press in the step's body means "go on": pressed in a text field, a
 * radio or a check box, without a modifier and not while an input method composes. Enter on
 * a button, a link or a disclosure keeps its own meaning.
 */
export function enterMovesOn(
  event: { key: string; altKey: boolean; ctrlKey: boolean; metaKey: boolean; shiftKey: boolean; isComposing?: boolean },
  target: { tagName: string; getAttribute(name: string): string | null } | null,
): boolean {
  if (event.key !== 'Enter' || event.altKey || event.ctrlKey || event.metaKey || event.shiftKey || event.isComposing) return false;
  if (!target || target.tagName !== 'INPUT') return false;
  const type = (target.getAttribute('type') ?? 'text').toLowerCase();
  return ['text', 'search', 'radio', 'checkbox'].includes(type);
}

/** The settings the new vault starts with: the ones read after creation, with the choices laid over. */
export function settingsFromChoices(read: Settings, choices: VaultSetupChoices): Settings {
  return {
    ...read,
    video_import_policy: choices.videoPolicy,
    full_copy_quality: 'q85',
    ocr_on_import: choices.ocrOnImport,
    originals_transfer_mode: choices.transferMode,
  };
}

/** The drive the wizard shows: the chosen one, else the default home's. */
export function chosenOption(options: DriveOption[], vaultDrive: string): DriveOption | null {
  const wanted = vaultDrive.toLowerCase();
  return (wanted && options.find((o) => o.drive.toLowerCase() === wanted)) || options.find((o) => o.is_default_home) || null;
}

export interface DriveStatusLine {
  line: string;
  tone: 'ok' | 'warn' | 'bad';
  note: string | null;
  blocksNext: boolean;
  checkAgain: boolean;
}

export function driveStatusLine(o: DriveOption): DriveStatusLine {
  if (!o.connected)
    return {
      line: `${o.display} · ${o.kind_word} · not connected`,
      tone: 'bad',
      note: `Drive ${o.display} is not connected. Plug it in and press Check again, or choose a different drive.`,
      blocksNext: true,
      checkAgain: true,
    };
  const f = o.facts;
  if (!f)
    return {
      line: `${o.display} · ${o.kind_word}`,
      tone: 'bad',
      note: "Orrerium could not read this drive's details. Press Check again.",
      blocksNext: !o.is_default_home,
      checkAgain: true,
    };
  const pct = f.total_bytes > 0 ? ((f.free_bytes / f.total_bytes) * 100).toFixed(1) : '0';
  const line = `${f.drive} · ${f.filesystem} · ${formatBytes(f.free_bytes)} free of ${formatBytes(f.total_bytes)} (${pct}%)`;
  if (!f.is_ntfs) {
    const fs = f.filesystem.trim() || 'an unknown file system';
    return {
      line,
      tone: 'bad',
      note:
        o.reason ??
        `Orrerium keeps vaults on local file systems that keep every file detail, such as ext4, xfs or btrfs. This drive is ${fs}. Choose a different drive.`,
      blocksNext: true,
      checkAgain: false,
    };
  }
  if (f.below_floor) {
    const floor = formatBytes(f.floor_bytes);
    return {
      line,
      tone: 'warn',
      note: `This drive has ${formatBytes(f.free_bytes)} free. Orrerium keeps at least ${floor} free on it — the greater of ${f.floor_gb} GB and ${f.floor_pct}% of the drive — so the system always has room to work. You can create the vault here, but imports will not start until more than ${floor} is free. Free some space, choose a different drive, or lower the floor in Settings › Power.`,
      blocksNext: false,
      checkAgain: false,
    };
  }
  return { line, tone: 'ok', note: null, blocksNext: false, checkAgain: false };
}

/** The picker's note under a drive. */
export function optionNote(o: DriveOption): string {
  if (!o.connected) return 'Not connected. Plug it in and press Check again.';
  // A mount without a block device Orrerium can name (a bind mount, say) is "other" here,
  // yet a vault may live on it when its file system keeps every detail: only a refused one
  // is said to be refused.
  if (o.kind === 'other' && !o.usable) return 'Orrerium does not make vaults here.';
  if (!o.is_ntfs) return `${o.filesystem || 'Unknown'} — Orrerium does not keep vaults on this file system.`;
  const bytes = o.free_bytes != null && o.total_bytes != null ? ` · ${formatBytes(o.free_bytes)} free of ${formatBytes(o.total_bytes)}` : '';
  return `${o.kind_word} · ${o.filesystem}${bytes}`;
}
