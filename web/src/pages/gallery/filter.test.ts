import { describe, expect, it } from 'vitest';
import { emptyFilter, noMatchesBody } from './filter';

describe('what "No matches" suggests', () => {
  const f = (fields: Record<string, unknown>) => ({ ...emptyFilter(), ...fields });

  it.each([
    [{ photo_text: 'EDISON' }, 0, /^Orrerium has not read the words inside any photo yet.*Settings › Steward & AI › Text in photos/],
    [{ has_text: true }, 0, /^Orrerium has not read the words inside any photo yet/],
    [{ photo_text: 'EDISON' }, 12, /^Try other words, or clear a filter\.$/],
    [{ photo_text: 'EDISON' }, null, /^Try other words/],
    [{ text: 'beach' }, 0, /^Try other words, or clear a filter\.$/],
    [{ date_from: '2024-01-01', photo_text: 'x' }, 5, /^Try widening the date range, or clear a filter\.$/],
    [{ is_raw: true }, 0, /^Try another filter, or clear the filters\.$/],
  ])('%j with %s photos read', (fields, read, said) => expect(noMatchesBody(f(fields), read)).toMatch(said));
});
