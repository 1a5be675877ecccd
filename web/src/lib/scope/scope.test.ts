import { describe, expect, it } from 'vitest';
import {
  LatestOnly,
  actionOptions,
  actionRecord,
  chips,
  confirmation,
  keptAction,
  keptScope,
  keptTarget,
  outcomeSentence,
  reasonLine,
  runLabel,
  scopeOptions,
  scopeRecord,
  type ScopePreflight,
} from './scope';

const report = (over: Partial<ScopePreflight>): ScopePreflight => ({
  scope_kind: 'page',
  scope_display: 'the 12 photos on this page',
  action: 'approve',
  universe: 'Only the photos you can see or have selected right now.',
  in_scope: 12,
  eligible: 10,
  bytes: 0,
  excluded: 2,
  excluded_reasons: [{ reason: 'a RAW file is never a meme', count: 2, example: 'DSC_1.NEF' }],
  confirm_word: '',
  requires_typed_confirm: false,
  destination: 'the folder that category is set to use — nothing is deleted',
  nothing_because: '',
  ...over,
});

describe('the choices', () => {
  it('offers the actions in the host order and falls back to the first offered one', () => {
    expect(actionOptions(['recycle', 'approve']).map((a) => a.label)).toEqual(['Recycle', 'Approve the guesses']);
    expect(keptAction('reclassify', ['recycle', 'approve'])).toBe('recycle');
    expect(keptAction('approve', [])).toBe('approve');
    expect(keptTarget('tickets', [{ code: 'memes', display: 'Memes' }])).toBe('memes');
    expect(keptTarget('x', [])).toBe('');
  });

  it('offers only the whole library without page ids or a category', () => {
    expect(scopeOptions([], 'on this page', '', '')).toEqual([{ key: 'library', label: 'The whole library' }]);
    const all = scopeOptions(Array.from({ length: 1250 }, (_, i) => i), 'selected', 'memes', '');
    expect(all.map((o) => o.label)).toEqual(['The 1,250 selected', 'All of memes', 'The whole library']);
    expect(keptScope('page', scopeOptions([], 'x', 'memes', 'Memes'))).toBe('category');
  });

  it('sends the scope and action records the back end reads', () => {
    expect(scopeRecord('page', [3, 4], 'memes')).toEqual({ kind: 'page', photo_ids: [3, 4] });
    expect(scopeRecord('category', [3], 'memes')).toEqual({ kind: 'category', code: 'memes' });
    expect(scopeRecord('library', [3], 'memes')).toEqual({ kind: 'library' });
    expect(actionRecord('reclassify', 'tickets')).toEqual({ action: 'reclassify', into: 'tickets' });
    // "File them all as…" without a target asks for no dry run at all.
    expect(actionRecord('reclassify', '')).toBeNull();
    expect(actionRecord('recycle', 'memes')).toEqual({ action: 'recycle' });
  });
});

describe('the report', () => {
  it('shows the recycling chips with the space it gives back', () => {
    expect(chips(report({ action: 'recycle', bytes: 3 * 1024 * 1024 })).map((c) => `${c.label}=${c.value}/${c.tone}`)).toEqual([
      'In scope=12/neutral',
      'Ready to recycle=10/accent',
      'Space back=3.0 MB/neutral',
      'Left alone=2/neutral',
    ]);
    expect(chips(report({ eligible: 0, excluded: 0 })).map((c) => `${c.label}=${c.value}/${c.tone}`)).toEqual(['In scope=12/neutral', 'Would move=0/neutral']);
    expect(reasonLine({ reason: 'a RAW file is never a meme', count: 1200, example: 'A.NEF' })).toBe('1,200 left alone — a RAW file is never a meme e.g. A.NEF');
    expect(runLabel(report({ eligible: 1500 }))).toBe('File 1,500…');
    expect(runLabel(report({ action: 'recycle' }))).toBe('Recycle 10…');
  });
});

describe('the confirmation', () => {
  it('asks no word for a page or a category', () => {
    expect(confirmation(report({}))).toEqual({
      message:
        '10 of the 12 in the 12 photos on this page move to the folder that category is set to use — nothing is deleted. 2 stay exactly where they are — a law protects them, or they are already there. One click of Undo in the sidebar puts it all back.',
      typed: '',
      danger: false,
      label: 'File 10…',
    });
    const recycle = confirmation(report({ action: 'recycle', excluded: 0, eligible: 12, destination: 'the Trash' }));
    expect(recycle.message).toBe('12 of the 12 in the 12 photos on this page go to the Trash. One click of Undo in the sidebar puts it all back.');
    expect(recycle.danger).toBe(true);
  });

  it('asks for DELETE to recycle the whole library and MOVE to file it', () => {
    const lib = { scope_kind: 'library' as const, requires_typed_confirm: true };
    const del = confirmation(report({ ...lib, action: 'recycle', scope_display: 'every filed photo in your library', eligible: 1, bytes: 1024, destination: 'the Trash' }));
    expect(del.typed).toBe('DELETE');
    expect(del.message).toBe(
      'This is every filed photo in your library — 1 file (1.0 KB) to the Trash, where you can get them back yourself. RAW files, anything still in Unsure and every best copy stay exactly where they are. One click of Undo in the sidebar puts it all back.',
    );
    const move = confirmation(report({ ...lib, scope_display: 'your whole library', eligible: 2 }));
    expect(move.typed).toBe('MOVE');
    expect(move.message).toBe(
      'This is your whole library — 2 photos filed into the folder that category is set to use — nothing is deleted. One click of Undo in the sidebar puts it all back.',
    );
  });
});

describe('the outcome', () => {
  it('says what a run did', () => {
    const cases: [Parameters<typeof outcomeSentence>, string][] = [
      [['approve', { filed: 1 }], 'Filed 1 photo. Undo is in the sidebar.'],
      [['reclassify', { filed: 1200, left_alone: 2 }], 'Filed 1,200 photos. 2 left alone. Undo is in the sidebar.'],
      [['approve', { filed: 0, left_alone: 3 }], 'Nothing moved — everything in scope was already where this would put it. 3 left alone.'],
      [['approve', { filed: 4, stopped_early: true }], 'Stopped — the rest is untouched. Filed 4 photos. Undo is in the sidebar.'],
      [['recycle', { files_recycled: 1, bytes_freed: 2048 }], '1 file (2.0 KB) sent to the Trash.'],
      [['recycle', { files_recycled: 5, bytes_freed: 0, stopped_early: true }], 'Stopped early — the rest is untouched. 5 files (0 B) sent to the Trash.'],
    ];
    for (const [args, sentence] of cases) expect(outcomeSentence(...args)).toBe(sentence);
  });

  it('uses only the answer to the latest dry run', () => {
    const requests = new LatestOnly();
    const first = requests.next();
    const second = requests.next();
    expect(requests.isLatest(first)).toBe(false);
    expect(requests.isLatest(second)).toBe(true);
  });
});
