import { describe, expect, it } from 'vitest';
import { analysisLines, canMoveOut, confirmText, pausedText, reportLines, runLine, yearLabel, type MoveoutAnalysis, type MoveoutProgress } from './videos';

const analysis = (over: Partial<MoveoutAnalysis>): MoveoutAnalysis => ({
  destination: '/media/you/Old Videos',
  refusal: '',
  destination_reachable: true,
  same_volume: false,
  count: 3,
  bytes_required: 3 * 1024 * 1024,
  destination_free_bytes: 10 * 1024 ** 3,
  fits: true,
  ...over,
});

const report = (over: Partial<MoveoutProgress>): MoveoutProgress => ({
  phase: 'done',
  destination: '/media/you/Old Videos',
  current: '',
  total: 2,
  done: 2,
  moved: 2,
  repaired: 0,
  bytes_moved: 1536,
  skipped: 0,
  error_count: 0,
  errors: [],
  stopped_early: false,
  ...over,
});

describe('moving every video out', () => {
  it('offers the move only for an accepted folder with room and videos', () => {
    expect(canMoveOut(null)).toBe(false);
    expect(canMoveOut(analysis({}))).toBe(true);
    expect(canMoveOut(analysis({ refusal: 'Choose a folder to move your videos to.' }))).toBe(false);
    expect(canMoveOut(analysis({ fits: false }))).toBe(false);
    expect(canMoveOut(analysis({ count: 0 }))).toBe(false);
  });

  it.each([
    [{ same_volume: true, bytes_required: 0 }, 'renamed and no extra room is needed'],
    [{}, 'The copies need about 3.0 MB there, and 10.0 GB is free.'],
    [{ fits: false, destination_free_bytes: 1024 }, 'There is not enough room there.'],
    [{ destination_reachable: false, fits: false, destination_free_bytes: 0 }, 'Orrerium cannot reach /media/you/Old Videos'],
  ])('words the check %j', (over, expected) => {
    expect(analysisLines(analysis(over)).join(' ')).toContain(expected);
  });

  it('says nothing of its own about a refused folder, and names the folder without the spaces typed around it', () => {
    expect(analysisLines(analysis({ refusal: 'x' }))).toEqual([]);
    expect(analysisLines(analysis({ destination: '  /media/you/Old  ' }))[0]).toBe('3 videos would move to /media/you/Old.');
    expect(confirmText(analysis({ count: 1, destination: ' /a ' }))).toContain('This moves 1 video out of Orrerium into /a,');
  });

  it('counts down and reports with the right plurals', () => {
    expect(runLine(null)).toBe('videos to go');
    expect(runLine({ total: 3, done: 2 }, '~4s left')).toBe('video to go · 2 of 3 done · ~4s left');
    expect(reportLines(report({}), 'done')[0]).toBe('Moved 2 videos (1.5 KB) out of Orrerium to /media/you/Old Videos.');
    const mixed = reportLines(report({ moved: 0, repaired: 1, skipped: 2, bytes_moved: 0 }), 'cancelled');
    expect(mixed[0]).toBe('Moved 1 video (0 B) out of Orrerium to /media/you/Old Videos.');
    expect(mixed.join(' ')).toContain('1 of them was already there');
    expect(mixed.join(' ')).toContain('2 videos stayed in the library');
    expect(mixed.at(-1)).toContain('You stopped the move-out.');
    expect(pausedText(report({ moved: 1 }))).toMatch(/^Paused after 1 video\./);
  });

  it('writes a year the catalog does not know as No date', () => {
    expect(yearLabel(2021)).toBe('2021');
    expect(yearLabel(0)).toBe('No date');
    expect(yearLabel(null)).toBe('No date');
  });
});
