// The browser preview's answers for the xside screens, on the made-up library: a scan that
// finds a few hundred xsides, a move that carries the ready ones in, its undo and the
// discard of its backups, and one made-up sidecar for whichever photo is chosen. Nothing
// on disk is read or changed; the counts live here.

import { registerPreviewAnswers } from '../../lib/preview/answers';
import { previewJobBeats, simulateJob } from '../../lib/preview/jobs';
import type { SidecarAnalysis, SidecarFieldRow } from './xsides';
import type { SidecarView } from './sidecarView';

const MB = 1024 * 1024;
const xsides = { scanned: false, moved: 0, held: 0 };

const READY = 212;

function field(code: string, label: string, files: number, items: number, portable: boolean, note: string): SidecarFieldRow {
  return { code, label, files, items, portable, note };
}

function analysis(): SidecarAnalysis {
  const seen = xsides.scanned;
  const ready = seen ? READY - xsides.moved : 0;
  return {
    scanned: seen ? 318 : 0,
    scanned_at: seen ? '2026-05-14 10:20:00' : '',
    photos_with_sidecar: seen ? 301 : 0,
    fields: [
      field('rating', 'Star ratings', seen ? 190 : 0, 0, true, 'Nothing but a sidecar can hold these for a RAW — a photo file has no standard place for a star rating, only its XMP does.'),
      field('keywords', 'Keywords', seen ? 120 : 0, seen ? 644 : 0, true, 'The tags you typed. These move into the photo cleanly and stay searchable.'),
      field('develop', 'Develop settings', seen ? 96 : 0, 0, false, "Exposure, contrast, curves, masks. This is Lightroom's private recipe for re-rendering the RAW. There is nowhere inside a JPEG to put it and no other program would apply it. Delete the sidecar and these are gone."),
    ],
    portable: seen ? 260 : 0,
    unportable_only: seen ? 40 : 0,
    unportable_any: seen ? 96 : 0,
    empty: seen ? 14 : 0,
    unreadable: seen ? 4 : 0,
    ready,
    already: seen ? xsides.moved : 0,
    skipped_raw: seen ? 41 : 0,
    skipped_format: seen ? 7 : 0,
    missing: 0,
    backup_bytes: ready * 4 * MB,
    free_bytes: 900 * 1024 * MB,
    fits: true,
    backups_held: xsides.held,
    backup_bytes_held: xsides.held * 4 * MB,
    last_run_id: xsides.held > 0 ? 1 : 0,
  };
}

function busy(): void {
  if (previewJobBeats.running.size > 0) throw new Error('An import or background job is running — pause or finish it first.');
}

registerPreviewAnswers({
  sidecar_analyze: () => analysis(),
  sidecar_scan_start: () => {
    busy();
    xsides.scanned = true;
    return simulateJob('sidecar_scan', 1200, { phase: 'done', photos_examined: 1200, sidecars_found: 318, with_portable: 260, unportable_only: 40, empty: 14, unreadable: 4 });
  },
  sidecar_embed_start: () => {
    busy();
    const ready = analysis().ready;
    if (ready === 0) throw new Error('There is nothing to move in. Scan first, or every photo whose sidecar holds movable data already carries it.');
    xsides.moved += ready;
    xsides.held += ready;
    return simulateJob('sidecar_embed', ready, {
      phase: 'done',
      embedded: ready,
      already: 0,
      skipped_raw: 0,
      skipped_format: 0,
      missing: 0,
      failed: 0,
      backup_bytes: ready * 4 * MB,
      errors: [],
      error_count: 0,
      stopped_early: false,
    });
  },
  sidecar_undo_last: () => {
    busy();
    const restored = xsides.held;
    xsides.moved -= restored;
    xsides.held = 0;
    return { run_id: restored > 0 ? 1 : 0, restored, missing: 0, failed: 0, errors: [], error_count: 0 };
  },
  sidecar_discard_backups: () => {
    busy();
    const freed = xsides.held * 4 * MB;
    xsides.held = 0;
    return freed;
  },
  sidecar_view_for_photo: (): SidecarView => ({
    found: true,
    sidecar_path: '/media/you/Photos/2024/05 MAY/DSC_0412.xmp',
    groups: [
      { code: 'identity', label: 'Rating & label', fields: [{ code: 'rating', label: 'Star rating', value: '★★★★☆ (4/5)', portable: true }, { code: 'label', label: 'Colour label', value: null, portable: false }] },
      { code: 'keywords', label: 'Keywords', fields: [{ code: 'keywords', label: '2 keyword(s)', value: 'sea, family', portable: true }] },
      {
        code: 'edits',
        label: 'Develop settings & edit history (sidecar-only)',
        fields: [
          { code: 'develop', label: 'Develop / Raw settings present', value: 'Yes', portable: false },
          { code: 'crop', label: 'Crop present', value: 'No', portable: false },
          { code: 'history', label: 'Edit history entries', value: '3', portable: false },
        ],
      },
    ],
    total: 5,
    empty: false,
    notice:
      'This sidecar also holds develop settings, crop and/or edit history — the last group below. Those can only ever live in the sidecar; there is no place inside the photo file itself to put them, so throwing the sidecar away would lose them for good.',
    checked_at: 'epoch:0',
  }),
});
