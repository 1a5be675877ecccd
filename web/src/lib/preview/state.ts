// The made-up library the browser preview answers from. It is created when the script
// loads, seeded on first use, and lives until the page is reloaded; nothing is stored.

import type { Settings } from '../settings';

export interface PreviewPhoto {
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

export interface PreviewPhotoMeta {
  camera_make: string | null;
  camera_model: string | null;
  lens: string | null;
  iso: number | null;
  rating: number | null;
  gps_lat: number | null;
  gps_lon: number | null;
  is_raw: boolean;
  folder_id: number;
  batch_id: number;
  source_path: string;
  software: string | null;
  width: number;
  height: number;
  exposure: string | null;
  flash: boolean;
  orientation: number;
  tz_offset: string;
  color_space: string;
  bit_depth: number;
  keywords: string[];
  color_label: string | null;
  title: string | null;
  description: string | null;
}

/** Where the preview's vaults live by default, and its library. */
export const previewVaultHome = '/home/you/Pictures/Orrerium';
const libraryRoot = '/media/you/Photos/Photo Library';

export function previewSettings(): Settings {
  const limits = (ram: number, cpu: number, gpu: number) => ({ ram_available_pct: ram, cpu_reserve_pct: cpu, gpu_queue: gpu });
  return {
    library_root: libraryRoot,
    staging_dir: null,
    archive_dir: null,
    theme: 'dark',
    verify_copies: true,
    include_videos: false,
    video_import_policy: null,
    likeness_threshold: 98,
    auto_advance: true,
    generate_daily: false,
    derivative_cache_mb: 25600,
    working_copy_long_edge: 3840,
    raw_vault_enabled: false,
    raw_vault_dir: null,
    meme_threshold: 70,
    meme_move_threshold: 98,
    meme_auto_route: false,
    memes_dir: null,
    memes_archive_dir: null,
    screenshots_dir: null,
    unsure_dir: null,
    unsure_band: null,
    video_folder_dir: null,
    connected_library_address: null,
    originals_vault_dir: null,
    library_layout: null,
    auto_update_check: true,
    relay_checkin: false,
    perf_mode: 'balanced',
    processing_device: 'cpu',
    ads_enabled: false,
    ocr_on_import: false,
    full_copy_quality: 'q92',
    governor: {
      enabled: false,
      while_using_mode: 'lowpower',
      when_away_mode: 'balanced',
      overnight_mode: 'maximum',
      away_after_minutes: 3,
      overnight_enabled: false,
      overnight_start_minute: 60,
      overnight_end_minute: 420,
      ram_available_pct: 50,
      cpu_reserve_pct: 10,
      while_using_limits: limits(30, 25, 0),
      when_away_limits: limits(50, 10, 1),
      overnight_limits: limits(75, 10, 2),
      disk_floor_gb: 10,
      disk_floor_pct: 5,
      disk_floor_enforced: true,
      background_priority: true,
    },
    governor_default_applied: null,
    watched_folders: [],
    ai_enabled: false,
    auto_describe_full_copies: false,
    defender_tip: false,
    home_dashboard: true,
    analytics_enabled: null,
    steward_sharing: null,
    training_photos_opt_in: false,
    raw_import_planned: null,
    originals_transfer_mode: null,
    ai_features_answer: null,
  };
}

export const previewState = {
  settings: previewSettings(),
  photos: [] as PreviewPhoto[],
  videos: [] as PreviewPhoto[],
  photoMeta: new Map<number, PreviewPhotoMeta>(),
  nextId: 1000,
  nextAlbumId: 1,
};

const hues = [14, 32, 48, 88, 152, 176, 200, 224, 260, 288, 320, 348];

/**
 * A made-up thumbnail: a gradient with a soft circle, different for every id, shown turned
 * clockwise by `angle` (0, 90, 180 or 270) as a photo turned by its orientation note is.
 */
export function previewThumb(id: number, angle = 0): string {
  const h1 = hues[id % 12];
  const h2 = hues[(7 * id + 3) % 12];
  const cx = 40 + ((53 * id) % 280);
  const cy = 50 + ((37 * id) % 170);
  const r = 18 + 9 * (id % 5);
  const quarter = angle === 90 || angle === 270;
  const [w, h] = quarter ? [270, 360] : [360, 270];
  // Turned about the centre of the unturned picture, then moved into the new frame.
  const turn = angle === 0 ? '' : ` transform="translate(${(w - 360) / 2} ${(h - 270) / 2}) rotate(${angle} 180 135)"`;
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 ${w} ${h}">` +
    `<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">` +
    `<stop offset="0" stop-color="hsl(${h1}, 55%, 45%)"/><stop offset="1" stop-color="hsl(${h2}, 60%, 28%)"/>` +
    `</linearGradient></defs><g${turn}><rect width="360" height="270" fill="url(#g)"/>` +
    `<circle cx="${cx}" cy="${cy}" r="${r}" fill="#ffffff" fill-opacity="0.25"/></g></svg>`;
  return 'data:image/svg+xml,' + encodeURIComponent(svg);
}

const two = (n: number) => String(n).padStart(2, '0');

function stampOf(date: Date): string {
  return (
    `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())} ` +
    `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`
  );
}

let stampCount = 0;
/** 2026-08-08 09:00:00, one second later at every call. */
export function previewStamp(): string {
  const at = new Date(2026, 7, 8, 9, 0, 0);
  at.setSeconds(at.getSeconds() + stampCount++);
  return stampOf(at);
}

/** The local date-time text of the moment `days` days before now. */
export function daysAgo(days: number): string {
  return stampOf(new Date(Date.now() - days * 86_400_000));
}

function photo(id: number, name: string, takenAt: string, folder: string, size: number, raw: boolean, thumb = true): PreviewPhoto {
  const year = Number(takenAt.slice(0, 4));
  const month = Number(takenAt.slice(5, 7));
  const jpeg = /\.jpe?g$/i.test(name);
  const url = thumb ? previewThumb(id) : null;
  return {
    id,
    name,
    taken_at: takenAt,
    year,
    month,
    is_video: false,
    thumb: url,
    full: `${folder}/${name}`,
    view_path: jpeg ? url : null,
    size,
    raw_linked: raw,
  };
}

const cameras: Array<[string, string, string | null]> = [
  ['Canon', 'EOS R5', 'RF24-105mm F4 L IS USM'],
  ['Canon', 'EOS R5', 'RF70-200mm F2.8 L IS USM'],
  ['Google', 'Pixel 8 Pro', null],
  ['Google', 'Pixel 9 Pro', null],
  ['Apple', 'iPhone 14 Pro', null],
  ['Sony', 'ILCE-7M4', 'FE 24-70mm F2.8 GM II'],
];
const isoSteps = [100, 200, 400, 800, 1600, 3200, 6400];

function factsOf(p: PreviewPhoto): PreviewPhotoMeta {
  const id = p.id;
  const camera = id % 5 !== 0 ? cameras[id % 6] : null;
  return {
    camera_make: camera?.[0] ?? null,
    camera_model: camera?.[1] ?? null,
    lens: camera?.[2] ?? null,
    iso: camera ? isoSteps[id % 7] : null,
    rating: id % 7 === 0 ? (id % 5) + 1 : null,
    gps_lat: id % 4 === 0 ? 40.7 + (id % 100) / 10_000 : null,
    gps_lon: id % 4 === 0 ? -74.0 - (id % 100) / 10_000 : null,
    is_raw: p.raw_linked && !/\.jpe?g$/i.test(p.name),
    folder_id: (id % 2) + 1,
    batch_id: (id % 2) + 1,
    source_path: `/media/you/SD Card/DCIM/${p.name}`,
    software: camera ? `${camera[0]} firmware 1.${id % 9}` : null,
    width: 6000,
    height: 4000,
    exposure: camera ? `1/${[60, 125, 250, 500][id % 4]} s at f/${[2.8, 4, 5.6, 8][id % 4]}` : null,
    flash: id % 9 === 0,
    orientation: 1,
    tz_offset: '+02:00',
    color_space: 'sRGB',
    bit_depth: 8,
    keywords: [...(id % 11 === 0 ? ['family'] : []), ...(id % 13 === 0 ? ['holiday'] : [])],
    color_label: id % 17 === 0 ? 'red' : id % 19 === 0 ? 'green' : null,
    title: id % 23 === 0 ? `Afternoon light ${id}` : null,
    description: id % 29 === 0 ? 'A quiet afternoon by the water.' : null,
  };
}

/** Fills the made-up library on first use; returns at once once it has photos. */
export function seedPreview(): void {
  const s = previewState;
  if (s.photos.length > 0) return;
  const root = String(s.settings.library_root ?? libraryRoot);

  const burstsAndRaw: PreviewPhoto[] = [];
  // A RAW file still on a memory card, listed first.
  burstsAndRaw.push({ ...photo(900001, 'IMG_0231.CR3', '2026-07-28 16:40:12', '/media/you/EOS_DIGITAL/DCIM/100CANON', 28_400_000, true), view_path: null });
  // Bursts: three within three seconds, four within four, and one lone photo.
  [900101, 900107, 900113].forEach((id, k) => burstsAndRaw.push(photo(id, `BURST_${id}.jpg`, `2026-07-20 10:15:0${k}`, `${root}/2026/07`, 3_100_000 + k, false)));
  [900201, 900207, 900213, 900219].forEach((id, k) => burstsAndRaw.push(photo(id, `BURST_${id}.jpg`, `2026-07-21 18:02:0${k}`, `${root}/2026/07`, 3_200_000 + k, false)));
  burstsAndRaw.push(photo(900301, 'BURST_900301.jpg', '2026-07-22 08:00:00', `${root}/2026/07`, 3_300_000, false));

  const monthly: PreviewPhoto[] = [];
  let n = 0;
  for (let year = 2026; year >= 2019; year--) {
    for (let month = 12; month >= 1; month--) {
      if (year === 2026 && month > 7) continue;
      const count = 20 + ((year * 12 + month) % 90);
      for (let i = 0; i < count; i++) {
        n += 1;
        const name = `IMG_${1000 + n}.jpg`;
        const takenAt = `${year}-${two(month)}-${two(1 + (i % 27))} 12:${two(i % 60)}:00`;
        monthly.push(photo(n, name, takenAt, `${root}/${year}/${two(month)}`, 2_400_000 + n * 137, false));
      }
    }
  }

  const pairs: PreviewPhoto[] = [];
  for (let w = 0; w < 6; w++) {
    const takenAt = `2025-${two(w + 1)}-${two(10 + w)} 09:1${w}:04`;
    const folder = `${root}/2025/${two(w + 1)}`;
    pairs.push(photo(880000 + 2 * w, `DSC_${7100 + w}.nef`, takenAt, folder, 23_800_000 + 911 * w, true));
    pairs.push(photo(880001 + 2 * w, `DSC_${7100 + w}.jpg`, takenAt, folder, 6_100_000 + 733 * w, true));
  }

  s.photos = [...burstsAndRaw, ...monthly, ...pairs];
  const video = (id: number, name: string, takenAt: string, folder: string, size: number): PreviewPhoto => ({
    ...photo(id, name, takenAt, folder, size, false, false),
    is_video: true,
  });
  s.videos = [
    video(800000, 'MVI_4410.mp4', '2026-06-14 11:20:00', `${root}/Videos/2026/06`, 428_000_000),
    video(800001, 'MVI_4411.mov', '2026-05-02 15:45:00', `${root}/Videos/2026/05`, 1_940_000_000),
    video(800002, 'drone_pass.mp4', '2026-04-19 07:05:00', `${root}/Videos/2026/04`, 2_610_000_000),
    video(800003, 'old_camcorder.mkv', '2021-08-07 19:30:00', `${root}/Videos/2021/08`, 740_000_000),
    video(810000, 'CLIP_001.mp4', '2020-03-14 13:00:00', `${root}/2020/03`, 96_200_000),
    video(810001, 'CLIP_002.mp4', '2020-03-14 13:05:00', `${root}/2020/03`, 95_800_000),
  ];
  for (const p of s.photos) s.photoMeta.set(p.id, factsOf(p));
}
