// The one photo tile every grid shows, and what the pages work out from it.

import { raw_extensions } from '../api/commands';
import { toDisplayUrl } from '../api/core';
import { freshUrl, turnCounts } from './rotation';

export interface PhotoTile {
  id: number;
  name: string;
  taken_at: string;
  year: number;
  month: number;
  is_video: boolean;
  thumb: string | null;
  full: string;
  view_path: string | null;
  size: number;
  raw_linked: boolean;
}

let rawList: Promise<string[]> | null = null;

/** The program's RAW extensions, asked once; an empty list until the back end answers. */
export function rawExtensionList(): Promise<string[]> {
  rawList ??= raw_extensions<string[]>()
    .then((list) => (Array.isArray(list) ? list.map((e) => String(e).toLowerCase()) : []))
    .catch(() => {
      rawList = null;
      return [];
    });
  return rawList;
}

/** "JPG", or "MP4 video" for videos. */
export function kindWords(tile: PhotoTile): string {
  const dot = tile.name.lastIndexOf('.');
  const ext = dot < 0 ? '' : tile.name.slice(dot + 1).toUpperCase();
  return tile.is_video ? `${ext} video`.trim() : ext;
}

export const orientationNames: Record<number, string> = {
  1: 'Normal',
  2: 'Flipped horizontally',
  3: 'Rotated 180°',
  4: 'Flipped vertically',
  5: 'Rotated 90° CW, flipped',
  6: 'Rotated 90° CW',
  7: 'Rotated 90° CCW, flipped',
  8: 'Rotated 90° CCW',
};

export const orientationName = (value: number) => orientationNames[value] ?? `Orientation ${value}`;

/** "UTC+02:00", "UTC-05:30". */
export function timezoneWords(minutes: number | null | undefined): string {
  if (typeof minutes !== 'number' || !Number.isFinite(minutes)) return '—';
  const sign = minutes < 0 ? '-' : '+';
  const abs = Math.abs(Math.trunc(minutes));
  return `UTC${sign}${String(Math.floor(abs / 60)).padStart(2, '0')}:${String(abs % 60).padStart(2, '0')}`;
}

/** "50mm", or "35mm (52mm eq.)" when the 35 mm equivalent differs. */
export function focalWords(focal: number | null | undefined, focal35: number | null | undefined): string | null {
  if (typeof focal !== 'number') return null;
  const base = `${Math.round(focal * 10) / 10}mm`;
  return typeof focal35 === 'number' && focal35 !== focal ? `${base} (${focal35}mm eq.)` : base;
}

/** "40.71234, -74.00123, 12m", or null when either coordinate is missing. */
export function locationWords(lat: number | null | undefined, lon: number | null | undefined, alt: number | null | undefined): string | null {
  if (typeof lat !== 'number' || typeof lon !== 'number') return null;
  const base = `${lat.toFixed(5)}, ${lon.toFixed(5)}`;
  return typeof alt === 'number' ? `${base}, ${Math.round(alt)}m` : base;
}

export const embedNotes: Record<string, string> = {
  written: 'Written into the file.',
  nothing_to_write: 'Nothing to write.',
  no_full_copy: 'Shown here only: this photo has no Quick-View Copy.',
  not_a_jpeg_copy: 'Shown here only: the copy is not a JPEG.',
  not_written_yet: 'Shown here only: not written into the copy yet.',
};
export const embedNote = (state: string | null | undefined) => (state && embedNotes[state]) || 'Shown here only.';

/** The address under which a picture of photo `photoId` is shown, new after each turn of it. */
// The formats every web view draws by itself; any other picture (TIFF, HEIC, PSD, JPEG XL…)
// is shown through its screen-size working copy.
const drawnAsIs = new Set(['jpg', 'jpeg', 'jpe', 'jfif', 'png', 'gif', 'webp', 'bmp']);

/** Whether the page can draw the file at `path` as it is (a preview's data: address can). */
export function drawsAsIs(path: string): boolean {
  if (path.startsWith('data:')) return true;
  const name = path.slice(path.lastIndexOf('/') + 1);
  const dot = name.lastIndexOf('.');
  return dot > 0 && drawnAsIs.has(name.slice(dot + 1).toLowerCase());
}

export const photoUrl = (path: string, photoId: number): string => freshUrl(toDisplayUrl(path), turnCounts.get(photoId) ?? 0);
