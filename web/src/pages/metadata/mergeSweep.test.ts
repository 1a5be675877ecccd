import { describe, expect, it } from 'vitest';
import { analyseFailure, analyseLabel, barFigures, finishedLine, mergeEnabled, mergeFailure, toGoLine, type MergeSweepAnalysis } from './mergeSweep';

const analysis = (donors_available: number): MergeSweepAnalysis => ({ donors_available, donors_missing_file: 2, donors_without_steward: 1, duplicates_scanned: donors_available + 3 });

describe('the merge duplicate metadata card', () => {
  it('offers the merge only after an analysis that found a copy to read, and only while the page is idle', () => {
    expect(mergeEnabled(null, false)).toBe(false);
    expect(mergeEnabled(analysis(0), false)).toBe(false);
    expect(mergeEnabled(analysis(3), false)).toBe(true);
    expect(mergeEnabled(analysis(3), true)).toBe(false);
  });

  it('names the analyse button by what it has done', () => {
    expect(analyseLabel(false, null)).toBe('Analyse my archive');
    expect(analyseLabel(true, null)).toBe('Looking…');
    expect(analyseLabel(true, analysis(1))).toBe('Looking…');
    expect(analyseLabel(false, analysis(1))).toBe('Analyse again');
  });

  it('follows the job: 0 of 1 before the first beat, and never a negative count to go', () => {
    expect(barFigures(null)).toEqual({ value: 0, max: 1 });
    expect(barFigures({ donors_done: 0, donors_total: 0 })).toEqual({ value: 0, max: 1 });
    expect(barFigures({ donors_done: 4, donors_total: 10 })).toEqual({ value: 4, max: 10 });
    expect(toGoLine({ donors_done: 4, donors_total: 10, fields_merged: 7 })).toBe('6 to go · 7 details filled in');
    // The archive grew under the job: more read than the preview counted.
    expect(toGoLine({ donors_done: 12, donors_total: 10, fields_merged: 1 })).toBe('0 to go · 1 details filled in');
  });

  it.each([
    [1, 1, 'Finished. 1 photo gained 1 detail.'],
    [0, 0, 'Finished. 0 photos gained 0 details.'],
    [2, 1, 'Finished. 2 photos gained 1 detail.'],
    [1, 5, 'Finished. 1 photo gained 5 details.'],
  ])('ends with %i photo(s) and %i detail(s)', (photos, fields, line) => {
    expect(finishedLine({ photos_enriched: photos, fields_merged: fields })).toBe(line);
  });

  it('says what failed in the page family of sentences, without a leading "Error:"', () => {
    expect(analyseFailure('no library configured')).toBe(
      'Orrerium could not work out the metadata merge plan. no library configured Try again, or open Help if it keeps happening.',
    );
    expect(mergeFailure(new Error('An import is running — pause it before deleting.'))).toBe(
      'Orrerium could not merge the metadata. An import is running — pause it before deleting. Try again, or open Help if it keeps happening.',
    );
    expect(mergeFailure('Error:  job failed')).toBe('Orrerium could not merge the metadata. job failed Try again, or open Help if it keeps happening.');
  });
});
