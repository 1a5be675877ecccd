import { describe, expect, it } from 'vitest';
import { catalogResultLines } from '../albums/albums';
import { confirmSentence, convertReport, copyReport, formatValue, problemsLine } from './exportPanel';

describe('the export panel', () => {
  it('sends a quality only for JPEG and lossy WebP', () => {
    expect(formatValue('jpeg', 85)).toEqual({ kind: 'jpeg', quality: 85 });
    expect(formatValue('webp_lossy', 40)).toEqual({ kind: 'webp_lossy', quality: 40 });
    for (const kind of ['png', 'tiff', 'webp_lossless'] as const) expect(formatValue(kind, 85)).toEqual({ kind });
  });

  it('asks before starting, in the words of each mode', () => {
    const check = { files: 1200, bytes: 2048, free_bytes: null, fits: true };
    expect(confirmSentence('copy', check, '/media/me/Backup', 'jpeg')).toBe(
      'Copy 1,200 photos (2.0 KB) to /media/me/Backup? Orrerium also writes a CSV list of every file and its hash beside them.',
    );
    expect(confirmSentence('convert', check, '/media/me/Backup', 'png')).toBe(
      'Convert 1,200 photos (2.0 KB of source files) to PNG in /media/me/Backup? Lossless. Keeps transparency and full bit depth.',
    );
    expect(confirmSentence('copy', { ...check, files: 1 }, '/b', 'jpeg')).toMatch(/^Copy 1 photo \(2\.0 KB\) to \/b\?/);
  });

  it('sums up a run, naming only what happened', () => {
    expect(copyReport({ files_copied: 3, bytes_copied: 10, manifest_path: '/x/m.csv' })).toEqual({
      lead: 'Finished. ',
      text: '3 copied (10 B). File list: /x/m.csv',
    });
    expect(
      copyReport({ files_copied: 0, bytes_copied: 0, files_already_present: 2, files_missing_source: 1, manifest_path: '/m', stopped_early: true }),
    ).toEqual({ lead: 'Stopped early. ', text: '0 copied (0 B), 2 already there and left alone, 1 whose source file was missing. File list: /m' });
    expect(
      convertReport({ files_written: 2, bytes_written: 2048, files_undecodable: 1, files_alpha_dropped: 1, files_bit_depth_reduced: 2, manifest_path: '/m' }).text,
    ).toBe(
      '2 converted (2.0 KB), 1 could not be read. 1 lost transparency (the format cannot carry it). 2 came out at 8-bit instead of their original depth. File list: /m',
    );
    expect(problemsLine({ error_count: 0, errors: [] })).toBe('');
    expect(problemsLine({ error_count: 1, errors: ['a'] })).toBe('1 problem: a');
    expect(problemsLine({ error_count: 5, errors: ['a', 'b', 'c', 'd'] })).toBe('5 problems: a · b · c');
  });

  it('lists the catalog files written under the row count', () => {
    expect(catalogResultLines({ rows_written: 2, rows_total: 2, csv_path: '/x/a.csv', json_path: null })).toEqual([
      'Wrote 2 of 2 rows.',
      '/x/a.csv',
    ]);
    expect(catalogResultLines({ rows_written: 2000, rows_total: 2500, csv_path: '/x/a.csv', json_path: '/x/a.json', stopped_early: true })).toEqual([
      'Stopped after 2,000 of 2,500 rows. The unfinished files were removed.',
    ]);
  });
});
