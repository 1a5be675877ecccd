import { describe, expect, it } from 'vitest';
import {
  blockedLine,
  moveLines,
  moveReport,
  offerButton,
  putBackLabel,
  runLine,
  silenceText,
  startLabel,
  stayLines,
  undoReport,
  type SourceMoveAnalysis,
} from './sourceMove';

const analysis = (over: Partial<SourceMoveAnalysis> = {}): SourceMoveAnalysis => ({
  batch_id: 3,
  destination: ' /media/you/Sorted ',
  refusal: '',
  destination_reachable: true,
  same_volume: true,
  recorded_count: 3,
  present_count: 3,
  present_bytes: 3 * 1024 * 1024,
  cross_volume_count: 0,
  cross_volume_bytes: 0,
  already_gone: 0,
  already_moved_here: 0,
  archive_sources: 0,
  inside_library: 0,
  linked_raw: 0,
  already_there: 0,
  bytes_required: 0,
  destination_free_bytes: 0,
  fits: true,
  folders: ['/media/you/CARD/DCIM'],
  folder_count: 1,
  undoable_run_id: null,
  undoable_run_moved: 0,
  ...over,
});

describe('the History row', () => {
  it('offers a move, or putting one back, only for an import that has an offer', () => {
    const offers = [
      { batch_id: 1, state: 'offered', offered_at: '' },
      { batch_id: 2, state: 'moved', offered_at: '' },
      { batch_id: 3, state: 'dismissed', offered_at: '' },
    ];
    expect(offerButton(offers, 1)).toBe('Move source files…');
    expect(offerButton(offers, 2)).toBe('Put source files back…');
    expect(offerButton(offers, 3)).toBeNull();
    expect(offerButton(offers, 4)).toBeNull();
  });
});

describe('the preview of a move', () => {
  it('says what moves and how, on one drive and across two', () => {
    expect(moveLines(analysis())).toEqual([
      '3 files (3.0 MB) will move into /media/you/Sorted, from 1 folder.',
      'They are on the same drive as that folder, so each one is moved by renaming it: nothing is copied.',
    ]);
    expect(moveLines(analysis({ cross_volume_count: 1, same_volume: false, bytes_required: 1_020_000, destination_free_bytes: 5 * 1024 ** 3 }))[1]).toBe(
      '1 of them is on another drive: each is copied, checked byte for byte against the original, and only then removed from where it was. That needs about 996 KB, and 5.0 GB is free there.',
    );
    expect(moveLines(analysis({ present_count: 1, cross_volume_count: 1 }))[1]).toMatch(/^It is on another drive: /);
    expect(moveLines(analysis({ present_count: 0 }))).toEqual([]);
    expect(startLabel(analysis({ present_count: 1 }))).toBe('Move 1 file');
  });

  it('says why each file that stays, stays', () => {
    expect(stayLines(analysis())).toEqual([]);
    expect(
      stayLines(analysis({ already_gone: 2, already_moved_here: 1, archive_sources: 1, inside_library: 2, linked_raw: 1, already_there: 1 })),
    ).toEqual([
      '2 files are no longer where the import found them (1 moved away earlier by Orrerium).',
      '1 file came from inside an archive. Orrerium never takes part of an archive out from under you.',
      '2 files are inside folders Orrerium manages: those are its own copies, not your source files.',
      "1 file is a RAW file Orrerium reads in place: it is your library's only copy of its photo.",
      '1 file is already in that folder.',
    ]);
  });

  it('offers no start for a refused folder, nothing left to move, or too little room', () => {
    expect(blockedLine(analysis())).toBeNull();
    expect(blockedLine(analysis({ refusal: 'Choose a folder to move your source files to.' }))).toBe('Choose a folder to move your source files to.');
    expect(blockedLine(analysis({ present_count: 0 }))).toBe(
      "None of this import's source files are still where Orrerium found them. There is nothing to move.",
    );
    expect(blockedLine(analysis({ fits: false, bytes_required: 2048, destination_free_bytes: 1024 }))).toBe(
      'This needs about 2.0 KB and /media/you/Sorted has 1.0 KB free. Nothing will be moved.',
    );
  });
});

describe('the reports', () => {
  it('tell a finished, paused and stopped move apart', () => {
    const done = moveReport('done', { moved: 2, bytes_moved: 2048, destination: '/media/you/Sorted', already_gone: 1, skipped: 1, failed: 1, errors: ['x failed'], notes: ['y stayed'] });
    expect(done.lines).toEqual([
      'Moved 2 files (2.0 KB) to /media/you/Sorted.',
      '1 file was already gone from where the import found it.',
      '1 file stayed where it was.',
      '1 file could not be moved and is still where it was.',
    ]);
    expect(done.details).toEqual(['x failed', 'y stayed']);
    const paused = moveReport('paused', { moved: 1, bytes_moved: 10, pause_reason: '/media/you/Sorted has only 1.0 KB free…', errors: ['/media/you/Sorted has only 1.0 KB free…'] });
    expect(paused.lines).toEqual([
      'Paused after moving 1 file (10 B).',
      '/media/you/Sorted has only 1.0 KB free…',
      'Carry on to move the rest into the same folder; nothing already moved is lost.',
    ]);
    expect(paused.details).toEqual([]);
    expect(moveReport('cancelled', { moved: 0 }).lines).toEqual(['Stopped after moving 0 files (0 B). The rest are where they were.']);
    expect(moveReport('done', {}).lines).toEqual(['Nothing needed moving.']);
  });

  it('tell how many files went back and how many under a new name', () => {
    const r = undoReport('done', { restored: 3, restored_beside: 1, failed: 1, errors: ['a was put back as a (put back).jpg'] });
    expect(r.lines).toEqual([
      'Put back 3 files where they came from.',
      '1 file went back under a new name, "(put back)" added, because something else now has the old name.',
      '1 file could not be put back.',
    ]);
    expect(r.details).toEqual(['a was put back as a (put back).jpg']);
    expect(undoReport('paused', { restored: 1 }).lines[0]).toBe(
      'Paused after putting back 1 file. The others are still in the folder they were moved to; putting them back again carries on.',
    );
  });

  it('words earlier moves and silences', () => {
    const run = { id: 4, batch_id: 1, destination: '/media/you/Sorted', state: 'done', moved: 1, bytes_moved: 5, started_at: '', finished_at: null, restorable: 1 };
    expect(runLine(run)).toBe('1 file (5 B) to /media/you/Sorted — finished');
    expect(runLine({ ...run, state: 'open' })).toMatch(/— paused$/);
    expect(putBackLabel(run)).toBe('Put it back');
    expect(putBackLabel({ restorable: 4 })).toBe('Put them back');
    expect(putBackLabel({ restorable: 0 })).toBeNull();
    expect(silenceText(95)).toBe('95 seconds');
    expect(silenceText(600)).toBe('10 minutes');
    expect(silenceText(21600)).toBe('6 hours');
  });
});
