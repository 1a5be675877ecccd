import { describe, expect, it } from 'vitest';
import {
  LatestCall,
  chipWords,
  kindOfSource,
  moreToShow,
  outcomeWords,
  previewSimilar,
  sameSubjectTitle,
  trashQuestion,
  trashYes,
  turnedWords,
  withoutPhotos,
  type SimilarPhotos,
} from './similar';
import type { PhotoTile } from './tile';

const tile = (id: number, name = `IMG_${id}.jpg`, extra: Partial<PhotoTile> = {}): PhotoTile => ({
  id,
  name,
  taken_at: '2026-01-01 10:00:00',
  year: 2026,
  month: 1,
  is_video: false,
  thumb: null,
  full: `/lib/${name}`,
  view_path: null,
  size: 1,
  raw_linked: false,
  ...extra,
});
const list = (n: number) => Array.from({ length: n }, (_, i) => tile(i + 1));
const ids = (items: { id: number }[]) => items.map((t) => t.id);

describe('the similar photos preview', () => {
  it('takes three look-alikes and nine same-subject photos at their fixed steps', () => {
    const photos = list(200);
    const answer = previewSimilar(photos, [], 11, null); // position 10
    expect(ids(answer.looks_alike)).toEqual([18, 59, 100]); // positions 17, 58, 99
    expect(answer.looks_alike.map((t) => t.likeness)).toEqual([98, 95, 92]);
    // Positions 140, 193, 46, 99 (a look-alike already: nothing), 152, 5, 58 (taken), 111, 164.
    expect(ids(answer.same_subject)).toEqual([141, 194, 47, 153, 6, 112, 165]);
    expect(answer.same_subject_total).toBe(7);
    expect(answer.same_subject_checked).toBe(true);
    expect(answer.compared).toBe(200);
    expect(answer.source?.id).toBe(11);
  });

  it('cuts the same-subject list to the limit and keeps the uncut count', () => {
    const answer = previewSimilar(list(200), [], 11, 2);
    expect(answer.same_subject).toHaveLength(2);
    expect(answer.same_subject_total).toBe(7);
    expect(previewSimilar(list(200), [], 11, 0).same_subject).toHaveLength(1);
  });

  it('has nothing for a video, an unknown photo or a list of one', () => {
    const video = tile(500, 'clip.mp4', { is_video: true });
    for (const [photos, id] of [[list(50), 500], [list(50), 999], [list(1), 1]] as const) {
      const answer = previewSimilar([...photos], [video], id, null);
      expect(answer.looks_alike).toEqual([]);
      expect(answer.same_subject).toEqual([]);
      expect(answer.same_subject_checked).toBe(false);
    }
    expect(previewSimilar(list(50), [video], 500, null).source?.id).toBe(500);
    expect(previewSimilar(list(50), [video], 999, null).source).toBeNull();
  });

  it('lets a try that lands on the chosen photo add nothing', () => {
    // With 41 photos a step of 41 comes back to the same place.
    const answer = previewSimilar(list(41), [], 1, null);
    expect(ids(answer.looks_alike)).toEqual([8]);
  });
});

describe('the screen words', () => {
  const answer = (shown: number, total: number, checked = true): SimilarPhotos => ({
    source: tile(1),
    looks_alike: [],
    same_subject: list(shown).map((t) => ({ ...t, reason: 'same_subject', likeness: null })),
    same_subject_total: total,
    same_subject_checked: checked,
    compared: 10,
  });

  it('offers at most sixty more, and none when all are shown', () => {
    expect(moreToShow(answer(60, 150))).toBe(60);
    expect(moreToShow(answer(120, 150))).toBe(30);
    expect(moreToShow(answer(150, 150))).toBe(0);
  });

  it('names the sections and chips', () => {
    expect(sameSubjectTitle(answer(3, 3))).toBe('Same subject · 3');
    expect(sameSubjectTitle(answer(0, 0, false))).toBe('Same subject · not checked');
    expect(chipWords({ ...tile(2), reason: 'looks_alike', likeness: 97 })).toBe('Looks alike · 97%');
    expect(chipWords({ ...tile(2), reason: 'same_subject', likeness: null })).toBe('Same subject');
    expect(kindOfSource(tile(3, 'DSC_1.NEF', { raw_linked: true }))).toBe('NEF · linked file');
    expect(kindOfSource(tile(3, 'a.heic'))).toBe('HEIC');
  });

  it('throws away an answer that arrives after a newer call started', () => {
    const calls = new LatestCall();
    const first = calls.start();
    const second = calls.start();
    expect(calls.current(first)).toBe(false);
    expect(calls.current(second)).toBe(true);
  });
});

describe('the selection bar', () => {
  it('takes moved or trashed photos out of both lists and out of the same-subject total', () => {
    const answer = previewSimilar(list(200), [], 11, 3); // look-alikes 18, 59, 100; same subject 141, 194, 47 of 7
    const after = withoutPhotos(answer, new Set([59, 141, 47, 999]));
    expect(ids(after.looks_alike)).toEqual([18, 100]);
    expect(ids(after.same_subject)).toEqual([194]);
    expect(after.same_subject_total).toBe(5);
    // A photo counted in the total but not shown (beyond the limit) cannot be taken off it.
    expect(withoutPhotos(answer, new Set([153])).same_subject_total).toBe(7);
  });

  it.each([
    ['move', 3, [], 'Moved 3 photos.'],
    ['move', 0, [], 'Nothing needed to move.'],
    ['move', 1, ['b.jpg: it is a RAW file'], 'Moved 1 photo. 1 could not: b.jpg: it is a RAW file'],
    ['album', 2, [], 'Added 2 photos to the album.'],
    ['trash', 1, [], 'Sent 1 photo to the Trash.'],
    ['trash', 4, ['x.jpg: gone', 'y.jpg: gone'], 'Sent 4 photos to the Trash. 2 could not: x.jpg: gone'],
  ] as const)('reports a %s of %i photos', (action, done, failures, text) => {
    expect(outcomeWords(action, done, failures)).toBe(text);
  });

  it('asks before the Trash in the singular or the plural', () => {
    expect(trashQuestion(1)).toBe('Send 1 photo to the Trash? You can get them back from the Trash.');
    expect(trashQuestion(3)).toBe('Send 3 photos to the Trash? You can get them back from the Trash.');
    expect(trashYes(3)).toBe('Yes, send 3 to the Trash');
  });

  it('says what turning did', () => {
    expect(turnedWords('right', 2, [])).toBe('Rotated 2 photos to the right.');
    expect(turnedWords('upside_down', 1, [])).toBe('Turned 1 photo upside down.');
    expect(turnedWords('left', 0, ['The file is read-only.'])).toBe('No photo was turned. 1 could not: The file is read-only.');
  });
});
