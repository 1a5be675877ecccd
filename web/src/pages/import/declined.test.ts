import { describe, expect, it } from 'vitest';
import {
  allInArchives,
  filterRows,
  folderOf,
  fileNameOf,
  loadAll,
  pageCount,
  pageRows,
  rescuable,
  rescueQuestion,
  restOf,
  subtitleOf,
  tickable,
  untickableWhy,
  whereItStands,
  type DeclinedRow,
} from './declined';

const row = (id: number, fields: Partial<DeclinedRow> = {}): DeclinedRow => ({
  id,
  run_id: 1,
  source_path: `/media/card/DCIM/IMG_${id}.jpg`,
  reason: 'An identical copy is already in your library.',
  reason_code: 'exact_duplicate',
  matched_photo_id: 9,
  disposition: 'left_in_place',
  overridden_at: null,
  ...fields,
});

describe('loading a run', () => {
  it('reads every command page until the total is gathered', async () => {
    const all = Array.from({ length: 450 }, (_, i) => row(i + 1));
    const asked: number[] = [];
    const rows = await loadAll(async (page) => {
      asked.push(page);
      return { rows: all.slice(page * 200, page * 200 + 200), total: all.length };
    });
    expect(rows).toHaveLength(450);
    expect(asked).toEqual([0, 1, 2]);
  });

  it('stops at an empty page and at 500 pages', async () => {
    expect(await loadAll(async () => ({ rows: [], total: 10 }))).toEqual([]);
    let asked = 0;
    const rows = await loadAll(async () => {
      asked += 1;
      return { rows: [row(asked)], total: 1_000_000 };
    });
    expect(asked).toBe(500);
    expect(rows).toHaveLength(500);
  });

  it('fails with the command sentence and keeps the rows read so far', async () => {
    const failure = await loadAll(async (page) => {
      if (page === 1) throw 'the catalog is locked';
      return { rows: [row(1)], total: 5 };
    }).catch((e: Error & { partial: DeclinedRow[] }) => e);
    expect((failure as Error).message).toBe('the catalog is locked');
    expect((failure as Error & { partial: DeclinedRow[] }).partial).toHaveLength(1);
  });
});

describe('filtering, paging and ticking', () => {
  const rows = [
    row(1),
    row(2, { reason_code: 'lower_quality' }),
    row(3, { reason_code: 'not_opened' }),
    row(4, { disposition: 'recycled' }),
    row(5, { overridden_at: '2026-08-08 10:00:00' }),
    row(6, { source_path: '/home/you/a.zip::IMG_6.jpg' }),
    row(7, { disposition: 'recycle_failed' }),
  ];

  it('shows other codes only under All', () => {
    expect(filterRows(rows, 'all')).toHaveLength(7);
    expect(filterRows(rows, 'lower_quality').map((r) => r.id)).toEqual([2]);
    expect(filterRows(rows, 'exact_duplicate').map((r) => r.id)).toEqual([1, 4, 5, 6, 7]);
  });

  it('pages by 50 on screen', () => {
    const many = Array.from({ length: 101 }, (_, i) => row(i));
    expect(pageCount(101)).toBe(3);
    expect(pageCount(0)).toBe(1);
    expect(pageRows(many, 2).map((r) => r.id)).toEqual([100]);
  });

  it('never ticks a recycled or already imported row, but a failed recycle can be imported', () => {
    expect(rows.filter(tickable).map((r) => r.id)).toEqual([1, 2, 3, 6, 7]);
  });

  it('sends as the rest only what is left in place, untouched, unticked and outside archives', () => {
    expect(restOf(rows, new Set([2])).map((r) => r.id)).toEqual([1, 3]);
  });

  it('offers no Trash when every row is inside an archive', () => {
    expect(allInArchives([row(1, { source_path: 'x.zip::a.jpg' })])).toBe(true);
    expect(allInArchives(rows)).toBe(false);
    expect(allInArchives([])).toBe(false);
  });
});

describe('where a file stands', () => {
  it.each([
    [row(1, { overridden_at: '2026-08-08 10:00:00', source_path: 'a.zip::b.jpg' }), /^Imported anyway on /],
    [row(1, { source_path: 'a.zip::b.jpg' }), /^Inside the archive \(never changed\)$/],
    [row(1, { disposition: 'recycled' }), /^In the Trash$/],
    [row(1, { disposition: 'recycle_failed' }), /^Could not be sent to the Trash — still in \/media\/card\/DCIM$/],
    [row(1), /^Still in \/media\/card\/DCIM$/],
  ])('%#', (r, text) => expect(whereItStands(r).text).toMatch(text));

  it('offers a file in the Trash a way of its own, and says why its box is off', () => {
    const binned = row(1, { disposition: 'recycled' });
    expect(tickable(binned)).toBe(false);
    expect(rescuable(binned)).toBe(true);
    expect(untickableWhy(binned)).toMatch(/in the Trash, so it cannot be ticked.*Bring it back and import it/);
    expect(rescueQuestion(binned)).toMatch(/^Bring “IMG_1\.jpg” back from the Trash and import it\? It goes back to \/media\/card\/DCIM first/);
    // Imported already, in an archive, or still in place: no such way.
    expect(rescuable(row(2, { disposition: 'recycled', overridden_at: '2024-01-01 10:00:00' }))).toBe(false);
    expect(rescuable(row(3, { disposition: 'recycled', source_path: '/a.zip::b.jpg' }))).toBe(false);
    expect(rescuable(row(4))).toBe(false);
    expect(untickableWhy(row(4))).toBeNull();
    expect(untickableWhy(row(5, { overridden_at: 'x' }))).toBe('You already imported this file anyway.');
  });

  it('splits names and folders at either separator', () => {
    expect(fileNameOf('/media/card/DCIM/IMG_1.jpg')).toBe('IMG_1.jpg');
    expect(fileNameOf('dir\\sub\\x.png')).toBe('x.png');
    expect(fileNameOf('///')).toBe('///');
    expect(folderOf('/media/card/DCIM/IMG_1.jpg')).toBe('/media/card/DCIM');
  });

  it('counts declined and overridden files in the subtitle', () => {
    expect(subtitleOf(4, '', [row(1)])).toBe('Import #4 · 1 file was declined');
    expect(subtitleOf(4, '/src', [row(1), row(2, { overridden_at: 'x' })])).toBe('Import #4 · /src · 2 files were declined · 1 of them you imported anyway');
  });
});
