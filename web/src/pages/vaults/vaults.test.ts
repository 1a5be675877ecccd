import { describe, expect, it } from 'vitest';
import { goneVaultSentence, openRefusal, type VaultListEntry } from './vaults';

const row = (over: Partial<VaultListEntry>): VaultListEntry => ({
  path: '/media/disk/Trips',
  name: 'Trips',
  created_at: null,
  last_opened_at: null,
  state: 'active',
  is_current: false,
  reachable: true,
  has_catalog: false,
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
  ...over,
});

const gone =
  'The catalog of \u201cTrips\u201d is not in /media/disk/Trips any more. If this vault is on a drive that is not ' +
  'connected, connect it and press Check again; if its folder was moved, put it back and press Check again. If you ' +
  'no longer need it, press Remove from list: Orrerium forgets it here and deletes nothing.';

const programs =
  'The catalog of the library at /media/disk/Trips is gone: /media/disk/Trips/.orrerium/catalog.db is not there any ' +
  'more. If the library is on a drive that is not connected, connect it; if its folder was moved or deleted, put it ' +
  'back or choose the library folder again in Settings. Orrerium has not made a new, empty catalog in its place.';

describe('a vault whose catalog is gone', () => {
  const cases: [string, Partial<VaultListEntry>, string | null][] = [
    ['another vault without its catalog', {}, gone],
    ['the vault that is open (Settings has its banner)', { is_current: true }, null],
    ['a vault with its catalog', { has_catalog: true }, null],
    ['a vault that cannot be reached', { reachable: false }, null],
  ];
  it.each(cases)('%s', (_name, over, sentence) => {
    expect(goneVaultSentence(row(over))).toBe(sentence);
  });

  it('its open refusal points to what this page offers, not to Settings', () => {
    const shown = openRefusal(row({}), programs);
    expect(shown).toBe(`${gone} Orrerium has not made a new, empty catalog in its place.`);
    expect(shown).not.toContain('Settings');
  });

  it('keeps what the run that found it gone said', () => {
    const said = ' The run that found it gone, at 2026-01-02 10:00:00, said: \u201cthe drive went away\u201d';
    expect(openRefusal(row({}), programs + said)).toBe(
      `${gone} Orrerium has not made a new, empty catalog in its place.${said}`,
    );
  });

  it('leaves every other refusal as the program said it', () => {
    const busy = 'Orrerium is busy with a job. Try again when it has finished.';
    expect(openRefusal(row({}), busy)).toBe(busy);
    expect(openRefusal(row({ is_current: true }), programs)).toBe(programs);
  });
});
