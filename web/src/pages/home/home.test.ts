import { describe, expect, it } from 'vitest';
import { bucketRows, homeDuration, importBeat, jobBeat, plural, runName, runSummary, showingBeat } from './home';
import { LiveSamples, liveDuration, ratesOf, timeLeft, timeLeftText } from './live';

const beat = (key: string, processed: number, at: number, bytes: number | null = null) => ({
  key, label: 'x', unit: 'photos' as const, processed, total: 100, bytes, stage: '', at,
});

describe('durations and runs', () => {
  it.each([
    [89, '89s'],
    [90, '2m'],
    [5399, '90m'],
    [5400, '1h 30m'],
    [7199, '1h 59m'],
  ])('the Home cards read %i seconds as %s', (secs, text) => expect(homeDuration(secs)).toBe(text));

  it.each([
    [119.6, '1m 59s'],
    [30, '30s'],
    [0.2, '1s'],
    [3725, '1h 02m'],
  ])('the live card reads %f seconds as %s', (secs, text) => expect(liveDuration(secs)).toBe(text));

  it('summarises a run with its time and rate only when timed', () => {
    expect(runSummary({ kind: 'folder', source: '/a', files: 400, bytes: 0, secs: 40, outcome: 'done', at: '' })).toBe('400 photos in 40s · 10.0/s');
    expect(runSummary({ kind: 'folder', source: '/a', files: 400, bytes: 0, secs: null, outcome: 'done', at: '' })).toBe('400 photos');
    expect(runSummary({ kind: 'folder', source: '/a', files: 1, bytes: 0, secs: null, outcome: 'done', at: '' })).toBe('1 photo');
    expect(runName('C:\\Users\\me\\Card')).toBe('Card');
    expect(runName('/media/you/SD/')).toBe('SD');
    expect(plural(1, 'run')).toBe('run');
    expect(plural(2, 'run')).toBe('runs');
  });
});

describe('beats', () => {
  it('turns import and job progress into beats, and other states into none', () => {
    expect(importBeat('folder', { state: 'scanning', queue_id: 4, processed: 1, total: 9 }, 0)?.label).toBe('Looking through a folder');
    expect(importBeat('archive', { state: 'running', queue_id: 2, size_bytes: 7 }, 0)).toMatchObject({ key: 'archive-2', label: 'Importing from an archive', bytes: 7 });
    expect(importBeat('folder', { state: 'done' }, 0)).toBeNull();
    expect(jobBeat({ job_id: 5, state: 'running', done: 1, total: 2 }, 0)).toMatchObject({ key: 'job-5', unit: 'files', bytes: null });
    expect(jobBeat({ job_id: 5, state: 'paused', done: 1, total: 2 }, 0)).toBeNull();
  });

  it('shows the folder import before a job, and drops a beat ten seconds after it arrived', () => {
    const folder = beat('folder-1', 1, 1000);
    const job = beat('job-3', 1, 5000);
    expect(showingBeat([folder, null, job], 6000)).toBe(folder);
    expect(showingBeat([folder, null, job], 11_000)).toBe(job);
    expect(showingBeat([folder, null, job], 15_000)).toBeNull();
  });

  it('sums images apart from previews and the catalog', () => {
    const rows = bucketRows([{ bucket: 'photos', files: 2, bytes: 20 }, { bucket: 'raw', files: 1, bytes: 30 }, { bucket: 'derived', files: 4, bytes: 5 }]);
    expect(rows.map((r) => [r.label, r.files])).toEqual([['Photos', 2], ['RAW', 1], ['Images', 3], ['Previews', 4], ['Everything', 7]]);
    const only = bucketRows([{ bucket: 'derived', files: 4, bytes: 5 }, { bucket: 'catalog', files: 1, bytes: 9 }]);
    expect(only.map((r) => r.label)).toEqual(['Previews', 'Catalog', 'Everything']);
    expect(bucketRows([])).toEqual([]);
  });
});

describe('live rates', () => {
  it('gives no rate for readings less than a second apart', () => {
    const live = new LiveSamples();
    live.push(beat('a', 0, 0));
    expect(live.push(beat('a', 10, 400))).toEqual([]);
    // The nearest reading a full second older is the one at 400 ms.
    expect(live.push(beat('a', 30, 1400))[0].files).toBeCloseTo(20);
  });

  it('starts over for a new key and keeps twelve seconds of readings', () => {
    const live = new LiveSamples();
    for (let t = 0; t <= 20_000; t += 1000) live.push(beat('a', t / 100, t));
    expect(live.samples.every((s) => 20_000 - s.t <= 12_000)).toBe(true);
    expect(live.bestThisRun).toBeGreaterThan(0);
    live.push(beat('b', 0, 21_000));
    expect(live.samples).toHaveLength(1);
    expect(live.bestThisRun).toBe(0);
  });

  it('gives a time-left range only with three rates, open-ended when progress stalled', () => {
    const samples = [0, 1000, 2000, 3000].map((t, i) => ({ t, processed: [0, 10, 10, 30][i], bytes: 0 }));
    const rates = ratesOf(samples);
    expect(rates).toHaveLength(3);
    const range = timeLeft(rates, 30, 100)!;
    expect(range[1]).toBeNull();
    expect(timeLeftText(range)).toBe('4s or more');
    expect(timeLeft(rates.slice(0, 2), 30, 100)).toBeNull();
    expect(timeLeft(rates, 100, 100)).toBeNull();
  });
});
