import { describe, expect, it } from 'vitest';
import { analysisLines, barFigures, finishedLine, resolveEnabled, toGoLine, type PairAnalysis } from './pairs';

const analysis = (over: Partial<PairAnalysis>): PairAnalysis => ({
  photos_scanned: 0,
  pairs_found: 0,
  full_copy_adoptions: 0,
  bytes_adopted: 0,
  sub_full_archives: 0,
  raws_awaiting_full_copy: 0,
  edited_pairs: 0,
  unrankable_pairs: 0,
  bytes_reclaimable: 0,
  samples: [],
  adopt_samples: [],
  edited_samples: [],
  unrankable_samples: [],
  dimension_mismatches: 0,
  ...over,
});

describe('the RAW + JPEG pairs card', () => {
  it('says what the scan found, one line per kind, in the right number', () => {
    expect(analysisLines(analysis({ photos_scanned: 1 }))).toEqual(['No RAW + JPEG pairs among 1 photo.']);
    expect(
      analysisLines(
        analysis({
          photos_scanned: 1200,
          pairs_found: 5,
          full_copy_adoptions: 1,
          bytes_adopted: 2048,
          sub_full_archives: 2,
          raws_awaiting_full_copy: 1,
          bytes_reclaimable: 1024 * 1024,
          edited_pairs: 1,
          unrankable_pairs: 1,
        }),
      ),
    ).toEqual([
      '5 pairs among 1,200 photos.',
      '1 camera JPEG becomes its RAW\u2019s Quick-View Copy (2.0 KB).',
      '2 smaller previews go to the duplicates archive (1.0 MB). 1 of their RAWs gets a Quick-View Copy first.',
      '1 edit stays beside its RAW, grouped for you to review.',
      '1 pair is left as it is: Orrerium could not tell what the JPEG is.',
    ]);
  });

  it('offers the run only when a pair would change and the page is idle', () => {
    expect(resolveEnabled(null, false)).toBe(false);
    expect(resolveEnabled(analysis({ pairs_found: 3, unrankable_pairs: 3 }), false)).toBe(false);
    expect(resolveEnabled(analysis({ pairs_found: 1, edited_pairs: 1 }), false)).toBe(true);
    expect(resolveEnabled(analysis({ pairs_found: 1, edited_pairs: 1 }), true)).toBe(false);
  });

  it('follows the look for pairs, then the pairs themselves', () => {
    expect(barFigures(null)).toEqual({ value: 0, max: 1, label: 'Looking for RAW + JPEG pairs' });
    expect(barFigures({ phase: 'analysing', prepared: 64, to_prepare: 200 })).toEqual({
      value: 64,
      max: 200,
      label: 'Looking for RAW + JPEG pairs',
    });
    expect(barFigures({ phase: 'resolving', pairs_done: 3, pairs_total: 7 })).toEqual({ value: 3, max: 7, label: 'Resolving RAW + JPEG pairs' });
    expect(toGoLine({ pairs_done: 6, pairs_total: 7 })).toBe('1 pair to go');
    expect(toGoLine({ pairs_done: 9, pairs_total: 7 })).toBe('0 pairs to go');
  });

  it.each([
    [
      'done',
      { adopted: 1, archived: 2, kept_both: 0, skipped: 1, error_count: 1 },
      'Finished. 1 camera JPEG became a Quick-View Copy, 2 smaller previews went to the duplicates archive, 0 edits were kept for review. 1 pair was left as it was because it could not be resolved; the reason is below. The Undo card in the sidebar turns the adopted JPEG back into a photo. The archived previews can be restored from the duplicates archive.',
    ],
    [
      'done',
      { adopted: 0, archived: 1, kept_both: 1, skipped: 3, error_count: 2 },
      'Finished. 0 camera JPEGs became Quick-View Copies, 1 smaller preview went to the duplicates archive, 1 edit was kept for review. 3 pairs were left as they were, 2 of them because something went wrong; the reasons are below. The archived preview can be restored from the duplicates archive.',
    ],
    [
      'done',
      { adopted: 1, skipped: 0, error_count: 1 },
      'Finished. 1 camera JPEG became a Quick-View Copy, 0 smaller previews went to the duplicates archive, 0 edits were kept for review. 1 thing went wrong; the reasons are below. The Undo card in the sidebar turns the adopted JPEG back into a photo.',
    ],
    [
      'paused',
      { adopted: 0, archived: 0, kept_both: 1 },
      'Paused. 0 camera JPEGs became Quick-View Copies, 0 smaller previews went to the duplicates archive, 1 edit was kept for review. Pairs already resolved stay resolved; press Resolve pairs to go on with the rest.',
    ],
    ['done', {}, 'Finished. 0 camera JPEGs became Quick-View Copies, 0 smaller previews went to the duplicates archive, 0 edits were kept for review.'],
  ])('closes a %s run in one sentence', (state, report, expected) => {
    expect(finishedLine(state, report)).toBe(expected);
  });
});
