import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  bucketRows,
  canMove,
  canPlan,
  confirmMessage,
  doneText,
  moveCouldNot,
  moveLabel,
  pausedText,
  planningLine,
  runLine,
  runPercent,
  straightenCouldNot,
  untouchedLines,
  type StraightenPlanCard,
  type StraightenPreflight,
} from './straighten';
import { builtSections, settingsScreens, unbuiltSettingsSections } from './model';

function card(over: Partial<StraightenPlanCard> = {}): StraightenPlanCard {
  return {
    plan_id: 3,
    root: '/media/you/Old',
    depth: 'fast',
    state: 'planned',
    scan_done: true,
    files_seen: 12,
    files_planned: 10,
    bytes_planned: 1536,
    dirs_pruned: 0,
    categories: [
      { code: 'raw', label: 'RAW', path: '/media/you/Old/RAW', files: 1, bytes: 2048, adopted: false },
      { code: 'others', label: 'Others', path: '/media/you/Old/Others', files: 9, bytes: 10, adopted: true },
    ],
    untouched: [],
    untouched_total: 0,
    refused_rows: 0,
    filesystem_note: '',
    approved: false,
    confirm_phrase: 'MOVE',
    undo_note: '',
    ...over,
  };
}

const accepted: StraightenPreflight = {
  root: '/media/you/Old',
  root_volume: '/media/you',
  ok: true,
  refusal: '',
  categories: [],
  confirm_phrase: 'MOVE',
  filesystem_note: '',
};

afterEach(() => vi.restoreAllMocks());

describe('straighten section', () => {
  it('is drawn on the Health & tools screen', () => {
    expect(unbuiltSettingsSections.has('straighten')).toBe(false);
    const health = settingsScreens.find((s) => s.key === 'health')!;
    expect(builtSections(health).map((s) => s.key)).toContain('straighten');
  });

  it('counts files in the singular and plural and sizes the buckets', () => {
    expect(bucketRows(card())).toEqual([
      { label: 'RAW', path: '/media/you/Old/RAW', files: '1 file', size: '2.0 KB' },
      { label: 'Others', path: '/media/you/Old/Others', files: '9 files', size: '10 B' },
    ]);
    expect(bucketRows(null)).toEqual([]);
    expect(moveLabel(card())).toBe('Move 10 files');
    expect(moveLabel(card({ files_planned: 1 }))).toBe('Move 1 file');
    expect(planningLine({ files_seen: 1, files_total: 0 })).toBe('Looked at 1 file; 0 to move so far.');
    expect(planningLine(null)).toBe('Looked at 0 files; 0 to move so far.');
  });

  it('words the typed confirmation with the plan row\u2019s totals', () => {
    expect(confirmMessage(card())).toBe(
      'This moves 10 files, 1.5 KB altogether, into five folders inside /media/you/Old. Nothing is deleted. Every move can be undone.',
    );
    expect(confirmMessage(card({ files_planned: 1, bytes_planned: 5 }))).toContain('This moves 1 file, 5 B altogether');
  });

  it('offers Move only for a finished plan with files while nothing runs', () => {
    expect(canMove(card(), false)).toBe(true);
    expect(canMove(card(), true)).toBe(false);
    expect(canMove(card({ files_planned: 0 }), false)).toBe(false);
    expect(canMove(card({ scan_done: false, state: 'planning' }), false)).toBe(false);
    expect(canMove(card({ state: 'done' }), false)).toBe(false);
    expect(canMove(card({ state: 'paused' }), false)).toBe(true);
    expect(canMove(null, false)).toBe(false);
  });

  it('offers planning for an accepted folder unless its finished plan is on the card', () => {
    expect(canPlan(accepted, null, false)).toBe(true);
    expect(canPlan({ ...accepted, ok: false, refusal: 'no' }, null, false)).toBe(false);
    expect(canPlan(accepted, card(), false)).toBe(false);
    expect(canPlan(accepted, card({ scan_done: false, state: 'planning' }), false)).toBe(true);
    expect(canPlan(accepted, card({ root: '/elsewhere' }), false)).toBe(true);
    expect(canPlan(accepted, null, true)).toBe(false);
  });

  it('follows the run in files and says how it ended', () => {
    expect(runPercent({ files_done: 5, files_total: 20 })).toBe(25);
    expect(runPercent({ files_done: 0, files_total: 0 })).toBe(0);
    expect(runLine({ files_done: 1234, files_total: 5000 })).toBe('1,234 of 5,000 files done');
    expect(pausedText({ paused_reason: '' })).toBe('Paused. Nothing is lost. Press Resume to pick up where it left off.');
    expect(pausedText({ paused_reason: '/x has no room left.' })).toBe('/x has no room left.');
    expect(doneText({ moved: 7 })).toBe('Moved 7 files into five folders. Undo puts every one back and removes the folders it made.');
  });

  it('lists what the walk left alone, the folders it did not enter and the paths too long', () => {
    expect(untouchedLines(card({ untouched: [{ reason: 'empty (0-byte) files', files: 2 }], dirs_pruned: 1, refused_rows: 1 }))).toEqual([
      'empty (0-byte) files: 2',
      '1 folder left out (Trash, system, Lightroom data, bucket or Orrerium folders, other drives)',
      '1 file whose new path would be too long to move',
    ]);
    expect(untouchedLines(null)).toEqual([]);
  });

  it('keeps the back end\u2019s sentence out of the page', () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(straightenCouldNot('look at that folder', new Error('secret detail'))).toBe(
      'Orrerium could not look at that folder. Nothing changed. Try again, and if it keeps happening, restart Orrerium.',
    );
    expect(moveCouldNot(false, 'x')).toBe(
      'Orrerium could not move those files. Some may already have moved. Try again, and if it keeps happening, restart Orrerium.',
    );
    expect(moveCouldNot(true, 'x')).toContain('Orrerium could not resume that move.');
    expect(log).toHaveBeenCalled();
  });
});
