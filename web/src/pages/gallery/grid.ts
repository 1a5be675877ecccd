// The virtual photo grid shared by the Photos and Albums pages: where each tile sits, which
// rows are on screen, and the cache of fetched pages with its limits. Only the tiles in view
// (plus a margin of rows) exist, and only a bounded number of pages is kept in memory.

export const GRID_PAD = 16;
export const GRID_GAP = 6;
/** Rows placed above and below the visible ones, so a short scroll finds tiles ready. */
export const MARGIN_ROWS = 3;
/** Pages kept at most, beyond those close to the page just loaded. */
export const MAX_PAGES = 24;
/** Pages within this distance of the page just loaded are never dropped. */
export const KEEP_NEAR = 3;

export interface GridShape {
  columns: number;
  tile: number;
  rowHeight: number;
  rows: number;
  height: number;
}

/** The grid's shape for a scroller `width` wide holding `count` tiles, columns of about `cell` pixels. */
export function gridShape(width: number, count: number, cell: number, minTile = 0): GridShape {
  const inner = width - 2 * GRID_PAD;
  const columns = Math.max(3, Math.floor(inner / cell));
  const tile = Math.max(minTile, (inner - GRID_GAP * (columns - 1)) / columns);
  const rowHeight = tile + GRID_GAP;
  const rows = Math.ceil(Math.max(0, count) / columns);
  return { columns, tile, rowHeight, rows, height: rows * rowHeight + 2 * GRID_PAD };
}

/** The first and last row to place (inclusive) for a scroll position; last < first when there is none. */
export function visibleRows(shape: GridShape, scroll: number, viewHeight: number): { first: number; last: number } {
  if (shape.rows === 0) return { first: 0, last: -1 };
  const first = Math.max(0, Math.floor((scroll - GRID_PAD) / shape.rowHeight) - MARGIN_ROWS);
  const last = Math.min(shape.rows - 1, Math.ceil((scroll + viewHeight - GRID_PAD) / shape.rowHeight) + MARGIN_ROWS);
  return { first, last };
}

/** The grid positions to place, in order, at most `cap` of them. */
export function visiblePositions(shape: GridShape, count: number, scroll: number, viewHeight: number, cap = Infinity): number[] {
  const { first, last } = visibleRows(shape, scroll, viewHeight);
  const out: number[] = [];
  for (let i = first * shape.columns; i < Math.min(count, (last + 1) * shape.columns) && out.length < cap; i++) out.push(i);
  return out;
}

export function tilePlace(shape: GridShape, index: number): { x: number; y: number } {
  const column = index % shape.columns;
  const row = Math.floor(index / shape.columns);
  return { x: GRID_PAD + column * (shape.tile + GRID_GAP), y: GRID_PAD + row * shape.rowHeight };
}

/**
 * Fetched pages of tiles. Every reset raises the generation, and an answer fetched under an
 * older generation is dropped, so a filter change never shows tiles of the view before it.
 */
export class PageCache<T> {
  pages = new Map<number, T[]>();
  inFlight = new Set<number>();
  generation = 0;

  constructor(readonly pageSize: number) {}

  reset(): void {
    this.generation += 1;
    this.pages = new Map();
    this.inFlight = new Set();
  }

  pageOf(position: number): number {
    return Math.floor(position / this.pageSize);
  }

  tileAt(position: number): T | undefined {
    return this.pages.get(this.pageOf(position))?.[position % this.pageSize];
  }

  /** The pages among `pages` that are neither held nor being fetched. */
  wanted(pages: Iterable<number>): number[] {
    const out: number[] = [];
    for (const page of new Set(pages)) if (!this.pages.has(page) && !this.inFlight.has(page)) out.push(page);
    return out;
  }

  /**
   * Fetches one page through `fetch`; answers true when the page was stored. A failure only
   * clears the in-flight mark, so the page is asked for again later.
   */
  async load(page: number, fetch: (offset: number, limit: number) => Promise<T[]>): Promise<boolean> {
    if (this.pages.has(page) || this.inFlight.has(page)) return false;
    const generation = this.generation;
    this.inFlight.add(page);
    try {
      const tiles = await fetch(page * this.pageSize, this.pageSize);
      if (generation !== this.generation) return false;
      this.store(page, tiles);
      return true;
    } catch {
      return false;
    } finally {
      if (generation === this.generation) this.inFlight.delete(page);
    }
  }

  /**
   * Fetches a held page again and puts the answer in its place, keeping the other pages and
   * the page's age; answers true when it was replaced. A page dropped or reset meanwhile is
   * left alone, and a failure keeps the page as it was.
   */
  async refresh(page: number, fetch: (offset: number, limit: number) => Promise<T[]>): Promise<boolean> {
    if (!this.pages.has(page)) return false;
    const generation = this.generation;
    try {
      const tiles = await fetch(page * this.pageSize, this.pageSize);
      if (generation !== this.generation || !this.pages.has(page)) return false;
      this.pages.set(page, tiles);
      return true;
    } catch {
      return false;
    }
  }

  /** Stores a page, then drops the earliest pages beyond the limit unless close to this one. */
  store(page: number, tiles: T[]): void {
    this.pages.delete(page);
    this.pages.set(page, tiles);
    let excess = this.pages.size - MAX_PAGES;
    if (excess <= 0) return;
    for (const held of [...this.pages.keys()]) {
      if (excess <= 0) break;
      if (Math.abs(held - page) <= KEEP_NEAR) continue;
      this.pages.delete(held);
      excess -= 1;
    }
  }
}

export const monthNames = [
  'January', 'February', 'March', 'April', 'May', 'June',
  'July', 'August', 'September', 'October', 'November', 'December',
];

export interface MonthBucket {
  year: number;
  month: number;
  count: number;
}

/** The grid position where a month starts: the counts of the months listed before it. */
export function monthStart(months: MonthBucket[], index: number): number {
  let sum = 0;
  for (let i = 0; i < index && i < months.length; i++) sum += months[i].count;
  return sum;
}

export function monthLabel(year: number, month: number): string {
  return `${monthNames[month - 1] ?? ''} ${year}`.trim();
}

/** The lower-cased text after the last dot of a name, or "" without one. */
export function extensionOf(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
}

/** RAW by being linked to a RAW file, or by the program's list of RAW extensions. */
export function isRawPhoto(tile: { name: string; raw_linked: boolean }, rawExtensions: readonly string[]): boolean {
  return tile.raw_linked || rawExtensions.includes(extensionOf(tile.name));
}
