import { describe, expect, it } from 'vitest';
import {
  checkCaption,
  tidyUpNote,
  checkFinding,
  goingLines,
  decideCaption,
  executeOutcome,
  groupedNotes,
  lookalikeChoices,
  lookalikeIntro,
  lookedAtLine,
  phaseNotes,
  reasonLines,
  reviewFigures,
  sendButton,
  sendConfirm,
  sweepCaption,
  sweepLines,
  timeLeft,
  verifyCaption,
  verifyVerdict,
} from './planwords';
import type { PlanStatus } from './wizard';

function status(phase: string, notes: Record<string, unknown> = {}): PlanStatus {
  return {
    plan_id: 4,
    job_id: 9,
    phase,
    phases_done: 3,
    job_state: 'done',
    last_progress: {},
    last_refusal: null,
    notes,
    eta: { seconds: null, files_left: 0, bytes_left: 0 },
  };
}

const MB = 1024 * 1024;

describe('the plan review', () => {
  it('reads keep, recycle and skip, absent actions as nothing, and drops malformed reasons', () => {
    const f = reviewFigures({
      plan_id: 4,
      actions: { keep: { files: 3, bytes: 30 }, recycle: { files: 2, bytes: 2 * MB }, undecided: { files: 1, bytes: 1 } },
      refusals: [{ why: '“a.jpg” was KEPT: the copy this set is keeping cannot be found on disk right now.', files: 1, example: 'a.jpg' }, null as never, { files: 2 } as never],
    });
    expect(f.keep).toEqual({ files: 3, bytes: 30 });
    expect(f.recycle).toEqual({ files: 2, bytes: 2 * MB });
    expect(f.skip).toEqual({ files: 0, bytes: 0 });
    expect(f.refusals).toHaveLength(1);
    expect(reviewFigures({ plan_id: null })).toEqual({
      keep: { files: 0, bytes: 0 },
      recycle: { files: 0, bytes: 0 },
      skip: { files: 0, bytes: 0 },
      refusals: [],
      going: [],
      goingMore: 0,
    });
    expect(reviewFigures(null).refusals).toEqual([]);
  });

  it('lists 50 reasons and counts the rest', () => {
    const refusals = Array.from({ length: 53 }, (_, i) => ({ why: `reason ${i}`, files: i === 0 ? 2 : 1, example: 'x.jpg' }));
    const { lines, more } = reasonLines(refusals);
    expect(lines).toHaveLength(50);
    expect(lines[0]).toBe('2 files — reason 0');
    expect(lines[1]).toBe('1 file — reason 1');
    expect(more).toBe('…and 3 more reasons not shown here.');
    expect(reasonLines(refusals.slice(0, 51)).more).toBe('…and 1 more reason not shown here.');
    expect(reasonLines(refusals.slice(0, 50)).more).toBeNull();
  });

  it('reads a reason said of each kept copy once, with how many more it holds for', () => {
    const keeping = (name: string) => `“${name}” is the copy this set is keeping — the highest quality picture of the group.`;
    const { lines } = reasonLines([
      { why: keeping('a.jpg'), files: 1, example: 'a.jpg' },
      { why: 'Held for review', files: 2, example: 'h.jpg' },
      { why: keeping('b.jpg'), files: 1, example: 'b.jpg' },
      { why: keeping('c.jpg'), files: 1, example: 'c.jpg' },
    ]);
    expect(lines).toEqual([
      `3 files — ${keeping('a.jpg')} The same holds for 2 other files.`,
      '2 files — Held for review',
    ]);
  });

  it('names the copies going to the Trash with their folder and size, and counts those not listed', () => {
    const figures = reviewFigures({
      plan_id: 4,
      going: [{ name: 'P2-small.jpg', folder: '2024/07', bytes: 2 * MB }, { name: 'loose.png', folder: '', bytes: 512 }, { folder: 'x' } as never],
      going_more: 1,
    });
    expect(goingLines(figures)).toEqual({ lines: ['2024/07/P2-small.jpg (2.0 MB)', 'loose.png (512 B)'], more: '…and 1 more copy not listed here.' });
    expect(goingLines(reviewFigures({ plan_id: 4 }))).toEqual({ lines: [], more: null });
  });

  it('takes a phase’s notes from the plan, else from the run, at most 50 and only sentences', () => {
    const many = Array.from({ length: 60 }, (_, i) => `note ${i}`);
    expect(phaseNotes(status('planning', { merge: { notes: many } }), 'merge')).toHaveLength(50);
    expect(phaseNotes(status('planning'), 'meta_check', { notes: ['from the run', 3, ''] })).toEqual(['from the run']);
    expect(phaseNotes(status('planning', { meta_check: 'odd' }), 'meta_check')).toEqual([]);
    expect(phaseNotes(null, 'merge')).toEqual([]);
  });
});

describe('the look-alikes waiting for a tick', () => {
  it('reads each with both pictures, drops malformed ones, and says how many are ticked', () => {
    const choices = lookalikeChoices({
      plan_id: 4,
      lookalikes: [
        { row_id: 7, name: 'Screenshot_2.png', folder: '2023', bytes: 900, chosen: false, thumb: '/t/b.jpg', kept_name: 'Screenshot_1.png', kept_thumb: null },
        { row_id: 8, name: 'x.jpg', folder: '', bytes: 1, chosen: true, thumb: null, kept_name: 'y.jpg', kept_thumb: '/t/y.jpg' },
        { name: 'no id' } as never,
        null as never,
      ],
    });
    expect(choices.map((c) => [c.row_id, c.chosen, c.thumb, c.kept_thumb])).toEqual([
      [7, false, '/t/b.jpg', null],
      [8, true, null, '/t/y.jpg'],
    ]);
    expect(lookalikeChoices({ plan_id: 4 })).toEqual([]);
    expect(lookalikeIntro(choices)).toBe(
      'These 2 photos look like the copy their set keeps, but each is another file: it may be a photo of its own. Each stays unless you tick it. Ticked to go: 1.',
    );
    expect(lookalikeIntro(choices.slice(0, 1))).toBe(
      'This photo looks like the copy its set keeps, but it is another file: it may be a photo of its own. It stays unless you tick it.',
    );
  });
});

describe('what the steps say', () => {
  it('captions the running phases, missing figures reading 0', () => {
    expect(checkCaption({ verdicts_written: 1, carries_yes: 2 })).toBe('Writing to the catalog — 1 row committed · 2 carry something the kept copy is missing');
    expect(checkCaption(null)).toBe('Writing to the catalog — 0 rows committed · 0 carry something the kept copy is missing');
    expect(decideCaption({ kept: 3, condemned: 2, skipped_derived: 5 })).toBe('3 staying, 2 going to the Trash, 5 left for the tidy-up step');
    expect(sweepCaption({ kept_shared: 1, recycled: 4 })).toBe('1 kept in place, 4 sent to the Trash');
    expect(sweepCaption({ kept_shared: 1, recycled: 4, already_gone: 2 })).toBe('1 kept in place, 4 sent to the Trash, 2 already gone');
    expect(verifyCaption({ retired: 1, groups_resolved: 1 })).toBe('1 catalog entry retired, 1 duplicate set closed');
    expect(verifyCaption({ retired: 2, groups_resolved: 3 })).toBe('2 catalog entries retired, 3 duplicate sets closed');
  });

  it('says what steps 1-3 looked at, with the merged copies only when the merge counted them', () => {
    expect(lookedAtLine(status('ready'))).toBeNull();
    expect(lookedAtLine(status('ready', { survey: { groups_surveyed: 1 } }))).toBe(
      'Steps 1-3 already looked at 1 duplicate set — the numbers below confirm them fresh before anything changes.',
    );
    expect(lookedAtLine(status('ready', { survey: { groups_surveyed: 4 }, merge: { catalog: { rows_merged: 2 } } }))).toBe(
      'Steps 1-3 already looked at 4 duplicate sets and merged the extra details of 2 copies into them — the numbers below confirm them fresh before anything changes.',
    );
  });

  it('says what the finished check found, from the plan’s notes or else the run', () => {
    expect(checkFinding(status('merging', { meta_check: { duplicates_checked: 10, carries_yes: 3 } }), null)).toBe(
      '10 copies checked: 3 carry details the kept photo is missing. The next step moves them into the copy you keep.',
    );
    expect(checkFinding(status('merging'), { duplicates_checked: 1, carries_yes: 1 })).toBe(
      '1 copy checked: 1 carries details the kept photo is missing. The next step moves them into the copy you keep.',
    );
    expect(checkFinding(status('merging', { meta_check: { duplicates_checked: 4, carries_yes: 0 } }), null)).toBe(
      '4 copies checked: none of them carries anything the kept photo does not already have, so the next step has nothing to move.',
    );
    expect(checkFinding(status('merging'), null)).toBeNull();
  });

  it('words the send button and the typed confirmation by the plan’s floor', () => {
    const figures = reviewFigures({ plan_id: 4, actions: { keep: { files: 5, bytes: 0 }, recycle: { files: 1, bytes: 2 * MB } } });
    const floored = status('ready', { scope: { min_likeness: 97 }, survey: { groups_surveyed: 3 } });
    expect(sendButton(floored, figures)).toBe('Send 1 photo to the Trash…');
    expect(sendButton(status('ready'), figures)).toBe('Send them to the Trash…');
    expect(sendConfirm(floored, figures)).toEqual({
      label: 'Send 1 photo to the Trash',
      text: 'Type DELETE to send 1 photo (2.0 MB) to the Trash, where you can get them back yourself. One click of Undo in the sidebar puts the whole run back. Orrerium never sends the best copy of a duplicate set to the Trash: all 3 of them stay.',
    });
    // Without surveyed sets the kept files stand in for them.
    const plain = sendConfirm(status('ready'), { ...figures, recycle: { files: 2, bytes: 0 } });
    expect(plain.label).toBe('Send 2 copies to the Trash');
    expect(plain.text).toContain('all 5 of them stay.');
    expect(plain.text).not.toMatch(/Recycle Bin|undefined|NaN/);
  });

  it.each([
    [null, ''],
    [-5, ''],
    [Number.NaN, ''],
    [59, 'less than a minute left'],
    [60, 'about 1 min left'],
    [150, 'about 3 min left'],
  ])('time left for %s seconds: "%s"', (seconds, text) => expect(timeLeft(seconds)).toBe(text));

  it('reports the execute phase, and the rows left for a later run only when there are some', () => {
    expect(executeOutcome({ recycled: 2, bytes_freed: 3 * MB, kept_in_place: 1, failed_rows: 0 })).toBe('2 sent to the Trash (3.0 MB), 1 kept exactly where they were.');
    expect(executeOutcome({ recycled: 0, kept_in_place: 0, failed_rows: 2 })).toBe(
      '0 sent to the Trash (0 B), 0 kept exactly where they were. 2 could not be decided this run and will be offered again.',
    );
  });

  it.each<[number, number, string]>([
    [6, 4, ' Those are 2 copies you keep and 4 files that go with them (thumbnails, working copies and side files), which the tidy-up step decides next.'],
    [2, 1, ' Those are 1 copy you keep and 1 file that goes with it (thumbnails, working copies and side files), which the tidy-up step decides next.'],
    [3, 0, ''],
    [3, 5, ''], // a review that no longer fits this run says nothing of it
    [3, Number.NaN, ''],
    [3, -2, ''],
  ])('of %i files kept with %s left for the tidy-up, says which are the copies kept', (kept, left, tail) => {
    expect(executeOutcome({ recycled: 2, bytes_freed: 0, kept_in_place: kept, failed_rows: 0 }, left)).toBe(
      `2 sent to the Trash (0 B), ${kept} kept exactly where they were.${tail}`,
    );
  });

  it('reports the tidy-up with singular forms, examples, and the optional lines only when counted', () => {
    const lines = sweepLines({ kept_shared: 1, kept_shared_example: 'a.jpg.xmp', recycled: 2, bytes_recycled: MB, recycled_example: null });
    expect(lines).toEqual([
      {
        text: '1 leftover file — thumbnails, working copies and information sidecars — stayed exactly where it is, because a surviving copy still uses it.',
        example: 'a.jpg.xmp',
      },
      {
        text: '2 leftover files — orphaned thumbnails and working copies, and information sidecars whose own photo already went to the Trash — followed them there too (1.0 MB). They were never permanently deleted.',
        example: null,
      },
    ]);
    const more = sweepLines({ already_gone: 1, already_gone_example: 'b.jpg', refused: 3 });
    expect(more).toHaveLength(4);
    expect(more[2]).toEqual({ text: '1 had already gone to the Trash from an earlier, interrupted run of this same step.', example: 'b.jpg' });
    expect(more[3]).toEqual({ text: 'The Trash had no room for 3 of them, so they stay for now. Orrerium offers them again next run.', example: null });
    expect(JSON.stringify(sweepLines({}))).not.toMatch(/undefined|NaN/);
  });
});

describe('the verify verdict', () => {
  it('groups notes that differ only in their first quoted name, largest group first', () => {
    const notes = [
      '“x.jpg” is still on disk although its plan row says it went.',
      '“a.jpg” is gone but its catalog row stays.',
      '“b.jpg” is gone but its catalog row stays.',
      '“c.jpg” is gone but its catalog row stays.',
    ];
    expect(groupedNotes(notes)).toEqual([
      { count: 3, sentence: '“a.jpg” is gone but its catalog row stays.' },
      { count: 1, sentence: '“x.jpg” is still on disk although its plan row says it went.' },
    ]);
  });

  it('says all is well without disagreements, else counts them and the ones not kept', () => {
    expect(verifyVerdict({ disagreements: 0 })).toEqual({ clean: true, text: 'Everything checks out. The catalog agrees with what is on disk.', more: null });
    const v = verifyVerdict({ disagreements: 53, notes: Array.from({ length: 50 }, () => 'n') });
    expect(v.clean).toBe(false);
    expect(v.text).toMatch(/^53 disagreements found between the catalog and the disk\./);
    expect(v.more).toBe('…and 3 more not shown here (only the first 50 are kept).');
    expect(verifyVerdict({ disagreements: 1, notes: ['n'] }).text).toMatch(/^1 disagreement found/);
    expect(verifyVerdict({ disagreements: 1, notes: ['n'] }).more).toBeNull();
  });
});

describe('the tiles of the decided plan', () => {
  it('says that the files left for the tidy-up step are not the copies the other tiles count', () => {
    expect(tidyUpNote(0)).toBeNull();
    expect(tidyUpNote(4)).toBe(
      'Staying and going count the copies themselves. The 4 left for the tidy-up step are files that go with them — thumbnails and working copies Orrerium made, and side files — which the tidy-up step decides once the extra copies are gone.',
    );
    expect(tidyUpNote(1)).toMatch(/^Staying and going count the copies themselves\. The 1 left for the tidy-up step is a file that goes with them/);
  });
});
