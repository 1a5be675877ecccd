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

/**
 * Whether this version's Albums page carries the catalog export card. The card needs the
 * export feature's `catalog_export` command, which this version does not answer yet, so
 * neither the card nor any pointer to it is shown.
 */
export const catalogExportBuilt = false;
