// The browser preview's answers for the vault commands, on a made-up registry: the open
// library, plus a second vault with the `launch` demo switch (so the chooser fills the
// window), and the vaults the New vault wizard creates. The `first-run` switch starts with
// no library and no vault at all, as a fresh installation does: the chooser fills the
// window with its Welcome panel until a vault is created or opened.

import { registerPreviewAnswers } from '../../lib/preview/answers';
import { previewState, previewVaultHome } from '../../lib/preview/state';
import { demoSwitch } from '../../lib/shell';
import { vaultDisplayNameProblem, vaultNameProblem } from './nameRule';
import type { DriveOption, VaultListEntry } from './vaults';

let registry: VaultListEntry[] | null = null;

// Runs when the page registry loads this module, before the frame reads the settings.
if (demoSwitch() === 'first-run') previewState.settings = { ...previewState.settings, library_root: null };

function entry(name: string, path: string, extra: Partial<VaultListEntry> = {}): VaultListEntry {
  return {
    path,
    name,
    created_at: '2025-03-07T10:00:00Z',
    last_opened_at: null,
    state: 'active',
    is_current: false,
    reachable: true,
    has_catalog: true,
    photo_count: 0,
    bytes: 0,
    stats_stale: false,
    stats_at: null,
    outside_root: false,
    drive: '',
    drive_label: '',
    not_connected: false,
    repoint_candidate: null,
    repoint_label_differs: false,
    repoint_blocked: null,
    ...extra,
  };
}

function vaults(): VaultListEntry[] {
  if (!registry) {
    const root = String(previewState.settings.library_root ?? '');
    registry = [];
    if (root)
      registry.push(
        entry('Photo Library', root, { photo_count: 48213, bytes: 3_221_225_472, last_opened_at: '2026-12-15T09:30:00Z', outside_root: true }),
      );
    if (demoSwitch() === 'launch')
      registry.push(entry('Family', `${previewVaultHome}/Family`, { photo_count: 1204, bytes: 104_857_600, last_opened_at: '2026-11-02T18:00:00Z' }));
  }
  const current = previewState.settings.library_root;
  for (const v of registry) v.is_current = v.path === current;
  return registry;
}

function find(path: unknown): VaultListEntry {
  const v = vaults().find((r) => r.path === path);
  if (!v) throw new Error(`${String(path)} is not in the list of vaults.`);
  return v;
}

function listed(): VaultListEntry[] {
  return vaults().map((v) => ({ ...v }));
}

const driveOptions: DriveOption[] = [
  {
    drive: '/',
    label: '',
    display: 'Home (/)',
    kind: 'fixed',
    kind_word: 'Internal drive',
    volume_serial: '3f2a-11c0',
    filesystem: 'ext4',
    is_ntfs: true,
    free_bytes: 214_748_364_800,
    total_bytes: 512_110_190_592,
    root: previewVaultHome,
    is_default_home: true,
    registered: true,
    connected: true,
    usable: true,
    reason: null,
    facts: {
      drive: '/',
      filesystem: 'ext4',
      free_bytes: 214_748_364_800,
      total_bytes: 512_110_190_592,
      is_ntfs: true,
      below_floor: false,
      floor_bytes: 25_606_509_530,
      floor_gb: 20,
      floor_pct: 5,
    },
  },
  {
    drive: '/media/you/STICK',
    label: 'STICK',
    display: 'STICK (/media/you/STICK)',
    kind: 'removable',
    kind_word: 'Removable drive',
    volume_serial: '1a2b-3c4d',
    filesystem: 'vfat',
    is_ntfs: false,
    free_bytes: 15_032_385_536,
    total_bytes: 32_010_928_128,
    root: '/media/you/STICK/Orrerium',
    is_default_home: false,
    registered: false,
    connected: true,
    usable: false,
    reason: 'This drive is on a vfat file system, which Orrerium does not keep libraries on. Choose a different drive.',
    facts: null,
  },
];

registerPreviewAnswers({
  vault_list: () => listed(),
  vault_advice: () => [
    `Every vault is a folder in ${previewVaultHome}, or in an Orrerium folder at the top of another drive.`,
    'A drive with a journaled file system (ext4, xfs, btrfs) keeps every file detail; USB sticks formatted vfat or exFAT do not.',
  ],
  vault_suggested_name: () => {
    const names = new Set(vaults().map((v) => v.name.toLowerCase()));
    for (let n = 1; ; n++) {
      const name = n === 1 ? 'My Vault' : `My Vault ${n}`;
      if (!names.has(name.toLowerCase())) return name;
    }
  },
  vault_drive_options: () => driveOptions,
  vault_create: (a) => {
    const name = String(a.name ?? '');
    const problem = vaultNameProblem(name);
    if (problem) throw new Error(problem);
    const option = driveOptions.find((o) => (a.drive ? o.drive === a.drive : o.is_default_home));
    if (!option?.usable) throw new Error('Orrerium cannot make a vault on that drive. Choose a different drive.');
    const path = `${option.root}/${name.trim()}`;
    if (vaults().some((v) => v.path === path)) throw new Error(`A vault called \u201c${name.trim()}\u201d already exists there.`);
    registry!.push(entry(name.trim(), path, { created_at: new Date().toISOString(), last_opened_at: new Date().toISOString() }));
    previewState.settings = { ...previewState.settings, library_root: path, originals_vault_dir: null };
    return previewState.settings;
  },
  vault_open: (a) => {
    const v = find(a.path);
    if (!v.reachable) throw new Error(`Orrerium cannot reach ${v.path}. Plug in its drive and press Check again.`);
    v.last_opened_at = new Date().toISOString();
    previewState.settings = { ...previewState.settings, library_root: v.path };
    return previewState.settings;
  },
  vault_archive: (a) => {
    const v = find(a.path);
    if (v.is_current) throw new Error('Open a different vault first: the open vault cannot be archived.');
    v.state = 'archived';
    return listed();
  },
  vault_unarchive: (a) => {
    find(a.path).state = 'active';
    return listed();
  },
  vault_rename: (a) => {
    const v = find(a.path);
    const problem = vaultDisplayNameProblem(String(a.name ?? ''));
    if (problem) throw new Error(problem);
    v.name = String(a.name).trim();
    return listed();
  },
  vault_forget: (a) => {
    const v = find(a.path);
    if (v.is_current) throw new Error('Open a different vault first: the open vault cannot be removed from the list.');
    registry = vaults().filter((r) => r !== v);
    return listed();
  },
  vault_repoint_drive: () => {
    throw new Error('There is no registered drive to re-point in the demo.');
  },
  reveal_path: () => null,
});
