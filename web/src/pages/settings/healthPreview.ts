// The browser preview's answers for the Maintenance screens and for "Where everything is":
// a made-up library check that finds one missing thumbnail, two leftover files and one file
// nothing accounts for; leftovers that go when sent; catalog rows that clear once; a removal
// of all data that forgets the vault; and the library's folders with their sizes. Nothing on
// the computer is read or touched.

import { registerPreviewAnswers } from '../../lib/preview/answers';
import { finishJobSoon } from '../../lib/preview/jobs';
import { previewState, seedPreview } from '../../lib/preview/state';
import { previewLibraryTotals } from '../../lib/preview/stats';

const noLibrary = 'no library configured';

function root(): string {
  const r = previewState.settings.library_root;
  if (!r) throw new Error(noLibrary);
  seedPreview();
  return String(r);
}

// What the made-up library holds beyond its photos; the answers below change it.
const upkeep = {
  orphans: ['.orrerium/thumbs/ab/ab12cd34.jpg', '2025/11/IMG_0412 (copy).JPG'],
  rows: { dangling_members: 2, empty_groups: 1, stale_duplicate_rows: 3, empty_date_folders: 1 },
};

function check() {
  const r = root();
  const first = previewState.photos[0];
  return {
    missing: first ? [{ photo_id: first.id, tier: 'thumb', rel_path: `.orrerium/thumbs/${String(first.id).padStart(2, '0')}/${first.id}.jpg` }] : [],
    missing_truncated: false,
    orphans: upkeep.orphans.map((o) => `${r}/${o}`),
    orphans_truncated: false,
    orphans_found: upkeep.orphans.length,
    untracked_photos: [`${r}/2024/06/DSC_9911.JPG`],
    untracked_truncated: false,
    stray_side_files: [],
    stray_side_files_truncated: false,
    stray_side_file_rows: [],
    stray_side_file_rows_truncated: false,
  };
}

function cleanupReport(applied: boolean) {
  return { ...upkeep.rows, orphan_files: upkeep.orphans.length, orphans_truncated: false, applied };
}

function location(key: string, label: string, path: string, what: string, bytes: number | null, extra: { movable?: boolean; inactive?: boolean; exists?: boolean } = {}) {
  return {
    key,
    label,
    path,
    what,
    exists: extra.exists ?? true,
    bytes,
    free_bytes: extra.exists === false ? null : 412_000_000_000,
    movable: extra.movable ?? false,
    inactive: extra.inactive ?? false,
  };
}

// The TIFF conversion's demonstration: two scans, one that converts and one kept as it is.
function tiffStatus() {
  const r = root();
  return {
    tiffs_found: 2,
    classified: 2,
    convertible: 1,
    keep_as_is: 1,
    not_yet_classified: 0,
    dest_dir: '/home/you/.local/share/Orrerium/tiff-converted',
    quality: 92,
    quality_note: '',
    sample: [
      { path: `${r}/2019/03/Scan 0042.tif`, target: 'jpeg', why: ['Flat 8-bit colour with no extra channels — a JPEG carries all of it.'] },
      {
        path: `${r}/2019/03/Album page 7.tif`,
        target: 'keep',
        why: ['This TIFF has more than one image in it (layers or pages).', 'Flattening it would throw away real data, so it is left exactly as it is.'],
      },
    ],
  };
}

registerPreviewAnswers({
  tiff_convert_status: () => tiffStatus(),
  tiff_convert_run: () => {
    const s = tiffStatus();
    const kept = s.sample.filter((x) => x.target === 'keep');
    return {
      scanned: s.tiffs_found,
      converted_to_jpeg: s.convertible,
      kept: s.keep_as_is,
      kept_notes: kept.map((x) => `${x.path} — ${x.why.join(' ')}`),
      errors: [],
      dest_dir: s.dest_dir,
      queued_for_import: true,
      queue_note: 'The converted copies are queued. Open Import and press Start to bring them into the vault the ordinary way.',
      quality: s.quality,
      quality_note: s.quality_note,
    };
  },
  tiff_convert_recycle_original: () => {
    root();
    return { files_recycled: 1, bytes_recycled: 24_117_248, verdict: 'FITS', explanation: 'Demo mode — nothing on this machine was touched.', errors: [] };
  },
  verify_library: () => check(),
  recycle_orphans: () => {
    root();
    const files = upkeep.orphans.length;
    upkeep.orphans = [];
    return finishJobSoon({ files_recycled: files, bytes_freed: files * 2_400_000, errors: [], error_count: 0 });
  },
  catalog_cleanup_preview: () => {
    root();
    return cleanupReport(false);
  },
  catalog_cleanup_run: () => {
    root();
    const done = cleanupReport(true);
    upkeep.rows = { dangling_members: 0, empty_groups: 0, stale_duplicate_rows: 0, empty_date_folders: 0 };
    return done;
  },
  remove_all_data: (a) => {
    root();
    const totals = previewLibraryTotals();
    const items = 4 + (a.includeLibraryCopies === true ? totals.photos : 0);
    previewState.settings.library_root = null;
    return {
      files_recycled: items,
      bytes_freed: totals.catalog_bytes + (a.includeLibraryCopies === true ? totals.library_bytes : 0),
      skipped_missing: 0,
      linked_originals_untouched: previewState.photos.filter((p) => p.raw_linked).length,
      errors: [],
      error_count: 0,
      originals_vault_left: '',
    };
  },
  storage_report: () => {
    root();
    const totals = previewLibraryTotals();
    const stills = previewState.photos.length;
    return {
      tiers: [
        { tier: 'original_copy', count: stills, bytes: totals.library_bytes },
        { tier: 'thumb', count: stills, bytes: stills * 38_000 },
        { tier: 'screen', count: 2_417, bytes: 1_932_735_283 },
      ],
      linked_originals: previewState.photos.filter((p) => p.raw_linked).length,
      review_held: 0,
      review_bytes: 0,
      archived_duplicates: totals.duplicates,
      archive_bytes: totals.duplicates * 3_100_000,
      catalog_bytes: totals.catalog_bytes,
      backups_bytes: 3 * totals.catalog_bytes,
    };
  },
  storage_locations: () => {
    const r = root();
    const totals = previewLibraryTotals();
    return [
      location('library', 'Library folder', r, "The root of everything below that isn't on another drive.", null, { movable: true }),
      location('photos', 'Photo store (YYYY/MM)', r, 'Every photo Orrerium copied in, filed by the date it was taken.', totals.library_bytes),
      location(
        'catalog',
        'Catalog, thumbnails and staging',
        `${r}/.orrerium`,
        'The database of every photo ever imported, the gallery thumbnails, the staging area imports are verified in, the review area, and catalog backups.',
        totals.catalog_bytes * 4,
      ),
      location('staging', 'Staging folder', `${r}/.orrerium/staging`, 'Where each file is copied and verified before it enters the library.', null, { movable: true }),
      location('duplicates', 'Duplicates Archive', `${r}/Duplicates Archive`, 'Refused and exact-duplicate copies, kept rather than deleted.', totals.duplicates * 3_100_000, {
        movable: true,
      }),
      location(
        'raw_vault',
        'RAW vault',
        `${r}/RAW Vault`,
        'RAW files, their thumbnails, their full-quality copies and their working copies, kept in a folder of their own. May sit on a different drive from the library.',
        null,
        { movable: true, inactive: true, exists: false },
      ),
    ];
  },
  full_copy_status: () => {
    root();
    const raws = previewState.photos.filter((p) => /\.(nef|cr3|cr2|arw|dng|raf|orf|rw2)$/i.test(p.name)).length;
    return { raw_photos: raws, with_full: raws, bytes: raws * 9_800_000, missing_codec: null, with_xmp: 0 };
  },
});
