import { describe, expect, it } from 'vitest';
import {
  checkCounts,
  checkIsClean,
  cleanupButtonLabel,
  clearedSentence,
  removalReport,
  removalWarning,
  sendLeftoversLabel,
  leftoversToSend,
  leftoversLeftSentence,
  strayFiles,
  type CleanupReport,
  type LibraryCheck,
  type RemovalOutcome,
} from './upkeep';

const report = (counts: Partial<CleanupReport>): CleanupReport => ({
  dangling_members: 0,
  empty_groups: 0,
  stale_duplicate_rows: 0,
  empty_date_folders: 0,
  orphan_files: 0,
  orphans_truncated: false,
  applied: false,
  ...counts,
});

const check = (c: Partial<LibraryCheck>): LibraryCheck => ({
  missing: [],
  missing_truncated: false,
  orphans: [],
  orphans_truncated: false,
  orphans_found: 0,
  untracked_photos: [],
  untracked_truncated: false,
  stray_side_files: [],
  stray_side_files_truncated: false,
  stray_side_file_rows: [],
  stray_side_file_rows_truncated: false,
  ...c,
});

const outcome = (o: Partial<RemovalOutcome>): RemovalOutcome => ({
  files_recycled: 0,
  bytes_freed: 0,
  skipped_missing: 0,
  linked_originals_untouched: 0,
  errors: [],
  error_count: 0,
  originals_vault_left: '',
  ...o,
});

describe('leftover clean-up', () => {
  it.each([
    [report({}), 'Nothing to clean up'],
    [report({ orphan_files: 40 }), 'Nothing to clean up'], // leftover files are only counted
    [report({ empty_groups: 1 }), 'Clear 1 leftover'],
    [report({ empty_groups: 1, dangling_members: 2, stale_duplicate_rows: 3, empty_date_folders: 4 }), 'Clear 10 leftovers'],
  ])('button for %j', (r, label) => expect(cleanupButtonLabel(r)).toBe(label));

  it('says what was cleared, each noun counted', () => {
    expect(clearedSentence(report({ empty_groups: 1, dangling_members: 2, stale_duplicate_rows: 0, empty_date_folders: 1 }))).toBe(
      'Cleared 1 empty group, 2 members with no group, 0 stale archive rows and 1 empty folder. No file was removed.',
    );
  });
});

describe('library check', () => {
  it('marks a list that stopped at its cap and counts every leftover', () => {
    const c = check({
      missing: Array.from({ length: 500 }, (_, i) => ({ photo_id: i, tier: 'thumb', rel_path: `${i}` })),
      missing_truncated: true,
      orphans: ['a'],
      orphans_truncated: true,
      orphans_found: 612,
    });
    expect(checkCounts(c)).toEqual({ missing: '500+', leftovers: '612', unknown: '0', sideFiles: '0' });
    expect(sendLeftoversLabel(c)).toBe('Send 612 leftover files to the Trash');
    expect(sendLeftoversLabel(check({ orphans_found: 1 }))).toBe('Send 1 leftover file to the Trash');
    expect(leftoversLeftSentence(c)).toBe('');
  });

  it('counts on the button only the leftovers the clean-up sends', () => {
    const c = check({ orphans: ['a', 'b', 'c'], orphans_found: 3, orphans_beside_library: 2 });
    expect(leftoversToSend(c)).toBe(1);
    expect(sendLeftoversLabel(c)).toBe('Send 1 leftover file to the Trash');
    expect(leftoversLeftSentence(c)).toBe(
      "2 of them are not sent: they lie in the RAW files' or videos' folder, which the clean-up leaves alone.",
    );
    const none = check({ orphans: ['a'], orphans_found: 1, orphans_beside_library: 1 });
    expect(leftoversToSend(none)).toBe(0);
    expect(leftoversLeftSentence(none)).toBe(
      "1 of them is not sent: it lies in the RAW files' or videos' folder, which the clean-up leaves alone.",
    );
    expect(checkIsClean(c)).toBe(false);
    expect(checkIsClean(check({}))).toBe(true);
  });

  it('counts the side files of photos that are gone, and a library with any is not clean', () => {
    // One side file no row names, and one whose row names a gone photo (named on disk too).
    const c = check({ stray_side_files: ['2024/05/a.jpg.json', '2024/05/b.jpg.json'], stray_side_file_rows: ['2024/05/b.jpg.json'] });
    expect(strayFiles(c)).toEqual(['2024/05/a.jpg.json', '2024/05/b.jpg.json']);
    expect(checkCounts(c).sideFiles).toBe('2');
    expect(checkIsClean(c)).toBe(false);
    expect(checkIsClean(check({ stray_side_file_rows: ['x.xmp'] }))).toBe(false);
    expect(checkCounts(check({ stray_side_files: ['a.xmp'], stray_side_files_truncated: true })).sideFiles).toBe('1+');
  });
});

describe('remove all data', () => {
  it('words the warning for the box', () => {
    expect(removalWarning(true)).toMatch(/^This removes the catalog, thumbnails, duplicates archive, review area and backups for this library, and every photo Orrerium copied into it\. How to get it back: all of it goes to the Trash\./);
    expect(removalWarning(false)).toContain('. The copied photos stay where they are. Tick the box above to include them. How to get it back');
    expect(removalWarning(false)).not.toContain('Recycle Bin');
  });

  it('reports what went, what stayed and at most 20 refusals', () => {
    const r = removalReport(
      outcome({
        files_recycled: 1,
        bytes_freed: 2048,
        linked_originals_untouched: 3,
        originals_vault_left: '/media/backup/orrerium/pictures/originals',
        errors: Array.from({ length: 50 }, (_, i) => `refused ${i}`),
        error_count: 73,
      }),
    );
    expect(r.lines).toEqual([
      'Sent 1 item to the Trash (2.0 KB).',
      '3 linked RAW files were left untouched.',
      'Left alone on purpose: your protected copy at /media/backup/orrerium/pictures/originals. Nothing in them was touched.',
    ]);
    expect(r.failed).toBe('Orrerium could not remove 73 items');
    expect(r.refusals).toHaveLength(21);
    expect(r.refusals[20]).toBe('…and 53 more.');

    const clean = removalReport(outcome({ files_recycled: 12, linked_originals_untouched: 1 }));
    expect(clean.lines[1]).toBe('1 linked RAW file was left untouched.');
    expect(clean.failed).toBeNull();
    expect(removalReport(outcome({ errors: ['<script>alert(1)</script>'], error_count: 1 })).failed).toBe('Orrerium could not remove 1 item');
  });
});
