import { describe, expect, it } from 'vitest';
import {
  Latest,
  appendNew,
  archiveSubtitle,
  defaultTicks,
  emptyArchiveConfirm,
  emptyArchiveOutcome,
  emptyList,
  entryHeading,
  failure,
  keepReviewMessage,
  keepReviewLeftInPlace,
  listNotes,
  bannerShown,
  lookalikeButton,
  lookalikesBesideLine,
  lookalikesButton,
  lookalikesOnlyHeadline,
  lookalikeHeadline,
  nextOffsets,
  pausedSweep,
  keepAllLabel,
  outcomeSentence,
  resolutionOf,
  resolveConfirmText,
  resolvedSentence,
  resumeLine,
  shownThreshold,
  cameraName,
  burstDate,
  frameLine,
  type BurstMember,
  type BurstStack,
  type ConflictGroup,
  type ConflictMember,
} from './duplicates';

function m(id: number, patch: Partial<ConflictMember> = {}): ConflictMember {
  return {
    key: `m-${id}`,
    member_id: id,
    photo_id: id,
    duplicate_id: null,
    name: `IMG_${id}.JPG`,
    bytes: 1000,
    width: 10,
    height: 10,
    format: 'jpg',
    taken_at: '',
    source_path: '',
    likeness: 100,
    is_raw_linked: false,
    is_library_photo: true,
    is_held: false,
    file_exists: true,
    crowned: false,
    thumb: null,
    hash: `h${id}`,
    copies: 1,
    ...patch,
  };
}

function entry(patch: Partial<ConflictGroup> = {}): ConflictGroup {
  return {
    uid: 'group-1',
    kind: 'similar',
    review_id: null,
    group_id: 1,
    threshold: 98,
    wasted_bytes: 1000,
    needs_backfill: false,
    unsupported_format: false,
    missing_codec: null,
    pair_note: '',
    quality_note: null,
    members: [m(1, { crowned: true }), m(2)],
    ...patch,
  };
}

describe('conflict entries', () => {
  it.each([
    ['a pair note wins over everything', entry({ pair_note: 'edited_derivative', kind: 'exact' }), 'Edited version · keep both?'],
    ['the same hash everywhere', entry({ members: [m(1, { hash: ' abc ' }), m(2, { hash: 'abc' })] }), 'Identical files · no decision needed'],
    ['an empty first hash is never identical', entry({ kind: 'exact', members: [m(1, { hash: '' }), m(2, { hash: '' })] }), 'Exact copies'],
    ['a held file', entry({ kind: 'decide', threshold: 97 }), 'Needs your decision · 97% match'],
    ['look-alikes', entry({ threshold: 99 }), 'Look-alikes · 99%'],
  ])('heading: %s', (_case, e, heading) => expect(entryHeading(e)).toBe(heading));

  it('ticks the crowned copy, both of an edited pair, and everything when nothing is crowned', () => {
    expect([...defaultTicks(entry())]).toEqual(['m-1']);
    expect([...defaultTicks(entry({ pair_note: 'edited_derivative', members: [m(1), m(2)] }))]).toEqual(['m-1', 'm-2']);
    expect([...defaultTicks(entry({ needs_backfill: true, members: [m(1), m(2), m(3)] }))]).toEqual(['m-1', 'm-2', 'm-3']);
  });

  it('turns ticks into a resolution, refusing none kept, nothing going and a held file', () => {
    expect(resolutionOf(entry({ members: [m(1), m(2), m(3)] }), new Set(['m-2']))).toEqual({ groupId: 1, kept: [2], recycle: [1, 3] });
    expect(resolutionOf(entry(), new Set())).toMatch(/^Tick at least one copy to keep/);
    // Every copy ticked closes the set with nothing sent.
    expect(resolutionOf(entry(), new Set(['m-1', 'm-2']))).toEqual({ groupId: 1, kept: [1, 2], recycle: [] });
    expect(keepAllLabel(2)).toBe('Keep both copies');
    expect(keepAllLabel(3)).toBe('Keep all 3 copies');
    expect(resolutionOf(entry({ kind: 'decide', group_id: null }), new Set(['m-1']))).toMatch(/not a duplicate set/);
  });

  it('pages held files and groups apart and appends only new entries', () => {
    const held = entry({ uid: 'review-1', kind: 'decide', group_id: null });
    const a = entry({ uid: 'group-1' });
    const b = entry({ uid: 'group-2' });
    expect(nextOffsets([held, a, b])).toEqual({ heldOffset: 1, groupOffset: 2 });
    expect(appendNew([held, a], [a, b, b])).toEqual({ list: [held, a, b], added: 1 });
    const same = [held];
    expect(appendNew(same, [held]).list).toBe(same);
  });

  it('joins distinct codecs and notices backfill and unsupported formats', () => {
    const notes = listNotes([
      entry({ needs_backfill: true }),
      entry({ unsupported_format: true, missing_codec: 'libheif-plugin-libde265' }),
      entry({ unsupported_format: true, missing_codec: 'libheif-plugin-dav1d' }),
      entry({ unsupported_format: true, missing_codec: 'libheif-plugin-dav1d' }),
    ]);
    expect(notes).toEqual({ backfill: true, codecs: 'libheif-plugin-libde265, plus libheif-plugin-dav1d', unsupported: false });
    expect(listNotes([entry({ unsupported_format: true })]).unsupported).toBe(true);
  });

  it.each([
    ['decide', 2, 'These two filters cannot be combined'],
    ['exact', 1, 'Nothing in the imports you picked'],
    ['all', 0, 'No duplicates to deal with'],
  ] as const)('empty list for %s with %i imports picked', (show, picked, title) => expect(emptyList(show, picked).title).toBe(title));
});

describe('the failure sentence', () => {
  it.each([
    ['Error: disk gone', 'Orrerium could not load the burst stacks. disk gone Try again, or open Help if it keeps happening.'],
    [new Error('no library configured'), 'Orrerium could not load the burst stacks. no library configured Try again, or open Help if it keeps happening.'],
  ])('strips a leading Error: from %s', (reason, text) => expect(failure('load the burst stacks', reason)).toBe(text));
});

describe('superseded replies', () => {
  it('only the newest ticket is current', () => {
    const latest = new Latest();
    const first = latest.next();
    const second = latest.next();
    expect(latest.isCurrent(first)).toBe(false);
    expect(latest.isCurrent(second)).toBe(true);
  });
});

describe('the paused sweep', () => {
  const job = (id: number, kind: string, state: string, params: unknown) => ({ id, kind, state, params_json: typeof params === 'string' ? params : JSON.stringify(params) });

  it('takes the first paused mass recycle whose selector is a duplicate sweep', () => {
    const rows = [
      job(9, 'mass_recycle', 'running', { selector: { op: 'sweep_duplicates' } }),
      job(8, 'mass_recycle', 'paused', 'not json'),
      job(7, 'mass_recycle', 'paused', { selector: { op: 'keep_only_best' } }),
      job(6, 'rescan', 'paused', { selector: { op: 'sweep_duplicates' } }),
      job(5, 'mass_recycle', 'paused', { selector: { op: 'sweep_duplicates', slice_index: 2, permanent: 'yes', rule: 'largest' } }),
      job(4, 'mass_recycle', 'paused', { selector: { op: 'sweep_duplicates' } }),
    ];
    expect(pausedSweep(rows)).toEqual({ jobId: 5, sliceIndex: 2, permanent: false, rule: 'largest' });
    expect(pausedSweep([job(3, 'mass_recycle', 'paused', { selector: { op: 'sweep_duplicates', permanent: true, rule: 'odd' } })])).toEqual({
      jobId: 3,
      sliceIndex: 0,
      permanent: true,
      rule: 'smart',
    });
    expect(pausedSweep([job(2, 'mass_recycle', 'paused', null)])).toBeNull();
  });

  it('names the slice only when there is more than one', () => {
    const resume = { jobId: 1, sliceIndex: 1, permanent: false, rule: 'smart' as const };
    expect(resumeLine(resume, 3)).toBe('A cleanup is part-way through — step 6 of 7, slice 2 of 3. Continue?');
    expect(resumeLine(resume, 1)).toBe('A cleanup is part-way through — step 6 of 7. Continue?');
  });
});

describe('banner, review and archive sentences', () => {
  it('speaks of one photo in the singular and clamps the threshold', () => {
    expect(lookalikeHeadline({ threshold: 90, groups: 1, photos: 1, bytes: 2048 })).toBe(
      '1 photo is thought to be a duplicate, 95% or more alike, and takes up 2.0 KB. Remove it from the database and from your Orrerium folder?',
    );
    expect(lookalikeHeadline({ threshold: 99, groups: 2, photos: 3, bytes: 0 })).toMatch(/^3 photos are thought to be duplicates, 99% .* take up 0 B\. Remove them/);
    expect(lookalikeButton(1)).toBe('Send 1 photo to the Trash…');
    expect(shownThreshold(Number.NaN)).toBe(98);
    expect(shownThreshold(101)).toBe(100);
  });

  it('offers look-alikes that are files of their own apart from the copies a clean-up sends', () => {
    const only = { threshold: 98, groups: 0, photos: 0, bytes: 0, lookalikes: 1 };
    expect(bannerShown(only)).toBe(true);
    expect(bannerShown({ ...only, lookalikes: 0 })).toBe(false);
    expect(bannerShown(null)).toBe(false);
    expect(lookalikesOnlyHeadline(only)).toBe(
      '1 photo looks 98% or more like another you have, but it is a file of its own, so the clean-up keeps it unless you tick it.',
    );
    expect(lookalikesOnlyHeadline({ ...only, lookalikes: 3 })).toMatch(/^3 photos look 98% .* each is a file of their own, so the clean-up keeps them unless you tick them\.$/);
    expect(lookalikesButton(1)).toBe('Look at 1 look-alike in the clean-up…');
    expect(lookalikesBesideLine(2)).toBe('2 more photos only look alike: they go only if you tick them.');
    expect(lookalikesOnlyHeadline(only)).not.toMatch(/Send|Trash/);
  });

  it('tells the full-quality copies the keep review left where they were', () => {
    const why = 'Orrerium did not send to the Trash .orrerium/derived/full/aa/old.jpg: the file there holds 28 bytes where the catalog records 8. Nothing was changed.';
    expect(keepReviewMessage({ swapped: 1, refused: 0, skipped: 0, error_count: 0, errors: [], left_in_place: [why] })).toBe(
      `Decided 1 waiting photo. 1 replaced an older library copy. 0 were archived. 1 older full-quality copy stayed where it is. ${why}`,
    );
    expect(keepReviewMessage({ swapped: 2, left_in_place: [why, 'another'] })).toBe(
      'Decided 2 waiting photos. 2 replaced an older library copy. 0 were archived. 2 older full-quality copies stayed where they are:',
    );
    expect(keepReviewLeftInPlace({ left_in_place: [why, '', 'another'] })).toEqual([why, 'another']);
    expect(keepReviewMessage({ swapped: 1, left_in_place: [] })).not.toContain('stayed where');
  });

  it('builds the keep review message in its order', () => {
    expect(keepReviewMessage({ swapped: 1, refused: 0, skipped: 2, error_count: 1, errors: ['item 4: gone'], stopped_early: true })).toBe(
      'Stopped early. The rest is untouched. Decided 1 waiting photo. 1 replaced an older library copy. 0 were archived. Orrerium could not judge 2 (missing data, or a format it cannot read). They are still waiting for you. 1 had problems. No files were lost. First: item 4: gone',
    );
  });

  it('words the emptying confirmation and its outcome by count', () => {
    expect(archiveSubtitle(1)).toBe('1 refused file');
    const only = emptyArchiveConfirm({ files: 0, bytes: 0, linked_originals: 0, last_copies_kept: 1, last_copy_examples: [] });
    expect(only.confirmable).toBe(false);
    expect(only.lines[0]).toContain('The one archived file is the only copy');
    const mixed = emptyArchiveConfirm({ files: 0, bytes: 0, linked_originals: 2, last_copies_kept: 1, last_copy_examples: [] });
    expect(mixed.label).toBe('Clear the linked RAW lines from this list');
    expect(mixed.lines).toEqual([
      '2 linked RAW files stay where they are. Only their lines in this list will go.',
      '1 file stays here: it is the only copy Orrerium can find, so recycling it would lose the photograph.',
    ]);
    expect(emptyArchiveOutcome({ files_recycled: 2, linked_originals_untouched: 1, archived_last_copies_kept: 1, error_count: 3, errors: ['a', 'b', 'c'] })).toBe(
      '2 archived files went to the Trash. You can undo this. 1 linked RAW file was left where it is. 1 file stayed in the archive because it is the only copy Orrerium can find. 2 files could not be recycled. The reasons are listed below.',
    );
  });

  it('never says Recycle Bin', () => {
    const texts = [
      lookalikeButton(2),
      emptyArchiveConfirm({ files: 2, bytes: 1, linked_originals: 0, last_copies_kept: 0, last_copy_examples: [] }).lines.join(' '),
      emptyArchiveOutcome({ files_recycled: 1 }),
    ];
    for (const text of texts) expect(text).not.toMatch(/Recycle Bin|undefined|NaN/);
  });
});

describe('burst stacks', () => {
  const frame = (patch: Partial<BurstMember>): BurstMember => ({
    photo_id: 1,
    original_name: 'A.JPG',
    taken_at: '2024-07-14 18:22:05',
    width: null,
    height: null,
    format: '',
    is_raw_linked: false,
    file_exists: true,
    crowned: false,
    thumb: null,
    ...patch,
  });
  const stack = (make: string, model: string): BurstStack => ({ camera_make: make, camera_model: model, started_at: '', members: [], note: '' });

  it('names the camera, the start and each frame', () => {
    expect(cameraName(stack('Canon', 'EOS R6'))).toBe('Canon EOS R6');
    expect(cameraName(stack('', 'X100V'))).toBe('X100V');
    expect(cameraName(stack(' ', ''))).toBe('Unnamed camera');
    expect(burstDate('2024-07-14 18:22:05', true)).toBe('14/JUL/2024 18:22');
    expect(burstDate('2024-07-14 18:22:05', false)).toBe('14/JUL/2024');
    expect(frameLine(frame({ width: 6000, height: 4000, format: 'cr3' }))).toBe('6000×4000 · CR3');
    expect(frameLine(frame({ width: 6000 }))).toBe('?');
  });
});

describe('resolving a set by hand', () => {
  it('tells what went in the words of its prompt, however many files the copies took with them', () => {
    const set = entry({ members: [m(1, { bytes: 3 * 1024 * 1024 }), m(2, { bytes: 242 * 1024 }), m(3, { bytes: 100 * 1024 })] });
    const ticked = new Set(['m-1', 'm-3']);
    expect(resolveConfirmText(set, ticked)).toContain('send 1 other copy (242 KB) to the Trash');
    // The copy and its thumbnail: two files, and the thumbnail's bytes, in the outcome.
    const outcome = { photos_removed: 1, files_recycled: 2, bytes_freed: 261 * 1024, error_count: 0, errors: [] };
    expect(resolvedSentence(set, [2], outcome)).toBe('1 copy went to the Trash (242 KB). You can undo this: Undo in the sidebar puts it back.');
    // Once another action holds the sidebar's Undo, the sentence offers it no more.
    expect(resolvedSentence(set, [2], outcome, false)).toBe('1 copy went to the Trash (242 KB).');
    expect(resolvedSentence(set, [2, 3], { ...outcome, photos_removed: 2, files_recycled: 4 })).toBe(
      '2 copies went to the Trash (342 KB). You can undo this: Undo in the sidebar puts them back.',
    );
    // Every copy kept: nothing went, and the set is closed.
    expect(resolvedSentence(set, [], { ...outcome, photos_removed: 0, files_recycled: 0, bytes_freed: 0 })).toBe(
      'All 3 copies stay in your library and nothing went to the Trash. This set is decided: a rescan will not offer it again.',
    );
    // A rule run over every set leaves look-alikes that are not the same file, and says so.
    expect(outcomeSentence({ files_recycled: 2, bytes_freed: 2048, lookalikes_left: 1 })).toBe(
      '2 files went to the Trash (2.0 KB). You can undo this. 1 look-alike that is not the same file as the copy kept stayed where it was: it may be a photo of its own. Decide its set below.',
    );
    // A failure is told with the outcome's own counts.
    expect(resolvedSentence(set, [2], { ...outcome, error_count: 1, errors: ['could not recycle x'] })).toMatch(/^2 files went to the Trash .* 1 copy could not be removed/);
  });
});
