import { describe, expect, it, vi } from 'vitest';
import type { JobProgress } from '../api/core';
import {
  emptyRunningState,
  expireRunning,
  followTarget,
  holdCountdown,
  makeProgressChannel,
  pageHolds,
  reduceJobBeat,
  reduceQueueBeat,
  runningItems,
  updateJobSideStores,
  importPlanBeatFor,
  importFocusKey,
  beatCurrent,
  scanLine,
} from './progress';

const job = (job_id: number, kind: string, state: string, extra: Partial<JobProgress> = {}): JobProgress => ({
  job_id,
  kind,
  state,
  done: 10,
  total: 100,
  detail: {},
  ...extra,
});
const stall = (job_id: number, kind: string, silent: number) =>
  job(job_id, kind, 'running', { done: 0, total: 0, detail: { stalled: true, silent_for_s: silent, note: 'quiet' } });

describe('what a beat is working on', () => {
  it.each([
    ['a photo', job(1, 'library_conform', 'running', { detail: { current: 'IMG_1.jpg' } }), 'IMG_1.jpg'],
    ['no detail', job(1, 'library_conform', 'running', { detail: null }), ''],
    ['a current that is not text', job(1, 'library_conform', 'running', { detail: { current: 7 } }), ''],
    ['a stall notice', stall(1, 'library_conform', 12), null],
  ])('%s', (_name, beat, current) => {
    expect(beatCurrent(beat)).toBe(current);
  });
});

describe('a scan line', () => {
  it('says one photo found as one', () => {
    expect(scanLine({ files_seen: 4, eligible_found: 1 })).toBe('4 seen · 1 photo found');
    expect(scanLine({ files_seen: 4, eligible_found: 2 })).toBe('4 seen · 2 photos found');
  });
});

describe('import focus keys', () => {
  it.each([
    ['folder', 4, 'import:folder:4'],
    ['archive', 12, 'import:archive:12'],
    ['folder', 0, null],
    ['folder', -3, null],
    ['archive', 1.5, null],
    ['folder', '4', null],
    ['batch', 4, null],
    [undefined, 4, null],
  ])('%s %s gives %s', (kind, id, key) => {
    expect(importFocusKey(kind, id)).toBe(key);
  });
});

describe('running items', () => {
  it('lists queue rows before jobs, folders before archives, running before scanning, then by id', () => {
    const s = emptyRunningState();
    reduceJobBeat(s, job(7, 'import_plan', 'running'), 0);
    reduceJobBeat(s, job(3, 'postprocess', 'running'), 0);
    reduceQueueBeat(s, 'archive', { queue_id: 1, state: 'running', processed: 1, total: 2 }, 0);
    reduceQueueBeat(s, 'folder', { queue_id: 2, state: 'scanning', files_seen: 1200 }, 0);
    reduceQueueBeat(s, 'folder', { queue_id: 9, state: 'running', current_file: 'C:\\Photos\\IMG_1.jpg\\' }, 0);
    reduceQueueBeat(s, 'folder', { queue_id: 1, state: 'scanning' }, 0);
    const items = runningItems(s, 100);
    expect(items.map((i) => i.id)).toEqual(['folder:9', 'folder:1', 'folder:2', 'archive:1', 'job:3', 'job:7']);
    expect(items[0]).toMatchObject({ label: 'Importing photos from a folder', doing: 'Now on IMG_1.jpg', focus: 'import:folder:9' });
    expect(items[1].doing).toBeNull();
    expect(items[2].doing).toBe(`${(1200).toLocaleString()} seen`);
    expect(items[3].label).toBe('Importing photos from an archive');
  });

  it('a queue row 9.9 s after its last beat is listed; at 10.0 s it is gone, even without an ending beat', () => {
    const s = emptyRunningState();
    reduceQueueBeat(s, 'folder', { queue_id: 1, state: 'running' }, 1000);
    expect(runningItems(s, 10_900)).toHaveLength(1);
    expect(runningItems(s, 11_000)).toHaveLength(0);
    expireRunning(s, 10_900);
    expect(s.queues.folder.size).toBe(1);
    expireRunning(s, 11_000);
    expect(s.queues.folder.size).toBe(0);
  });

  it('an ending queue beat removes the row at once', () => {
    const s = emptyRunningState();
    reduceQueueBeat(s, 'folder', { queue_id: 1, state: 'running' }, 0);
    reduceQueueBeat(s, 'folder', { queue_id: 1, state: 'done' }, 0);
    expect(runningItems(s, 0)).toEqual([]);
  });

  it('a stall notice keeps the last numbers and marks the job; one for an unknown job is ignored', () => {
    const s = emptyRunningState();
    reduceJobBeat(s, job(4, 'rescan', 'running', { done: 40, total: 80 }), 0);
    reduceJobBeat(s, stall(4, 'rescan', 95), 0);
    reduceJobBeat(s, stall(5, 'rescan', 95), 0);
    const items = runningItems(s, 0);
    expect(items).toHaveLength(1);
    expect(items[0]).toMatchObject({ value: 40, max: 80, stall: 95, note: 'quiet', label: 'Rescanning — comparing every photo' });
    reduceJobBeat(s, job(4, 'rescan', 'running', { done: 41, total: 80 }), 0);
    expect(runningItems(s, 0)[0].stall).toBeNull();
  });

  it('ignores undo restores and drops a job at its first non-running beat', () => {
    const s = emptyRunningState();
    reduceJobBeat(s, job(1, 'undo_restore', 'running'), 0);
    reduceJobBeat(s, job(2, 'mass_recycle', 'running'), 0);
    expect(runningItems(s, 0).map((i) => i.id)).toEqual(['job:2']);
    reduceJobBeat(s, job(2, 'mass_recycle', 'paused'), 0);
    expect(runningItems(s, 0)).toEqual([]);
  });

  it.each([
    [job(1, 'import_plan', 'running', { detail: { entry_kind: 'folder', entry_id: 4 } }), 'import', 'import:folder:4', 'Open the running import'],
    [job(2, 'rescan', 'running'), 'archive', null, 'Open Duplicates, where this is running'],
    [job(3, 'export', 'running'), 'gallery', null, 'Open Photos, where this is running'],
    [job(4, 'mass_recycle', 'running'), 'activity', 'running:job:4', 'Follow this job on the Activity page'],
    [job(5, 'mystery', 'running'), 'activity', 'running:job:5', 'Follow this job on the Activity page'],
    [job(6, 'export_convert', 'running'), 'gallery', null, 'Open Photos, where this is running'],
    [job(7, 'catalog_export', 'running', { detail: { phase: 'exporting', rows_total: 10 } }), 'albums', null, 'Open Albums, where this is running'],
    [job(8, 'catalog_export', 'running', { detail: { phase: 'listing', server: {} } }), 'connected', null, 'Open Connected libraries, where this is running'],
  ])('follows %j to its page', (beat, page, focus, name) => {
    const s = emptyRunningState();
    reduceJobBeat(s, beat, 0);
    const item = runningItems(s, 0)[0];
    expect(followTarget(item)).toEqual({ page, focus, name, title: `${name}. ${item.label}` });
  });
});

it.each([
  [{ phase: 'preparing', started: true }, 'Comparing your vault with Immich'],
  [{ phase: 'comparing', tally: {} }, 'Comparing your vault with Immich'],
  [{ phase: 'preparing', rows_total: 0 }, 'Exporting the catalog'],
  [{ phase: 'exporting', rows_total: 3 }, 'Exporting the catalog'],
])('names a catalog_export job by what its report holds: %j', (detail, label) => {
  const s = emptyRunningState();
  reduceJobBeat(s, job(9, 'catalog_export', 'running', { detail }), 0);
  expect(runningItems(s, 0)[0].label).toBe(label);
});

describe('import holds', () => {
  it('a finished import stays 20 s as finished, unless another import or processing job starts running', () => {
    const s = emptyRunningState();
    reduceJobBeat(s, job(1, 'import_plan', 'running', { detail: { phase: 'copying' } }), 0);
    reduceJobBeat(s, job(1, 'import_plan', 'done', { done: 100, total: 100 }), 1000);
    const [hold] = pageHolds(s, 'import');
    expect(hold.state).toBe('done');
    expect(hold.beat.done).toBe(10); // the last beat, not the final one
    expect(holdCountdown(hold)).toBe('0 left of 100 · finished');
    expireRunning(s, 20_999);
    expect(pageHolds(s, 'import')).toHaveLength(1);
    expireRunning(s, 21_000);
    expect(pageHolds(s, 'import')).toHaveLength(0);

    reduceJobBeat(s, job(2, 'import_plan', 'running'), 0);
    reduceJobBeat(s, job(2, 'import_plan', 'done'), 0);
    reduceJobBeat(s, job(3, 'postprocess', 'running'), 0);
    expect(pageHolds(s, 'import').map((h) => h.beat.job_id)).toEqual([3]);
  });

  it('a scanning import is not taken as a new hold, but one already held stays updated', () => {
    const s = emptyRunningState();
    reduceJobBeat(s, job(1, 'import_plan', 'running', { detail: { phase: 'scanning' } }), 0);
    expect(pageHolds(s, 'import')).toEqual([]);
    reduceJobBeat(s, job(2, 'import_plan', 'running', { detail: { stage: 'copy' } }), 0);
    reduceJobBeat(s, job(2, 'import_plan', 'running', { done: 50, detail: { stage: 'scan' } }), 0);
    expect(pageHolds(s, 'import')[0].beat.done).toBe(50);
  });

  it('orders holds running, paused, done and counts down', () => {
    const s = emptyRunningState();
    for (const id of [1, 2, 3]) reduceJobBeat(s, job(id, 'postprocess', 'running'), 0);
    reduceJobBeat(s, job(1, 'postprocess', 'paused'), 0);
    reduceJobBeat(s, job(3, 'postprocess', 'failed'), 0);
    expect(pageHolds(s, 'import').map((h) => [h.beat.job_id, h.state])).toEqual([
      [2, 'running'],
      [1, 'paused'],
    ]);
    expect(holdCountdown(pageHolds(s, 'import')[1])).toBe('90 left of 100 · paused');
  });
});

describe('progress channel', () => {
  it('ends a subscription that arrives after its last subscriber left, and delivers nothing', async () => {
    let resolve!: (stop: () => void) => void;
    const stop = vi.fn();
    let deliver: ((p: number) => void) | null = null;
    const channel = makeProgressChannel<number>(
      (d) => {
        deliver = d;
        return new Promise((r) => (resolve = r));
      },
      () => undefined,
    );
    const handler = vi.fn();
    const leave = channel.subscribe(handler);
    leave();
    resolve(stop);
    await Promise.resolve();
    expect(stop).toHaveBeenCalledTimes(1);
    expect(handler).not.toHaveBeenCalled();
    expect(deliver).not.toBeNull();
  });

  it('updates the side store before subscribers, and a throwing subscriber does not stop the others', async () => {
    let deliver!: (p: JobProgress) => void;
    const channel = makeProgressChannel<JobProgress>(async (d) => {
      deliver = d;
      return () => undefined;
    }, updateJobSideStores);
    const seen: unknown[] = [];
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    channel.subscribe(() => {
      throw new Error('boom');
    });
    channel.subscribe(() => seen.push(importPlanBeatFor('folder', 6)?.beat.done));
    await Promise.resolve();
    deliver(job(11, 'import_plan', 'running', { done: 33, detail: { entry_kind: 'folder', entry_id: 6 } }));
    expect(seen).toEqual([33]);
    expect(error).toHaveBeenCalledWith('a progress listener threw', expect.any(Error));
    deliver(job(11, 'import_plan', 'done'));
    expect(importPlanBeatFor('folder', 6)).toBeNull();
    error.mockRestore();
  });
});
