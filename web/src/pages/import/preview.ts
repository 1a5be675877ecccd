// The Import page in the browser preview: a made-up queue, import plans whose scan and Go
// run as simulated jobs, one finished import with declined files, and the watched folders
// of Settings › Import. Everything lives until the page is reloaded.

import { previewDeliver, registerPreviewAnswers } from '../../lib/preview/answers';
import { deliverJobBeat, finishJobSoon, nextJobId, previewJobBeats, repeatEvery, simulateJob } from '../../lib/preview/jobs';
import { previewState, previewStamp, previewThumb, previewVaultHome, seedPreview } from '../../lib/preview/state';
import { demoSwitch } from '../../lib/shell';
import type { DeclinedRow } from './declined';
import type { QueueRow } from './importPage';

interface PreviewPlan {
  plan_id: number;
  kind: 'folder' | 'archive';
  entry: number;
  stage: 'scan' | 'review' | 'go' | 'done';
  job_state: string;
  totals: { import_new: number; import_replace: number; decline_harvest: number; decline_skip: number; hold_review: number };
  transfer_mode: string | null;
  batch_id: number | null;
  filed: number;
  failed: number;
}

// With the `import` switch the made-up vault lives where vaults are filed, so that new
// photos can be imported into it; otherwise the preview's vault lies outside those places.
if (demoSwitch() === 'import') previewState.settings = { ...previewState.settings, library_root: `${previewVaultHome}/Photo Library` };

const libraryRoot = () => String(previewState.settings.library_root ?? '');
const zeroCounts = {
  processed: 0,
  new_count: 0,
  exact_dup_count: 0,
  review_count: 0,
  error_count: 0,
  errors_json: '[]',
  error_summary_json: '[]',
  started_at: null,
  finished_at: null,
  total_bytes: 0,
  raw_count: 0,
  raw_bytes: 0,
  nonraw_count: 0,
  nonraw_bytes: 0,
  likely_screenshot_count: 0,
  likely_screenshot_bytes: 0,
  video_count: 0,
  video_bytes: 0,
  other_count: 0,
  other_bytes: 0,
  transfer_mode: null,
};

const state = {
  nextQueueId: 20,
  nextPlanId: 40,
  nextBatchId: 3,
  folders: [] as QueueRow[],
  archives: [] as QueueRow[],
  plans: [] as PreviewPlan[],
  batches: [] as Array<Record<string, unknown>>,
  declined: [] as DeclinedRow[],
  notices: [] as Array<Record<string, unknown>>,
  seeded: false,
};

// The numbers a made-up source holds, from its path: the same source always counts the same.
function sizeOf(path: string): { files: number; raw: number; dup: number; held: number } {
  let h = 0;
  for (const c of path) h = (h * 31 + c.charCodeAt(0)) >>> 0;
  return { files: 24 + (h % 40), raw: h % 5, dup: 2 + (h % 4), held: h % 2 };
}

function folderRow(id: number, path: string, addedAt: string, total = -1): QueueRow {
  return { id, path, folder_id: null, state: 'queued', total, added_at: addedAt, ...zeroCounts };
}

function seed() {
  if (state.seeded) return;
  state.seeded = true;
  state.folders = [folderRow(11, '/media/you/SD Card/DCIM', '2026-08-08 08:55:00'), folderRow(12, '/home/you/Pictures/Phone Backup', '2026-08-08 08:56:00')];
  state.archives = [
    { ...folderRow(13, '/home/you/Downloads/holiday-2024.zip', '2026-08-08 08:57:00'), kind: 'zip' },
  ];
  // An import that finished with two photos that did not get there, and a Lightroom folder
  // that waits for the user's answer.
  state.folders.unshift({ ...folderRow(9, '/media/you/Photos/Camera Dump/2026-08', '2026-08-08 08:50:00', 14), state: 'done', transfer_mode: 'copy' });
  state.folders.push(folderRow(14, '/home/you/Pictures/Lightroom Library', '2026-08-08 08:58:00'));
  state.plans.push({
    plan_id: 30,
    kind: 'folder',
    entry: 9,
    stage: 'done',
    job_state: 'done',
    totals: { import_new: 12, import_replace: 0, decline_harvest: 0, decline_skip: 2, hold_review: 0 },
    transfer_mode: 'copy',
    batch_id: null,
    filed: 10,
    failed: 2,
  });
  state.notices = [
    {
      kind: 'folder',
      queue_id: 14,
      path: '/home/you/Pictures/Lightroom Library',
      image_files_rel: 'Image Files',
      image_files_display: 'Image Files',
      signals: ['Lightroom Library.lrcat'],
      choice: 'pending',
      bring_all: false,
      locked: false,
    },
  ];
  state.batches = [
    {
      id: 1,
      sources: JSON.stringify(['/media/you/Camera Dump/2026-03']),
      status: 'done',
      total: 412,
      new_count: 398,
      dup_count: 6,
      declined_count: 6,
      error_count: 3,
      errors_json: '[]',
      error_summary_json: JSON.stringify([
        { code: 'unreadable', human: 'The file could not be read. The disk may be failing.', count: 2, samples: [{ path: '/media/you/Camera Dump/2026-03/IMG_0412.jpg', error: 'Input/output error' }] },
        { code: 'other', human: 'Something else went wrong.', count: 1, samples: [{ path: '/media/you/Camera Dump/2026-03/IMG_0413.heic', error: 'unsupported HEIF brand' }] },
      ]),
      size_bytes: 1_912_000_000,
      archived: false,
      started_at: '2026-03-07 10:00:00',
      finished_at: '2026-03-07 10:21:40',
      transfer_mode: 'copy',
      lightroom_json: null,
    },
    {
      id: 2,
      sources: JSON.stringify(['/home/you/Downloads/old-phone.zip']),
      status: 'done',
      total: 58,
      new_count: 58,
      dup_count: 0,
      declined_count: 0,
      error_count: 0,
      errors_json: '[]',
      error_summary_json: '[]',
      size_bytes: 212_000_000,
      archived: true,
      started_at: '2026-05-01 18:10:00',
      finished_at: '2026-05-01 18:12:10',
      transfer_mode: 'copy',
      lightroom_json: null,
    },
  ];
  const base = '/media/you/Camera Dump/2026-03';
  state.declined = [
    ['IMG_0101.jpg', 'exact_duplicate', 'An identical copy is already in your library.', 'left_in_place'],
    ['IMG_0102.jpg', 'exact_duplicate', 'An identical copy is already in your library.', 'left_in_place'],
    ['IMG_0103.jpg', 'lower_quality', 'A better copy of this photo is already in your library.', 'left_in_place'],
    ['IMG_0104.jpg', 'lower_quality', 'A better copy of this photo is already in your library.', 'recycled'],
    ['IMG_0105.png', 'not_opened', 'Orrerium could not open this file to compare it.', 'recycle_failed'],
    ['IMG_0106.jpg', 'exact_duplicate', 'An identical copy is already in your library.', 'left_in_place'],
  ].map(([name, code, reason, disposition], i) => ({
    id: 501 + i,
    run_id: 1,
    source_path: `${base}/${name}`,
    reason,
    reason_code: code,
    matched_photo_id: code === 'not_opened' ? null : 1200 + i,
    disposition,
    harvested: code === 'lower_quality',
    declined_at: '2026-03-07 10:20:00',
    overridden_at: null,
  }));
}

function rowsOf(kind: 'folder' | 'archive') {
  return kind === 'folder' ? state.folders : state.archives;
}

function findRow(kind: 'folder' | 'archive', id: number): QueueRow {
  const row = rowsOf(kind).find((r) => r.id === id);
  if (!row) throw new Error(`There is no ${kind} ${id} in the queue.`);
  return row;
}

const within = (path: string, folder: string) => folder !== '' && (path === folder || path.startsWith(`${folder}/`));

function addFolder(path: string): QueueRow {
  seed();
  if (!path.startsWith('/')) throw new Error(`That folder is not a full path: ${path}`);
  if (within(path, libraryRoot())) throw new Error('That folder is inside the Orrerium library — pick a source folder outside it.');
  if (/\.[a-z0-9]{2,4}$/i.test(path)) throw new Error(`Not a folder: ${path}`);
  const waiting = state.folders.find((r) => r.path === path && r.state !== 'done');
  if (waiting) throw new Error(`That folder is already in the queue (${waiting.state}).`);
  const row = folderRow(state.nextQueueId++, path, previewStamp());
  state.folders.push(row);
  return row;
}

function addArchive(path: string): QueueRow {
  seed();
  const ext = /\.([a-z0-9]+)$/i.exec(path)?.[1]?.toLowerCase() ?? '';
  if (!['zip', 'cbz', 'rar', 'cbr'].includes(ext)) throw new Error('Only .zip and .rar files are accepted.');
  const row = { ...folderRow(state.nextQueueId++, path, previewStamp()), kind: ext === 'rar' || ext === 'cbr' ? 'rar' : 'zip' };
  state.archives.push(row);
  return row;
}

function countRow(kind: 'folder' | 'archive', row: QueueRow) {
  const s = sizeOf(row.path);
  Object.assign(row, {
    state: 'queued',
    total: s.files,
    total_bytes: s.files * 3_400_000 + s.raw * 21_000_000,
    raw_count: s.raw,
    raw_bytes: s.raw * 24_000_000,
    nonraw_count: s.files - s.raw - 1,
    nonraw_bytes: (s.files - s.raw - 1) * 3_400_000,
    video_count: 1,
    video_bytes: 48_000_000,
  });
  previewDeliver(kind === 'folder' ? 'queue' : 'archive', { queue_id: row.id, ...row });
}

function scanAll() {
  seed();
  const waiting = [...state.folders.map((r) => ['folder', r] as const), ...state.archives.map((r) => ['archive', r] as const)].filter(
    ([kind, r]) => r.state === 'queued' && Number(r.total) < 0 && !state.notices.some((n) => n.kind === kind && n.queue_id === r.id && n.choice === 'pending'),
  );
  let i = 0;
  repeatEvery(() => {
    const next = waiting[i++];
    if (!next) {
      previewDeliver('scanAllDone', {});
      return false;
    }
    const [kind, row] = next;
    row.state = 'scanning';
    previewDeliver(kind === 'folder' ? 'queue' : 'archive', { queue_id: row.id, state: 'scanning', total: -1, files_seen: 12, eligible_found: 9 });
    setTimeout(() => countRow(kind, row), 200);
    return true;
  }, 400);
  return null;
}

function planOf(kind: string, id: number): PreviewPlan | undefined {
  return state.plans.find((p) => p.kind === kind && p.entry === id);
}

function planById(id: number): PreviewPlan {
  const plan = state.plans.find((p) => p.plan_id === id);
  if (!plan) throw new Error(`import plan ${id}: no such plan`);
  return plan;
}

function planView(p: PreviewPlan) {
  return {
    plan_id: p.plan_id,
    stage: p.stage,
    totals: p.totals,
    categories: p.stage === 'scan' ? [] : [{ code: 'photographs', count: p.totals.import_new }],
    meta_fields_planned: p.totals.decline_harvest > 0 ? 4 : 0,
    meta_field_kinds: p.totals.decline_harvest > 0 ? ['dates', 'places', 'captions'] : [],
    refusals: p.stage === 'scan' ? [] : [{ reason: 'are not pictures Orrerium imports', count: 1, example: 'notes.txt' }],
    transfer_mode: p.transfer_mode,
    fingerprint_stale: 0,
    batch_id: p.batch_id,
  };
}

function runPlanJob(p: PreviewPlan, mode: 'scan' | 'go', total: number, finish: () => void): number {
  const jobId = nextJobId();
  let done = 0;
  p.job_state = 'running';
  const detail = (stage: string) => ({ entry_kind: p.kind, entry_id: p.entry, stage, plan_id: p.plan_id, ...(mode === 'go' ? { axes: { catalog: { done, total } } } : {}) });
  deliverJobBeat({ job_id: jobId, kind: 'import_plan', state: 'running', done, total, detail: detail(mode) });
  repeatEvery(() => {
    done = Math.min(total, done + Math.max(1, Math.round(total / 6)));
    if (done < total) {
      deliverJobBeat({ job_id: jobId, kind: 'import_plan', state: 'running', done, total, rate: 12, eta_secs: (total - done) / 12, detail: detail(mode) });
      return true;
    }
    finish();
    p.job_state = 'done';
    deliverJobBeat({ job_id: jobId, kind: 'import_plan', state: 'done', done, total, detail: detail(mode === 'scan' ? 'review' : 'done') });
    return false;
  }, 300);
  return jobId;
}

function scanPlan(args: Record<string, unknown>): number {
  seed();
  const kind = args.entryKind === 'archive' ? 'archive' : 'folder';
  const id = Number(args.entryId);
  const row = findRow(kind, id);
  let plan = planOf(kind, id);
  if (plan && plan.stage !== 'scan') throw new Error('this entry was scanned already — its plan is at stage review');
  if (!plan) {
    plan = {
      plan_id: state.nextPlanId++,
      kind,
      entry: id,
      stage: 'scan',
      job_state: 'none',
      totals: { import_new: 0, import_replace: 0, decline_harvest: 0, decline_skip: 0, hold_review: 0 },
      transfer_mode: null,
      batch_id: null,
      filed: 0,
      failed: 0,
    };
    state.plans.push(plan);
  }
  const s = sizeOf(row.path);
  if (Number(row.total) < 0) countRow(kind, row);
  const p = plan;
  return runPlanJob(p, 'scan', s.files, () => {
    p.stage = 'review';
    p.totals = { import_new: s.files - s.dup - s.held - 1, import_replace: 0, decline_harvest: 1, decline_skip: s.dup - 1, hold_review: s.held };
  });
}

function goPlan(args: Record<string, unknown>): number {
  const p = planById(Number(args.planId));
  const mode = String(args.transferMode);
  if (mode !== 'copy' && mode !== 'move') throw new Error(`import_plan_go: \`${mode}\` is not copy or move`);
  if (p.kind === 'archive' && mode === 'move') throw new Error('An archive is never changed, so its import always copies.');
  if (p.stage !== 'review' && p.stage !== 'go') throw new Error(`this plan is at stage "${p.stage}", not ready for Go yet — finish Review first`);
  // As Orrerium's one-job-at-a-time rule answers a second Go while the first still runs.
  if (p.job_state === 'running') throw new Error('Importing photos is running — pause or finish it on the Import page first.');
  p.transfer_mode = mode;
  p.stage = 'go';
  const batchId = state.nextBatchId++;
  p.batch_id = batchId;
  const row = findRow(p.kind, p.entry);
  row.transfer_mode = mode;
  const bringIn = p.totals.import_new + p.totals.import_replace;
  const total = bringIn + p.totals.hold_review;
  return runPlanJob(p, 'go', total, () => {
    p.stage = 'done';
    p.filed = total;
    seedPreview();
    for (let i = 0; i < bringIn; i++) {
      const id = previewState.nextId++;
      previewState.photos.unshift({
        id,
        name: `IMPORTED_${id}.jpg`,
        taken_at: '2026-08-08 12:00:00',
        year: 2026,
        month: 8,
        is_video: false,
        thumb: previewThumb(id),
        full: `${libraryRoot()}/2026/08/IMPORTED_${id}.jpg`,
        view_path: previewThumb(id),
        size: 3_400_000,
        raw_linked: false,
      });
    }
    state.batches.unshift({
      id: batchId,
      sources: JSON.stringify([row.path]),
      status: 'done',
      total,
      new_count: bringIn,
      dup_count: p.totals.decline_skip + p.totals.decline_harvest,
      declined_count: p.totals.decline_skip + p.totals.decline_harvest,
      error_count: 0,
      errors_json: '[]',
      error_summary_json: '[]',
      size_bytes: bringIn * 3_400_000,
      archived: false,
      started_at: previewStamp(),
      finished_at: previewStamp(),
      transfer_mode: mode,
      lightroom_json: null,
    });
    row.state = 'done';
  });
}

function planStatus(args: Record<string, unknown>) {
  const p = planById(Number(args.planId));
  const total = p.totals.import_new + p.totals.import_replace + p.totals.hold_review;
  return {
    stage: p.stage,
    job_state: p.job_state,
    substage: null,
    axes: { work: { done: p.stage === 'done' ? total : 0, total }, catalog: { done: p.filed, total } },
    eta: { seconds: null, files_left: 0, bytes_left: 0 },
    last_refusal: null,
    last_refusal_at_unix: null,
    companions: 0,
    companions_staged: 0,
    companion_refusals: 0,
  };
}

const labels: Record<string, string> = { unreadable: 'Could not be read', changed_since_scan: 'Changed after the scan' };

function failedRowsOf(p: PreviewPlan) {
  const all = [
    { name: 'DSC_8004.jpg', rel_path: '', bytes: 6_100_000, reason_code: 'unreadable', sentence: 'Orrerium could not read this file. The card may be failing.', thumb_path: null, detail: 'Input/output error' },
    { name: 'DSC_8007.nef', rel_path: 'raw', bytes: 24_900_000, reason_code: 'changed_since_scan', sentence: 'This file changed after the scan, so Orrerium left it alone.', thumb_path: null, detail: null },
  ];
  return p.failed > 0 || p.filed < p.totals.import_new ? all : [];
}

// The History rows: hiding touches only the flag and may run beside an import; removing a
// row waits until no scan, import or other job runs, as the back end's work gate does. Like
// the back end, an id that names no import changes nothing and is not an error.
function archiveBatch(args: Record<string, unknown>): null {
  seed();
  if (typeof args.archived !== 'boolean') throw new Error('archive_batch: `archived` must be true or false');
  const batch = state.batches.find((b) => b.id === Number(args.id));
  if (batch) batch.archived = args.archived;
  return null;
}

function deleteBatchRow(args: Record<string, unknown>): null {
  seed();
  const scanning = [...state.folders, ...state.archives].some((r) => r.state === 'scanning' || r.state === 'running');
  if (scanning || previewJobBeats.running.size > 0) throw new Error('An import or background job is running — pause or finish it first.');
  state.batches = state.batches.filter((b) => b.id !== Number(args.id));
  return null;
}

// Undoing an import sends its new photos away in one job; with every photo gone the row
// leaves the history too, as on the back end.
function deleteImport(args: Record<string, unknown>): number {
  seed();
  const scanning = [...state.folders, ...state.archives].some((r) => r.state === 'scanning' || r.state === 'running');
  if (scanning) throw new Error('An import is running — pause it before deleting.');
  const batch = state.batches.find((b) => b.id === Number(args.batchId));
  const photos = Number(batch?.new_count ?? 0);
  state.batches = state.batches.filter((b) => b.id !== Number(args.batchId));
  return finishJobSoon({
    photos_removed: photos,
    files_recycled: photos * 2,
    bytes_freed: Number(batch?.size_bytes ?? 0),
    skipped_missing: 0,
    linked_originals_untouched: 0,
    errors: [],
    stopped_early: false,
  });
}

function removeRow(kind: 'folder' | 'archive', id: number) {
  seed();
  findRow(kind, id);
  if (kind === 'folder') state.folders = state.folders.filter((r) => r.id !== id);
  else state.archives = state.archives.filter((r) => r.id !== id);
  state.plans = state.plans.filter((p) => !(p.kind === kind && p.entry === id));
  return null;
}

function override(args: Record<string, unknown>) {
  const ids = Array.isArray(args.ids) ? args.ids.map(Number) : [];
  const refused: string[] = [];
  let imported = 0;
  for (const id of ids) {
    const row = state.declined.find((r) => r.id === id && r.run_id === Number(args.runId));
    if (!row) refused.push(`Row ${id} is not part of this import's declined list.`);
    else {
      // A file the import cleared out is brought back from the Trash first.
      if (row.disposition === 'recycled') row.disposition = 'left_in_place';
      row.overridden_at = previewStamp();
      imported += 1;
    }
  }
  return { imported, refused };
}

function recycleRest(args: Record<string, unknown>) {
  const ids = new Set(Array.isArray(args.ids) ? args.ids.map(Number) : []);
  let recycled = 0;
  for (const row of state.declined) {
    if (ids.has(row.id) && row.run_id === Number(args.runId) && row.disposition === 'left_in_place') {
      row.disposition = 'recycled';
      recycled += 1;
    }
  }
  return { recycled, failed: 0 };
}

type Watched = { path: string; enabled: boolean; available: boolean };
const watchedOf = (): Watched[] => (Array.isArray(previewState.settings.watched_folders) ? (previewState.settings.watched_folders as Watched[]) : []);

registerPreviewAnswers({
  queue_list: () => (seed(), state.folders),
  archive_queue_list: () => (seed(), state.archives),
  queue_add: (a) => addFolder(String(a.path ?? '')),
  archive_queue_add: (a) => addArchive(String(a.path ?? '')),
  import_preflight: (a) => {
    const s = sizeOf(String(a.path));
    return {
      candidate_files: s.files,
      candidate_bytes: s.files * 3_400_000,
      raw_files: s.raw,
      full_copy_bytes: s.raw * 9_000_000,
      library_free_bytes: 412_000_000_000,
      low_space_warning: false,
    };
  },
  archive_preflight: () => ({ candidate_files: 30, candidate_bytes: 90_000_000, raw_files: 0, full_copy_bytes: 0, library_free_bytes: 412_000_000_000, low_space_warning: false }),
  queue_delete: (a) => removeRow('folder', Number(a.id)),
  archive_queue_delete: (a) => removeRow('archive', Number(a.id)),
  scan_all_start: scanAll,
  lrc_notices: () => (seed(), state.notices),
  lrc_choose: (a) => {
    const n = state.notices.find((x) => x.kind === a.kind && x.queue_id === Number(a.id));
    if (!n) throw new Error('There is no Lightroom question for that entry.');
    if (a.choice !== 'photos_only' && a.choice !== 'everything') throw new Error(`lrc_choose: \`${String(a.choice)}\` is not photos_only or everything`);
    n.choice = a.choice;
    if (typeof a.bringAll === 'boolean') n.bring_all = a.bringAll;
    const row = findRow(a.kind === 'archive' ? 'archive' : 'folder', Number(a.id));
    setTimeout(() => countRow(a.kind === 'archive' ? 'archive' : 'folder', row), 300);
    return null;
  },
  lrc_set_bring_all: (a) => {
    const n = state.notices.find((x) => x.kind === a.kind && x.queue_id === Number(a.id));
    if (n) n.bring_all = Boolean(a.bringAll);
    return null;
  },
  list_batches: () => (seed(), state.batches),
  archive_batch: archiveBatch,
  delete_batch_row: deleteBatchRow,
  delete_import: deleteImport,
  drive_facts: (a) => ({
    drive: '/media/you/Photos',
    filesystem: 'ext4',
    free_bytes: 412_000_000_000,
    total_bytes: 2_000_000_000_000,
    is_ntfs: false,
    below_floor: false,
    floor_bytes: 100_000_000_000,
    floor_gb: 10,
    floor_pct: 5,
    floor_enforced: true,
    path: a.path,
  }),
  thumb_regen_status: () => ({ photos: previewState.photos.length, thumbs: previewState.photos.length, bytes: 0, thumb_px: 320, quality: 85, missing: 0, missing_dng: 0 }),
  thumb_regen_start: () =>
    simulateJob('thumb_regen', 30, { phase: 'thumb_regen', mode: 'all', rebuilt: 30, failed: 0, kept: 0, full_copies_dropped: 0, phashes_repaired: 0, remaining: 0, bytes: 30 * 24_000, total: 30 }),
  backfill_start: () => simulateJob('backfill', 25, { filled: 25, meta_filled: 4, embedded: 0, date_mismatch: 0 }),
  import_plan_open: (a) => {
    seed();
    const p = planOf(String(a.entryKind), Number(a.entryId));
    return p ? planView(p) : null;
  },
  import_plan_scan: scanPlan,
  import_plan_go: goPlan,
  import_plan_status: planStatus,
  import_plan_retry_failed: (a) => {
    const p = planById(Number(a.planId));
    const back = p.failed;
    p.failed = 0;
    return back;
  },
  import_plan_failed_rows: (a) => {
    const p = planById(Number(a.planId));
    const rows = failedRowsOf(p).filter((r) => a.reason == null || r.reason_code === a.reason);
    const offset = Math.max(0, Number(a.offset) || 0);
    const limit = Math.max(1, Number(a.limit) || 10);
    const all = failedRowsOf(p);
    const codes = [...new Set(all.map((r) => r.reason_code))];
    return {
      total: rows.length,
      rows: rows.slice(offset, offset + limit),
      counts_by_reason: codes.map((code) => ({ code, label: labels[code] ?? code, count: all.filter((r) => r.reason_code === code).length })),
      retryable: p.failed,
    };
  },
  jobs_recent: () => [],
  import_declined_list: (a) => {
    seed();
    const page = Math.max(0, Number(a.page) || 0);
    const rows = state.declined.filter((r) => r.run_id === Number(a.runId));
    return { rows: rows.slice(page * 200, page * 200 + 200), total: rows.length, page, page_size: 200 };
  },
  import_declined_override: override,
  import_declined_recycle_rest: recycleRest,
  source_move_origin: (a) => {
    const path = `/media/you/CARD/DCIM/100CANON/IMG_${Number(a.photoId)}.JPG`;
    return {
      photo_id: Number(a.photoId),
      recorded_source: path,
      recorded_source_exists: true,
      moved_to: null,
      moved_at: null,
      moved_to_exists: false,
      note: `This photograph came from ${path}, and that file is still there.`,
    };
  },
  watched_folders_list: () => watchedOf(),
  watched_folder_add: (a) => {
    const path = String(a.path ?? '').trim();
    if (!path) throw new Error('Choose a folder first.');
    if (watchedOf().some((w) => w.path === path)) throw new Error('That folder is already watched.');
    previewState.settings = { ...previewState.settings, watched_folders: [...watchedOf(), { path, enabled: true, available: true }] };
    return watchedOf();
  },
  watched_folder_remove: (a) => {
    previewState.settings = { ...previewState.settings, watched_folders: watchedOf().filter((w) => w.path !== a.path) };
    return watchedOf();
  },
  watched_folder_set_enabled: (a) => {
    previewState.settings = {
      ...previewState.settings,
      watched_folders: watchedOf().map((w) => (w.path === a.path ? { ...w, enabled: Boolean(a.enabled) } : w)),
    };
    return watchedOf();
  },
});
