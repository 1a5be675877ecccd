import { describe, expect, it } from 'vitest';
import {
  archiveEntryNotice,
  memesAtImportLine,
  busySentence,
  countsLine,
  driveBanner,
  entryFailure,
  entryList,
  errorGroups,
  focusCardKey,
  historyDoneLine,
  keepShowingHidden,
  listedAgainSentence,
  samePath,
  saysAlreadyQueued,
  removeQuestion,
  runHistoryAction,
  canUndoImport,
  runUndoImport,
  undoImportLine,
  undoImportConfirmLabel,
  processedFolderLine,
  inLibraryLine,
  undoImportQuestion,
  visibilityAction,
  importFailure,
  likenessCaption,
  likenessPercent,
  likenessSpoken,
  lowSpaceWarning,
  mergeQueueEvent,
  QueueListFollower,
  shortPath,
  somethingRuns,
  sourcesText,
  transferModeOf,
  waitingCount,
  type QueueRow,
  type RunFacts,
} from './importPage';

const row = (fields: Partial<QueueRow>): QueueRow => ({ id: 1, path: '/p', state: 'queued', total: -1, added_at: '2026-01-01 10:00:00', ...fields });

describe('the entry list', () => {
  it('puts the oldest addition first, then the lower id, then folders before archives', () => {
    const folders = [row({ id: 5, added_at: '2026-01-02 09:00:00' }), row({ id: 3, added_at: '2026-01-01 09:00:00' })];
    const archives = [row({ id: 3, added_at: '2026-01-01 09:00:00' }), row({ id: 1, added_at: '2026-01-03 09:00:00' })];
    expect(entryList(folders, archives).map((e) => `${e.kind}:${e.id}`)).toEqual(['folder:3', 'archive:3', 'folder:5', 'archive:1']);
  });

  it('counts only queued rows not yet counted as waiting', () => {
    const rows = [row({ total: -1 }), row({ total: 0 }), row({ state: 'scanning', total: -1 }), row({ total: -1 })];
    expect(waitingCount(rows, [row({ total: -1 })])).toBe(3);
  });

  it('counts no entry whose import finished as waiting, whichever queue it is in', () => {
    const folders = [row({ id: 1 }), row({ id: 2 })];
    const archives = [row({ id: 1 })];
    expect(waitingCount(folders, archives, new Set(['folder:1', 'folder:2']))).toBe(1);
    expect(waitingCount(folders, archives, new Set(['folder:1', 'folder:2', 'archive:1']))).toBe(0);
    expect(waitingCount(folders, archives, new Set(['archive:2']))).toBe(3);
  });
});

describe('what counts as running and the busy sentence', () => {
  const base: RunFacts = { folders: [], archives: [], libraryJobRunning: false, gate: null, root: null };
  it.each([
    [{}, false, 'One job at a time. Pause the running one first.'],
    [{ folders: [row({ state: 'scanning' })] }, true, 'One job at a time. Pause the running one first.'],
    [{ libraryJobRunning: true }, true, 'One job at a time. Pause the running one first.'],
    [{ gate: { held: true, winding_down: false, page: 'Duplicates' } }, true, 'Another page is running a job. It will finish on its own.'],
    [{ gate: { held: true, winding_down: false, page: 'import' } }, false, 'One job at a time. Pause the running one first.'],
    [{ root: { drive_not_connected: true, sentence: null } }, true, 'The drive this vault is on is not connected.'],
    [{ root: { drive_not_connected: true, sentence: 'The drive /media/you/Photos is not connected.' } }, true, 'The drive /media/you/Photos is not connected.'],
    [{ root: { vault_outside_root: true, sentence: null } }, false, 'This vault is not on a drive Orrerium files into.'],
  ])('%j: runs %s, reads %j', (patch, runs, sentence) => {
    const f = { ...base, ...patch } as RunFacts;
    expect(somethingRuns(f)).toBe(runs);
    expect(busySentence(f)).toBe(sentence);
  });

  it('leaves the vault-outside case out of the processing sentence', () => {
    const f = { ...base, root: { vault_outside_root: true, sentence: 'Outside.' } };
    expect(busySentence(f, false)).toBe('One job at a time. Pause the running one first.');
  });
});

describe('the counts line', () => {
  it('is absent before the count and names only the kinds found', () => {
    expect(countsLine('folder', row({ total: -1 }))).toBeNull();
    expect(countsLine('folder', row({ total: 0, total_bytes: 0 }))).toBe('0 files inside');
    const counted = row({ total: 1200, total_bytes: 5 * 1024 ** 3, raw_count: 200, raw_bytes: 4 * 1024 ** 3, nonraw_count: 1000, nonraw_bytes: 1024 ** 3 });
    expect(countsLine('folder', counted)).toBe(
      `${(1200).toLocaleString()} files inside · 5.0 GB · 200 RAW · 4.0 GB · ${(1000).toLocaleString()} non-RAW · 1.0 GB · ${(1200).toLocaleString()} total · 5.0 GB`,
    );
    expect(countsLine('archive', row({ total: 3, total_bytes: 2048, other_count: 3, other_bytes: 2048 }))).toBe(
      '3 files found · 2.0 KB uncompressed · 3 other · 2.0 KB · 3 total · 2.0 KB',
    );
    // One file is one file, not "1 files found".
    expect(countsLine('archive', row({ total: 1, total_bytes: 1024, nonraw_count: 1, nonraw_bytes: 1024 }))).toBe(
      '1 file found · 1.0 KB uncompressed · 1 non-RAW · 1.0 KB · 1 total · 1.0 KB',
    );
    expect(countsLine('folder', row({ total: 1, total_bytes: 0 }))).toBe('1 file inside · 1 total');
  });
});

describe('the low-space warning', () => {
  it('shortens a 60-character path to … and its last 45 characters', () => {
    const path = '/' + 'a'.repeat(59);
    expect(path).toHaveLength(60);
    expect(shortPath(path)).toBe('…' + path.slice(-45));
    expect(shortPath('/short')).toBe('/short');
  });

  it('names the RAW copies and an unknown free space', () => {
    expect(lowSpaceWarning('/media/card', { candidate_files: 10, candidate_bytes: 2048, raw_files: 2, full_copy_bytes: 1024, library_free_bytes: null })).toBe(
      '/media/card: about 2.0 KB across 10 photos, plus roughly 1.0 KB of Quick-View Copies for its 2 RAW files. Your library drive has only an unknown amount free. It may run out partway through. The import is safe either way, and it resumes once you free up room.',
    );
  });
});

describe('the look-alike slider', () => {
  it.each([
    [97.6, 98],
    [94, 95],
    [101, 100],
    ['x', 98],
    [null, 98],
    ['99', 99],
  ])('the setting %j shows %i', (value, shown) => expect(likenessPercent(value)).toBe(shown));

  it.each([
    [100, '100%, only the same picture'],
    [99, '99%, a closer look at copies that are resized, re-saved or very slightly edited'],
    [96, '96%, a closer look also at lighter edits'],
  ])('%i is spoken as %j', (pct, spoken) => expect(likenessSpoken(pct)).toBe(spoken));

  it('says the Trash, not the Recycle Bin, in move mode', () => {
    expect(likenessCaption(98, 'move')).toContain('goes to the Trash once the copy it matched');
    expect(likenessCaption(100, 'move')).toMatch(/^Orrerium skips only a photo that is the same picture as one it already holds\. With/);
    expect(likenessCaption(98, 'copy')).toMatch(/Your source files stay where they are\.$/);
  });

  // A look-alike is skipped only once the closer look shows one photograph: the words must not
  // promise more, and must say where the others go.
  it('says a look-alike is skipped only when the closer look shows the same photograph', () => {
    for (const mode of ['copy', 'move'] as const) {
      const words = likenessCaption(97, mode);
      expect(words).toMatch(/97% or more alike to one it already holds only when a closer look at both pictures shows the same photograph/);
      expect(words).toMatch(/A copy it cannot be sure of waits for your judgement/);
      expect(words).toMatch(/another photograph comes in as a photo of its own/);
    }
  });

  it.each([
    [' MOVE ', 'move'],
    ['copy', 'copy'],
    ['', 'copy'],
    [null, 'copy'],
    ['shuffle', 'copy'],
  ])('the transfer setting %j is %s', (value, mode) => expect(transferModeOf(value)).toBe(mode));
});

describe('focus targets', () => {
  it.each([
    ['import:archive:7', 'archive:7'],
    ['import:folder:12', 'folder:12'],
    ['import:folder:0', null],
    ['import:folder:-3', null],
    ['import:folder:99999999999999999999', null],
    ['import:video:3', null],
    ['settings', null],
    [null, null],
  ])('%j names %j', (focus, key) => expect(focusCardKey(focus)).toBe(key));
});

describe('queue events', () => {
  it('leaves the counts by kind alone while scanning and takes them from a counted report', () => {
    const before = row({ total: -1, total_bytes: 0, raw_count: 0 });
    const scanning = mergeQueueEvent(before, { queue_id: 1, state: 'scanning', total: 40, processed: 3, total_bytes: 999, raw_count: 5 });
    expect(scanning.state).toBe('scanning');
    expect(scanning.total).toBe(40);
    expect(scanning.total_bytes).toBe(0);
    expect(scanning.raw_count).toBe(0);
    const counted = mergeQueueEvent(scanning, { queue_id: 1, state: 'queued', total: 40, total_bytes: 999, raw_count: 5 });
    expect(counted.total_bytes).toBe(999);
    expect(counted.raw_count).toBe(5);
    expect(counted.video_count).toBe(0);
  });
});

describe('a list asked for while events come', () => {
  // The answer is held until the test lets it go, so events can come in before it arrives.
  function heldAnswer(rows: ReturnType<typeof row>[]) {
    let release: () => void = () => {};
    const answer = new Promise<ReturnType<typeof row>[]>((resolve) => (release = () => resolve(rows)));
    return { ask: () => answer, release };
  }

  it('keeps the end of a scan that came in after the rows were read', async () => {
    const follower = new QueueListFollower();
    const held = heldAnswer([row({ id: 1, state: 'scanning', total: -1 }), row({ id: 2, state: 'queued', total: 7 })]);
    const listed = follower.list(held.ask);
    follower.seen({ queue_id: 1, state: 'scanning', total: 1, processed: 1 });
    follower.seen({ queue_id: 1, state: 'queued', total: 2, total_bytes: 640, raw_count: 0 });
    follower.seen({ queue_id: 9, state: 'scanning' });
    held.release();
    const rows = (await listed) ?? [];
    expect(rows.map((r) => [r.id, r.state, r.total])).toEqual([
      [1, 'queued', 2],
      [2, 'queued', 7],
    ]);
    expect(rows[0].total_bytes).toBe(640);
  });

  it.each([
    ['before the list was asked for', 'before'],
    ['after its answer came', 'after'],
  ])('takes the answer as it is for an event %s', async (_, when) => {
    const follower = new QueueListFollower();
    if (when === 'before') follower.seen({ queue_id: 1, state: 'queued', total: 2 });
    const held = heldAnswer([row({ id: 1, state: 'scanning', total: -1 })]);
    const listed = follower.list(held.ask);
    held.release();
    const rows = (await listed) ?? [];
    if (when === 'after') follower.seen({ queue_id: 1, state: 'queued', total: 2 });
    expect(rows.map((r) => [r.state, r.total])).toEqual([['scanning', -1]]);
  });
});

describe('lists answered out of order', () => {
  it('drops an answer older than one already shown, and keeps the next one asked for', async () => {
    const follower = new QueueListFollower();
    let releaseOld: (rows: QueueRow[]) => void = () => {};
    const older = follower.list(() => new Promise<QueueRow[]>((resolve) => (releaseOld = resolve)));
    const recorded = JSON.stringify([{ error: 'The archive is damaged at this entry.', path: '/a.zip::z2.jpg' }]);
    const newer = follower.list(async () => [row({ id: 1, state: 'done', total: 3, errors_json: recorded })]);
    expect((await newer)?.[0].errors_json).toBe(recorded);
    // The list read before the scan ended comes back last: it must not put the old row back.
    releaseOld([row({ id: 1, state: 'scanning', total: -1 })]);
    expect(await older).toBeNull();
    const next = await follower.list(async () => [row({ id: 1, state: 'done', total: 3 })]);
    expect(next?.map((r) => r.state)).toEqual(['done']);
  });
});

describe('a failed archive', () => {
  it.each([
    [row({ state: 'failed', errors_json: JSON.stringify([{ error: 'The archive is password-protected.', path: '/a.zip' }]) }), 'The archive is password-protected.'],
    [row({ state: 'failed', errors_json: 'not json' }), 'Orrerium could not scan this archive. Check that it opens in another program, then scan it again.'],
    [row({ state: 'failed', errors_json: '[]' }), 'Orrerium could not scan this archive. Check that it opens in another program, then scan it again.'],
    [row({ state: 'queued' }), null],
  ])('shows its first recorded error', (r, text) => expect(entryFailure('archive', r)).toBe(text));

  it('a folder row never carries one', () => expect(entryFailure('folder', row({ state: 'failed' }))).toBeNull());
});

describe('the drive banner', () => {
  it('appears only below the floor, with the Duplicates offer when space can be freed', () => {
    expect(driveBanner({ below_floor: false }, 10)).toBeNull();
    const facts = { drive: '/media/you/Photos', free_bytes: 1024 ** 3, total_bytes: 8 * 1024 ** 3, below_floor: true, floor_bytes: 2 * 1024 ** 3 };
    expect(driveBanner(facts, 0)).toBe('1.0 GB free on /media/you/Photos (12.5% of 8.0 GB). Imports will not start until this drive has at least 2.0 GB free.');
    expect(driveBanner(facts, 512 * 1024 ** 2)).toMatch(/The Duplicates page can free up to 512 MB\.$/);
  });
});

describe('History', () => {
  it('joins a sources array and shows any other text as it is', () => {
    expect(sourcesText('["/a","/b"]')).toBe('/a, /b');
    expect(sourcesText('/just/a/path')).toBe('/just/a/path');
    expect(sourcesText('{"a":1}')).toBe('{"a":1}');
  });

  it('falls back to the older errors list, at most eight samples', () => {
    const older = Array.from({ length: 12 }, (_, i) => ({ path: `/f${i}`, error: 'bad' }));
    const groups = errorGroups({ id: 1, sources: '[]', status: 'done', error_count: 12, errors_json: JSON.stringify(older), error_summary_json: '[]' });
    expect(groups).toHaveLength(1);
    expect(groups[0]).toMatchObject({ code: 'other', human: 'Errors recorded by an older version of Orrerium.', count: 12 });
    expect(groups[0].samples).toHaveLength(8);
    expect(errorGroups({ id: 1, sources: '[]', status: 'done', errors_json: '[]', error_summary_json: 'garbage' })).toEqual([]);
  });
});

describe('failure sentences', () => {
  it.each([
    ['Error: Not a folder: /media/card', 'Orrerium could not add that folder. Not a folder: /media/card. Try again, or open Help › Import if it keeps happening.'],
    ['That folder is already in the queue (queued).', 'Orrerium could not add that folder. That folder is already in the queue (queued). Try again, or open Help › Import if it keeps happening.'],
  ])('%j', (reason, sentence) => expect(importFailure('add that folder', reason)).toBe(sentence));
});

describe('the History rows\' actions', () => {
  const gate = 'An import or background job is running — pause or finish it first.';
  // A catalog of batch rows behind the two commands, refusing a removal while the gate is held.
  function catalog(held = false) {
    const rows = new Map<number, { archived: boolean }>([
      [1, { archived: false }],
      [2, { archived: true }],
    ]);
    const calls: string[] = [];
    return {
      rows,
      calls,
      commands: {
        archive: async (id: number, archived: boolean) => {
          calls.push(`archive ${id} ${archived}`);
          const row = rows.get(id);
          if (row) row.archived = archived;
        },
        remove: async (id: number) => {
          calls.push(`remove ${id}`);
          if (held) throw new Error(gate);
          rows.delete(id);
        },
      },
    };
  }

  it('hides a shown row and shows a hidden one, each with its confirmation line', async () => {
    const c = catalog();
    for (const id of [1, 2]) {
      const action = visibilityAction(c.rows.get(id)!);
      const outcome = await runHistoryAction(action, id, c.commands);
      expect(outcome).toEqual({ ok: true, line: historyDoneLine(action, id) });
    }
    expect(c.calls).toEqual(['archive 1 true', 'archive 2 false']);
    expect(c.rows.get(1)!.archived).toBe(true);
    expect(c.rows.get(2)!.archived).toBe(false);
    // Toggling twice puts a row back where it was.
    await runHistoryAction(visibilityAction(c.rows.get(1)!), 1, c.commands);
    expect(c.rows.get(1)!.archived).toBe(false);
  });

  it('removes only the row it names, and says the photos stay', async () => {
    const c = catalog();
    const outcome = await runHistoryAction('remove', 2, c.commands);
    expect(outcome).toEqual({ ok: true, line: 'Import #2 is no longer in the history. Its photos are still in your library.' });
    expect([...c.rows.keys()]).toEqual([1]);
    expect(removeQuestion(2)).toMatch(/^Remove import #2 from the history\? Its photos stay in your library\. Only this row leaves the history/);
  });

  it.each([
    ['hide', 1, new Error('no library configured'), 'Orrerium could not hide that import. no library configured. Try again, or open Help › Import if it keeps happening.'],
    ['show', 2, 'Error: database is locked', 'Orrerium could not show that import. database is locked. Try again, or open Help › Import if it keeps happening.'],
  ] as const)('puts the %s verb and the refusal in the failure sentence', async (action, id, reason, sentence) => {
    const outcome = await runHistoryAction(action, id, {
      archive: () => Promise.reject(reason),
      remove: () => Promise.resolve(null),
    });
    expect(outcome).toEqual({ ok: false, error: sentence });
  });

  it('reports the work gate refusal of a removal and keeps the row', async () => {
    const c = catalog(true);
    const outcome = await runHistoryAction('remove', 1, c.commands);
    expect(outcome).toEqual({
      ok: false,
      error: `Orrerium could not remove that import from the history. ${gate} Try again, or open Help › Import if it keeps happening.`,
    });
    expect(c.rows.has(1)).toBe(true);
  });

  it('stops showing hidden rows once none is left hidden', () => {
    expect(keepShowingHidden(true, [{ archived: false }, { archived: true }])).toBe(true);
    expect(keepShowingHidden(true, [{ archived: false }])).toBe(false);
    expect(keepShowingHidden(true, [])).toBe(false);
    expect(keepShowingHidden(false, [{ archived: true }])).toBe(false);
  });
});

describe('entries a counted archive could not read', () => {
  const records = (n: number, extra: Array<Record<string, string>> = []) =>
    JSON.stringify([
      ...Array.from({ length: n }, (_, i) => ({
        error: `the archive is damaged at an earlier entry (bad header), and Orrerium cannot read past that point, so this entry could not be read`,
        path: `/a.zip::dir/e${i}.jpg`,
      })),
      ...extra,
    ]);

  it('names the first few with why, and counts the rest', () => {
    const notice = archiveEntryNotice(
      'archive',
      row({ state: 'queued', total: 1, errors_json: records(7, [{ error: '120 more entries of this archive were not counted for reasons like those above', path: '/a.zip' }]) }),
    );
    expect(notice?.head).toBe('Orrerium could not read 127 entries of this archive. They cannot be imported; everything else was counted, and the archive was not changed.');
    expect(notice?.items).toHaveLength(5);
    expect(notice?.items[0]).toEqual({
      name: 'dir/e0.jpg',
      why: 'The archive is damaged at an earlier entry (bad header), and Orrerium cannot read past that point, so this entry could not be read.',
    });
    expect(notice?.more).toBe(122);
  });

  it('one entry, and a whole-archive record without an entry', () => {
    expect(archiveEntryNotice('archive', row({ state: 'queued', errors_json: records(1) }))?.head).toMatch(/^Orrerium could not read 1 entry of this archive\. It cannot/);
    const rest = archiveEntryNotice('archive', row({ state: 'queued', errors_json: JSON.stringify([{ error: 'the archive is damaged after the entries counted here', path: '/a.zip' }]) }));
    expect(rest?.head).toBe('Orrerium could not read all of this archive. What it could read was counted, and the archive was not changed.');
    expect(rest?.items).toEqual([{ name: null, why: 'The archive is damaged after the entries counted here.' }]);
  });

  it.each([
    ['a failed row shows its failure instead', 'archive', row({ state: 'failed', errors_json: records(2) })],
    ['a folder', 'folder', row({ errors_json: records(2) })],
    ['no records', 'archive', row({ errors_json: '[]' })],
    ['unreadable records', 'archive', row({ errors_json: 'nope' })],
  ] as const)('%s: no notice', (_, kind, r) => expect(archiveEntryNotice(kind, r)).toBeNull());
});

describe('a source added again', () => {
  it('is recognised by the refusal and by its path', () => {
    expect(saysAlreadyQueued(new Error('That folder is already in the queue (queued).'))).toBe(true);
    expect(saysAlreadyQueued('That archive is already in the queue (scanning).')).toBe(true);
    expect(saysAlreadyQueued('Not a folder: /x')).toBe(false);
    expect(samePath('/home/me/Card/', '/home/me/Card')).toBe(true);
    expect(samePath('/home/me/Card', '/home/me/Cards')).toBe(false);
  });

  it('is offered a new scan once its import finished', () => {
    expect(listedAgainSentence('Card', 'folder', true)).toBe(
      'Card is already on the list below, and its import has finished. Scan it again to bring in photos added to this folder since.',
    );
    expect(listedAgainSentence('Card', 'folder', false)).toBe('Card is already on the list below. Carry on with it there.');
  });
});

describe('undoing an import from the History view', () => {
  it('offers the undo only on a finished import that added photos', () => {
    const cases: [string, number | undefined, boolean][] = [
      ['done', 12, true],
      ['failed', 3, true],
      ['cancelled', 1, true],
      ['done', 0, false],
      ['done', undefined, false],
      ['running', 12, false],
      ['Paused', 12, false],
      ['scanning', 12, false],
    ];
    for (const [status, new_count, offered] of cases) expect(canUndoImport({ status, new_count }), `${status} ${new_count}`).toBe(offered);
  });

  it('names one photo "it" and more "them" on the confirming button, as the question does', () => {
    expect(undoImportConfirmLabel({ new_count: 1 })).toBe('Send it to the Trash');
    expect(undoImportConfirmLabel({ new_count: 3 })).toBe('Send them to the Trash');
    expect(undoImportConfirmLabel({ new_count: 1200 })).toBe('Send them to the Trash');
  });

  it('counts a processed folder\'s photos, with their room and its last import', () => {
    const folder = (photos: number, original_bytes: number, derived_bytes: number, last_import_at: string | null = '2026-12-28 09:02:47') => ({
      id: 1,
      path: '/media/you/Card',
      photos,
      original_bytes,
      derived_bytes,
      last_import_at,
    });
    // The room is the photos' own copies: their thumbnails and working copies are not counted.
    const cases: Array<[ReturnType<typeof folder>, string]> = [
      [folder(1, 19080, 6034), '1 photo · 18.6 KB · imported 28/DEC/2026'],
      [folder(11, 199952, 61000), '11 photos · 195 KB · imported 28/DEC/2026'],
      [folder(0, 0, 0), '0 photos · 0 B · imported 28/DEC/2026'],
      [folder(2, 2048, 0, null), '2 photos · 2.0 KB'],
    ];
    for (const [f, line] of cases) expect(processedFolderLine(f), JSON.stringify(f)).toBe(line);
  });

  it("says an import's photos in the library now as a processed folder says a folder's", () => {
    const batch = { id: 3, sources: '["/media/you/Card"]', status: 'done', new_count: 112, size_bytes: 227 * 1024 * 1024, photos_now: 101, photo_bytes: 229 * 1024 * 1024 };
    const folder = { id: 1, path: '/media/you/Card', photos: 101, original_bytes: 229 * 1024 * 1024, derived_bytes: 5 * 1024 * 1024, last_import_at: null };
    expect(inLibraryLine(batch)).toBe('101 photos · 229 MB');
    expect(processedFolderLine(folder)).toBe(inLibraryLine(batch));
    expect(inLibraryLine({ id: 4, sources: '', status: 'done' })).toBe('0 photos · 0 B');
  });

  it('asks with the photo count and the word to type', () => {
    expect(undoImportQuestion({ id: 7, new_count: 1 })).toBe(
      'Undo import #7? The 1 photo it added goes to the Trash with its thumbnail and working copy. Photos from other imports are not touched. Undo in the sidebar puts it back. Type DELETE to go ahead.',
    );
    expect(undoImportQuestion({ id: 8, new_count: 1200 })).toContain('The 1,200 photos it added');
  });

  it('says what the job did, including what it left', () => {
    expect(undoImportLine(7, { photos_removed: 3, bytes_freed: 0 })).toMatch(/^Import #7 is undone: 3 photos went to the Trash \(.+\)\. Undo in the sidebar puts them back\.$/);
    expect(undoImportLine(7, { photos_removed: 1, bytes_freed: 25088 })).toBe('Import #7 is undone: 1 photo went to the Trash (24.5 KB). Undo in the sidebar puts it back.');
    const partial = undoImportLine(7, { photos_removed: 2, stopped_early: true, skipped_missing: 1, linked_originals_untouched: 2, errors: ['Permission denied: a.jpg'] });
    expect(partial).toMatch(/^Stopped early: 2 photos of import #7 went to the Trash/);
    expect(partial).toContain('The rest are still in your library.');
    expect(partial).toContain('1 file was already gone from the disk.');
    expect(partial).toContain('2 originals outside the library stayed where they were.');
    expect(partial).toContain('1 photo could not be removed and stayed in your library. First: Permission denied: a.jpg');
  });

  it('starts the undo for that import and words a refusal as the page does', async () => {
    const asked: number[] = [];
    const ok = await runUndoImport(9, async (id) => {
      asked.push(id);
      return { photos_removed: 1 };
    });
    expect(asked).toEqual([9]);
    expect(ok).toEqual({ ok: true, line: expect.stringMatching(/^Import #9 is undone: 1 photo went/) });
    const refused = await runUndoImport(9, () => Promise.reject(new Error('An import is running — pause it before deleting.')));
    expect(refused.ok).toBe(false);
    if (!refused.ok) expect(refused.error).toContain('An import is running — pause it before deleting.');
  });
});

describe('memes and screenshots at import', () => {
  it('says they stay among the photographs while filing is off, and where to turn it on', () => {
    for (const off of [false, undefined, null, 'yes'])
      expect(memesAtImportLine(off)).toMatch(/^Memes and screenshots stay among your photographs: .*Settings › Sorting & duplicates › Memes and screenshots/);
    expect(memesAtImportLine(true)).toMatch(/^Memes and screenshots Orrerium is nearly sure of are filed away from your photographs as they come in\./);
  });
});
