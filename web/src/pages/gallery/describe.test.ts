import { describe, expect, it } from 'vitest';
import { describedView, failedView, type SearchAnswer } from './describe';
import type { PhotoTile } from '../../lib/photo/tile';

const tile = (id: number): PhotoTile => ({
  id,
  name: `IMG_${id}.jpg`,
  taken_at: '2025-06-01 10:00:00',
  year: 2025,
  month: 6,
  is_video: false,
  thumb: null,
  full: `/lib/IMG_${id}.jpg`,
  view_path: null,
  size: 1,
  raw_linked: false,
});

const ready = (items: PhotoTile[], compared: number, notYet: number): SearchAnswer => ({
  result: {
    outcome: 'ready',
    hits: items.map((t, i) => ({ photo_id: t.id, score: 1 - i / 10 })),
    model_id: 'clip-vit-b32-int8',
    model_name: 'Everyday search',
    compared,
    not_yet_indexed: notYet,
  },
  items,
});

describe('the description bar', () => {
  it('shows the matches in their order and counts them with digit grouping', () => {
    const view = describedView(ready([tile(9), tile(3), tile(5)], 12_400, 0));
    expect(view.tiles?.map((t) => t.id)).toEqual([9, 3, 5]);
    expect(view.message).toBe(`3 best matches, out of ${(12_400).toLocaleString()} photos read by “Everyday search”.`);
    expect(view.second).toBe('');
  });

  it('says so when nothing matched, and names the photos not read yet', () => {
    const view = describedView(ready([], 400, 600));
    expect(view.tiles).toEqual([]);
    expect(view.message).toBe('Nothing in the 400 photos that have been read looks like that.');
    expect(view.second).toBe('600 photos have not been read yet, so they could not be searched. Finish reading them on the AI page.');
  });

  it('counts the tiles that arrived, not the hits whose photos were deleted meanwhile', () => {
    const answer = ready([tile(1)], 10, 0);
    if (answer.result.outcome === 'ready') answer.result.hits.push({ photo_id: 77, score: 0.1 });
    expect(describedView(answer).message).toBe('1 best matches, out of 10 photos read by “Everyday search”.');
  });

  it('leaves the library in the grid when search is not ready, with the reason and the hint', () => {
    const view = describedView({
      result: { outcome: 'not_ready', reason: 'No library is open, so there is nothing to search.', can_fix: 'Choose a library folder in Settings.' },
      items: [],
    });
    expect(view).toEqual({ tiles: null, message: 'No library is open, so there is nothing to search.', second: 'Choose a library folder in Settings.' });
  });

  it.each([
    ['no answer', null],
    ['an answer of another shape', { result: { outcome: 'maybe' }, items: [tile(1)] } as unknown as SearchAnswer],
  ])('treats %s as not ready rather than as results', (_, answer) => {
    expect(describedView(answer).tiles).toBeNull();
  });

  it('shows a failed call without its leading "Error: "', () => {
    expect(failedView(new Error('Command semantic_search_photos not found'))).toEqual({
      tiles: null,
      message: 'Command semantic_search_photos not found',
      second: '',
    });
  });
});
