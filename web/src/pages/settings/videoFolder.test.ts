import { describe, expect, it } from 'vitest';
import { canMove, confirmText, noRoomText, pausedText, previewRows, reportText, runLine, type VideoFolderAnalysis, type VideoFolderProgress } from './videoFolder';

const analysis = (over: Partial<VideoFolderAnalysis>): VideoFolderAnalysis => ({
  folder_path: '/home/you/Pictures/Videos',
  folder_reachable: true,
  library_path: '/home/you/Pictures',
  same_volume: true,
  already_filed: 2,
  already_filed_bytes: 2048,
  to_relocate: 1,
  to_relocate_bytes: 1024,
  cannot_move: 0,
  cannot: [],
  bytes_required: 0,
  destination_free_bytes: 5 * 1024 ** 3,
  fits: true,
  videos_scanned: 3,
  ...over,
});

const progress = (over: Partial<VideoFolderProgress>): VideoFolderProgress => ({
  phase: 'done',
  folder_path: '/v',
  current: '',
  videos_total: 3,
  videos_done: 3,
  relocated: 3,
  already_filed: 0,
  repaired: 0,
  bytes_moved: 3 * 1024 * 1024,
  skipped: 0,
  error_count: 0,
  errors: [],
  stopped_early: false,
  ...over,
});

describe('moving videos into the video folder', () => {
  it('keeps "Move them…" disabled unless something would move and fits', () => {
    expect(canMove(null)).toBe(false);
    expect(canMove(analysis({}))).toBe(true);
    expect(canMove(analysis({ to_relocate: 0 }))).toBe(false);
    expect(canMove(analysis({ fits: false }))).toBe(false);
  });

  it('lists what is filed, what moves, what stays and the room', () => {
    const same = previewRows(analysis({}));
    expect(same.map((r) => r.label)).toEqual(['Already in the video folder', 'To move out of the photo library', 'Space needed at the destination', 'Free there now']);
    expect(same[2].count).toBe('same drive, so no extra room is needed');
    const other = previewRows(analysis({ same_volume: false, cannot_move: 1, fits: false, bytes_required: 1044 }));
    expect(other.find((r) => r.label === 'Cannot be moved')).toEqual({ label: 'Cannot be moved', count: '1 video', size: 'left alone' });
    expect(other.find((r) => r.label === 'Space needed at the destination')?.count).toBe('different drive');
    expect(other.at(-1)?.bad).toBe(true);
    expect(noRoomText(analysis({}))).toContain('There is not enough room at /home/you/Pictures/Videos for this.');
  });

  it('words the confirmation, the countdown, a pause and the report', () => {
    expect(confirmText(analysis({}))).toMatch(/^This moves 1 video into \/home\/you\/Pictures\/Videos\. On the same drive/);
    expect(runLine(null)).toBe('videos to go');
    expect(runLine({ videos_total: 3, videos_done: 2 })).toBe('video to go · 2 of 3 done');
    expect(pausedText(progress({ videos_done: 1 }))).toBe('Paused after 1 video. Every video already moved is checked and recorded. Nothing is half done.');
    expect(reportText(progress({}))).toBe('Moved 3 videos (3.0 MB).');
    expect(reportText(progress({ relocated: 1, repaired: 2, skipped: 4 }))).toBe(
      'Moved 1 video (3.0 MB). Orrerium reconnected 2 records from an interrupted earlier run to their files. 4 left alone.',
    );
    expect(reportText(progress({ repaired: 1 }))).toContain('reconnected 1 record from an interrupted earlier run to its file.');
  });
});
