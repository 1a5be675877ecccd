import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  applyTurn,
  finishedSentence,
  freshUrl,
  putBackSentence,
  setterWords,
  shownAngle,
  tallyOf,
  turnForKey,
  turnMessage,
  undecidedBar,
} from './rotation';

describe('turn table', () => {
  it.each([
    // from, turn, to
    [1, 'right', 6],
    [6, 'right', 3],
    [3, 'right', 8],
    [8, 'right', 1],
    [1, 'left', 8],
    [1, 'upside_down', 3],
    [6, 'upside_down', 8],
    // Mirrored values keep their own cycle.
    [2, 'right', 7],
    [5, 'left', 4],
    // A stored value outside 1..8 counts as 1.
    [0, 'right', 6],
    [12, 'left', 8],
  ] as const)('%i turned %s is %i', (from, turn, to) => {
    expect(applyTurn(from, turn)).toBe(to);
  });

  it('four right turns, or a left after a right, come back to the start', () => {
    for (let o = 1; o <= 8; o++) {
      expect(applyTurn(applyTurn(applyTurn(applyTurn(o, 'right'), 'right'), 'right'), 'right')).toBe(o);
      expect(applyTurn(applyTurn(o, 'right'), 'left')).toBe(o);
    }
  });

  it('shows orientations at the angle they turn the picture to', () => {
    expect([1, 6, 3, 8].map(shownAngle)).toEqual([0, 90, 180, 270]);
  });
});

describe('words after a turn', () => {
  it.each([
    ['left', 'Rotated “a b.jpg” to the left.'],
    ['right', 'Rotated “a b.jpg” to the right.'],
    ['upside_down', 'Turned “a b.jpg” upside down.'],
  ] as const)('%s', (turn, words) => expect(turnMessage('a b.jpg', turn)).toBe(words));

  it('names who set the orientation only while the turn can be undone', () => {
    expect(setterWords({ set_by: 'you', changed_at: '2026-03-07 10:00:00', can_undo: true })).toBe('Set by you, 07/MAR/2026');
    expect(setterWords({ set_by: 'auto', changed_at: '2026-03-07 10:00:00', can_undo: true })).toBe('Set by Correct rotation, 07/MAR/2026');
    expect(setterWords({ set_by: 'auto', changed_at: '2026-03-07 10:00:00', can_undo: false })).toBeNull();
    expect(setterWords({ set_by: '', changed_at: '', can_undo: true })).toBeNull();
    expect(setterWords(null)).toBeNull();
  });
});

describe('keys', () => {
  const key = (k: string, mods: Partial<Record<'ctrlKey' | 'shiftKey' | 'altKey' | 'metaKey', boolean>> = {}) =>
    turnForKey({ key: k, ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...mods });

  it.each([
    ['r', { ctrlKey: true }, 'right'],
    ['R', { ctrlKey: true, shiftKey: true }, 'left'],
    ['r', {}, null],
    ['r', { ctrlKey: true, altKey: true }, null],
    ['r', { ctrlKey: true, metaKey: true }, null],
    ['t', { ctrlKey: true }, null],
  ] as const)('%s with %o turns %s', (k, mods, turn) => expect(key(k, mods)).toBe(turn));
});

describe('rotation card sentences', () => {
  it.each([
    [false, { corrected: 0, left_as_is: 12, unconfirmed: 0 }, 'Finished. Every photo was already the right way up.'],
    [true, { corrected: 0, left_as_is: 0, unconfirmed: 0 }, 'Stopped. Every photo was already the right way up.'],
    [false, { corrected: 1, left_as_is: 1, unconfirmed: 0 }, 'Finished. 1 photo turned the right way up, 1 was already right, 0 could not be decided.'],
    [true, { corrected: 3, left_as_is: 1200, unconfirmed: 2 }, 'Stopped. 3 photos turned the right way up, 1,200 were already right, 2 could not be decided.'],
    [false, { corrected: 0, left_as_is: 4, unconfirmed: 1 }, 'Finished. 0 photos turned the right way up, 4 were already right, 1 could not be decided.'],
  ])('stopped %s, %o', (stopped, tally, words) => expect(finishedSentence(stopped, tally)).toBe(words));

  it('reads counters from an event, taking what is missing or not a number as 0', () => {
    expect(tallyOf({ corrected: 2, left_as_is: 5, unconfirmed: 1, failed: 9 })).toEqual({ corrected: 2, left_as_is: 5, unconfirmed: 1 });
    expect(tallyOf({ corrected: '2', left_as_is: null })).toEqual({ corrected: 0, left_as_is: 0, unconfirmed: 0 });
    expect(tallyOf(undefined)).toEqual({ corrected: 0, left_as_is: 0, unconfirmed: 0 });
  });

  it('says how many were put back and how many were undecided', () => {
    expect(putBackSentence(0)).toBe('There was nothing left to put back.');
    expect(putBackSentence(1)).toBe('Put 1 photo back the way it was.');
    expect(putBackSentence(3)).toBe('Put 3 photos back the way they were.');
    expect(undecidedBar(0)).toBe('There are no photos Orrerium could not turn the right way up.');
    expect(undecidedBar(1)).toBe('1 photo Orrerium could not turn the right way up. Open one and turn it yourself, or say it is already right.');
  });
});

describe('picture addresses after a turn', () => {
  it.each([
    ['/asset/%2Fl%2Fa.jpg', 0, '/asset/%2Fl%2Fa.jpg'],
    ['/asset/%2Fl%2Fa.jpg', 2, '/asset/%2Fl%2Fa.jpg?turn=2'],
    ['/asset/x?y=1', 1, '/asset/x?y=1&turn=1'],
    ['data:image/svg+xml,%3Csvg', 3, 'data:image/svg+xml,%3Csvg'],
    ['blob:http://x/1', 1, 'blob:http://x/1'],
  ])('%s after %i turns', (url, turns, fresh) => expect(freshUrl(url, turns)).toBe(fresh));
});

describe('preview answers', () => {
  afterEach(() => vi.useRealTimers());

  async function load() {
    vi.resetModules();
    const state = await import('../preview/state');
    const answers = await import('../preview/answers');
    const jobs = await import('../preview/jobs');
    await import('../preview/rotation');
    state.seedPreview();
    const ask = (name: string, args: Record<string, unknown> = {}) => answers.previewAnswer(name, args) as Promise<any>;
    return { state, ask, jobs };
  }

  it('turns a JPEG, redraws its thumbnail and undoes every turn in one step', async () => {
    const { state, ask } = await load();
    const photo = state.previewState.photos.find((p) => p.name.endsWith('.jpg'))!;
    const before = photo.thumb;
    expect(await ask('rotation_state', { photoId: photo.id })).toMatchObject({ orientation: 1, set_by: '', can_undo: false, can_rotate: true, refusal: '' });

    expect(await ask('rotate_photo', { photoId: photo.id, turn: 'right' })).toMatchObject({ orientation: 6, previous: 1, set_by: 'you', in_xside: false });
    await ask('rotate_photo', { photoId: photo.id, turn: 'right' });
    expect(await ask('rotation_state', { photoId: photo.id })).toMatchObject({ orientation: 3, set_by: 'you', can_undo: true });
    const turned = state.previewState.photos.find((p) => p.id === photo.id)!;
    expect(turned.thumb).not.toBe(before);
    expect(turned.view_path).toBe(turned.thumb);
    expect(await ask('rotation_survey')).toMatchObject({ set_by_hand: 1, corrected: 0, to_check: state.previewState.photos.length - 1 });

    expect(await ask('rotation_undo', { photoId: photo.id })).toMatchObject({ orientation: 1 });
    expect(await ask('rotation_state', { photoId: photo.id })).toMatchObject({ orientation: 1, set_by: '', can_undo: false });
    expect(state.previewState.photos.find((p) => p.id === photo.id)!.thumb).toBe(before);
    // Nothing left to undo.
    expect(await ask('rotation_undo', { photoId: photo.id })).toBeNull();
  });

  it('refuses what cannot be turned with the back end sentences', async () => {
    const { state, ask } = await load();
    const video = state.previewState.videos[0];
    const raw = state.previewState.photos.find((p) => p.name.endsWith('.CR3'))!;
    await expect(ask('rotate_photo', { photoId: 1, turn: 'sideways' })).rejects.toThrow('“sideways” is not one of the three ways to turn a photo.');
    await expect(ask('rotate_photo', { photoId: video.id, turn: 'left' })).rejects.toThrow("Videos cannot be turned. Orrerium only changes a photo's orientation note.");
    await expect(ask('rotate_photo', { photoId: 424242, turn: 'left' })).rejects.toThrow('There is no photo 424242 in the catalog.');
    expect(await ask('rotation_state', { photoId: video.id })).toMatchObject({ can_rotate: false, refusal: "Videos cannot be turned. Orrerium only changes a photo's orientation note." });
    expect(await ask('rotate_photo', { photoId: raw.id, turn: 'left' })).toMatchObject({ orientation: 8, in_xside: true });
  });

  it('corrects nothing in a library without recognised text, and leaves turns by hand alone', async () => {
    vi.useFakeTimers();
    const { state, ask, jobs } = await load();
    await ask('rotate_photo', { photoId: state.previewState.photos[5].id, turn: 'left' });
    const beats: any[] = [];
    jobs.previewJobBeats.handlers.add((b) => beats.push(b));
    const id = await ask('correct_rotation_start');
    await vi.advanceTimersByTimeAsync(5000);
    const last = beats.filter((b) => b.job_id === id).at(-1);
    const checked = state.previewState.photos.length - 1;
    expect(last).toMatchObject({ state: 'done', kind: 'correct_rotation', total: checked, detail: { corrected: 0, left_as_is: checked, unconfirmed: 0 } });
    expect(await ask('rotation_undo_run')).toBe(0);
    expect(await ask('rotation_unconfirmed_photos')).toEqual([]);
    expect(await ask('rotation_state', { photoId: state.previewState.photos[5].id })).toMatchObject({ set_by: 'you', can_undo: true });
  });
});
