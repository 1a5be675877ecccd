// The Photos page's description bar: what `semantic_search_photos` answers and the two lines
// the bar shows under itself. A ready answer replaces the library in the grid with its tiles,
// best first; anything else leaves the library in the grid and says why.

import type { PhotoTile } from '../../lib/photo/tile';
import { errorText } from '../../lib/format';

/** How many matches the bar asks for. */
export const DESCRIBE_LIMIT = 240;

export interface SearchHit {
  photo_id: number;
  score: number;
}

export type SearchResult =
  | { outcome: 'ready'; hits: SearchHit[]; model_id: string; model_name: string; compared: number; not_yet_indexed: number }
  | { outcome: 'not_ready'; reason: string; can_fix: string };

export interface SearchAnswer {
  result: SearchResult;
  items: PhotoTile[];
}

/** What the bar shows after a search: the tiles that take the library's place (null: the library), and its two lines. */
export interface DescribeView {
  tiles: PhotoTile[] | null;
  message: string;
  second: string;
}

const count = (n: unknown) => (typeof n === 'number' && Number.isFinite(n) ? n : 0);

/** The view an answer of `semantic_search_photos` leads to. */
export function describedView(answer: SearchAnswer | null | undefined): DescribeView {
  const result = answer?.result;
  if (!result || result.outcome !== 'ready') {
    const reason = result && result.outcome === 'not_ready' ? result.reason : '';
    const fix = result && result.outcome === 'not_ready' ? result.can_fix : '';
    return { tiles: null, message: reason ?? '', second: fix ?? '' };
  }
  const items = Array.isArray(answer?.items) ? answer.items : [];
  const compared = count(result.compared).toLocaleString();
  const message =
    items.length === 0
      ? `Nothing in the ${compared} photos that have been read looks like that.`
      : `${items.length.toLocaleString()} best matches, out of ${compared} photos read by “${result.model_name}”.`;
  const waiting = count(result.not_yet_indexed);
  const second =
    waiting > 0
      ? `${waiting.toLocaleString()} photos have not been read yet, so they could not be searched. Finish reading them on the AI page.`
      : '';
  return { tiles: items, message, second };
}

/** The view after the call itself failed: the library, and the error's sentence. */
export function failedView(reason: unknown): DescribeView {
  return { tiles: null, message: errorText(reason), second: '' };
}

/** Said while results are shown and a filter is set, since the search does not look at the filters. */
export const filtersNotApplied =
  'The filters do not apply to these results. A description search looks at every photo Orrerium has read and shows the closest matches first.';
