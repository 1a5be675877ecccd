import { describe, expect, it } from 'vitest';
import { MAX_PAGES, PageCache, gridShape, isRawPhoto, monthStart, tilePlace, visibleRows } from './grid';
import { batchLabel, emptyFilter, filterCount, filterToSend } from './filter';

describe('grid shape', () => {
  it.each([
    // width, cell, columns, tile
    [1000, 200, 4, (968 - 18) / 4],
    [600, 200, 3, (568 - 12) / 3],
    [900, 180, 4, 212.5],
  ])('a %i px scroller with %i px cells has %i columns', (width, cell, columns, tile) => {
    const shape = gridShape(width, 10, cell);
    expect(shape.columns).toBe(columns);
    expect(shape.tile).toBeCloseTo(tile);
  });

  it('places tiles by row and column and counts rows up', () => {
    const shape = gridShape(1000, 9, 200);
    expect(shape.rows).toBe(3);
    expect(shape.height).toBe(3 * shape.rowHeight + 32);
    expect(tilePlace(shape, 5)).toEqual({ x: 16 + shape.tile + 6, y: 16 + shape.rowHeight });
  });

  it('keeps three rows of margin and never passes the last row', () => {
    const shape = gridShape(1000, 4000, 200);
    const at = visibleRows(shape, 10 * shape.rowHeight + 16, 700);
    expect(at.first).toBe(7);
    expect(at.last).toBe(Math.ceil((10 * shape.rowHeight + 700) / shape.rowHeight) + 3);
    expect(visibleRows(shape, 1e9, 700).last).toBe(shape.rows - 1);
    expect(visibleRows(gridShape(1000, 0, 200), 0, 700).last).toBe(-1);
  });
});

describe('page cache', () => {
  const fetcher = (offset: number, limit: number) => Promise.resolve(Array.from({ length: limit }, (_, i) => offset + i));

  it('keeps at most 24 pages after 30 pages in order, the latest ones', async () => {
    const cache = new PageCache<number>(400);
    for (let page = 0; page < 30; page++) await cache.load(page, fetcher);
    expect(cache.pages.size).toBe(MAX_PAGES);
    expect([...cache.pages.keys()]).toEqual(Array.from({ length: 24 }, (_, i) => i + 6));
    expect(cache.tileAt(29 * 400 + 7)).toBe(29 * 400 + 7);
    expect(cache.tileAt(0)).toBeUndefined();
  });

  it('keeps pages within three of the page just loaded even when they are the oldest', async () => {
    const cache = new PageCache<number>(200);
    for (let page = 1; page <= 24; page++) await cache.load(page, fetcher);
    await cache.load(0, fetcher);
    // Pages 1 to 3 are the oldest but lie within three of page 0; page 4 is the oldest that may go.
    expect(cache.pages.has(1)).toBe(true);
    expect(cache.pages.has(3)).toBe(true);
    expect(cache.pages.has(4)).toBe(false);
    expect(cache.pages.size).toBe(MAX_PAGES);
  });

  it('drops an answer fetched before a reset, so a filter change never shows stale tiles', async () => {
    const cache = new PageCache<number>(400);
    let release!: (tiles: number[]) => void;
    const slow = cache.load(3, () => new Promise<number[]>((resolve) => (release = resolve)));
    expect(cache.wanted([3])).toEqual([]);
    cache.reset();
    expect(cache.wanted([3])).toEqual([3]);
    release([1, 2, 3]);
    expect(await slow).toBe(false);
    expect(cache.pages.size).toBe(0);
  });

  it('reads a held page again in its place, and leaves a page reset or dropped meanwhile alone', async () => {
    const cache = new PageCache<number>(10);
    for (const page of [0, 1, 2]) await cache.load(page, fetcher);
    expect(await cache.refresh(1, async () => [-1, -2])).toBe(true);
    expect(cache.tileAt(11)).toBe(-2);
    // The page keeps its place in the age order.
    expect([...cache.pages.keys()]).toEqual([0, 1, 2]);
    expect(await cache.refresh(7, fetcher)).toBe(false);
    expect(cache.pages.has(7)).toBe(false);
    expect(await cache.refresh(2, () => Promise.reject(new Error('no')))).toBe(false);
    expect(cache.tileAt(20)).toBe(20);

    let release!: (tiles: number[]) => void;
    const slow = cache.refresh(0, () => new Promise<number[]>((resolve) => (release = resolve)));
    cache.reset();
    release([9]);
    expect(await slow).toBe(false);
    expect(cache.pages.size).toBe(0);
  });

  it('does not fetch a page twice, and a failed fetch can be asked again', async () => {
    const cache = new PageCache<number>(400);
    let calls = 0;
    const failing = () => {
      calls += 1;
      return Promise.reject(new Error('no'));
    };
    const first = cache.load(2, failing);
    expect(await cache.load(2, failing)).toBe(false);
    expect(await first).toBe(false);
    expect(calls).toBe(1);
    expect(cache.wanted([2, 2])).toEqual([2]);
  });
});

describe('months, RAW and filters', () => {
  it('jumping to the third month lands after the counts of the two before it', () => {
    const months = [{ year: 2023, month: 5, count: 120 }, { year: 2023, month: 4, count: 80 }, { year: 2023, month: 3, count: 5 }];
    expect(monthStart(months, 2)).toBe(200);
    expect(monthStart(months, 0)).toBe(0);
  });

  it.each([
    ['IMG_1.CR3', false, true],
    ['a.b.NEF', false, true],
    ['photo.jpg', false, false],
    ['photo.jpg', true, true],
    ['noextension', false, false],
    ['x.3fr', false, true],
  ])('%s (linked %s) is RAW: %s', (name, linked, raw) => {
    expect(isRawPhoto({ name, raw_linked: linked }, ['cr3', 'nef', '3fr'])).toBe(raw);
  });

  it('counts set filter values, sends blank texts and bad numbers as null', () => {
    const filter = { ...emptyFilter(), text: '  ', iso_min: Number.NaN, rating_min: 3, has_gps: false };
    expect(filterCount(filter)).toBe(3);
    const sent = filterToSend(filter);
    expect(sent.text).toBeNull();
    expect(sent.iso_min).toBeNull();
    expect(sent.has_gps).toBe(false);
  });

  it('counts a chosen camera once, whether it names a make, a model or both', () => {
    expect(filterCount({ ...emptyFilter(), camera_make: 'Canon', camera_model: 'Canon EOS R6' })).toBe(1);
    expect(filterCount({ ...emptyFilter(), camera_make: 'Canon', camera_model: null })).toBe(1);
    expect(filterCount({ ...emptyFilter(), camera_make: null, camera_model: 'X100V', rating_min: 2 })).toBe(2);
  });

  it('labels an import by its first source and how many more', () => {
    expect(batchLabel({ id: 7, sources: '["/a","/b","/c"]', total: 1200 })).toBe(`#7 — /a +2 more (${(1200).toLocaleString()})`);
    expect(batchLabel({ id: 8, sources: '/only/here', total: 3 })).toBe('#8 — /only/here (3)');
    // The files the import went through are not what choosing it shows: its photos now are.
    expect(batchLabel({ id: 9, sources: '/card', total: 120, photos_now: 101 })).toBe('#9 — /card (101)');
  });
});
