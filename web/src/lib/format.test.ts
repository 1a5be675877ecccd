import { describe, expect, it, vi } from 'vitest';
import {
  cameraLabel,
  clockOfMinutes,
  countdownWords,
  couldNot,
  doneOfTotal,
  errorText,
  etaWords,
  formatBytes,
  formatDate,
  formatDateTime,
  formatDay,
  formatSeconds,
  jobProgressLine,
  minutesLeftWords,
  parseDate,
  parseStamp,
  rateWords,
  settingsCouldNot,
  timeLeftSinceStart,
  weekdayName,
} from './format';

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [102_400, '100 KB'],
    [1_048_575, '1024 KB'],
    [1_048_576, '1.0 MB'],
    [99.9 * 1024 * 1024, '99.9 MB'],
    [512 * 1024 ** 3, '512 GB'],
    [5 * 1024 ** 5, '5120 TB'],
    [null, '0 B'],
  ])('%s bytes → %s', (bytes, text) => expect(formatBytes(bytes as number | null)).toBe(text));
});

describe('dates', () => {
  it.each([
    ['2026-08-07', '07/AUG/2026'],
    ['2026-08-07 14:05:09', '07/AUG/2026'],
    ['', '—'],
    ['not a date', '—'],
    [null, '—'],
  ])('formatDate(%s) → %s', (text, out) => expect(formatDate(text)).toBe(out));

  it.each([
    ['2026-08-07 14:05:09', '07/AUG/2026 14:05'],
    ['2026-01-31 23:59:59', '31/JAN/2026 23:59'],
    ['2026-08-07', '07/AUG/2026 00:00'],
    [undefined, '—'],
  ])('formatDateTime(%s) → %s', (text, out) => expect(formatDateTime(text)).toBe(out));

  it('reads a bare date as local midnight, so the day never shifts with the zone', () => {
    const d = parseStamp('2026-08-07')!;
    expect([d.getFullYear(), d.getMonth(), d.getDate(), d.getHours()]).toEqual([2026, 7, 7, 0]);
  });

  it('keeps the zone of an ISO text', () => {
    expect(parseStamp('2026-08-07T12:00:00Z')!.getTime()).toBe(Date.UTC(2026, 7, 7, 12));
  });

  it.each([
    ['2026-12-25', '25/DEC/2026'],
    ['2026-12-25 08:00:00', '25/DEC/2026'],
    ['', '—'],
  ])('formatDay(%s) → %s', (text, out) => expect(formatDay(text)).toBe(out));

  it('names weekdays', () => {
    expect(weekdayName('2026-08-07')).toBe('Friday');
    expect(weekdayName(new Date(2026, 7, 9))).toBe('Sunday');
  });

  it.each([
    [0, '00:00'],
    [60, '01:00'],
    [1500, '01:00'],
    [-30, '23:30'],
    [1439, '23:59'],
  ])('clockOfMinutes(%s) → %s', (m, out) => expect(clockOfMinutes(m)).toBe(out));
});

describe('durations and time left', () => {
  it.each([
    [0, '0s'],
    [-3, '0s'],
    [59, '59s'],
    [60, '1m'],
    [95, '1m 35s'],
    [120, '2m'],
  ])('formatSeconds(%s) → %s', (s, out) => expect(formatSeconds(s)).toBe(out));

  const start = 1_000_000;
  it.each([
    // done, total, seconds since start, words
    [10, 0, 10, ''],
    [0, 100, 10, ''],
    [100, 100, 10, ''],
    [1000, 1059.4, 1000, '~60s left'],
    [100, 200, 50, '~50s left'],
    [100, 3670, 100, '~1.0h left'],
    [100, 700, 100, '~10m left'],
  ])('timeLeftSinceStart(%s of %s after %ss) → %s', (done, total, secs, out) =>
    expect(timeLeftSinceStart(done, total, start, start + secs * 1000)).toBe(out),
  );

  it('has no time left without a start', () => expect(timeLeftSinceStart(5, 10, null)).toBe(''));

  it.each([
    [null, ''],
    [Number.NaN, ''],
    [-1, ''],
    [59, 'less than a minute left'],
    [150, 'about 3 min left'],
  ])('minutesLeftWords(%s) → %s', (s, out) => expect(minutesLeftWords(s)).toBe(out));

  it.each([
    [null, 'estimating…'],
    [Number.POSITIVE_INFINITY, 'estimating…'],
    [-5, 'estimating…'],
    [59, 'less than a minute left'],
    [60, 'about 1 min left'],
    [5400, 'about 90 min left'],
    [5401, 'about 1 h 30 min left'],
    [7170, 'about 2 h 0 min left'],
  ])('etaWords(%s) → %s', (s, out) => expect(etaWords(s)).toBe(out));

  it('says the time left the same way on every page, a second before the end too', async () => {
    const { timeLeftWords } = await import('../pages/activity/running');
    const { timeLeft } = await import('../pages/duplicates/planwords');
    for (const s of [1, 59, 60, 89, 150, 5400, 5401, 7170]) {
      const said = etaWords(s);
      expect(minutesLeftWords(s)).toBe(said);
      expect(timeLeftWords(s)).toBe(said);
      expect(timeLeft(s)).toBe(said);
    }
    expect(etaWords(1)).toBe('less than a minute left');
  });

  it.each([
    [null, 'files', null],
    [12.4, 'files', '12 files/s'],
    [1, 'photos', '1 photos/s'],
    [0.5, 'files', '30 per minute'],
  ])('rateWords(%s, %s) → %s', (rate, unit, out) => expect(rateWords(rate, unit)).toBe(out));
});

describe('progress sentences', () => {
  it.each([
    ['queued', 0, 10, 'files', 'Waiting to start'],
    ['done', 10, 10, 'files', 'Finished'],
    ['stopped', 3, 10, 'files', 'Stopped'],
    ['error', 3, 10, 'files', 'Stopped'],
    ['paused', 12, 10, 'files', '0 files left · paused'],
    ['paused', 9, 10, 'files', '1 file left · paused'],
    ['running', 7, 0, 'photos', '7 photos so far'],
    ['running', 1, 0, 'photos', '1 photo so far'],
    ['running', 28, 40, 'files', '12 files left'],
    ['running', 39, 40, 'sets', '1 set left'],
    ['running', 39, 40, 'folders', '1 photo left'],
  ])('countdownWords(%s, %s, %s, %s) → %s', (state, done, total, unit, out) =>
    expect(countdownWords(state, done, total, unit)).toBe(out),
  );

  it('doneOfTotal', () => {
    expect(doneOfTotal(3, 40)).toBe('3 of 40 done');
    expect(doneOfTotal(3, 0)).toBe('3 done so far');
  });

  it.each([
    ['queued', ''],
    ['paused', '3 of 40 done · paused. Press Resume to continue.'],
    ['stopped', '3 of 40 done before you stopped it. Nothing already done is undone.'],
    ['error', '3 of 40 done. The disk is full.'],
    ['done', '3 of 40 done'],
    ['running', '3 of 40 done · 12 files/s · about 2 min left'],
  ])('jobProgressLine(%s) → %s', (state, out) =>
    expect(jobProgressLine(state, 3, 40, 12, 120, 'files', 'The disk is full.')).toBe(out),
  );

  it('a running job without rate or eta says it is estimating', () =>
    expect(jobProgressLine('running', 3, 0, null, null, 'files')).toBe('3 done so far · estimating…'));

  it('an error without a text is just the count', () => expect(jobProgressLine('error', 3, 40, null, null, 'files')).toBe('3 of 40 done'));
});

describe('errorText', () => {
  it.each([
    ['a back-end sentence passes unchanged', 'Set a library folder in Settings first.', 'Set a library folder in Settings first.'],
    ['a preview Error loses its prefix', new Error('Nothing left to scan.'), 'Nothing left to scan.'],
    ['every blank after the prefix goes', 'Error:   spaced out', 'spaced out'],
    ['an Error: further inside stays', 'Copy failed. Error: disk full', 'Copy failed. Error: disk full'],
    ['only the start is stripped', 'Error: Error: twice', 'Error: twice'],
    ['a value that is not text', 42, '42'],
  ])('%s', (_case, reason, out) => expect(errorText(reason)).toBe(out));

  it('builds the three families of page sentences', () => {
    const reason = new Error('The folder is gone.');
    expect(couldNot('import', 'add that folder', reason)).toBe(
      'Orrerium could not add that folder. The folder is gone. Try again, or open Help › Import if it keeps happening.',
    );
    expect(couldNot('help', 'survey your duplicates', 'The catalog is busy.')).toBe(
      'Orrerium could not survey your duplicates. The catalog is busy. Try again, or open Help if it keeps happening.',
    );
    expect(couldNot('colon', 'load the queue', 'Error: no library configured')).toBe(
      'Orrerium could not load the queue: no library configured',
    );
  });

  it('settings sentences leave the reason to the console', () => {
    const console = vi.spyOn(globalThis.console, 'error').mockImplementation(() => {});
    expect(settingsCouldNot('save the theme', 'disk full')).toBe(
      'Orrerium could not save the theme. Nothing changed. Try again, and if it keeps happening, restart Orrerium.',
    );
    expect(console).toHaveBeenCalledWith('Settings: could not save the theme:', 'disk full');
    expect(settingsCouldNot('move the files', 'x', 'Some may already have moved. Try again, and if it keeps happening, restart Orrerium.')).toBe(
      'Orrerium could not move the files. Some may already have moved. Try again, and if it keeps happening, restart Orrerium.',
    );
    console.mockRestore();
  });
});

describe('typed dates', () => {
  it.each([
    ['07/MAR/2025', '2025-03-07'],
    ['7/mar/2025', '2025-03-07'],
    [' 07-Mar-2025 ', '2025-03-07'],
    ['7 March 2025', '2025-03-07'],
    ['7 sept 2025', '2025-09-07'],
    ['07.DEC.1999', '1999-12-07'],
    ['2025-03-07', '2025-03-07'],
    ['2024-2-29', '2024-02-29'],
    ['29/FEB/2024', '2024-02-29'],
  ])('%j is the day %j', (text, day) => {
    expect(parseDate(text)).toBe(day);
  });

  it.each(['', '   ', '31/APR/2025', '29/FEB/2025', '00/JAN/2025', '07/MA/2025', '07/XYZ/2025', '07/03/2025', '03/07/2025', '2025-13-01', '07/MAR/25', '07/MAR/0999', 'MAR 7 2025', '7/mar/2025 and more'])(
    '%j names no day',
    (text) => {
      expect(parseDate(text)).toBeNull();
    },
  );

  it('gives back what formatDate shows', () => {
    for (const day of ['2025-01-01', '2025-12-31', '2000-02-29', '1987-06-15']) expect(parseDate(formatDate(day))).toBe(day);
  });
});

describe('cameraLabel', () => {
  it.each([
    ['Canon', 'Canon EOS R6', 'Canon EOS R6'],
    ['NIKON CORPORATION', 'NIKON Z 6', 'NIKON Z 6'],
    ['OLYMPUS IMAGING CORP.', 'E-M5', 'OLYMPUS IMAGING CORP. E-M5'],
    ['Leica', 'Leicaflex', 'Leica Leicaflex'],
    ['NIKON', 'nikon z 6', 'nikon z 6'],
    ['Fujifilm', 'X100V', 'Fujifilm X100V'],
    [' Apple ', ' iPhone 12 ', 'Apple iPhone 12'],
    ['', 'X100V', 'X100V'],
    ['Sony', null, 'Sony'],
    [null, ' ', ''],
  ])('%j and %j make %j', (make, model, label) => {
    expect(cameraLabel(make, model)).toBe(label);
  });
});
