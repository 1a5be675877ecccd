import { describe, expect, it } from 'vitest';
import {
  applyConfirm,
  conformConfirm,
  conformFoldersLine,
  durationText,
  estimateLine,
  followedRun,
  placeRootsLine,
  restructureConfirm,
  runningLine,
  saveLayoutAfter,
  showingLine,
  stagedStartConfirm,
  stagedView,
  undoConfirm,
  type RestructureRun,
} from './layout';

function run(extra: Partial<RestructureRun>): RestructureRun {
  return {
    id: 1,
    from_layout: 'yyyy_mm_mmm',
    to_layout: 'yyyy_mm',
    from_label: '2024/07 JUL',
    to_label: '2024/07',
    holding: '/lib/.orrerium/restructure-holding/run-1',
    state: 'undone',
    marked: 3,
    held: 3,
    placed: 3,
    restored: 3,
    failed: 0,
    bytes: 30,
    note: '',
    started_at: '2024-07-15 10:00:00',
    finished_at: null,
    live: false,
    decidable: false,
    ...extra,
  };
}

describe('the library layout cards', () => {
  it.each([
    [0, '0.0s'],
    [0.072, '0.1s'],
    [4.25, '4.3s'],
    [59.94, '59.9s'],
    [59.99, '1m 00s'],
    [60, '1m 00s'],
    [100.9, '1m 41s'],
    [3725, '62m 05s'],
    [Number.NaN, '—'],
    [Number.POSITIVE_INFINITY, '—'],
    [-1, '—'],
    [null, '—'],
  ])('writes %s seconds as %s', (seconds, text) => {
    expect(durationText(seconds)).toBe(text);
  });

  it('says what each step will do in the card’s own words', () => {
    expect(restructureConfirm({ to_move: 12, current_layout_label: '2024/07 JUL', target_layout_label: '2024/07' })).toBe(
      'Move 12 photos from 2024/07 JUL into 2024/07. Every move is recorded, so the whole reorganisation can be undone.',
    );
    expect(conformConfirm({ to_move: 40 })).toBe(
      'Move 40 photographs into the folders your categories and dates name. Nothing is deleted, and every move is recorded so the whole run can be undone.',
    );
    expect(conformFoldersLine({ layout_label: '2024/07 JUL', library_path: '/media/you/Photos' })).toBe(
      'Dated folders stay as they are: 2024/07 JUL. Files only ever move within /media/you/Photos.',
    );
    expect(placeRootsLine(['/a', '/b'])).toBe('Files move within: /a · /b');
    expect(placeRootsLine([])).toBe('');
    expect(showingLine(12, 40)).toBe('(showing 12 of 40)');
    expect(showingLine(12, 12)).toBe('');
    expect(stagedStartConfirm('2024/07 JUL', '2024')).toBe(
      'Move every photograph from 2024/07 JUL into 2024 through the holding area. Nothing is deleted. At the end you choose whether to apply or undo.',
    );
    expect(applyConfirm(3)).toContain('Apply the updates. 3 photographs stay where they are now. The empty folders they came out of go to the Trash');
    expect(undoConfirm(3)).toBe('Put all 3 photographs back exactly where they started. Nothing is deleted.');
    expect(runningLine(1500)).toBe('Running for 1.5s. Nothing has been deleted.');
    expect(estimateLine({ seconds: 12, basis: 'why' })).toBe('Undoing this would take about 12.0s — why');
  });

  it('saves the layout only after a done run that says it may', () => {
    expect(saveLayoutAfter('done', { layout_now_settable: true })).toBe(true);
    expect(saveLayoutAfter('done', { layout_now_settable: false })).toBe(false);
    expect(saveLayoutAfter('paused', { layout_now_settable: true })).toBe(false);
    expect(saveLayoutAfter('cancelled', { layout_now_settable: true })).toBe(false);
    expect(saveLayoutAfter('done', null)).toBe(false);
  });

  it('follows the live run, else the newest, and shows what its state allows', () => {
    const newest = run({ id: 3 });
    const live = run({ id: 2, state: 'staging', live: true });
    expect(followedRun([newest, live])?.id).toBe(2);
    expect(followedRun([newest])?.id).toBe(3);
    expect(followedRun([])).toBeNull();
    expect(stagedView(run({ state: 'staged', live: true, decidable: true }))).toBe('decide');
    expect(stagedView(live)).toBe('live');
    expect(stagedView(newest)).toBe('start');
    expect(stagedView(null)).toBe('start');
  });
});
