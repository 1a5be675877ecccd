// What the frame knows about running work: the three shared progress channels with their
// side stores, the shell's reducers of running jobs, import holds and queue rows, the
// ordered running items and where following one of them leads.

import { onArchiveProgress, onJobProgress, onQueueProgress, type JobProgress, type QueueProgress } from '../api/core';
import { pageLabels, type PageKey } from './nav';

type Unsubscribe = () => void;
type Detail = Record<string, unknown>;

export const QUEUE_SILENCE_MS = 10_000;
export const DONE_HOLD_MS = 20_000;
export const TICK_MS = 1_000;

const detailOf = (beat: { detail?: unknown }): Detail =>
  beat.detail && typeof beat.detail === 'object' ? (beat.detail as Detail) : {};
const num = (value: unknown): number | null => (typeof value === 'number' && Number.isFinite(value) ? value : null);
const text = (value: unknown): string => (typeof value === 'string' ? value : '');

/** Seconds of silence of a stall notice, or null when the beat is not one. */
export function stallOf(beat: JobProgress): number | null {
  const detail = detailOf(beat);
  if (beat.state !== 'running' || detail.stalled !== true) return null;
  return num(detail.silent_for_s) ?? 0;
}

/** What a job's beat says it is working on; null for a stall notice, which carries no figures. */
export function beatCurrent(beat: JobProgress): string | null {
  const detail = detailOf(beat);
  if (detail.stalled) return null;
  return text(detail.current);
}

export function importFocusKey(kind: unknown, id: unknown): string | null {
  if (kind !== 'folder' && kind !== 'archive') return null;
  if (typeof id !== 'number' || !Number.isInteger(id) || id <= 0) return null;
  return `import:${kind}:${id}`;
}

// ---- channels and side stores ----

export interface ProgressChannel<P> {
  subscribe(handler: (payload: P) => void): Unsubscribe;
}

export function makeProgressChannel<P>(
  open: (deliver: (payload: P) => void) => Promise<Unsubscribe>,
  update: (payload: P) => void,
): ProgressChannel<P> {
  const handlers = new Set<(payload: P) => void>();
  let stop: Unsubscribe | null = null;
  let opening = false;
  const deliver = (payload: P) => {
    update(payload);
    for (const handler of [...handlers]) {
      try {
        handler(payload);
      } catch (error) {
        console.error('a progress listener threw', error);
      }
    }
  };
  const ensureOpen = () => {
    if (stop !== null || opening) return;
    opening = true;
    open(deliver).then(
      (unsubscribe) => {
        opening = false;
        if (handlers.size === 0) unsubscribe();
        else stop = unsubscribe;
      },
      () => {
        opening = false;
      },
    );
  };
  return {
    subscribe(handler) {
      handlers.add(handler);
      ensureOpen();
      return () => {
        handlers.delete(handler);
        if (handlers.size === 0 && stop !== null) {
          const end = stop;
          stop = null;
          end();
        }
      };
    },
  };
}

export interface RememberedBeat {
  beat: JobProgress;
  stall: number | null;
}

const planBeats = new Map<string, RememberedBeat>();
const planJobEntry = new Map<number, string>();
let postprocessSlot: RememberedBeat | null = null;
const liveRows: Record<'folder' | 'archive', Map<number, QueueProgress>> = { folder: new Map(), archive: new Map() };

export function updateJobSideStores(beat: JobProgress): void {
  const stall = stallOf(beat);
  if (beat.kind === 'postprocess') {
    if (stall !== null) {
      if (postprocessSlot && postprocessSlot.beat.job_id === beat.job_id) postprocessSlot = { ...postprocessSlot, stall };
    } else if (beat.state === 'running' || beat.state === 'paused') postprocessSlot = { beat, stall: null };
    else if (postprocessSlot && postprocessSlot.beat.job_id === beat.job_id) postprocessSlot = null;
    return;
  }
  if (beat.kind !== 'import_plan') return;
  if (stall !== null) {
    const entry = planJobEntry.get(beat.job_id);
    const held = entry ? planBeats.get(entry) : undefined;
    if (entry && held) planBeats.set(entry, { ...held, stall });
    return;
  }
  const detail = detailOf(beat);
  const focus = importFocusKey(detail.entry_kind, detail.entry_id);
  const entry = focus ? focus.slice('import:'.length) : planJobEntry.get(beat.job_id);
  if (!entry) return;
  planJobEntry.set(beat.job_id, entry);
  if (beat.state === 'running' || beat.state === 'paused') planBeats.set(entry, { beat, stall: null });
  else {
    planBeats.delete(entry);
    planJobEntry.delete(beat.job_id);
  }
}

function updateQueueSideStore(kind: 'folder' | 'archive', row: QueueProgress): void {
  const id = num(row.queue_id);
  if (id === null) return;
  if (row.state === 'scanning' || row.state === 'running') liveRows[kind].set(id, row);
  else liveRows[kind].delete(id);
}

const copy = <T>(value: T): T => JSON.parse(JSON.stringify(value)) as T;

export function importPlanBeatFor(entryKind: 'folder' | 'archive', entryId: number): RememberedBeat | null {
  const held = planBeats.get(`${entryKind}:${entryId}`);
  return held ? copy(held) : null;
}

export function postprocessBeatNow(): RememberedBeat | null {
  return postprocessSlot ? copy(postprocessSlot) : null;
}

export function liveQueueRowsOf(kind: 'folder' | 'archive'): Record<number, QueueProgress> {
  return Object.fromEntries([...liveRows[kind]].map(([id, row]) => [id, copy(row)]));
}

export const jobChannel = makeProgressChannel<JobProgress>(onJobProgress, updateJobSideStores);
export const queueChannel = makeProgressChannel<QueueProgress>(onQueueProgress, (row) => updateQueueSideStore('folder', row));
export const archiveChannel = makeProgressChannel<QueueProgress>(onArchiveProgress, (row) => updateQueueSideStore('archive', row));

// ---- the shell's running state ----

export interface RunningJob {
  beat: JobProgress;
  stall: number | null;
  note: string | null;
}

export interface ImportHold {
  beat: JobProgress;
  state: 'running' | 'paused' | 'done';
  stall: number | null;
  note: string | null;
  at: number;
}

export interface QueueBeat {
  row: QueueProgress;
  at: number;
}

export interface RunningState {
  jobs: Map<number, RunningJob>;
  holds: Map<number, ImportHold>;
  queues: Record<'folder' | 'archive', Map<number, QueueBeat>>;
  tick: number;
}

export function emptyRunningState(): RunningState {
  return { jobs: new Map(), holds: new Map(), queues: { folder: new Map(), archive: new Map() }, tick: 0 };
}

function stallNote(beat: JobProgress): string | null {
  const note = detailOf(beat).note;
  return typeof note === 'string' ? note : null;
}

/** Folds one job beat into the running jobs and the import holds. */
export function reduceJobBeat(state: RunningState, beat: JobProgress, now: number): void {
  const stall = stallOf(beat);
  if (beat.kind !== 'undo_restore') {
    if (stall !== null) {
      const job = state.jobs.get(beat.job_id);
      if (job) state.jobs.set(beat.job_id, { ...job, stall, note: stallNote(beat) });
    } else if (beat.state === 'running') state.jobs.set(beat.job_id, { beat, stall: null, note: null });
    else state.jobs.delete(beat.job_id);
  }
  if (beat.kind !== 'import_plan' && beat.kind !== 'postprocess') return;
  const held = state.holds.get(beat.job_id);
  if (stall !== null) {
    if (held) state.holds.set(beat.job_id, { ...held, stall, note: stallNote(beat) });
    return;
  }
  switch (beat.state) {
    case 'running': {
      const detail = detailOf(beat);
      const scanning = detail.phase === 'scanning' || detail.stage === 'scan';
      if (!held && beat.kind === 'import_plan' && scanning) return;
      for (const [id, hold] of state.holds) if (hold.state === 'done') state.holds.delete(id);
      state.holds.set(beat.job_id, { beat, state: 'running', stall: null, note: null, at: now });
      return;
    }
    case 'paused':
      if (held) state.holds.set(beat.job_id, { ...held, state: 'paused', at: now });
      return;
    case 'done':
      if (held) state.holds.set(beat.job_id, { ...held, state: 'done', at: now });
      return;
    default:
      state.holds.delete(beat.job_id);
  }
}

export function reduceQueueBeat(state: RunningState, kind: 'folder' | 'archive', row: QueueProgress, now: number): void {
  const id = num(row.queue_id);
  if (id === null) return;
  if (row.state === 'scanning' || row.state === 'running') state.queues[kind].set(id, { row, at: now });
  else state.queues[kind].delete(id);
}

/** The one-second timer: finished holds leave after 20 s, silent queue rows after 10 s. */
export function expireRunning(state: RunningState, now: number): void {
  for (const [id, hold] of state.holds) if (hold.state === 'done' && now - hold.at >= DONE_HOLD_MS) state.holds.delete(id);
  if (state.queues.folder.size > 0 || state.queues.archive.size > 0) {
    for (const rows of [state.queues.folder, state.queues.archive])
      for (const [id, beat] of rows) if (now - beat.at >= QUEUE_SILENCE_MS) rows.delete(id);
    state.tick = now;
  }
}

// ---- running items ----

export type Target = PageKey | null;

export interface RunningItem {
  id: string;
  source: 'folder' | 'archive' | 'job';
  label: string;
  value: number;
  max: number;
  unit: string | null;
  rate: number | null;
  etaSecs: number | null;
  target: Target;
  focus: string | null;
  stall: number | null;
  note: string | null;
  doing: string | null;
  state: string;
}

const group = (n: number) => n.toLocaleString();

export function scanLine(source: Record<string, unknown>): string | null {
  const parts: string[] = [];
  const sub = text(source.current_subfolder);
  if (sub) parts.push(`Looking in ${sub}`);
  const seen = num(source.files_seen) ?? 0;
  const found = num(source.eligible_found) ?? 0;
  const skipped = num(source.already_imported_skipped) ?? 0;
  if (seen > 0) parts.push(`${group(seen)} seen`);
  if (found > 0) parts.push(`${group(found)} ${found === 1 ? 'photo' : 'photos'} found`);
  if (skipped > 0) parts.push(`${group(skipped)} already in your library`);
  return parts.length ? parts.join(' · ') : null;
}

export function fileNameOf(path: unknown): string | null {
  const parts = text(path).replace(/\\/g, '/').replace(/\/+$/, '').split('/');
  const name = parts[parts.length - 1];
  return name ? name : null;
}

interface KindInfo {
  label: (detail: Detail) => string;
  unit: string | null;
  target: Target;
}

const kinds: Record<string, KindInfo> = {
  rescan: {
    label: (d) => (d.phase === 'backfill' ? 'Rescanning — reading image data' : 'Rescanning — comparing every photo'),
    unit: 'photos',
    target: 'archive',
  },
  backfill: { label: () => 'Preparing photos — reading image data', unit: 'photos', target: 'archive' },
  mass_recycle: { label: () => 'Moving files to the Trash', unit: 'files', target: null },
  apply_keep_review: { label: () => 'Applying the keep rule', unit: null, target: 'archive' },
  meme_scan: { label: () => 'Looking for memes and screenshots', unit: 'photos', target: 'memes' },
  resolve_pairs: {
    label: (d) => (d.phase === 'preparing' ? 'Looking for RAW + JPEG pairs' : 'Resolving RAW + JPEG pairs'),
    unit: null,
    target: 'archive',
  },
  merge_dup_meta: {
    label: (d) => (d.phase === 'preparing' ? 'Checking what duplicate details are left to merge' : 'Merging duplicate metadata'),
    unit: null,
    target: 'archive',
  },
  export: {
    label: (d) => (d.phase === 'preparing' ? 'Getting an export ready' : 'Copying photos out to a folder'),
    unit: 'files',
    target: 'gallery',
  },
  export_convert: {
    label: (d) => (d.phase === 'preparing' ? 'Getting an export ready' : 'Converting photos out to a folder'),
    unit: 'files',
    target: 'gallery',
  },
  // The comparison with an Immich server runs under this kind too; its reports carry a tally.
  catalog_export: {
    label: (d) => (isComparison(d) ? 'Comparing your vault with Immich' : 'Exporting the catalog'),
    unit: null,
    target: 'albums',
  },
  import_plan: {
    label: (d) =>
      d.phase === 'scanning' || d.stage === 'scan'
        ? 'Scanning photos to import'
        : d.substage === 'staging'
          ? 'Reading an archive to import'
          : 'Importing photos into your library',
    unit: 'files',
    target: 'import',
  },
  postprocess: { label: () => 'Processing imported photos', unit: 'photos', target: 'import' },
  video_folder_move: { label: () => 'Working', unit: 'files', target: 'videos' },
};
const otherKind: KindInfo = { label: () => 'Working', unit: null, target: null };

function isComparison(d: Detail): boolean {
  // Every report of the catalog export counts its rows; the comparison's never do.
  return typeof d.phase === 'string' && !('rows_total' in d);
}

export function kindInfo(kind: string, detail: Detail = {}): KindInfo {
  if (kind === 'catalog_export' && isComparison(detail)) return { ...kinds.catalog_export, unit: 'photos', target: 'connected' };
  return Object.hasOwn(kinds, kind) ? kinds[kind] : otherKind;
}

function queueItem(kind: 'folder' | 'archive', row: QueueProgress): RunningItem {
  const scanning = row.state === 'scanning';
  const labels = {
    folder: ['Looking through a folder for photos', 'Importing photos from a folder'],
    archive: ["Reading what's inside an archive", 'Importing photos from an archive'],
  };
  const rate = num(row.rate_files_per_s);
  const file = fileNameOf(row.current_file);
  return {
    id: `${kind}:${row.queue_id}`,
    source: kind,
    label: labels[kind][scanning ? 0 : 1],
    value: num(row.processed) ?? 0,
    max: num(row.total) ?? 0,
    unit: 'files',
    rate: rate !== null && rate > 0 ? rate : null,
    etaSecs: null,
    target: 'import',
    focus: importFocusKey(kind, row.queue_id),
    stall: null,
    note: null,
    doing: scanning ? scanLine(row) : file ? `Now on ${file}` : null,
    state: String(row.state),
  };
}

function jobItem(job: RunningJob): RunningItem {
  const { beat } = job;
  const detail = detailOf(beat);
  const info = kindInfo(beat.kind, detail);
  let doing: string | null = null;
  if (beat.kind === 'import_plan') {
    if (detail.phase === 'scanning' || detail.stage === 'scan')
      doing = scanLine(detail) ?? 'Orrerium is scanning. It copies nothing during a scan.';
    else if (detail.substage === 'staging') doing = 'Orrerium is reading the archive. Nothing is in your library yet.';
    else doing = 'Orrerium is placing files in your library.';
  } else if (beat.kind === 'postprocess') doing = 'Orrerium is processing. Your photos are already safe in your library.';
  return {
    id: `job:${beat.job_id}`,
    source: 'job',
    label: info.label(detail),
    value: num(beat.done) ?? 0,
    max: num(beat.total) ?? 0,
    unit: info.unit,
    rate: num(beat.rate),
    etaSecs: num(beat.eta_secs),
    target: info.target,
    focus: info.target === 'import' ? importFocusKey(detail.entry_kind, detail.entry_id) : null,
    stall: job.stall,
    note: job.note,
    doing,
    state: beat.state,
  };
}

/** Queue rows (folders, then archives; running before scanning; by id), then jobs by id. */
export function runningItems(state: RunningState, clock: number): RunningItem[] {
  const now = Math.max(clock, state.tick);
  const items: RunningItem[] = [];
  for (const kind of ['folder', 'archive'] as const) {
    const rows = [...state.queues[kind].values()]
      .filter((b) => now - b.at < QUEUE_SILENCE_MS)
      .map((b) => b.row)
      .sort((a, b) => (a.state === b.state ? Number(a.queue_id) - Number(b.queue_id) : a.state === 'running' ? -1 : 1));
    for (const row of rows) items.push(queueItem(kind, row));
  }
  for (const job of [...state.jobs.values()].sort((a, b) => a.beat.job_id - b.beat.job_id)) items.push(jobItem(job));
  return items;
}

export interface Follow {
  page: PageKey;
  focus: string | null;
  name: string;
  title: string;
}

export function followTarget(item: RunningItem): Follow {
  if (item.target === null) {
    const name = 'Follow this job on the Activity page';
    return { page: 'activity', focus: `running:${item.id}`, name, title: `${name}. ${item.label}` };
  }
  const name = item.target === 'import' ? 'Open the running import' : `Open ${pageLabels[item.target] ?? 'the page'}, where this is running`;
  return { page: item.target, focus: item.focus, name, title: `${name}. ${item.label}` };
}

/** Percentage of value over max, rounded and clamped; null without a max. */
export function percentOf(value: number, max: number): number | null {
  if (!(max > 0)) return null;
  return Math.max(0, Math.min(100, Math.round((value / max) * 100)));
}

export const holdOrder = { running: 0, paused: 1, done: 2 } as const;

/** The holds shown on `page`, ordered running, paused, done, then by job id. */
export function pageHolds(state: RunningState, page: PageKey): ImportHold[] {
  return [...state.holds.values()]
    .filter((hold) => kindInfo(hold.beat.kind).target === page)
    .sort((a, b) => holdOrder[a.state] - holdOrder[b.state] || a.beat.job_id - b.beat.job_id);
}

export function holdCountdown(hold: ImportHold): string {
  const value = hold.state === 'done' && hold.beat.total > 0 ? hold.beat.total : (num(hold.beat.done) ?? 0);
  const max = num(hold.beat.total) ?? 0;
  if (!(max > 0)) return hold.state === 'done' ? 'Finished' : `${group(value)} done so far`;
  const left = hold.state === 'done' ? 0 : Math.max(0, max - value);
  const tail = hold.state === 'paused' ? ' · paused' : hold.state === 'done' ? ' · finished' : '';
  return `${group(left)} left of ${group(max)}${tail}`;
}
