import { describe, expect, it } from 'vitest';
import {
  MAX_NOTES,
  MAX_RUNS,
  copyAll,
  emptyRun,
  notesTitle,
  reportLines,
  runToUndo,
  statusChips,
  statusFailure,
  undoLine,
  type WriteBackRun,
  type WriteBackStatus,
} from './writeBack';

const run = (over: Partial<WriteBackRun>): WriteBackRun => ({ ...emptyRun(), ...over });

const status = (over: Partial<WriteBackStatus> = {}): WriteBackStatus => ({
  photos_owed: 0,
  fields_owed: 0,
  written_embedded: 0,
  written_sidecar: 0,
  written_both: 0,
  refused: 0,
  last_run_id: 0,
  ...over,
});

/** A back end that answers the runs in turn (then empty runs) and the owed counts in turn (then the last). */
function fake(runs: (WriteBackRun | Error | string)[], owed: (number | null)[]) {
  let applied = 0;
  let read = 0;
  return {
    apply: async () => {
      const next = runs[applied++] ?? run({ run_id: 99 });
      if (next instanceof Error || typeof next === 'string') throw next;
      return next;
    },
    owed: async () => owed[Math.min(read++, owed.length - 1)],
    get applied() {
      return applied;
    },
  };
}

describe('copying the merged details', () => {
  it('adds up the runs until one examines no photo, keeping the last run id', async () => {
    const backEnd = fake(
      [
        run({ run_id: 4, photos_examined: 500, fields_written: 900, into_original: 700, sidecar_only: 150, already_there: 20, failed: 50, notes: ['a'] }),
        run({ run_id: 5, photos_examined: 3, fields_written: 4, into_original: 4, notes: ['b'] }),
        run({ run_id: 6 }),
      ],
      [1000, 80, 0, 0],
    );
    const { report, failure } = await copyAll(backEnd.apply, backEnd.owed);
    expect(failure).toBeNull();
    expect(backEnd.applied).toBe(3);
    expect(report).toEqual(
      run({ run_id: 5, photos_examined: 503, fields_written: 904, into_original: 704, sidecar_only: 150, already_there: 20, failed: 50, notes: ['a', 'b'] }),
    );
  });

  it('stops after at most 200 runs', async () => {
    const backEnd = fake(
      Array.from({ length: 300 }, (_, i) => run({ run_id: i + 1, photos_examined: 1, fields_written: 1, into_original: 1 })),
      Array.from({ length: 302 }, (_, i) => 1000 - i),
    );
    const { report } = await copyAll(backEnd.apply, backEnd.owed);
    expect(backEnd.applied).toBe(MAX_RUNS);
    expect(report.photos_examined).toBe(MAX_RUNS);
    expect(report.run_id).toBe(MAX_RUNS);
  });

  it('keeps the first 50 notes over all runs', async () => {
    const notes = (from: number) => Array.from({ length: 30 }, (_, i) => `note ${from + i}`);
    const backEnd = fake(
      [run({ run_id: 1, photos_examined: 30, notes: notes(0) }), run({ run_id: 2, photos_examined: 30, notes: notes(30) })],
      [60, 30, 0, 0],
    );
    const { report } = await copyAll(backEnd.apply, backEnd.owed);
    expect(report.notes).toHaveLength(MAX_NOTES);
    expect(report.notes.at(-1)).toBe('note 49');
    expect(notesTitle(report)).toBe('What happened, file by file (50 shown)');
  });

  it('does not repeat, or count twice, photos that stay owed because their file is missing', async () => {
    // Run 1 writes one photo and finds another missing; run 2 examines the missing one again.
    const backEnd = fake(
      [run({ run_id: 1, photos_examined: 2, fields_written: 2, into_original: 2, missing: 1, notes: ['x'] }), run({ run_id: 2, photos_examined: 1, missing: 1 })],
      [3, 1, 1],
    );
    const { report } = await copyAll(backEnd.apply, backEnd.owed);
    expect(backEnd.applied).toBe(2);
    expect(report).toEqual(run({ run_id: 1, photos_examined: 2, fields_written: 2, into_original: 2, missing: 1, notes: ['x'] }));

    // Everything owed is missing: one run says so, and the loop ends there.
    const lost = fake([run({ run_id: 3, photos_examined: 4, missing: 4 })], [6, 6]);
    const second = await copyAll(lost.apply, lost.owed);
    expect(lost.applied).toBe(1);
    expect(second.report.missing).toBe(4);
  });

  it('goes on by the runs alone when the owed count cannot be read', async () => {
    const backEnd = fake([run({ run_id: 1, photos_examined: 2 }), run({ run_id: 2, photos_examined: 1 })], [null]);
    const { report } = await copyAll(backEnd.apply, backEnd.owed);
    expect(backEnd.applied).toBe(3);
    expect(report.photos_examined).toBe(3);
  });

  it('ends on a refusal with its sentence and the runs before it', async () => {
    const gate = 'An import is running — pause or finish it first.';
    const backEnd = fake([run({ run_id: 1, photos_examined: 2, fields_written: 3, into_original: 3 }), new Error(gate)], [5, 2]);
    const { report, failure } = await copyAll(backEnd.apply, backEnd.owed);
    expect(failure).toBe(gate);
    expect(report.fields_written).toBe(3);
    // Inside Orrerium a refusal arrives as the back end's string.
    const refused = fake(['Choose a library folder first.'], [null]);
    expect((await copyAll(refused.apply, refused.owed)).failure).toBe('Choose a library folder first.');
  });
});

describe('the copy panel', () => {
  it('shows the owed and written counts, and "Left alone" only when something was', () => {
    const plain = statusChips(status({ photos_owed: 2, fields_owed: 5, written_embedded: 3, written_both: 4, written_sidecar: 1 }));
    expect(plain.map((c) => [c.label, c.value, c.tone])).toEqual([
      ['Photos with details to carry', '2', 'neutral'],
      ['Details waiting', '5', 'neutral'],
      ['Written into the file', '7', 'good'],
      ['Xside only', '1', 'neutral'],
    ]);
    const chips = statusChips(status({ refused: 2 }));
    expect(chips.at(-1)).toMatchObject({ label: 'Left alone', value: '2', tone: 'warn' });
    expect(chips.at(-1)!.title).toMatch(/^The file already said something/);
  });

  it('reports a copy, naming missing and failed files only when there are any', () => {
    const r = run({ photos_examined: 3, fields_written: 5, into_original: 4, sidecar_only: 1, already_there: 2 });
    expect(reportLines(r)).toEqual([
      'Looked at 3 photo(s) · wrote 5 detail(s) — 4 into the file itself, 1 into an xside.',
      '2 detail(s) were already in the file and were left exactly as they were.',
    ]);
    expect(reportLines({ ...r, missing: 1, failed: 2 })[1]).toBe(
      '2 detail(s) were already in the file and were left exactly as they were. 1 file(s) were not where the catalog said. 2 could not be written.',
    );
  });

  it('undoes the run on screen, else the last recorded one, else nothing', () => {
    expect(runToUndo(run({ run_id: 7 }), status({ last_run_id: 9 }))).toBe(7);
    expect(runToUndo(run({ run_id: 0 }), status({ last_run_id: 9 }))).toBe(9);
    expect(runToUndo(null, status())).toBeNull();
    expect(runToUndo(null, null)).toBeNull();
    expect(undoLine(2)).toBe('2 file(s) put back exactly as they were.');
    expect(undoLine(0)).toBe('Nothing was put back — no verified backup from that run is still on disk.');
  });

  it('says a status it could not read in the back end words, or that it could not be read', () => {
    expect(statusFailure('Choose a library folder first.')).toBe('Choose a library folder first.');
    expect(statusFailure(new Error('database is locked'))).toBe('database is locked');
    expect(statusFailure(undefined)).toBe('This could not be read.');
    expect(statusFailure(new Error(''))).toBe('This could not be read.');
  });
});
