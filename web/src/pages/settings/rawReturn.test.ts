import { describe, expect, it } from 'vitest';
import { confirmText, pausedText, planRows, rawSectionShown, readyToFinish, reportLines, runFigures, runLine, type RawReturnAnalysis } from './rawReturn';

const analysis = (over: Partial<RawReturnAnalysis>): RawReturnAnalysis => ({
  vault_path: '/lib/RAW Vault',
  vault_exists: true,
  library_path: '/lib',
  same_volume: true,
  photos: 0,
  photo_bytes: 0,
  xsides: 0,
  xside_bytes: 0,
  derived_files: 0,
  derived_bytes: 0,
  cannot_move: 0,
  cannot: [],
  bytes_required: 0,
  library_free_bytes: 0,
  fits: true,
  photos_scanned: 0,
  finished: true,
  ...over,
});

describe('moving RAW files back into the library', () => {
  it('is drawn only while there is something to move, a run to follow or a report to read', () => {
    const idle = { dismissed: false, running: false, paused: false, report: null, preview: null };
    expect(rawSectionShown(idle)).toBe(false);
    expect(rawSectionShown({ ...idle, preview: analysis({ finished: true }) })).toBe(false);
    expect(rawSectionShown({ ...idle, preview: analysis({ photos: 1, finished: false }) })).toBe(true);
    expect(rawSectionShown({ ...idle, dismissed: true, preview: analysis({ photos: 1, finished: false }) })).toBe(false);
    expect(rawSectionShown({ ...idle, paused: true })).toBe(true);
  });

  it('plans one file in the singular, and shows room only across drives', () => {
    const one = analysis({ photos: 1, photo_bytes: 2048, finished: false, fits: false });
    expect(planRows(one).map((r) => r.label)).toEqual(['RAW files to move', 'xsides going with them', 'Thumbnails and copies going with them']);
    expect(planRows(one)[0]).toEqual({ label: 'RAW files to move', count: '1 file', size: '2.0 KB' });
    expect(confirmText(one)).toContain('move 1 RAW file out of /lib/RAW Vault');
    const across = planRows(analysis({ same_volume: false, cannot_move: 2, bytes_required: 1024, library_free_bytes: 10, fits: false }));
    expect(across.map((r) => r.label)).toEqual([
      'RAW files to move',
      'xsides going with them',
      'Thumbnails and copies going with them',
      'Orrerium cannot find these, so it leaves them alone',
      'Room the library needs',
      'Free there now',
    ]);
    expect(across[5].bad).toBe(true);
  });

  it('follows and reports a run in the right number', () => {
    expect(runFigures({ photos_total: 3, photos_done: 1 })).toEqual({ left: 2, percent: 33 });
    expect(runFigures({ photos_total: 2, photos_done: 5 })).toEqual({ left: 0, percent: 100 });
    expect(runLine({ photos_total: 2, photos_done: 1 })).toBe('file to go \u00b7 1 of 2 done');
    expect(pausedText(null)).toBe('Paused after 0 files. Every file already moved is in the library, and the catalog knows where it is. Nothing is half done.');
    const report = { phase: 'done', current: '', photos_total: 1, photos_done: 1, moved: 1, xsides_moved: 1, derived_moved: 2, bytes_moved: 1024, skipped: 1, folder_removed: true, errors: [] };
    expect(reportLines(report)).toEqual([
      'Moved 1 RAW file and 1 xside back into the library (1.0 KB). 2 thumbnails and copies came with them.',
      'The old folder is empty, so Orrerium removed it.',
      '1 file was left alone.',
    ]);
    expect(readyToFinish(analysis({ photos: 0, cannot_move: 1 }))).toBe(false);
    expect(readyToFinish(analysis({}))).toBe(true);
  });
});
