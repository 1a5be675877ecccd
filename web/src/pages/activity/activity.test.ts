import { describe, expect, it } from 'vitest';
import { displayName, feedFilter, kindLabel, pathsLine, reasonText, type PhotoEventRow } from './activity';

const row = (fields: Partial<PhotoEventRow>): PhotoEventRow => ({
  id: 1, photo_id: null, hash: null, kind: 'imported', from_path: null, to_path: null, reason: '', job_id: null,
  batch_id: null, ref_table: null, ref_id: null, at: '2026-03-07 10:00:00', ...fields,
});

describe('activity wording', () => {
  it.each([
    ["sorting action 'route', batch 4", 'Orrerium filed it with the memes'],
    ["  sorting action 'to_pictures', batch 12 \n", 'You filed it back into your pictures'],
    ["sorting action 'shred', batch 4", "sorting action 'shred', batch 4"],
    ["sorting action 'route', batch four", "sorting action 'route', batch four"],
    ["sorting action 'Route', batch 4", "sorting action 'Route', batch 4"],
    ['imported into the library', 'imported into the library'],
    ['restored by undo of journal 1', 'Undo put it back where it was.'],
    ['restored by undo of journal 12 and more', 'restored by undo of journal 12 and more'],
    [
      'Not imported: this is byte-for-byte the same file as one Orrerium already holds. No second copy was written. (exact_duplicate)',
      'Not imported: this is byte-for-byte the same file as one Orrerium already holds. No second copy was written.',
    ],
    ['Not imported: the same photograph at lower quality. (lower_quality)', 'Not imported: the same photograph at lower quality.'],
    ['Not imported: Orrerium could not open this file. (not_opened)', 'Not imported: Orrerium could not open this file.'],
    ['a photo (of a cat)', 'a photo (of a cat)'],
  ])('reason %j reads %j', (reason, shown) => expect(reasonText(reason)).toBe(shown));

  it.each([
    [{ to_path: 'C:\\Photos\\2024\\07\\' }, '07', '→  C:\\Photos\\2024\\07\\'],
    [{ from_path: '/a/b.jpg', to_path: '/c/d.jpg' }, 'd.jpg', '/a/b.jpg  →  /c/d.jpg'],
    [{ from_path: '/a/b.jpg' }, 'b.jpg', '/a/b.jpg  →'],
    [{ to_path: '/' }, '/', '→  /'],
    [{ photo_id: 5 }, 'Photo #5', ''],
    [{}, 'Unnamed', ''],
  ])('row %j is named %j with paths %j', (fields, name, paths) => {
    expect(displayName(row(fields))).toBe(name);
    expect(pathsLine(row(fields))).toBe(paths);
  });

  it('labels kinds and builds the feed filter', () => {
    expect(kindLabel('held')).toBe('Held for review');
    expect(kindLabel('purged')).toBe('purged');
    expect(feedFilter('', '', '', '')).toEqual({ kind: null, batch_id: null, since: null, until: null });
    expect(feedFilter('moved', '12', '2026-03-01', '2026-03-31')).toEqual({
      kind: 'moved', batch_id: 12, since: '2026-03-01', until: '2026-03-31',
    });
  });
});
