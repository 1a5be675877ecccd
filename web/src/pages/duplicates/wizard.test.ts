import { describe, expect, it } from 'vitest';
import { nextShown, openingStep, planStepBuilt, runCardState, stopQuestion, stopRun, visibleSteps, type StepRun } from './steps';
import {
  clockLine,
  deleteStepText,
  elapsedText,
  lastDone,
  phaseProgress,
  planFloor,
  planStepOf,
  scopeLine,
  slicesDoneLine,
  slicesInAll,
  sweepConfirmLabel,
  sweepConfirmText,
  type PlanStatus,
  type SweepPreflight,
} from './wizard';

function status(phase: string, notes: Record<string, unknown> = {}, plan: number | null = 1): PlanStatus {
  return {
    plan_id: plan,
    job_id: null,
    phase,
    phases_done: 0,
    job_state: 'none',
    last_progress: {},
    last_refusal: null,
    notes,
    eta: { seconds: null, files_left: 0, bytes_left: 0 },
  };
}

function preflight(patch: Partial<SweepPreflight> = {}): SweepPreflight {
  return {
    open_groups: 2,
    slices: [],
    recyclable_members: 5,
    recyclable_bytes: 5 * 1024 * 1024,
    against_disposition: 0,
    nothing_because: '',
    destination: 'the Trash',
    permanent_destination: 'permanently deleted — bypassing the Trash. This cannot be undone by Orrerium.',
    bin: { fits: true, quota_bytes: 0, payload_bytes: 0, slices: [{ files: 3, bytes: 3 * 1024 * 1024 }] },
    ...patch,
  };
}

describe('where a plan stands', () => {
  it.each([
    ['survey', 0, -1, -1],
    ['scoring', 1, 0, 0],
    ['merging', 2, 1, 1],
    ['planning', 3, 2, 2],
    ['executing', 4, 2, 3],
    ['sweeping', 5, 2, 4],
    ['verifying', 6, 2, 5],
    ['done', null, 2, 6],
    ['stale', null, -1, -1],
  ])('%s: step %s, progress %i, last done %i', (phase, step, progress, done) => {
    expect(planStepOf(phase)).toBe(step);
    expect(phaseProgress(status(phase), false)).toBe(progress);
    expect(lastDone(status(phase))).toBe(done);
  });

  it('has no progress before the status is read, and full progress in resume mode', () => {
    expect(phaseProgress(null, false)).toBe(-1);
    expect(phaseProgress(null, true)).toBe(2);
    expect(lastDone(null)).toBe(-1);
  });

  it('reads the floor rounded and clamped, and none when it is not a number', () => {
    expect(planFloor(status('scoring', { scope: { min_likeness: 96.6 } }))).toBe(97);
    expect(planFloor(status('scoring', { scope: { min_likeness: 300 } }))).toBe(100);
    expect(planFloor(status('scoring', { scope: { min_likeness: '97' } }))).toBeNull();
    expect(planFloor(status('scoring', { scope: [] }))).toBeNull();
  });

  it('warns when a look-alike cleanup meets an open plan of every duplicate', () => {
    expect(scopeLine(status('scoring'), 97)).toEqual({
      warning: true,
      text: 'A clean-up of every duplicate is already open, so this one covers all of them, not only the photos that are 97% or more alike. Nothing has been sent yet.',
    });
    expect(scopeLine(status('scoring', { scope: { min_likeness: 96 } }), 99)?.text).toMatch(/ 96% or more alike/);
    expect(scopeLine(status('', {}, null), 97)?.text).toMatch(/ 97% or more alike/);
    expect(scopeLine(status('scoring'), null)).toBeNull();
  });
});

describe('the clock', () => {
  it.each([
    [7.44, '7.4s'],
    [59.96, '59.9s'],
    [60, '1m 00s'],
    [185, '3m 05s'],
    [119.6, '2m 00s'],
    [-1, '—'],
    [Number.NaN, '—'],
  ])('%s seconds read %s', (seconds, text) => expect(elapsedText(seconds)).toBe(text));

  it('says what happened so far, deletion first', () => {
    expect(clockLine(3, { resumeDeleting: true, executeStarted: true, resume: true })).toBe('Running for 3.0s. Deleting files.');
    expect(clockLine(3, { resumeDeleting: false, executeStarted: false, resume: true })).toBe('Running for 3.0s. Nothing has been deleted.');
    expect(clockLine(3, { resumeDeleting: false, executeStarted: false, resume: false })).toBe('Running for 3.0s. Nothing has been recycled.');
  });

  it('speaks of no running time before a step is started', () => {
    expect(clockLine(null, { resumeDeleting: false, executeStarted: false, resume: false })).toBe('Nothing has been recycled.');
    expect(clockLine(null, { resumeDeleting: false, executeStarted: false, resume: true })).toBe('Nothing has been deleted.');
  });
});

describe('the resumed sweep', () => {
  it('counts slices: done plus still to go, one when permanent or when both are 0', () => {
    expect(slicesInAll(false, 1, 2)).toBe(3);
    expect(slicesInAll(false, 0, 0)).toBe(1);
    expect(slicesInAll(true, 1, 2)).toBe(1);
  });

  it('titles the delete step by slice and reports slices done', () => {
    const p = preflight();
    expect(deleteStepText(p, false, 1, 3)).toEqual({ title: 'Delete · slice 2 of 3', description: 'Slice 2 of 3 · 3.0 MB.', railSuffix: ' · slice 2 of 3' });
    expect(deleteStepText(p, true, 0, 1)).toEqual({ title: 'Delete', description: '5.0 MB to go to the Trash.', railSuffix: '' });
    expect(slicesDoneLine(1, 3, 1024, false)).toBe('Slice 1 of 3 done. 1.0 KB back so far. Empty the Trash now, or leave it; Undo works until you do. Then start the next slice.');
    expect(slicesDoneLine(1, 3, 1024, true)).toBe('Slice 1 of 3 done. 1.0 KB back so far.');
    expect(slicesDoneLine(1, 1, 0, false)).toBe('All copies done. 0 B back so far.');
  });

  it('words the confirmation by permanence and slices', () => {
    expect(sweepConfirmLabel(true, 3)).toBe('Permanently delete the rest');
    expect(sweepConfirmLabel(false, 3)).toBe('Send the rest to the Trash in 3 slices');
    expect(sweepConfirmLabel(false, 1)).toBe('Send the rest to the Trash');
    const text = sweepConfirmText(preflight(), false, 2);
    expect(text).toMatch(/^Type DELETE to keep the best copy of each of your 2 duplicate sets\./);
    expect(text).toContain('This goes in 2 slices');
    expect(text).toContain('They go to the Trash, where you can get them back yourself.');
    expect(sweepConfirmText(preflight({ open_groups: 1, recyclable_members: 1 }), true, 1)).toContain('removes up to 1 copy (');
    expect(text).not.toMatch(/Recycle Bin|undefined|NaN/);
  });
});

describe('the steps this build has', () => {
  it('shows all seven steps, in a plan cleanup and when resuming a sweep', () => {
    for (const id of ['survey', 'check', 'merge', 'plan', 'review', 'delete', 'verify'] as const) expect(planStepBuilt(id)).toBe(true);
    expect(visibleSteps(false)).toEqual([0, 1, 2, 3, 4, 5, 6]);
    expect(visibleSteps(true)).toEqual([0, 1, 2, 3, 4, 5, 6]);
    expect(visibleSteps(false, new Set(['survey', 'check', 'merge']))).toEqual([0, 1, 2]);
    expect(visibleSteps(true, new Set(['survey']))).toEqual([0, 3, 4, 5, 6]);
  });

  it('opens on the plan step when built, else on the furthest built step before it', () => {
    expect(openingStep(3, [0])).toBe(0);
    expect(openingStep(2, [0, 1, 2, 3])).toBe(2);
    expect(openingStep(null, [0, 1])).toBe(0);
    expect(nextShown(0, [0, 3])).toBe(3);
    expect(nextShown(0, [0])).toBeNull();
  });
});

describe('pausing and stopping a step', () => {
  const run = (patch: Partial<StepRun>): StepRun => ({ running: false, record: {}, heard: true, error: '', ended: '', ...patch });
  const failure = (verb: string, reason: unknown) => `Orrerium could not ${verb}: ${String(reason)}`;

  it('shows a stopped run as stopped, not as paused', () => {
    const cases: [Partial<StepRun>, string][] = [
      [{ running: true }, 'running'],
      [{ ended: 'paused' }, 'paused'],
      [{ ended: 'cancelled' }, 'cancelled'],
      [{ ended: '' }, 'paused'],
    ];
    for (const [patch, state] of cases) expect(runCardState(run(patch)), JSON.stringify(patch)).toBe(state);
  });

  it('marks a stopped paused run itself, and leaves a running one to its events', async () => {
    let asked = 0;
    const cancel = async () => {
      asked += 1;
    };
    expect(await stopRun(run({ ended: 'paused' }), cancel, failure)).toEqual({ ended: 'cancelled' });
    expect(await stopRun(run({ running: true }), cancel, failure)).toEqual({});
    expect(asked).toBe(2);
  });

  it('keeps the run as it was when the stop is refused, and says so', async () => {
    const patch = await stopRun(run({ ended: 'paused' }), () => Promise.reject(new Error('no library')), failure);
    expect(patch).toEqual({ error: 'Orrerium could not stop this step: Error: no library' });
  });

  it('tells what a stop keeps before the user confirms it', () => {
    expect(stopQuestion('review')).toMatch(/^Stop sending the extra copies to the Trash\? Copies already sent stay there/);
    expect(stopQuestion('check')).toBe('Stop this step? What it has done so far stays in the cleanup plan. You can start the step again later.');
  });
});
