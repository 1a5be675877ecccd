// The preview library's totals and lifetime counters, worked out from its made-up photos
// the way the back end counts a real catalog.

import type { LibraryTotals } from '../api/commands';
import { previewState, seedPreview } from './state';

const noLibrary = 'no library configured';
// Archived duplicate copies of the made-up library: it keeps no archive rows of its own.
const archivedDuplicates = 214;

function requireLibrary(): void {
  if (!previewState.settings.library_root) throw new Error(noLibrary);
  seedPreview();
}

export function previewLibraryTotals(): LibraryTotals {
  requireLibrary();
  const all = [...previewState.photos, ...previewState.videos];
  const batches = new Set([...previewState.photoMeta.values()].map((m) => m.batch_id));
  return {
    photos: all.length,
    duplicates: archivedDuplicates,
    batches: batches.size,
    library_bytes: all.reduce((sum, p) => sum + Math.max(0, p.size), 0),
    catalog_bytes: 4096 * (64 + Math.ceil(all.length / 8)),
    staging_files: 0,
  };
}

/** The six counters as the back end lists them: [key, value] pairs in a fixed order. */
export function previewLifetimeCounters(): Array<[string, number]> {
  requireLibrary();
  const totals = previewLibraryTotals();
  return [
    ['photos_ever_added', totals.photos],
    ['duplicates_ever_removed', archivedDuplicates],
    ['bytes_ever_reclaimed', archivedDuplicates * 3_150_000],
    ['files_ever_recycled', archivedDuplicates],
    ['imports_ever_run', totals.batches],
    ['undos_ever_run', 2],
  ];
}
