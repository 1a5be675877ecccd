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
import { starterCategories } from './wizard';

let registry: VaultListEntry[] | null = null;
// The preview's cooling-off record: vault path -> Unix second of the first delete request.
const cooling = new Map<string, number>();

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
        entry('Photo Library', root, {
          photo_count: 48213,
          bytes: 3_221_225_472,
          last_opened_at: '2026-12-15T09:30:00Z',
          outside_root: !root.startsWith(`${previewVaultHome}/`),
        }),
      );
    if (demoSwitch() === 'launch') {
      registry.push(entry('Family', `${previewVaultHome}/Family`, { photo_count: 1204, bytes: 104_857_600, last_opened_at: '2026-11-02T18:00:00Z' }));
      // Two archived vaults for the Delete panel: one asked about a day and more ago, one
      // on a stick whose file system has no Trash.
      registry.push(
        entry('Old Scans', `${previewVaultHome}/Old Scans`, { state: 'archived', photo_count: 312, bytes: 734_003_200, last_opened_at: '2025-06-01T12:00:00Z' }),
      );
      registry.push(
        entry('Trip 2019', '/media/you/STICK/Orrerium/Trip 2019', { state: 'archived', photo_count: 88, bytes: 52_428_800, drive: '/media/you/STICK', drive_label: 'STICK' }),
      );
      cooling.set(`${previewVaultHome}/Old Scans`, Math.floor(Date.now() / 1000) - 30 * 3600);
    }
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
  // The wizard's last step switches the starter categories it was told to.
  category_set_enabled: (a) => {
    const starter = starterCategories.find((c) => c.code === a.code);
    if (!starter) throw new Error(`Orrerium has no category called \u201c${String(a.code)}\u201d.`);
    return { code: starter.code, display: starter.display, enabled: Boolean(a.enabled) };
  },
  vault_delete_preview: (a) => {
    const v = find(a.path);
    const blockers: string[] = [];
    if (v.state !== 'archived') blockers.push(`Archive \u201c${v.name}\u201d first. Only an archived vault can be deleted.`);
    if (v.is_current) blockers.push('This is the vault you have open. Open a different vault first.');
    return {
      path: v.path,
      name: v.name,
      confirm_phrase: v.name,
      file_count: v.photo_count * 2 + 5,
      dir_count: 14,
      bytes: v.bytes,
      photo_count: v.photo_count,
      linked_originals_untouched: v.drive ? 0 : 12,
      left_behind: v.drive ? [] : [{ label: 'The protected copy', path: `/media/you/Backup/Orrerium protected copy/${v.name}` }],
      blockers,
    };
  },
  vault_delete_plan: (a) => deletePlan(find(a.path)),
  vault_delete_request: (a) => {
    const v = find(a.path);
    if (v.state !== 'archived') throw new Error(`Archive \u201c${v.name}\u201d first. Only an archived vault can be deleted.`);
    if (!cooling.has(v.path)) cooling.set(v.path, Math.floor(Date.now() / 1000));
    return deletePlan(v);
  },
  vault_delete_guarded: (a) => {
    const v = find(a.path);
    const plan = deletePlan(v);
    if (plan.space.verdict !== 'FITS') throw new Error(plan.space.explanation);
    if (plan.cooling_off.state === 'not_started')
      throw new Error('Ask for this vault to be deleted first \u2014 the wait starts then, and nothing has been touched.');
    if (plan.cooling_off.state === 'waiting')
      throw new Error(`\u201c${v.name}\u201d is still cooling off. Nothing has been touched, and you can move it aside instead if you need the folder out of the way now.`);
    if (String(a.confirm ?? '').trim() !== v.name) throw new Error(`Type the vault's name exactly to confirm: \u201c${v.name}\u201d.`);
    registry = vaults().filter((r) => r !== v);
    cooling.delete(v.path);
    return { files_recycled: v.photo_count * 2 + 5, dirs_recycled: 14, bytes_recycled: v.bytes, linked_originals_untouched: 12, left_behind: [], errors: [] };
  },
  vault_rename_aside: (a) => {
    const v = find(a.path);
    if (a.confirm !== 'MOVE') throw new Error('Type MOVE to move the folder aside.');
    const to = asideName(v.path);
    registry = vaults().filter((r) => r !== v);
    return { from: v.path, to };
  },
});

// The vault move, played out over a few seconds: the open vault (outside the vault places in
// the preview) is copied into the default place, pausing and stopping as asked.
const moveFiles = 48_213 * 2;
const moveBytes = 3_221_225_472;
const moveSeconds = 12;
let move: { name: string; source: string; destination: string; startedAt: number; doneBefore: number; phase: string; ended: number | null } | null =
  null;

function moveFraction(): number {
  if (!move) return 0;
  const running = move.phase === 'copying' ? (Date.now() - move.startedAt) / 1000 / moveSeconds : 0;
  return Math.min(1, move.doneBefore + running);
}

function moveStatus() {
  if (!move) return { active: false, phase: 'idle', name: '', source: '', destination: '', files_done: 0, files_total: 0, bytes_done: 0, bytes_total: 0, eta_seconds: null, refusal: null, done_message: null };
  const f = moveFraction();
  if (move.phase === 'copying' && f >= 1) finishMove();
  const done = move.phase === 'done';
  return {
    active: move.phase === 'copying',
    phase: move.phase,
    name: move.name,
    source: move.source,
    destination: move.destination,
    files_done: Math.round(moveFiles * f),
    files_total: moveFiles,
    bytes_done: Math.round(moveBytes * f),
    bytes_total: moveBytes,
    eta_seconds: move.phase === 'copying' ? Math.round((1 - f) * moveSeconds) * 60 : null,
    refusal: null,
    done_message: done
      ? `\u201c${move.name}\u201d now lives at ${move.destination}. Every file was checked against its original before the old copies were removed.`
      : null,
  };
}

function finishMove() {
  if (!move) return;
  move.phase = 'done';
  const v = vaults().find((r) => r.path === move!.source);
  if (v) {
    v.path = move.destination;
    v.outside_root = false;
  }
  previewState.settings = { ...previewState.settings, library_root: move.destination };
}

function movePlan(path: unknown) {
  const v = find(path);
  const destination = `${previewVaultHome}/${v.name}`;
  const resuming = move !== null && (move.phase === 'paused' || move.phase === 'stopped');
  return {
    name: v.name,
    source: v.path,
    destination,
    files: moveFiles,
    bytes: moveBytes,
    free_bytes: 214_748_364_800,
    resuming,
    files_already_done: resuming ? Math.round(moveFiles * moveFraction()) : 0,
  };
}

registerPreviewAnswers({
  vault_root_status: () => {
    const current = vaults().find((v) => v.is_current);
    const outside = Boolean(current?.outside_root);
    return {
      qz_root: previewVaultHome,
      vault_outside_root: outside,
      sentence: outside
        ? `This vault lives at ${current!.path}, outside ${previewVaultHome}. It keeps working where it is; moving it into ${previewVaultHome} is offered just below.`
        : '',
    };
  },
  vault_move_preview: (a) => {
    if (move?.phase === 'copying') throw new Error('A vault move is already running. Pause or stop it first.');
    return movePlan(a.path);
  },
  vault_move_start: (a) => {
    if (a.confirm !== 'MOVE') throw new Error('Type MOVE to move this vault.');
    if (move?.phase === 'copying') throw new Error('A vault move is already running. Pause or stop it first.');
    const plan = movePlan(a.path);
    const before = plan.resuming ? moveFraction() : 0;
    move = { name: plan.name, source: plan.source, destination: plan.destination, startedAt: Date.now(), doneBefore: before, phase: 'copying', ended: null };
    return plan;
  },
  vault_move_status: () => moveStatus(),
  vault_move_pause: () => {
    if (move?.phase === 'copying') {
      move.doneBefore = moveFraction();
      move.phase = 'paused';
    }
    return null;
  },
  vault_move_stop: () => {
    if (move?.phase === 'copying') {
      move.doneBefore = moveFraction();
      move.phase = 'stopped';
    }
    return null;
  },
});

function asideName(path: string): string {
  const d = new Date();
  const two = (n: number) => String(n).padStart(2, '0');
  return `${path} (pending delete ${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())})`;
}

function deletePlan(v: VaultListEntry) {
  const noBin = v.drive !== '';
  const started = cooling.get(v.path);
  const now = Math.floor(Date.now() / 1000);
  const coolingOff =
    started === undefined
      ? { state: 'not_started' }
      : now - started >= 86_400
        ? { state: 'ready', started_at: started }
        : { state: 'waiting', started_at: started, remaining_seconds: 86_400 - (now - started) };
  return {
    space: noBin
      ? { verdict: 'NO_BIN_ON_VOLUME', explanation: `${v.drive} has no Trash Orrerium can use, so nothing on it can go to the Trash.`, total_bytes: v.bytes }
      : { verdict: 'FITS', explanation: `The Trash on this drive can take ${v.name} and everything else in this delete.`, total_bytes: v.bytes },
    cooling_off: coolingOff,
    recycle_allowed: !noBin && coolingOff.state === 'ready',
    rename_aside_suggestion: asideName(v.path),
    rename_aside_recommended: noBin,
  };
}
