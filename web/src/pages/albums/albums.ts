// What the Albums page works out from the album list.

export interface AlbumSummary {
  id: number;
  name: string;
  created_at?: string;
  photo_count: number;
}

/** The album to show after the list changed: the selected one while it still exists, else the first. */
export function nextSelection(albums: AlbumSummary[], selected: number | null): number | null {
  if (selected !== null && albums.some((a) => a.id === selected)) return selected;
  return albums[0]?.id ?? null;
}

/** The delete confirmation for an album. */
export function deleteQuestion(album: AlbumSummary): string {
  const n = album.photo_count;
  return `Delete the album "${album.name}"? Its ${n.toLocaleString()} photo${n === 1 ? '' : 's'} and every file stay exactly where they are. Only the album itself goes away.`;
}

/** The grid of an album: at least 320 × 200, columns of about 180 px, tiles of at least 60. */
export const ALBUM_PAGE = 200;
export const ALBUM_CELL = 180;
export const ALBUM_MIN_TILE = 60;
export const ALBUM_MAX_PLACED = 600;

/** Whether this version's Albums page carries the catalog export card. */
export const catalogExportBuilt = true;

export type CatalogResult = {
  rows_written?: number;
  rows_total?: number;
  csv_path?: string | null;
  json_path?: string | null;
  stopped_early?: boolean;
};

/** "Wrote n of m rows." and then each file written, on its own line. */
export function catalogResultLines(r: CatalogResult): string[] {
  const count = (v: number | undefined) => (v ?? 0).toLocaleString();
  // A stopped export removes its unfinished files, so there is no file to name.
  if (r.stopped_early) return [`Stopped after ${count(r.rows_written)} of ${count(r.rows_total)} rows. The unfinished files were removed.`];
  const lines = [`Wrote ${count(r.rows_written)} of ${count(r.rows_total)} rows.`];
  if (r.csv_path) lines.push(r.csv_path);
  if (r.json_path) lines.push(r.json_path);
  return lines;
}
