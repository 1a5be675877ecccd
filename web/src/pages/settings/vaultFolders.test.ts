import { describe, expect, it } from 'vitest';
import type { VaultListEntry } from '../vaults/vaults';
import {
  cacheLimitText,
  clampLongEdge,
  confirmParts,
  idleMoveStatus,
  locationSize,
  quickViewLine,
  storageChips,
  tierLabel,
  type StorageLocation,
  libraryHint,
  minutesLeft,
  missingDrives,
  moveLine,
  movePanelShown,
  moveStopped,
  previewLine,
  proposalSentence,
  repointFailure,
  stoppedSentence,
  switchLabel,
  type VaultMoveStatus,
} from './vaultFolders';
import { builtSections, resolveSettingsFocus, screenOf, settingsFocusBuilt } from './model';

function vault(name: string, extra: Partial<VaultListEntry> = {}): VaultListEntry {
  return {
    path: `/v/${name}`,
    name,
    created_at: null,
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

const status = (extra: Partial<VaultMoveStatus>): VaultMoveStatus => ({ ...idleMoveStatus, ...extra });

describe('the Vault & folders screen', () => {
  it('lists each missing drive once, by its first vault in list order', () => {
    const list = [
      vault('A', { drive: '/media/E', not_connected: true }),
      vault('B', { drive: '/media/E', not_connected: true }),
      vault('C', { drive: '', not_connected: true }),
      vault('D', { drive: '/media/F', not_connected: false }),
    ];
    expect(missingDrives(list).map((v) => v.name)).toEqual(['A']);
  });

  it('words the re-point proposal with and without a label, and when the label differs', () => {
    const c = { drive: '/media/G', label: 'Other', volume_serial: 'ab-12' };
    expect(proposalSentence(vault('A', { drive: '/media/E', drive_label: ' Backup ', repoint_candidate: c }))).toBe(
      'This looks like Backup, now on /media/G. The drive on /media/G reports the same serial Orrerium recorded for Backup (ab-12).',
    );
    expect(proposalSentence(vault('A', { drive: '/media/E', repoint_candidate: c }))).toBe(
      'This looks like the drive that was on /media/E, now on /media/G. The drive on /media/G reports the same serial Orrerium recorded for /media/E (ab-12).',
    );
    expect(proposalSentence(vault('A', { drive: '/media/E', drive_label: 'Backup', repoint_candidate: c, repoint_label_differs: true }))).toBe(
      'The drive on /media/G calls itself "Other" but reports the serial Orrerium recorded for "Backup" (ab-12). The name is different; the serial is the same.',
    );
  });

  it('strips only a leading "Error:" from a re-point failure', () => {
    expect(['Error:   drive gone', 'An Error: inside', 'error: lower'].map((t) => repointFailure(new Error(t)))).toEqual([
      'drive gone',
      'An Error: inside',
      'error: lower',
    ]);
  });

  it('shows the move panel only with an open vault and a move to offer or follow', () => {
    const open = vault('A', { is_current: true });
    const outside = { qz_root: '/p', vault_outside_root: true, sentence: 's' };
    const inside = { ...outside, vault_outside_root: false };
    expect(movePanelShown(null, outside, status({ active: true }))).toBe(false);
    expect(movePanelShown(open, inside, idleMoveStatus)).toBe(false);
    expect(movePanelShown(open, null, idleMoveStatus)).toBe(false);
    expect(movePanelShown(open, outside, idleMoveStatus)).toBe(true);
    for (const s of [status({ active: true, phase: 'copying' }), status({ phase: 'paused' }), status({ phase: 'stopped' }), status({ phase: 'done' })])
      expect(movePanelShown(open, inside, s)).toBe(true);
    expect(moveStopped(status({ active: true, phase: 'paused' }))).toBe(false);
  });

  it('rounds the time left to whole minutes and leaves it out without an estimate', () => {
    expect([20, 90, 60, 0, null].map(minutesLeft)).toEqual([' · about 0 minutes left', ' · about 2 minutes left', ' · about 1 minute left', '', '']);
    expect(moveLine(status({ phase: 'copying', files_done: 3, files_total: 10, bytes_done: 1024, bytes_total: 4096, eta_seconds: 60 }))).toBe(
      'copying · 3 of 10 files · 1.0 KB of 4.0 KB · about 1 minute left',
    );
  });

  it('writes the stopped sentence, the preview line and the confirmation parts', () => {
    const stopped = status({ phase: 'stopped', files_done: 120, files_total: 4000, source: '/old', destination: '/new' });
    expect(stoppedSentence(stopped)).toBe(
      `Stopped after 120 of ${(4000).toLocaleString()} files. Nothing has been deleted. Resume carries on from what is already proved.`,
    );
    const p = { name: 'A', source: '/a', destination: '/b', files: 1, bytes: 2048, free_bytes: null, resuming: true, files_already_done: 0 };
    expect(previewLine(p)).toBe('1 file, 2.0 KB, moving to /b · resuming: 0 already copied and proved');
    expect(confirmParts(p, stopped)).toEqual({ files: '1', size: ', 2.0 KB altogether,', destination: '/b', source: '/a' });
    expect(confirmParts(null, stopped)).toEqual({ files: (4000).toLocaleString(), size: '', destination: '/new', source: '/old' });
  });

  it('names the vault place in the hint, the fallback only without a root status', () => {
    expect(libraryHint(null)).toContain('Every vault lives in Pictures/Orrerium or on a drive');
    expect(libraryHint({ qz_root: '', vault_outside_root: false, sentence: 'x' })).toContain('Every vault lives in  or on a drive');
    expect(libraryHint({ qz_root: '/q', vault_outside_root: true, sentence: 'Outside.' })).toBe('Outside.');
  });

  it('clamps the long edge, writes the cache limit and counts the other vaults', () => {
    expect([100, 9000, 40000, Number.NaN].map(clampLongEdge)).toEqual([640, 9000, 32000, 3840]);
    expect(cacheLimitText(25600)).toBe('25.0 GB limit. Past this, the oldest working copies are removed.');
    expect([0, 1, 2].map(switchLabel)).toEqual(['Manage vaults…', 'Switch vault (1 other)…', 'Switch vault (2 others)…']);
  });

  it('offers every built section in the bar and the links', () => {
    expect(builtSections(screenOf('storage')!).map((s) => s.key)).toEqual(['vault', 'storage', 'locations', 'full-quality', 'rawreturn']);
    expect(settingsFocusBuilt('locations')).toBe(true);
    expect(settingsFocusBuilt('rawreturn')).toBe(true);
    expect(settingsFocusBuilt('rawvault')).toBe(true);
    expect(settingsFocusBuilt('cache')).toBe(true);
    expect(settingsFocusBuilt('vault')).toBe(true);
    expect(resolveSettingsFocus('storage')).toEqual({ screen: 'storage', section: 'storage' });
  });
});

describe('where everything is', () => {
  it('labels the tiers the program knows and shows any other under its own name', () => {
    expect(['library', 'thumbnails', 'working_copies', 'full_quality'].map(tierLabel)).toEqual(['Library', 'Thumbnails', 'Working copies', 'Quick-View Copies']);
    // The catalog's own names read as the same kinds of file.
    expect(['original_copy', 'thumb', 'screen', 'full'].map(tierLabel)).toEqual(['Library copies', 'Thumbnails', 'Working copies', 'Quick-View Copies']);
    // Names that happen to be properties of every object are not labels.
    expect(['toString', 'constructor', 'mystery'].map(tierLabel)).toEqual(['toString', 'constructor', 'mystery']);
  });

  it('has one chip per tier, then the archive and the backups, and none without a report', () => {
    expect(storageChips(null)).toEqual([]);
    expect(storageChips({ tiers: [{ tier: 'thumb', bytes: 2048 }], archive_bytes: 0, backups_bytes: 1536 })).toEqual([
      { label: 'Thumbnails', value: '2.0 KB' },
      { label: 'duplicates archive', value: '0 B' },
      { label: 'backups', value: '1.5 KB' },
    ]);
  });

  it('says how many RAW files have a Quick-View Copy only when the library holds RAW files', () => {
    const status = { raw_photos: 1200, with_full: 1180, bytes: 5 * 1024 ** 3, missing_codec: null, with_xmp: 0 };
    expect(quickViewLine(status)).toBe(' 1,180 of 1,200 RAW files have one, using 5.0 GB. ');
    expect(quickViewLine({ ...status, raw_photos: 0 })).toBe('');
    expect(quickViewLine(null)).toBe('');
  });

  it.each([
    [{ bytes: null, free_bytes: null }, 'size not measured yet'],
    [{ bytes: 0, free_bytes: null }, '0 B'],
    [{ bytes: 1024, free_bytes: 3 * 1024 ** 3 }, '1.0 KB · 3.0 GB free on this drive'],
    [{ bytes: null, free_bytes: 1024 }, 'size not measured yet · 1.0 KB free on this drive'],
  ])('a folder with %o reads “%s”', (sizes, text) => {
    const place: StorageLocation = { key: 'k', label: 'L', path: '/p', what: '', exists: true, movable: false, inactive: false, ...sizes };
    expect(locationSize(place)).toBe(text);
  });
});
