import { describe, expect, it } from 'vitest';
import {
  candidateLine,
  clickSelection,
  errorLine,
  filedInto,
  flaggedHelp,
  pageHelp,
  rescanHelp,
  thresholdLine,
  flaggedRecycleQuestion,
  initialFilters,
  jobErrors,
  jobEventEffect,
  jobLine,
  loadedTypes,
  moreToShow,
  processAllConfirm,
  processAllOutcome,
  recycledSentence,
  reviewRecycleQuestion,
  reviewShape,
  reviewVisible,
  scansRecycleQuestion,
  selectableCandidate,
  smartMatches,
  undoLabel,
  undoSentence,
  viewOptions,
  type AutotrustPlan,
  type MemeCandidateRow,
  type MemeRouterStatus,
  type ReviewedMemeRow,
} from './memes';

const status = (over: Partial<MemeRouterStatus> = {}): MemeRouterStatus => ({
  flag_threshold: 65,
  move_threshold: 97,
  auto_route: true,
  memes_dir: '/lib/Memes',
  memes_dir_exists: true,
  archive_dir: '/lib/Memes Archive',
  archive_dir_exists: false,
  routed: 1200,
  archived: 0,
  flagged: 4,
  not_a_meme: 0,
  eligible: 30,
  last_batch: 3,
  last_batch_action: 'route',
  last_batch_count: 12,
  ...over,
});

const row = (id: number, over: Partial<ReviewedMemeRow> = {}): ReviewedMemeRow => ({
  photo_id: id,
  name: `m${id}.jpg`,
  score: 90,
  reasons: '#meme,caption_band',
  why: [],
  bytes: 1000,
  taken_at: '2025-06-15 10:00:00',
  thumb: null,
  path: `Memes/m${id}.jpg`,
  archived: false,
  routed_kind: 'memes',
  ...over,
});

const beat = (kind: string, state: string, detail: Record<string, unknown> = {}, done = 0, total = 0) => ({ job_id: 1, kind, state, done, total, detail });

describe('the page lines', () => {
  it('words a failure with its verb and without the leading Error:', () => {
    expect(errorLine('scan that folder', new Error('no library configured'))).toBe(
      'Orrerium could not scan that folder. no library configured Try again, or open Help if it keeps happening.',
    );
    expect(errorLine('undo that', 'Error:   There is nothing to undo.')).toBe(
      'Orrerium could not undo that. There is nothing to undo. Try again, or open Help if it keeps happening.',
    );
  });

  it('names the undo batch by its most frequent action, and offers none for other actions', () => {
    expect(undoLabel(status())).toBe('Undo moving 12 here');
    expect(undoLabel(status({ last_batch_action: 'archive', last_batch_count: 1500 }))).toBe('Undo archiving 1,500');
    expect(undoLabel(status({ last_batch_action: 'to_pictures', last_batch_count: 2 }))).toBe('Undo sending 2 back');
    expect(undoLabel(status({ last_batch_action: 'to_memes' }))).toBe('');
    expect(undoLabel(status({ last_batch: null, last_batch_action: null, last_batch_count: 0 }))).toBe('');
  });

  it('counts the view switch only where the figures are known', () => {
    expect(viewOptions(null, null).map((o) => o.label)).toEqual(['Awaiting review', 'Archived', 'Flagged in library (0)', 'Folder scans']);
    expect(viewOptions(status({ archived: 3 }), { total: 4, threshold: 65, items: [] }).map((o) => o.label)).toEqual([
      'Awaiting review (1,200)',
      'Archived (3)',
      'Flagged in library (4)',
      'Folder scans',
    ]);
  });

  it('names the flag threshold of the status, or 70 without one', () => {
    expect(flaggedHelp(status())).toContain('(65)');
    expect(flaggedHelp(null)).toContain('flag threshold (70)');
  });

  it('says what moves at the move threshold as the routing files it, and what keeps a photo back', () => {
    const line = thresholdLine(status({ flag_threshold: 70, move_threshold: 98, auto_route: true }));
    expect(line).toBe(
      'Orrerium flags a photo at 70 out of 100. At 98 or more it files a meme here, a screenshot in Screenshots and one it cannot tell in Unsure, unless something speaks for a real photograph (camera details, a photo-like picture, a document, too few pixels): then it stays among your photographs, flagged.',
    );
    expect(thresholdLine(status({ flag_threshold: 70, move_threshold: 98, auto_route: false }))).toMatch(
      /^Orrerium flags a photo at 70 out of 100\. New photos are not moved as they come in\. A rescan at 98 or more files a meme here, /,
    );
    expect(flaggedHelp(status({ move_threshold: 98 }))).toContain('below the move threshold (98), or something in them speaks for a real photograph');
    expect(filedInto('screenshots')).toBe('In Screenshots');
    expect(filedInto(null)).toBe('');
  });

  it.each([
    ['the page', pageHelp],
    ['the rescan', rescanHelp],
  ])("%s help files a photo at the move threshold by its look, not always with the memes", (_what, help) => {
    expect(help).toContain('by what it looks like, in Memes, Screenshots or, when it could be either, Unsure');
    expect(help).not.toMatch(/memes folder/i);
  });

  it('says the counted sentences in the singular for one, and in Linux words', () => {
    expect(flaggedRecycleQuestion(1)).toBe('Send 1 photo to the Trash? Orrerium removes its catalog record too. You can restore it from the Trash.');
    expect(flaggedRecycleQuestion(2)).toBe('Send 2 photos to the Trash? Orrerium removes their catalog records too. You can restore them from the Trash.');
    expect(scansRecycleQuestion(1)).toBe('Send 1 file to the Trash? You can restore it from the Trash.');
    expect(undoSentence(1)).toBe('Put 1 file back.');
    expect(undoSentence(3)).toBe('Put 3 files back.');
    expect(recycledSentence({ files_recycled: 2, bytes_freed: 2048 })).toBe('2 files (2.0 KB) went to the Trash.');
    expect(recycledSentence({ files_recycled: 1, bytes_freed: 10, stopped_early: true })).toBe(
      'Stopped early. The rest is untouched. 1 files (10 B) went to the Trash.',
    );
  });
});

describe('the scan and rescan events', () => {
  it('keeps a running or paused scan as the running job and ignores other kinds', () => {
    expect(jobEventEffect(beat('mass_recycle', 'done'))).toBeNull();
    expect(jobEventEffect(beat('meme_scan', 'running'))?.running?.kind).toBe('meme_scan');
    expect(jobEventEffect(beat('meme_rescan', 'paused'))?.running?.state).toBe('paused');
  });

  it('words each ending, with the fixed sentence for a failure that carries none', () => {
    const cases: [ReturnType<typeof beat>, Record<string, unknown>][] = [
      [beat('meme_scan', 'failed', { error: 'meme scan: no folder given' }), { error: 'meme scan: no folder given', ended: true }],
      [
        beat('meme_scan', 'failed', {}),
        { error: 'The scan stopped before it finished. Press Scan a folder… or Rescan… to try again.', ended: true },
      ],
      [beat('meme_scan', 'done', { scanned: 1500, found: 2 }), { info: 'Scan finished. Looked at 1,500 images and flagged 2 as possible memes.', ended: true }],
      [
        beat('meme_rescan', 'done', { phase: 'meme_rescan', rescored: 40, routed: 3, undecodable: 2 }),
        { info: 'Rescan finished. Scored 40 photos again and moved 3 here for review. 2 could not be opened.', ended: true },
      ],
      [beat('meme_rescan', 'done', {}), { info: 'Rescan finished. Scored 0 photos again and moved 0 here for review.', ended: true }],
      [beat('meme_rescan', 'done', { phase: 'meme_autotrust', memes: 4 }), { ended: true }],
      [beat('meme_scan', 'cancelled', {}), { ended: true }],
    ];
    for (const [b, effect] of cases) expect(jobEventEffect(b)).toEqual(effect);
  });

  it('keeps the sentences a failed job gave about its items', () => {
    expect(jobErrors(null)).toEqual([]);
    expect(jobErrors(beat('mass_recycle', 'failed', { errors: ['a.png changed since the scan found it', 7, 'b.png'] }))).toEqual([
      'a.png changed since the scan found it',
      'b.png',
    ]);
    expect(jobErrors(beat('mass_recycle', 'failed', { errors: Array.from({ length: 30 }, (_, i) => `e${i}`) }))).toHaveLength(10);
  });

  it('shows the figures of each kind of run on the job card', () => {
    expect(jobLine(beat('meme_scan', 'running', { found: 3 }, 10, 200))).toBe('10 of 200 · 3 flagged');
    expect(jobLine(beat('meme_rescan', 'running', { routed: 5, remaining: 90 }, 10, 100))).toBe('10 of 100 · 5 moved · 90 left');
    expect(jobLine(beat('meme_rescan', 'running', { phase: 'meme_autotrust', memes: 2, screenshots: 1, unsure: 1 }, 4, 9))).toBe('4 of 9 · 4 filed');
  });
});

describe('process all', () => {
  const plan = (over: Partial<AutotrustPlan>): AutotrustPlan => ({
    library_total: 10,
    into: { memes: 1, screenshots: 0, unsure: 0 },
    eligible: 1,
    left_alone: 9,
    left_reasons: [],
    floor: 98,
    threshold: 98,
    band: 0,
    confirm_word: 'MOVE',
    requires_typed_confirm: true,
    nothing_because: '',
    ...over,
  });

  it('asks for MOVE over the library and names the category otherwise', () => {
    expect(processAllConfirm(plan({}), 'library')).toEqual({
      message: 'Type MOVE to file 1 photo into its folder now. Nothing is deleted, and you can undo it from this page.',
      label: 'File 1 photo',
      typed: 'MOVE',
    });
    expect(processAllConfirm(plan({ eligible: 3, requires_typed_confirm: false }), 'screenshots')).toEqual({
      message: 'File 3 photos from Screenshots now? Nothing is deleted, and you can undo it from this page.',
      label: 'File 3 photos',
      typed: '',
    });
  });

  it('reports a stopped, an empty and a full run', () => {
    expect(processAllOutcome({ memes: 1, stopped_early: true })).toBe('Stopped. 1 photo filed before it stopped. Undo is in the sidebar.');
    expect(processAllOutcome({})).toBe('Nothing cleared the confidence floor. Your library is exactly as it was.');
    expect(processAllOutcome({ memes: 2, screenshots: 1 })).toBe('Processed the library. 3 photos filed (2 memes, 1 screenshots). Undo is in the sidebar.');
    expect(processAllOutcome({ memes: 2, screenshots: 0, unsure: 4 })).toBe(
      'Processed the library. 6 photos filed (2 memes, 0 screenshots, 4 to Unsure). Undo is in the sidebar.',
    );
  });
});

describe('the folder scans', () => {
  const c = (over: Partial<MemeCandidateRow>): MemeCandidateRow => ({
    id: 1, path: '/home/you/a.png', bytes: 2048, score: 90, reasons: '', why: ['Caption band'], scanned_at: '2026-03-07 20:15:00', file_exists: true, in_library: false, ...over,
  });

  it('lets only files that are there and outside the library be chosen', () => {
    expect(selectableCandidate(c({}))).toBe(true);
    expect(selectableCandidate(c({ file_exists: false }))).toBe(false);
    expect(selectableCandidate(c({ in_library: true }))).toBe(false);
  });

  it('marks a missing file and one in the library', () => {
    expect(candidateLine(c({}), '07/MAR/2026')).toBe('2.0 KB · Caption band · scanned 07/MAR/2026');
    expect(candidateLine(c({ file_exists: false }), 'd')).toBe('2.0 KB · Caption band · scanned d · missing');
    expect(candidateLine(c({ in_library: true }), 'd')).toBe('2.0 KB · Caption band · scanned d · in library · see Duplicates');
  });
});

describe('the review grid', () => {
  it('lays out at least two columns of tiles at least 170 px wide', () => {
    expect(reviewShape(1000, 10).columns).toBe(5);
    expect(reviewShape(300, 10).columns).toBe(2);
    const shape = reviewShape(1000, 10);
    expect(shape.tile * shape.columns + 12 * (shape.columns - 1)).toBeCloseTo(1000 - 8);
    expect(shape.rowHeight).toBeCloseTo(shape.tile * 0.72 + 46 + 12);
  });

  it('draws only the rows in view and two on either side', () => {
    const shape = reviewShape(1000, 1200);
    const shown = reviewVisible(shape, 1200, 4 + shape.rowHeight * 100, shape.rowHeight * 3);
    expect(shown[0]).toBe(98 * shape.columns);
    expect(shown.at(-1)).toBe(106 * shape.columns - 1);
    expect(reviewVisible(reviewShape(1000, 0), 0, 0, 500)).toEqual([]);
    expect(reviewVisible(reviewShape(1000, 3), 3, 0, 500)).toEqual([0, 1, 2]);
  });

  it('offers the next 500 of 1,200 twice, then the last 200, then nothing', () => {
    expect([0, 500, 1000, 1200].map((loaded) => moreToShow(1200, loaded))).toEqual([500, 500, 200, 0]);
  });

  it('toggles a tile and adds a shift-clicked run', () => {
    const items = [1, 2, 3, 4, 5].map((id) => row(id));
    let selected = clickSelection(items, new Set(), 1, -1, false);
    expect([...selected]).toEqual([2]);
    selected = clickSelection(items, selected, 4, 1, true);
    expect([...selected].sort()).toEqual([2, 3, 4, 5]);
    selected = clickSelection(items, selected, 2, 4, false);
    expect(selected.has(3)).toBe(false);
    // A shift-click with no earlier click only toggles.
    expect([...clickSelection(items, new Set(), 3, -1, true)]).toEqual([4]);
  });

  it('matches smart select by score, day, type and readable text', () => {
    const items = [
      row(1, { score: 95, name: 'a.PNG', taken_at: '2025-01-01 00:00:00', reasons: '#meme,text_density' }),
      row(2, { score: 80, name: 'b.jpg', taken_at: '2025-06-30 23:59:59' }),
      row(3, { score: 100, name: 'c.jpg', taken_at: '2025-07-01 00:00:00', reasons: 'text_density_high' }),
    ];
    const ids = (f: Partial<ReturnType<typeof initialFilters>>) => items.filter((i) => smartMatches(i, { ...initialFilters(), ...f })).map((i) => i.photo_id);
    expect(ids({})).toEqual([1, 2, 3]);
    expect(ids({ min: 90 })).toEqual([1, 3]);
    expect(ids({ min: 80, max: 80 })).toEqual([2]);
    expect(ids({ from: '2025-06-30', to: '2025-06-30' })).toEqual([2]);
    expect(ids({ type: 'png' })).toEqual([1]);
    expect(ids({ text: 'has' })).toEqual([1]);
    expect(ids({ text: 'none' })).toEqual([2, 3]);
    expect(loadedTypes(items)).toEqual(['jpg', 'png']);
  });

  it('puts the ramp message above the recycle question', () => {
    expect(reviewRecycleQuestion('2 moved to Memes.', 3)).toBe(
      '2 moved to Memes. Send 3 to the Trash? They leave your catalog too. You can restore them from the Trash.',
    );
    expect(reviewRecycleQuestion('', 1)).toBe('Send 1 to the Trash? They leave your catalog too. You can restore them from the Trash.');
  });
});
