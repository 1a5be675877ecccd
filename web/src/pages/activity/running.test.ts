import { describe, expect, it, vi } from 'vitest';
import type { RunningItem } from '../../lib/shell/progress';
import {
  announcement,
  parsePhotoFocus,
  photoFocus,
  countdownText,
  durationText,
  followFirst,
  highlighter,
  parseRunningFocus,
  percentDone,
  progressFacts,
  stallText,
  timeLeftWords,
} from './running';

const item = (fields: Partial<RunningItem>): RunningItem => ({
  id: 'job:1',
  source: 'job',
  label: 'Working',
  value: 0,
  max: 0,
  unit: null,
  rate: null,
  etaSecs: null,
  target: null,
  focus: null,
  stall: null,
  note: null,
  doing: null,
  state: 'running',
  ...fields,
});

describe('countdownText', () => {
  it.each([
    [{ unit: 'photos', value: 70, max: 4200 }, '4,130 photos left'],
    [{ unit: 'photos', value: 4199, max: 4200 }, '1 photo left'],
    [{ unit: 'files', value: 4199, max: 4200 }, '1 file left'],
    [{ unit: 'sets', value: 1, max: 2 }, '1 set left'],
    [{ unit: 'files', value: 12, max: 10 }, '0 files left'],
    [{ unit: 'files', value: 1, max: 0 }, '1 file so far'],
    [{ unit: 'files', value: 1500, max: 0 }, '1,500 files so far'],
    [{ unit: null, value: 3, max: 8 }, '3 of 8 done'],
    [{ unit: null, value: 3, max: 0 }, '3 done so far'],
  ])('%j reads %s', (fields, text) => {
    expect(countdownText(item(fields as Partial<RunningItem>))).toBe(text);
  });
});

describe('progressFacts', () => {
  it.each([
    [{ unit: 'photos', value: 70, max: 4200, rate: 70, etaSecs: 59 }, '70 of 4,200 done · 70 photos/s · less than a minute left'],
    [{ unit: 'photos', value: 70, max: 4200, rate: 0.25, etaSecs: 600 }, '70 of 4,200 done · 15 per minute · about 10 min left'],
    [{ unit: 'files', value: 5, max: 0, rate: null, etaSecs: null }, '5 done so far · estimating…'],
    [{ source: 'folder', unit: 'files', value: 5, max: 9, rate: 2.4, etaSecs: null }, '5 of 9 done · 2 files/s'],
    [{ unit: null, value: 5, max: 9, etaSecs: 5400 }, 'about 90 min left'],
    [{ unit: null, value: 5, max: 9, etaSecs: null }, ''],
  ])('%j reads %s', (fields, text) => {
    expect(progressFacts(item(fields as Partial<RunningItem>))).toBe(text);
  });

  it.each([
    [null, 'estimating…'],
    [-1, 'estimating…'],
    [Number.POSITIVE_INFINITY, 'estimating…'],
    [0, 'less than a minute left'],
    [89, 'about 1 min left'],
    [5401, 'about 1 h 30 min left'],
    [2 * 3600 + 59 * 60 + 50, 'about 3 h 0 min left'],
  ])('time left %s reads %s', (eta, text) => {
    expect(timeLeftWords(eta)).toBe(text);
  });
});

describe('percentDone and durationText', () => {
  it('holds the per cent within 0 and 100 and has none without a total', () => {
    expect(percentDone(item({ value: 1, max: 3 }))).toBe(33);
    expect(percentDone(item({ value: 5, max: 3 }))).toBe(100);
    expect(percentDone(item({ value: -2, max: 3 }))).toBe(0);
    expect(percentDone(item({ value: 5, max: 0 }))).toBeNull();
  });

  it.each([
    [0, '0s'],
    [-4, '0s'],
    [59.4, '59s'],
    [60, '1m'],
    [95, '1m 35s'],
    [119.7, '2m'],
  ])('%s seconds read %s', (seconds, text) => {
    expect(durationText(seconds)).toBe(text);
  });

  it('words a stall with its silence', () => {
    expect(stallText(95)).toBe(
      'No progress for 1m 35s. Orrerium may still be working. It carries on by itself or stops on its own. Nothing is lost either way.',
    );
  });
});

describe('focus requests and order', () => {
  it.each([
    ['running', { itemId: null }],
    ['running:job:42', { itemId: 'job:42' }],
    ['running:', null],
    ['import', null],
    ['Running:job:1', null],
    [null, null],
  ])('%s is read as %j', (focus, request) => {
    expect(parseRunningFocus(focus)).toEqual(request);
  });

  const list = [item({ id: 'folder:1' }), item({ id: 'job:7' }), item({ id: 'job:42' })];
  it.each([
    ['job:42', ['job:42', 'folder:1', 'job:7']],
    ['folder:1', ['folder:1', 'job:7', 'job:42']],
    ['job:99', ['folder:1', 'job:7', 'job:42']],
    [null, ['folder:1', 'job:7', 'job:42']],
    ['', ['folder:1', 'job:7', 'job:42']],
  ])('following %s orders %j', (id, order) => {
    expect(followFirst(list, id).map((i) => i.id)).toEqual(order);
  });

  it('announces the first entry, and nothing without entries', () => {
    expect(announcement([item({ label: 'Rescanning — comparing every photo', unit: 'photos', value: 1, max: 3 })])).toBe(
      'Rescanning — comparing every photo, 2 photos left',
    );
    expect(announcement([])).toBe('');
  });
});

describe('highlighter', () => {
  it('lights for 1.8 s, restarts on a new request and stops when the page closes', () => {
    vi.useFakeTimers();
    try {
      const seen: boolean[] = [];
      const light = highlighter((on) => seen.push(on));
      light.light();
      vi.advanceTimersByTime(1000);
      light.light();
      vi.advanceTimersByTime(1799);
      expect(seen).toEqual([true, true]);
      vi.advanceTimersByTime(1);
      expect(seen).toEqual([true, true, false]);

      light.light();
      light.cancel();
      vi.advanceTimersByTime(5000);
      expect(seen).toEqual([true, true, false, true]);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('photo history requests', () => {
  it.each([
    ['photo:12:IMG_1.jpg', { id: 12, name: 'IMG_1.jpg' }],
    ['photo:3:a:b.jpg', { id: 3, name: 'a:b.jpg' }],
    ['photo:0:x', null],
    ['photo:-4:x', null],
    ['photo:abc:x', null],
    ['photo:99999999999999999999:x', null],
    ['running:7', null],
    [null, null],
  ])('%s', (focus, want) => {
    expect(parsePhotoFocus(focus)).toEqual(want);
    if (want) expect(parsePhotoFocus(photoFocus(want.id, want.name))).toEqual(want);
  });
});
