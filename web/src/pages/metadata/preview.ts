// The browser preview's answers for the metadata screens, on the made-up library: a scan that
// finds a few hundred xsides, a move that carries the ready ones in, its undo and the
// discard of its backups, one made-up sidecar for whichever photo is chosen, a merge of the
// archived duplicates' details and the copying of those details into the photo files with
// its undo. Nothing on disk is read or changed; the counts live here.

import { registerPreviewAnswers } from '../../lib/preview/answers';
import { deliverJobBeat, nextJobId, previewJobBeats, repeatEvery, simulateJob } from '../../lib/preview/jobs';
import type { MergeSweepProgress } from './mergeSweep';
import type { WriteBackRun, WriteBackStatus } from './writeBack';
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

// The archive holds 40 duplicates that can still give their details; a merge fills 63
// details on 27 photos, which the photo files then owe. A copy writes them: most into the
// file, the RAWs' into an xside, and a few are left alone because the file already says so.
const merge = { merged: false, photosOwed: 0, fieldsOwed: 0, embedded: 0, sidecar: 0, both: 0, refused: 0, runs: [] as { id: number; fields: number; photos: number; both: number; sidecar: number; refused: number }[] };
const DONORS = 40;

function mergeJob(): number {
  const jobId = nextJobId();
  const names = ['IMG_2041 (1).JPG', 'DSC_0412 copy.NEF', 'beach-2.jpg', 'IMG_2077 (2).JPG', 'scan 14.tif'];
  let done = 0;
  previewJobBeats.running.add(jobId);
  const detail = (phase: string, current: string): MergeSweepProgress => ({
    phase,
    current,
    donors_total: DONORS,
    donors_done: done,
    photos_enriched: Math.round((done * 27) / DONORS),
    fields_merged: Math.round((done * 63) / DONORS),
    skipped: 0,
    error_count: 0,
    errors: [],
    stopped_early: false,
  });
  repeatEvery(() => {
    done = Math.min(DONORS, done + 8);
    if (done < DONORS) {
      deliverJobBeat({ job_id: jobId, kind: 'merge_dup_meta', state: 'running', done, total: DONORS, detail: { ...detail('merging', names[(done / 8) % names.length]) } });
      return true;
    }
    merge.merged = true;
    merge.photosOwed += 27;
    merge.fieldsOwed += 63;
    deliverJobBeat({ job_id: jobId, kind: 'merge_dup_meta', state: 'done', done, total: DONORS, detail: { ...detail('done', '') } });
    return false;
  }, 300);
  return jobId;
}

function writeBackStatus(): WriteBackStatus {
  return {
    photos_owed: merge.photosOwed,
    fields_owed: merge.fieldsOwed,
    written_embedded: merge.embedded,
    written_sidecar: merge.sidecar,
    written_both: merge.both,
    refused: merge.refused,
    last_run_id: merge.runs.at(-1)?.id ?? 0,
  };
}

function applyRun(): WriteBackRun {
  const id = Math.max(0, ...merge.runs.map((r) => r.id)) + 1;
  const photos = merge.photosOwed;
  const fields = merge.fieldsOwed;
  if (photos === 0) return { run_id: id, photos_examined: 0, fields_written: 0, into_original: 0, sidecar_only: 0, already_there: 0, missing: 0, failed: 0, notes: [] };
  const already = Math.min(4, fields);
  const sidecar = Math.min(9, fields - already);
  const both = fields - already - sidecar;
  merge.both += both;
  merge.sidecar += sidecar;
  merge.refused += already;
  merge.photosOwed = 0;
  merge.fieldsOwed = 0;
  merge.runs.push({ id, fields, photos, both, sidecar, refused: already });
  const notes = Array.from({ length: Math.min(photos, 50) }, (_, i) =>
    i % 9 === 4
      ? `IMG_${2040 + i}.NEF: a RAW file is never rewritten — written to the xside IMG_${2040 + i}.NEF.xmp beside it`
      : `IMG_${2040 + i}.JPG: title and keywords written into the file and its xside`,
  );
  return { run_id: id, photos_examined: photos, fields_written: both + sidecar, into_original: both, sidecar_only: sidecar, already_there: already, missing: 0, failed: 0, notes };
}

registerPreviewAnswers({
  merge_sweep_analyze: () => ({ donors_available: merge.merged ? 0 : DONORS, donors_missing_file: 3, donors_without_steward: 5, duplicates_scanned: merge.merged ? 8 : DONORS + 8 }),
  merge_sweep_start: () => {
    busy();
    return mergeJob();
  },
  original_meta_status: () => writeBackStatus(),
  original_meta_apply: () => {
    busy();
    return applyRun();
  },
  original_meta_undo: (args) => {
    busy();
    const run = merge.runs.find((r) => r.id === args.runId);
    if (!run) return 0;
    merge.runs = merge.runs.filter((r) => r !== run);
    // The run's fields are owed again; the counts of what was written lose them.
    merge.photosOwed += run.photos;
    merge.fieldsOwed += run.fields;
    merge.both -= run.both;
    merge.sidecar -= run.sidecar;
    merge.refused -= run.refused;
    // Each photo's file, and the RAWs' existing xsides, come back from their backups.
    return run.photos + Math.round(run.sidecar / 2);
  },
});
