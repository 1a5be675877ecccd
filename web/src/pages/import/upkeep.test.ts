import { describe, expect, it } from 'vitest';
import { failedLine, followUpkeep, idleRun, rebuildDoneLine, reprocessDoneLine, runFromRecent, type UpkeepCommands, type UpkeepRun } from './upkeep';

describe('the closing sentences of the upkeep cards', () => {
  it('names only the parts of a reprocessing run that did something', () => {
    const cases: [Record<string, unknown> | null, string][] = [
      [{ filled: 0, meta_filled: 0, embedded: 0, date_mismatch: 0 }, 'Finished. Everything was already fully processed.'],
      [null, 'Finished. Everything was already fully processed.'],
      [{ filled: 1200, meta_filled: 0, embedded: 3 }, 'Finished. 1,200 photos prepared, 3 got their date and GPS written into the photo itself.'],
      [{ meta_filled: 2, date_mismatch: 1 }, "Finished. 2 got camera metadata, 1 kept their catalog date because the file's date disagreed."],
    ];
    for (const [report, line] of cases) expect(reprocessDoneLine(report), JSON.stringify(report)).toBe(line);
  });

  it('tells made and failed thumbnails apart', () => {
    expect(rebuildDoneLine({ rebuilt: 1, failed: 0 })).toBe('Finished. 1 thumbnail made.');
    expect(rebuildDoneLine({ rebuilt: 40, failed: 2 })).toBe('Finished. 40 thumbnails made, 2 could not be made.');
    expect(rebuildDoneLine({})).toBe('Finished. There were no thumbnails to make.');
    expect(rebuildDoneLine({ rebuilt: 3, failed: 0, not_replaced: 1 })).toBe(
      'Finished. 3 thumbnails made. 1 file where a thumbnail belongs was kept as it is: it is not the thumbnail Orrerium recorded.',
    );
    expect(rebuildDoneLine({ rebuilt: 0, failed: 1, not_replaced: 2 })).toBe(
      'Finished. 0 thumbnails made, 1 could not be made. 2 files where thumbnails belong were kept as they are: they are not the thumbnails Orrerium recorded.',
    );
    expect(rebuildDoneLine({ rebuilt: 0, failed: 0, not_replaced: 1 })).toBe(
      'Finished. 1 file where a thumbnail belongs was kept as it is: it is not the thumbnail Orrerium recorded.',
    );
    expect(rebuildDoneLine({ rebuilt: 0, failed: 0, source_refused: 1 })).toBe(
      'Finished. 1 photo got no new thumbnail: its file is not the one Orrerium recorded, so no picture was made from it.',
    );
    expect(rebuildDoneLine({ rebuilt: 2, failed: 0, not_replaced: 1, source_refused: 3 })).toBe(
      'Finished. 2 thumbnails made. 1 file where a thumbnail belongs was kept as it is: it is not the thumbnail Orrerium recorded. ' +
        '3 photos got no new thumbnails: their files are not the ones Orrerium recorded, so no pictures were made from them.',
    );
  });

  it("shows the job's own error, and the card's sentence when it left none", () => {
    expect(failedLine(new Error('The library drive is full.'), 'fallback')).toBe('The library drive is full.');
    expect(failedLine(new Error('job failed'), 'fallback')).toBe('fallback');
  });
});

describe('following an upkeep job', () => {
  function commands(outcomes: Array<{ state: 'done' | 'cancelled' | 'paused'; report?: Record<string, unknown> } | Error>) {
    const resumed: Array<number | null> = [];
    const c: UpkeepCommands = {
      follow: async (resumeId, onBeat) => {
        resumed.push(resumeId);
        onBeat(3, 10, 41);
        const next = outcomes.shift()!;
        if (next instanceof Error) throw next;
        return { state: next.state, report: next.report ?? {}, job_id: 41 };
      },
    };
    return { c, resumed };
  }

  it('starts afresh, pauses, then resumes the same job and closes with its sentence', async () => {
    const { c, resumed } = commands([{ state: 'paused' }, { state: 'done', report: { filled: 2 } }]);
    const seen: UpkeepRun[] = [];
    let run = await followUpkeep('reprocess', idleRun(), c, (r) => seen.push(r));
    expect(run).toMatchObject({ state: 'paused', jobId: 41, done: 3, total: 10, line: '' });
    expect(seen.at(-1)).toMatchObject({ state: 'running', done: 3, total: 10 });
    run = await followUpkeep('reprocess', run, c, () => {});
    expect(resumed).toEqual([null, 41]);
    expect(run).toMatchObject({ state: 'done', line: 'Finished. 2 photos prepared.' });
  });

  it('says what a stop keeps, and a failure without a sentence gets the card\'s own', async () => {
    const { c } = commands([{ state: 'cancelled' }, new Error('job failed')]);
    expect(await followUpkeep('rebuild', idleRun(), c, () => {})).toMatchObject({
      state: 'cancelled',
      line: 'Stopped. Thumbnails already made are kept. Press Rebuild thumbnails to start again.',
    });
    expect(await followUpkeep('reprocess', idleRun(), c, () => {})).toMatchObject({
      state: 'failed',
      line: 'Reprocessing stopped before it finished. Press Reprocess library to try again.',
    });
  });

  it('starts a new job after a finished run instead of resuming the old one', async () => {
    const { c, resumed } = commands([{ state: 'done' }]);
    await followUpkeep('rebuild', { jobId: 7, state: 'done', done: 5, total: 5, line: 'Finished.' }, c, () => {});
    expect(resumed).toEqual([null]);
  });
});

describe('a job of the card’s kind that someone else started', () => {
  const failed = {
    id: 9,
    kind: 'thumb_regen',
    state: 'failed',
    error: 'Nothing could be done: all 2 thumbnails failed. Nothing was lost — see the details below for why, fix it, and press Resume.',
    progress_json: '{"rebuilt":0,"failed":2,"kept":0,"remaining":0,"total":2}',
  };
  it('is shown with its own sentence and can be resumed', () => {
    expect(runFromRecent('rebuild', [{ id: 12, kind: 'backfill', state: 'done' }, failed])).toEqual({ jobId: 9, state: 'failed', done: 2, total: 2, line: failed.error });
    expect(runFromRecent('rebuild', [{ ...failed, state: 'paused' }])).toEqual({ jobId: 9, state: 'paused', done: 2, total: 2, line: '' });
  });
  it('is left out once a newer run of that kind ended well, or when it is of the other card', () => {
    expect(runFromRecent('rebuild', [{ id: 10, kind: 'thumb_regen', state: 'done' }, failed])).toBeNull();
    expect(runFromRecent('reprocess', [failed])).toBeNull();
    expect(runFromRecent('rebuild', null)).toBeNull();
    // A record that cannot be read still shows the sentence, without figures.
    expect(runFromRecent('rebuild', [{ ...failed, error: null, progress_json: 'not json' }])).toEqual({ jobId: 9, state: 'failed', done: 0, total: 0, line: 'The thumbnail rebuild stopped before it finished. Press Rebuild thumbnails to try again.' });
  });
});
