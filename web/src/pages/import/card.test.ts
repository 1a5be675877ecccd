import { describe, expect, it } from 'vitest';
import type { JobProgress } from '../../lib/api/core';
import {
  mergedDetailsLine,
  advanceStep,
  allFailedRows,
  entriesAfter,
  beatKindFor,
  cardState,
  cardTitle,
  categoriesLine,
  copiesNotImportedSentence,
  detailsText,
  durationWords,
  fileKindsLine,
  filedAxis,
  importSummary,
  stepProgress,
  jobStateAt,
  kindLabel,
  landedOf,
  leftOutLines,
  lightroomHistoryLine,
  lightroomOffered,
  lightroomOptionLabel,
  lrcBody,
  lrcNote,
  lrcSavedLine,
  nothingToImport,
  detailsToAdd,
  filedCaption,
  addDetailsLabel,
  nothingToImportSentence,
  pausedJobFor,
  raisedStage,
  reasonFilterForm,
  refusalAt,
  retryAnswer,
  scanSummary,
  type FailedRow,
  type PlanStatus,
  type PlanView,
  type StateInputs,
} from './card';

const beat = (state: string, detail: Record<string, unknown> = {}, job_id = 7): JobProgress => ({ job_id, kind: 'import_plan', state, done: 1, total: 2, detail });
const status = (fields: Partial<PlanStatus>): PlanStatus => ({
  stage: 'review',
  job_state: 'none',
  substage: null,
  axes: { work: { done: 0, total: 0 }, catalog: { done: 0, total: 0 } },
  eta: null,
  last_refusal: null,
  companions: 0,
  companion_refusals: 0,
  ...fields,
});
const plan = (totals: Partial<PlanView['totals']> = {}): PlanView => ({
  plan_id: 3,
  stage: 'review',
  totals: { import_new: 10, import_replace: 2, decline_harvest: 1, decline_skip: 3, hold_review: 1, ...totals },
  categories: [],
  meta_fields_planned: 0,
  refusals: [],
  transfer_mode: null,
  fingerprint_stale: 0,
  batch_id: null,
});

describe('the stage a card shows', () => {
  it('is raised by beats and never lowered', () => {
    expect(raisedStage(null, beat('running'), null)).toBe('scan');
    expect(raisedStage('scan', beat('done'), null)).toBe('review');
    expect(raisedStage('done', beat('running'), null)).toBe('done');
    expect(raisedStage('review', null, beat('paused'))).toBe('go');
    expect(raisedStage('go', null, beat('done'))).toBe('done');
    expect(raisedStage('review', beat('failed'), null)).toBe('review');
  });
});

describe('the job state at the position', () => {
  it.each([
    [{ position: 'scan', stage: null, queueState: 'scanning', scanBeat: null, goBeat: null, status: null }, 'running'],
    [{ position: 'scan', stage: 'scan', queueState: 'queued', scanBeat: null, goBeat: null, status: status({ job_state: 'paused' }) }, 'paused'],
    [{ position: 'scan', stage: null, queueState: 'queued', scanBeat: null, goBeat: null, status: status({ job_state: 'failed' }) }, 'none'],
    [{ position: 'review', stage: 'review', queueState: null, scanBeat: null, goBeat: null, status: status({ job_state: 'running' }) }, 'none'],
    [{ position: 'review', stage: 'review', queueState: null, scanBeat: null, goBeat: null, status: status({ job_state: 'failed' }) }, 'failed'],
    [{ position: 'go', stage: 'go', queueState: null, scanBeat: null, goBeat: beat('done'), status: status({ job_state: 'running' }) }, 'none'],
    [{ position: 'go', stage: 'go', queueState: null, scanBeat: null, goBeat: null, status: status({ job_state: 'cancelled' }) }, 'cancelled'],
  ] as const)('%#', (inputs, expected) => expect(jobStateAt(inputs as Parameters<typeof jobStateAt>[0])).toBe(expected));
});

describe('the refusal at the position', () => {
  const base = { stage: null, status: null, scanStartError: null, goStartError: null, hasPlan: false, entryFailure: null } as const;
  it('prefers the failed job, then the start error, then the archive failure', () => {
    expect(refusalAt({ ...base, position: 'scan', status: status({ job_state: 'failed', last_refusal: 'disk gone', stage: 'scan' }) })).toBe('disk gone');
    expect(refusalAt({ ...base, position: 'scan', scanStartError: 'busy' })).toBe('busy');
    expect(refusalAt({ ...base, position: 'scan', entryFailure: 'password' })).toBe('password');
    expect(refusalAt({ ...base, position: 'scan', hasPlan: true, entryFailure: 'password' })).toBeNull();
    expect(refusalAt({ ...base, position: 'review', goStartError: 'below the floor' })).toBe('below the floor');
  });
});

describe('the state table', () => {
  const base: StateInputs = {
    position: 'scan',
    job: 'none',
    refusal: null,
    offlineDrive: null,
    windingDown: false,
    lrcPending: false,
    stage: null,
    substage: null,
    transferMode: 'copy',
    kind: 'folder',
    landed: 0,
    notLanded: 0,
  };
  it.each([
    [{}, 'Queued', 'Orrerium has not scanned this yet. It copies nothing until you say so.'],
    [{ offlineDrive: '/media/you/Card' }, 'Not connected', '/media/you/Card is not connected. Plug it in and this card carries on.'],
    [{ offlineDrive: '', position: 'end' }, 'Finished', 'Every photo from this folder is in your library.'],
    [{ windingDown: true, job: 'running' }, 'Finishing…', 'Finishing the current batch (up to 5 s). It continues on its own.'],
    [{ lrcPending: true, stage: 'review', position: 'review' }, 'Needs your decision', 'The scan is waiting for your answer. Orrerium has copied nothing.'],
    [{ job: 'failed' }, 'Stopped', 'The scan stopped with an error. Orrerium has copied nothing.'],
    [{ job: 'cancelled', position: 'go', stage: 'go' }, 'Stopped', 'The import was stopped before it finished. The files Orrerium already placed are safe.'],
    [{ position: 'go', stage: 'go' }, 'Stopped', 'The import was stopped before it finished. The files Orrerium already placed are safe.'],
    [{ position: 'go', stage: 'go', job: 'failed' }, 'Stopped', 'The import stopped with an error. The files Orrerium already placed are safe.'],
    [{ position: 'review', refusal: 'the drive is nearly full' }, 'Stopped', 'Orrerium did not start the import: the drive is nearly full'],
    [{ refusal: 'password-protected' }, 'Stopped', 'Orrerium stopped: password-protected'],
    [{ job: 'running' }, 'Scanning', 'Orrerium is scanning. It copies nothing during a scan.'],
    [{ position: 'review', stage: 'review' }, 'Ready to import', 'The scan is finished. Orrerium copies nothing until you start the import.'],
    [{ position: 'review', stage: 'review', nothingNew: true }, 'Nothing to import', 'The scan is finished. There is nothing new here for your library.'],
    [
      { position: 'review', stage: 'review', nothingNew: true, detailsToAdd: true },
      'Details to add',
      'The scan is finished. There is no new photo here, but some copies carry details your photos lack. Orrerium adds them only when you say so.',
    ],
    [{ position: 'go', stage: 'go', job: 'paused' }, 'Import paused', 'The import is paused. The files Orrerium already placed are safe.'],
    [{ position: 'go', stage: 'go', job: 'running', substage: 'staging' }, 'Reading the archive', 'Orrerium is reading the archive. Nothing is in your library yet.'],
    [
      { position: 'go', stage: 'go', job: 'running', transferMode: 'move' },
      'Copying',
      'Orrerium is copying files into your library. Then Orrerium clears out each source file whose copy it has checked.',
    ],
    [{ position: 'end', stage: 'done', notLanded: 3 }, 'Finished · 3 not imported', '3 photos from this folder are not in your library. The reasons are under Import.'],
    [{ position: 'end', stage: 'done', notLanded: 1, kind: 'archive' }, 'Finished · 1 not imported', '1 photo from this archive is not in your library. The reasons are under Import.'],
  ] as const)('%j', (patch, pill, sentence) => {
    const s = cardState({ ...base, ...patch } as StateInputs);
    expect(s.pill).toBe(pill);
    expect(s.sentence).toBe(sentence);
  });
});

describe('the filed axis and what landed', () => {
  it('takes the finished status, then the Go beat, then the committed rows', () => {
    const done = status({ stage: 'done', axes: { work: { done: 0, total: 0 }, catalog: { done: 12, total: 15 } } });
    expect(filedAxis(done, beat('running', { catalog: { done: 1, total: 2 } }), 0, 0)).toEqual({ done: 12, total: 15 });
    expect(filedAxis(status({}), beat('running', { axes: { catalog: { done: 4, total: 9 } } }), 0, 0)).toEqual({ done: 4, total: 9 });
    expect(filedAxis(status({}), beat('running', { rows_committed: 5 }), 3, 1)).toEqual({ done: 5, total: 5 });
    expect(filedAxis(status({}), beat('running', { rows_committed: 0 }), 0, 0)).toEqual({ done: 0, total: 0 });
    expect(landedOf({ done: 12, total: 15 }, 1, 'done')).toEqual({ landed: 11, notLanded: 3 });
    expect(landedOf({ done: 12, total: 15 }, 1, 'go')).toEqual({ landed: 11, notLanded: 0 });
    expect(landedOf({ done: 0, total: 0 }, 4, 'done')).toEqual({ landed: 0, notLanded: 0 });
  });
});

describe('beats', () => {
  const ids = { scan: 40, go: null };
  it.each([
    [beat('running', { entry_kind: 'folder', entry_id: 5, stage: 'scan' }, 1), 'scan'],
    [beat('running', { entry_kind: 'folder', entry_id: 5, stage: 'go' }, 1), 'go'],
    [beat('running', { entry_kind: 'folder', entry_id: 5, phase: 'executing' }, 1), 'go'],
    [beat('running', { entry_kind: 'folder', entry_id: 5, substage: 'staging' }, 1), 'go'],
    [beat('running', { entry_kind: 'folder', entry_id: 6, stage: 'scan' }, 1), null],
    [beat('running', { entry_kind: 'archive', entry_id: 5, stage: 'scan' }, 1), null],
    [beat('running', {}, 40), 'scan'],
    [{ ...beat('running', { entry_kind: 'folder', entry_id: 5 }), kind: 'backfill' }, null],
  ])('%#', (b, which) => expect(beatKindFor(b, 'folder', 5, ids)).toBe(which));
});

describe('the time left a running step shows', () => {
  const planEta = (seconds: number | null) => status({ job_state: 'running', axes: { work: { done: 60, total: 112 }, catalog: { done: 60, total: 112 } }, eta: { seconds, files_left: 52, bytes_left: 0 } });
  const running = (eta_secs: number | null): JobProgress => ({ ...beat('running'), done: 60, total: 112, eta_secs });
  it.each([
    ['the job has no figure yet: the plan\'s', running(null), planEta(60), 60],
    ['neither has one yet', running(null), planEta(null), null],
    ['no status read yet', running(null), null, null],
    ['the job\'s own figure once it has one', running(300), planEta(60), 300],
    ['a step that ended tells none', { ...beat('done'), eta_secs: null }, planEta(60), null],
    ['before the first beat: the plan\'s', null, planEta(120), 120],
  ])('%s', (_case, b, s, seconds) => expect(stepProgress(b, s, 'running').eta_secs).toBe(seconds));

  it('counts from the beat while one is there, from the plan before', () => {
    expect(stepProgress(running(null), planEta(60), 'running')).toMatchObject({ state: 'running', done: 60, total: 112 });
    expect(stepProgress(null, planEta(60), 'none')).toMatchObject({ state: 'queued', done: 60, total: 112 });
  });
});

describe('words on the card', () => {
  it.each([
    ['/media/you/SD Card/DCIM', 'DCIM'],
    ['/media/you/SD Card/', 'SD Card'],
    ['/', '/'],
    ['', 'Untitled'],
  ])('the title of %j is %j', (path, title) => expect(cardTitle(path)).toBe(title));

  it.each([
    ['folder', '/x', null, 'Folder'],
    ['archive', '/x/a.ZIP', 'zip', 'ZIP archive'],
    ['archive', '/x/a.cbr', 'rar', 'CBR archive'],
    ['archive', '/x/a', 'rar', 'RAR archive'],
  ] as const)('%s %s reads %s', (kind, path, ak, label) => expect(kindLabel(kind, path, ak)).toBe(label));

  it.each([
    [30, 'under a minute'],
    [44.9, 'under a minute'],
    [45, '1 min'],
    [1799, '30 min'],
    [3600, '1 h 00 min'],
    [3600 * 2 + 65, '2 h 01 min'],
  ])('%d seconds took %s', (s, words) => expect(durationWords(s)).toBe(words));

  it('summarises the scan and the import', () => {
    expect(scanSummary(20, plan(), true)).toBe('20 files found · 12 new · 4 declined · 1 needs your judgement · previews skipped');
    expect(scanSummary(-1, plan({ hold_review: 2 }), false)).toBe('18 files found · 12 new · 4 declined · 2 need your judgement');
    expect(scanSummary(1, null, false)).toBe('1 file found');
    expect(importSummary({ landed: 8, notLanded: 2, stageDone: true, sizeBytes: 10, seconds: 5, companions: 0 })).toBe(
      '8 photos are in your library. 2 did not get there.',
    );
    expect(importSummary({ landed: 1, notLanded: 0, stageDone: true, sizeBytes: 2048, seconds: 30, companions: 1 })).toBe(
      '1 photo placed · 2.0 KB · took under a minute · 1 companion file travelled with them',
    );
    // "5 photos to bring in", then 3 placed: the 2 exact copies Go passed over are counted too.
    expect(importSummary({ landed: 3, notLanded: 0, stageDone: true, sizeBytes: 27136, seconds: 2, companions: 0, copies: 2 })).toBe(
      '3 photos placed · 2 were copies of photos already placed · 26.5 KB · took under a minute',
    );
    expect(importSummary({ landed: 3, notLanded: 1, stageDone: true, sizeBytes: 10, seconds: 5, companions: 0, copies: 1 })).toBe(
      '3 photos are in your library. 1 did not get there. 1 was a copy of a photo already placed.',
    );
  });

  it('says the folder or its absence in the Lightroom texts', () => {
    const n = { choice: 'photos_only', image_files_display: 'Image Files', bring_all: false, locked: false };
    expect(lrcNote(n, 'future')).toBe('Orrerium will scan only the photographs in Image Files. It will skip the previews and thumbnails.');
    expect(lrcNote({ ...n, image_files_display: '' }, 'past')).toBe('Orrerium scanned only the photographs. It skipped the previews and thumbnails.');
    expect(lrcNote({ ...n, choice: 'pending' }, 'past')).toBeNull();
    expect(lrcBody({ ...n, image_files_display: '' }, 'archive')).toBe(
      'This archive holds a Lightroom Classic catalog. Orrerium could not find the "Image Files" folder that normally holds the photographs. Most of what is here is previews and thumbnails.',
    );
    expect(lrcBody({ image_files_display: '  Main Image Files ' }, 'folder')).toContain('The photographs are in Main Image Files. The rest');
    expect(lrcBody({ image_files_display: '   ' }, 'folder')).toContain('could not find the "Image Files" folder');
    expect(lrcSavedLine(true)).toBe('Saved. Orrerium will bring in everything the Lightroom catalog knows.');
    expect(lrcSavedLine(false)).toBe('Saved. Orrerium will bring in the usual details only.');
    expect(lightroomOptionLabel(true)).toBe('Bring in everything the Lightroom catalog knows');
    expect(lightroomOptionLabel(false)).toBe('Bring in the details found in the Lightroom catalog');
  });

  it('offers the Lightroom option only when the catalogs matched a file', () => {
    expect(lightroomOffered(null)).toBe(false);
    expect(lightroomOffered({ catalogs: 1, images: 40, matched: 0, notes: [] })).toBe(false);
    expect(lightroomOffered({ catalogs: 1, images: 40, matched: 3, notes: [] })).toBe(true);
    expect(lightroomOffered({ catalogs: 1, images: 40, matched: 'x' as unknown as number, notes: [] })).toBe(false);
  });

  it.each([
    ['{"scope":"photos_only","bring_all":false,"sidecars":false}', 'Lightroom Classic · scanned only the photographs · brought in the usual details · no XMP sidecar files'],
    ['{"scope":"everything","bring_all":true,"sidecars":true,"image_files_rel":""}', 'Lightroom Classic · scanned everything, previews included · brought in everything the catalog knows · wrote XMP sidecar files'],
    ['{"scope":"everything","bring_all":"yes"}', 'Lightroom Classic · scanned everything, previews included · brought in the usual details · no XMP sidecar files'],
    ['{"scope":"pending","bring_all":true}', null],
    ['["photos_only"]', null],
    ['null', null],
    ['not json', null],
    ['', null],
    [null, null],
    [undefined, null],
  ])('reads the history line of the Lightroom record %j', (json, line) => {
    expect(lightroomHistoryLine(json as string | null | undefined)).toBe(line);
  });
});

describe('the failures list', () => {
  it.each([
    [0, 'Orrerium put nothing back. Each of these files has already been tried as many times as Orrerium allows.'],
    [1, '1 file is back on the list. To bring it in now, remove this card and add the folder again.'],
    [3, '3 files are back on the list. To bring them in now, remove this card and add the folder again.'],
  ])('retrying %i reads %j', (n, text) => expect(retryAnswer(n, 'folder')).toBe(text));

  it.each([
    [0, 'none'],
    [1, 'none'],
    [2, 'radio'],
    [4, 'radio'],
    [5, 'select'],
  ] as const)('%i reasons offer %s', (n, form) => expect(reasonFilterForm(n)).toBe(form));

  const failed = (i: number): FailedRow => ({ name: `f${i}.jpg`, rel_path: 'sub', bytes: 1, reason_code: 'x', sentence: 'It changed.', thumb_path: null, detail: i % 2 ? 'EIO' : null });

  it('copies at most 50,000 rows, fetched 200 at a time', async () => {
    const asked: number[] = [];
    const rows = await allFailedRows(async (offset, limit) => {
      asked.push(offset);
      expect(limit).toBe(200);
      return { total: 60_000, rows: Array.from({ length: 200 }, (_, i) => failed(offset + i)), counts_by_reason: [], retryable: 0 };
    });
    expect(rows).toHaveLength(50_000);
    expect(asked).toHaveLength(250);
    expect(detailsText(rows.slice(0, 2))).toBe('2 files did not get into the library.\nsub/f0.jpg: It changed.\nsub/f1.jpg: EIO');
  });

  it('finds the paused job of the step to resume', () => {
    const recent = [
      { id: 9, kind: 'import_plan', state: 'paused', params_json: '{"plan_id":3,"mode":"go"}' },
      { id: 8, kind: 'import_plan', state: 'paused', params_json: '{"plan_id":3,"mode":"scan"}' },
      { id: 7, kind: 'import_plan', state: 'paused', params_json: 'not json' },
    ];
    expect(pausedJobFor(recent, 3, 'scan')).toBe(8);
    expect(pausedJobFor(recent, 3, 'go')).toBe(9);
    expect(pausedJobFor(recent, 4, 'go')).toBeNull();
  });
});

describe('a scan that leaves nothing to bring in', () => {
  const empty = (patch: Partial<PlanView> = {}, totals: Partial<PlanView['totals']> = {}): PlanView => ({
    ...plan({ import_new: 0, import_replace: 0, decline_harvest: 0, decline_skip: 0, hold_review: 0, ...totals }),
    ...patch,
  });

  it('offers no import, and says why', () => {
    expect(nothingToImport(null)).toBe(false);
    expect(nothingToImport(plan())).toBe(false);
    expect(nothingToImport(empty({}, { hold_review: 1 }))).toBe(false);
    expect(nothingToImport(empty({}, { decline_skip: 4 }))).toBe(true);
    expect(nothingToImport(empty({ already_in_library: 152 }))).toBe(true);
  });

  it('offers the step that adds the details its declined copies carry, in the words of the promise', () => {
    const withDetails = empty({ meta_fields_planned: 1, meta_field_kinds: ['places', 'captions'] }, { decline_harvest: 1 });
    expect(detailsToAdd(withDetails)).toBe(true);
    expect(addDetailsLabel(withDetails.meta_field_kinds, withDetails.meta_fields_planned)).toBe('Add places and captions to 1 photo you already have');
    expect(addDetailsLabel(['dates'], 3)).toBe('Add dates to 3 photos you already have');
    // Nothing to add, or something new to import after all: the import itself does it.
    expect(detailsToAdd(empty({}, { decline_skip: 2 }))).toBe(false);
    expect(detailsToAdd({ ...plan(), meta_fields_planned: 1 })).toBe(false);
    expect(detailsToAdd(null)).toBe(false);
  });

  it.each([
    [empty({ already_in_library: 152 }), 'folder', 'Every photo in this folder is already in your library. There is nothing new to import.'],
    [empty({ already_in_library: 3 }, { decline_skip: 2 }), 'folder', 'Every photo in this folder is already in your library, or a copy of one. There is nothing new to import.'],
    [empty({}, { decline_skip: 2 }), 'archive', 'Every photo in this archive is already in your library, or a copy of one. There is nothing new to import.'],
    [empty(), 'folder', 'The scan found no photos or videos in this folder that Orrerium can import. Nothing was copied.'],
  ] as const)('%#', (p, kind, sentence) => expect(nothingToImportSentence(p, kind)).toBe(sentence));

  it('the scan summary counts what the library already holds instead of "0 files found · 0 new"', () => {
    expect(scanSummary(0, empty({ already_in_library: 152 }), false)).toBe('152 files found · 152 already in your library');
    expect(scanSummary(-1, plan({ import_new: 2, import_replace: 0, decline_skip: 0, decline_harvest: 0, hold_review: 0 }), false)).toBe('2 files found · 2 new');
    expect(scanSummary(12, { ...plan({ import_new: 2, import_replace: 0, decline_skip: 0, decline_harvest: 0, hold_review: 0 }), already_in_library: 10 }, false)).toBe(
      '12 files found · 10 already in your library · 2 new',
    );
  });
});

describe('exact copies Go did not import again', () => {
  it.each([
    [1, 'folder', '1 file in this folder was an exact copy of a photo already in your library, so Orrerium did not import it again.'],
    [6, 'archive', '6 files in this archive were exact copies of photos already in your library, so Orrerium did not import them again.'],
  ] as const)('%i', (n, kind, sentence) => expect(copiesNotImportedSentence(n, kind)).toBe(sentence));
});

describe('the review names each kind', () => {
  it('says where the photos to bring in go, in words that add up', () => {
    expect(
      categoriesLine(
        [
          { code: 'library', count: 137 },
          { code: 'raw', count: 2 },
        ],
        152,
      ),
    ).toBe('Of the 152 to bring in: 137 photos filed by date · 2 RAW files · 13 not sorted in advance.');
    expect(categoriesLine([{ code: 'video', count: 1 }, { code: 'screenshots', count: 2 }], 3)).toBe('Of the 3 to bring in: 1 video · 2 likely screenshots.');
    expect(categoriesLine([{ code: 'new_kind', count: 2 }], 2)).toBe('Of the 2 to bring in: 2 new kind.');
    expect(categoriesLine([], 5)).toBe('');
  });

  it('tells what becomes of the files that are not photos', () => {
    const p = { ...plan(), left_out: { companions: 2, archives: 1, videos: 3, other: 1 } };
    expect(leftOutLines(p, 'folder')).toEqual([
      '2 side files (.json, .xmp and the like) are not imported on their own: each travels with the photo it belongs to.',
      '1 archive in this folder is not opened. To import what is inside, add it with Add an archive.',
      '3 videos stay where they are: this library leaves videos out of its imports.',
      '1 other file is not a photo or video and stays where it is.',
    ]);
    expect(leftOutLines({ ...plan(), left_out: { videos: 1 } }, 'folder')).toEqual(['1 video stays where it is: this library leaves videos out of its imports.']);
    expect(leftOutLines(plan(), 'folder')).toEqual([]);
  });

  it('says one photo filed as one', () => {
    expect(filedCaption(1, 0, 'copy')).toBe('1 photo filed in your library');
    expect(filedCaption(3, 0, 'copy')).toBe('3 photos filed in your library');
  });

  it('names the kinds of file to bring in', () => {
    expect(fileKindsLine([{ kind: 'JPG', count: 1200 }, { kind: 'HEIC', count: 6 }, { kind: 'GIF', count: 1 }])).toBe('By kind of file: 1,200 JPG · 6 HEIC · 1 GIF.');
    expect(fileKindsLine(undefined)).toBe('');
  });
});

describe('carrying on by itself', () => {
  const base = { position: 'scan' as const, busy: false, blocked: false, scanFailed: false, scanStarted: false, planReviewed: false, toImport: 3, question: false };
  it.each([
    ['an entry not scanned yet scans', {}, 'scan'],
    ['while another job runs it waits', { blocked: true }, 'wait'],
    ['while its own scan runs it waits', { busy: true }, 'wait'],
    ['a scan started but not yet read waits', { scanStarted: true }, 'wait'],
    ['a failed scan leaves the card to the user', { scanFailed: true }, 'stop'],
    ['a scanned entry imports', { position: 'review', scanStarted: true, planReviewed: true }, 'go'],
    ['a plan not read again since its scan waits, whatever it counted before', { position: 'review', toImport: 0 }, 'wait'],
    ['a Lightroom question leaves it to the user', { position: 'review', planReviewed: true, question: true }, 'stop'],
    ['nothing to import leaves it to the user', { position: 'review', planReviewed: true, toImport: 0 }, 'stop'],
    ['an import under way is not started again', { position: 'go' }, 'stop'],
    ['a finished one is left alone', { position: 'end' }, 'stop'],
  ] as const)('%s', (_name, over, want) => {
    expect(advanceStep({ ...base, ...over })).toBe(want);
  });

  it('tries the entries after the finished one first, then those before it', () => {
    const e = (kind: 'folder' | 'archive', id: number) => ({ kind, id });
    const list = [e('folder', 1), e('archive', 1), e('folder', 2), e('archive', 2)];
    expect(entriesAfter(list, e('archive', 1))).toEqual([e('folder', 2), e('archive', 2), e('folder', 1)]);
    expect(entriesAfter(list, e('folder', 9))).toEqual(list);
  });
});

describe('what the merge of declined copies writes, named', () => {
  it.each([
    [['dates', 'places', 'captions', 'keywords'], 23, 'Orrerium will add dates, places, captions and keywords to 23 photos you already have. Nothing is lost.'],
    [['places'], 1, 'Orrerium will add places to 1 photo you already have. Nothing is lost.'],
    [['dates', 'keywords'], 2, 'Orrerium will add dates and keywords to 2 photos you already have. Nothing is lost.'],
    [undefined, 3, 'Orrerium will add details to 3 photos you already have. Nothing is lost.'],
    [['dates'], 0, ''],
  ])('%j to %i photos', (kinds, photos, line) => {
    expect(mergedDetailsLine(kinds as string[] | undefined, photos)).toBe(line);
  });
});

