// The browser preview's answers for browsing: the grid, its filter, photo details, albums
// and the Home page's figures, all worked out from the made-up library the way the back
// end works them out from a catalog.

import { registerPreviewAnswers } from './answers';
import { previewState, seedPreview, type PreviewPhoto, type PreviewPhotoMeta } from './state';
import { previewLibraryTotals, previewLifetimeCounters } from './stats';

// The preview has no back end to ask, so it carries the RAW extensions the program knows.
export const rawExtensions = [
  'dng', 'arw', 'cr2', 'cr3', 'nef', 'nrw', 'orf', 'rw2', 'raf', 'srw', 'pef', 'crw', 'sr2', 'srf',
  'mrw', 'dcr', 'kdc', 'erf', 'mef', 'rwl', 'ptx', 'x3f', '3fr', 'fff', 'iiq', 'cap', 'mos', 'gpr',
];

const noLibrary = 'no library configured';

function photos(): PreviewPhoto[] {
  if (!previewState.settings.library_root) throw new Error(noLibrary);
  seedPreview();
  // Newest first, as the grid shows them; the id breaks ties.
  return [...previewState.photos].sort((a, b) => (a.taken_at === b.taken_at ? b.id - a.id : a.taken_at < b.taken_at ? 1 : -1));
}

const metaOf = (id: number): PreviewPhotoMeta | undefined => previewState.photoMeta.get(id);
const extension = (name: string) => (name.includes('.') ? name.slice(name.lastIndexOf('.') + 1).toLowerCase() : '');

type Filter = Record<string, unknown>;

function matches(p: PreviewPhoto, f: Filter): boolean {
  const m = metaOf(p.id);
  const text = (v: unknown) => (typeof v === 'string' && v.trim() !== '' ? v.trim().toLowerCase() : null);
  if (f.camera_make != null && m?.camera_make !== f.camera_make) return false;
  if (f.camera_model != null && m?.camera_model !== f.camera_model) return false;
  if (f.lens_model != null && m?.lens !== f.lens_model) return false;
  const day = p.taken_at.slice(0, 10);
  if (text(f.date_from) && day < String(f.date_from)) return false;
  if (text(f.date_to) && day > String(f.date_to)) return false;
  if (typeof f.iso_min === 'number' && (m?.iso == null || m.iso < f.iso_min)) return false;
  if (typeof f.iso_max === 'number' && (m?.iso == null || m.iso > f.iso_max)) return false;
  if (typeof f.rating_min === 'number' && (m?.rating == null || m.rating < f.rating_min)) return false;
  if (typeof f.has_gps === 'boolean' && (m?.gps_lat != null && m?.gps_lon != null) !== f.has_gps) return false;
  if (typeof f.is_raw === 'boolean' && (p.raw_linked || rawExtensions.includes(extension(p.name))) !== f.is_raw) return false;
  if (f.has_text === true) return false;
  if (typeof f.folder_id === 'number' && m?.folder_id !== f.folder_id) return false;
  if (typeof f.batch_id === 'number' && m?.batch_id !== f.batch_id) return false;
  const words = text(f.text);
  if (words && ![p.full, ...(m?.keywords ?? []), m?.title ?? '', m?.description ?? ''].some((s) => s.toLowerCase().includes(words))) return false;
  if (text(f.photo_text)) return false;
  return true;
}

function months(list: PreviewPhoto[]) {
  const out: Array<{ year: number; month: number; count: number }> = [];
  for (const p of list) {
    const last = out[out.length - 1];
    if (last && last.year === p.year && last.month === p.month) last.count += 1;
    else out.push({ year: p.year, month: p.month, count: 1 });
  }
  return out;
}

function page(list: PreviewPhoto[], args: Record<string, unknown>) {
  const offset = Math.max(0, Number(args.offset) || 0);
  const limit = Math.min(1000, Math.max(1, Number(args.limit) || 1));
  return list.slice(offset, offset + limit);
}

function photoById(id: number): PreviewPhoto {
  const p = [...previewState.photos, ...previewState.videos].find((x) => x.id === id);
  if (!p) throw new Error(`There is no photo ${id} in your library.`);
  return p;
}

function countBy<T>(items: T[], key: (t: T) => string | null): Array<[string, number]> {
  const counts = new Map<string, number>();
  for (const item of items) {
    const k = key(item);
    if (k !== null) counts.set(k, (counts.get(k) ?? 0) + 1);
  }
  return [...counts.entries()].sort((a, b) => b[1] - a[1] || a[0].localeCompare(b[0]));
}

// Albums live for the page's lifetime only, like the rest of the preview.
interface PreviewAlbum {
  id: number;
  name: string;
  created_at: string;
  members: number[];
}
const albums: PreviewAlbum[] = [];

function albumNamed(name: unknown): string {
  const trimmed = typeof name === 'string' ? name.trim() : '';
  if (trimmed === '') throw new Error('An album needs a name.');
  if ([...trimmed].length > 200) throw new Error('An album name can be at most 200 characters long.');
  return trimmed;
}

function albumById(id: unknown): PreviewAlbum {
  const album = albums.find((a) => a.id === Number(id));
  if (!album) throw new Error('That album no longer exists.');
  return album;
}

const summary = (a: PreviewAlbum) => ({ id: a.id, name: a.name, created_at: a.created_at, photo_count: a.members.length });
const albumStills = (a: PreviewAlbum) => photos().filter((p) => a.members.includes(p.id));

function seedAlbums(): void {
  if (albums.length > 0 || previewState.nextAlbumId > 1) return;
  const list = photos();
  albums.push({ id: previewState.nextAlbumId++, name: 'Summer 2025', created_at: '2025-09-01 10:00:00', members: list.filter((p) => p.year === 2025 && p.month >= 6 && p.month <= 8).map((p) => p.id) });
  albums.push({ id: previewState.nextAlbumId++, name: 'Family', created_at: '2026-01-04 18:30:00', members: list.filter((p) => p.id % 11 === 0).map((p) => p.id) });
}

function runRecord(source: string, files: number, secs: number | null, at: string) {
  return { kind: 'folder', source, files, bytes: files * 3_100_000, secs, outcome: 'done', at };
}

function homeStats(measured: boolean) {
  const totals = previewLibraryTotals();
  const fastest = [
    runRecord('/media/you/EOS_DIGITAL/DCIM/100CANON', 412, 38.5, '2026-07-28 17:02:00'),
    runRecord('/home/you/Pictures/Phone export', 1280, 151, '2026-03-07 10:04:00'),
    runRecord('/media/you/SD Card/DCIM', 96, 14.2, '2025-11-30 09:12:00'),
  ];
  const stills = previewState.photos.length;
  const raw = previewState.photos.filter((p) => rawExtensions.includes(extension(p.name))).length;
  const videos = previewState.videos;
  return {
    counters: previewLifetimeCounters(),
    running_since: '2025-06-01 08:00:00',
    runs_recorded: 14,
    runs_timed: 11,
    files_recorded: totals.photos,
    bytes_recorded: totals.library_bytes,
    seconds_timed: 1843,
    last: fastest[0],
    fastest,
    biggest_run: runRecord('/home/you/Pictures/Phone export', 1280, 151, '2026-03-07 10:04:00'),
    biggest_day: { day: '2026-03-07', runs: 2, files: 1302, bytes: 4_050_000_000 },
    windows: [
      { label: 'Last 7 days', runs: 1, files: 412, bytes: 1_277_200_000 },
      { label: 'Last 30 days', runs: 2, files: 508, bytes: 1_574_800_000 },
      { label: 'All time', runs: 14, files: totals.photos, bytes: totals.library_bytes },
    ],
    library: measured
      ? [
          { bucket: 'photos', files: stills - raw, bytes: (stills - raw) * 3_000_000 },
          { bucket: 'raw', files: raw, bytes: raw * 24_000_000 },
          { bucket: 'videos', files: videos.length, bytes: videos.reduce((s, v) => s + v.size, 0) },
          { bucket: 'derived', files: stills * 2, bytes: stills * 180_000 },
          { bucket: 'catalog', files: 1, bytes: totals.catalog_bytes },
        ]
      : [],
    library_measured_at: measured ? '2026-08-08 09:00:00' : null,
  };
}
let measuredOnce = false;

registerPreviewAnswers({
  raw_extensions: () => rawExtensions,
  gallery_count: () => photos().length,
  gallery_months: () => months(photos()),
  gallery_page: (a) => page(photos(), a),
  count_matching: (a) => photos().filter((p) => matches(p, (a.filter ?? {}) as Filter)).length,
  months_matching: (a) => months(photos().filter((p) => matches(p, (a.filter ?? {}) as Filter))),
  page_matching: (a) => page(photos().filter((p) => matches(p, (a.filter ?? {}) as Filter)), a),
  distinct_cameras: () =>
    countBy(photos(), (p) => {
      const m = metaOf(p.id);
      return m?.camera_make ? `${m.camera_make}\u0000${m.camera_model ?? ''}` : null;
    }).map(([k, count]) => ({ make: k.split('\u0000')[0], model: k.split('\u0000')[1], count })),
  distinct_lenses: () => countBy(photos(), (p) => metaOf(p.id)?.lens ?? null).map(([lens, count]) => ({ lens, count })),
  list_folders: () => {
    const root = String(previewState.settings.library_root);
    return [1, 2].map((id) => ({
      id,
      path: id === 1 ? '/media/you/SD Card/DCIM' : `${root}/../Phone export`,
      photos: photos().filter((p) => metaOf(p.id)?.folder_id === id).length,
      original_bytes: 0,
      derived_bytes: 0,
    }));
  },
  thumb_gap_reason: (a) => {
    const p = photoById(Number(a.photoId));
    if (p.thumb) return '';
    return p.is_video ? '' : 'No preview inside this RAW file, and Orrerium never converts RAW files.';
  },
  ensure_screen: (a) => photoById(Number(a.photoId)).view_path,
  photo_meta: (a) => {
    const p = photoById(Number(a.photoId));
    const m = metaOf(p.id);
    if (!m) return null;
    return {
      camera_make: m.camera_make, camera_model: m.camera_model, lens_model: m.lens,
      focal_len: m.lens ? 50 : null, focal_len_35: m.lens ? 50 : null,
      f_number: m.exposure ? Number(m.exposure.split('f/')[1]) : null, exposure_time: null,
      exposure_label: m.exposure ? m.exposure.split(' at ')[0] : null, iso: m.iso, flash_fired: m.flash,
      orientation: m.orientation, gps_lat: m.gps_lat, gps_lon: m.gps_lon, gps_alt: null, tz_offset_min: 120,
      width: m.width, height: m.height, color_space: m.color_space, bit_depth: m.bit_depth, rating: m.rating,
      keywords: m.keywords, label: m.color_label, title: m.title, description: m.description,
    };
  },
  photo_description: (a) => {
    const p = [...previewState.photos, ...previewState.videos].find((x) => x.id === Number(a.photoId));
    if (!p) return null;
    const m = metaOf(p.id);
    const camera = m?.camera_make ? `${m.camera_make} ${m.camera_model ?? ''}`.trim() : null;
    const tags = camera ? [{ code: 'camera', label: 'Camera photo', because: `The file records a ${camera}.`, source: 'exif' }] : [];
    return {
      description: {
        sentence: camera ? `A photo taken with a ${camera}.` : 'A photo.',
        tags,
        sources: tags.length ? ['exif'] : [],
        knows_subject: false,
        subject_note: '',
        describer: 'facts',
        has_substance: tags.length > 0,
      },
      scene: { state: 'no_model_in_registry', reason: 'No scene model is installed, so what the picture shows is not described.' },
      embed: { state: 'not_written_yet' },
    };
  },
  album_list: () => {
    seedAlbums();
    return albums.map(summary).sort((a, b) => a.name.toLowerCase().localeCompare(b.name.toLowerCase()));
  },
  album_create: (a) => {
    seedAlbums();
    const name = albumNamed(a.name);
    const album = { id: previewState.nextAlbumId++, name, created_at: '2026-08-08 09:00:00', members: [] };
    albums.push(album);
    return { id: album.id, name: album.name, created_at: album.created_at };
  },
  album_rename: (a) => {
    albumById(a.id).name = albumNamed(a.name);
    return null;
  },
  album_delete: (a) => {
    const album = albumById(a.id);
    albums.splice(albums.indexOf(album), 1);
    return null;
  },
  album_add: (a) => {
    const album = albumById(a.albumId);
    const ids = (a.photoIds as number[]).filter((id) => !album.members.includes(id));
    album.members.push(...ids);
    return ids.length;
  },
  album_remove: (a) => {
    const album = albumById(a.albumId);
    const before = album.members.length;
    album.members = album.members.filter((id) => !(a.photoIds as number[]).includes(id));
    return before - album.members.length;
  },
  albums_for_photo: (a) => {
    seedAlbums();
    return albums.filter((al) => al.members.includes(Number(a.photoId))).map((al) => ({ id: al.id, name: al.name, created_at: al.created_at }));
  },
  album_photos_count: (a) => albumStills(albumById(a.albumId)).length,
  album_photos_page: (a) => page(albumStills(albumById(a.albumId)), a),
  home_stats: () => homeStats(measuredOnce),
  refresh_library_stats: () => {
    measuredOnce = true;
    return homeStats(true);
  },
  live_probe: () => ({
    cpu: { overall: 38, cores: [52, 31, 44, 27, 61, 18, 35, 40] },
    stages: [['copying + hashing', 2], ['fingerprinting', 4], ['making thumbnails', 3], ['writing the catalog', 1]],
  }),
  reveal_path: () => null,
  // Removing one photo: a linked RAW only leaves the catalog; any other photo's file goes to
  // the Trash, with its thumbnail and screen copy when it has them.
  delete_photo: (a) => {
    photos();
    const at = previewState.photos.findIndex((p) => p.id === Number(a.photoId));
    if (at < 0) throw new Error(`photo ${String(a.photoId)} not found: it is no longer in the catalog`);
    const [gone] = previewState.photos.splice(at, 1);
    for (const album of albums) album.members = album.members.filter((id) => id !== gone.id);
    const files = gone.raw_linked ? 0 : 1 + (gone.thumb ? 1 : 0) + (gone.view_path && gone.view_path !== gone.full ? 1 : 0);
    return {
      photos_removed: 1,
      files_recycled: files,
      bytes_freed: gone.raw_linked ? 0 : gone.size,
      skipped_missing: 0,
      linked_originals_untouched: gone.raw_linked ? 1 : 0,
      error_count: 0,
      errors: [],
    };
  },
});
