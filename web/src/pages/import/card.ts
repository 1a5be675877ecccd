// The import card's rules: which step an entry's import stands at, the pill and sentence of
// each state, what each step reads once done, which progress beats belong to the card, and
// the wording of the failures list. The card component only shows what these give.

import type { JobProgress } from '../../lib/api/core';
import { formatBytes } from '../../lib/format';
import { grouped, plural, type EntryKind } from './importPage';

export type Stage = 'scan' | 'review' | 'go' | 'done';
export type Position = 'scan' | 'review' | 'go' | 'end';
export type JobState = 'running' | 'paused' | 'failed' | 'cancelled' | 'none';
export type StepMode = 'offline' | 'running' | 'paused' | 'decision' | 'stopped' | 'idle';

export interface PlanTotals {
  import_new: number;
  import_replace: number;
  decline_harvest: number;
  decline_skip: number;
  hold_review: number;
}

export interface PlanView {
  plan_id: number;
  stage: Stage;
  totals: PlanTotals;
  categories: Array<{ code: string; count: number }>;
  meta_fields_planned: number;
  /** The kinds of detail the merge will write into those photos ("dates", "places", …). */
  meta_field_kinds?: string[];
  refusals: Array<{ reason: string; count: number; example: string }>;
  transfer_mode: string | null;
  fingerprint_stale: number;
  batch_id: number | null;
  /** Files the scan passed over because this source already brought them into the library. */
  already_in_library?: number;
  /** Files that are not photos or videos, by what becomes of them. */
  left_out?: { companions?: number; archives?: number; videos?: number; other?: number };
  /** The photos to bring in by kind of file (extension in capitals), most first. */
  file_kinds?: Array<{ kind: string; count: number }>;
}

export interface Axis {
  done: number;
  total: number;
}

export interface PlanStatus {
  stage: Stage;
  job_state: string;
  substage: string | null;
  axes: { work: Axis; catalog: Axis };
  eta: { seconds: number | null; files_left: number; bytes_left: number } | null;
  last_refusal: string | null;
  last_refusal_at_unix?: number | null;
  companions: number;
  companion_refusals: number;
  /** Files Go found to be exact copies of photos already placed, so did not import again. */
  copies_not_imported?: number;
}

export interface LrcNoticeView {
  choice: string;
  image_files_display: string;
  signals?: string[];
  bring_all: boolean;
  locked: boolean;
}

const stageRank: Record<Stage, number> = { scan: 0, review: 1, go: 2, done: 3 };
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function planCounts(plan: PlanView | null): { bringIn: number; held: number; declined: number } {
  const t = plan?.totals;
  return {
    bringIn: num(t?.import_new) + num(t?.import_replace),
    held: num(t?.hold_review),
    declined: num(t?.decline_skip) + num(t?.decline_harvest),
  };
}

/** The stage the plan shows, raised (never lowered) by what the beats say. */
export function raisedStage(planStage: Stage | null, scanBeat: JobProgress | null, goBeat: JobProgress | null): Stage | null {
  let stage = planStage;
  const raise = (to: Stage) => {
    if (stage === null || stageRank[to] > stageRank[stage]) stage = to;
  };
  if (scanBeat) {
    if (scanBeat.state === 'done') raise('review');
    else if (scanBeat.state === 'running' || scanBeat.state === 'paused') raise('scan');
  }
  if (goBeat) {
    if (goBeat.state === 'done') raise('done');
    else if (goBeat.state === 'running' || goBeat.state === 'paused') raise('go');
  }
  return stage;
}

export function positionOf(stage: Stage | null): Position {
  if (stage === 'done') return 'end';
  return stage ?? 'scan';
}

const counted = (s: string | null | undefined): JobState =>
  s === 'running' || s === 'paused' || s === 'failed' || s === 'cancelled' ? s : 'none';

export interface JobInputs {
  position: Position;
  stage: Stage | null;
  queueState: string | null;
  scanBeat: JobProgress | null;
  goBeat: JobProgress | null;
  status: PlanStatus | null;
}

/** The state of the job that belongs to the position. */
export function jobStateAt(j: JobInputs): JobState {
  const polled = j.status?.job_state ?? null;
  switch (j.position) {
    case 'scan':
      if (j.queueState === 'scanning') return 'running';
      if (j.scanBeat) return counted(j.scanBeat.state);
      return j.stage === 'scan' ? counted(polled) : 'none';
    case 'review':
      return polled === 'running' || polled === 'paused' ? 'none' : counted(polled);
    case 'go':
      return counted(j.goBeat ? j.goBeat.state : polled);
    default:
      return 'none';
  }
}

export interface RefusalInputs {
  position: Position;
  stage: Stage | null;
  status: PlanStatus | null;
  scanStartError: string | null;
  goStartError: string | null;
  hasPlan: boolean;
  entryFailure: string | null;
}

export function refusalAt(r: RefusalInputs): string | null {
  const failed = r.status?.job_state === 'failed' ? (r.status.last_refusal ?? null) : null;
  if (r.position === 'scan') {
    if (failed && (r.stage === 'scan' || r.stage === null)) return failed;
    if (r.scanStartError) return r.scanStartError;
    if (!r.hasPlan) return r.entryFailure;
    return null;
  }
  if (r.position === 'review' || r.position === 'go') return failed ?? r.goStartError;
  return null;
}

export interface CardState {
  pill: string;
  pillState: string;
  mode: StepMode;
  sentence: string;
}

/** Whether a finished scan left nothing to bring in, so Go has nothing to do. */
export function nothingToImport(plan: PlanView | null): boolean {
  if (!plan) return false;
  const c = planCounts(plan);
  return c.bringIn + c.held === 0;
}

/**
 * Whether a scan that left nothing to bring in still found details (dates, places, captions…)
 * on declined copies that the photos already in the library lack: then there is a step to
 * run, which copies no file and only adds those details.
 */
export function detailsToAdd(plan: PlanView | null): boolean {
  return nothingToImport(plan) && num(plan!.totals.decline_harvest) > 0 && num(plan!.meta_fields_planned) > 0;
}

/** The button of that step, in the words of the sentence above it. */
export function addDetailsLabel(kinds: string[] | undefined, photos: number): string {
  return `Add ${detailKindsInWords(kinds)} to ${grouped(photos)} ${photos === 1 ? 'photo' : 'photos'} you already have`;
}

/** What a scan that found nothing to bring in says, in place of the import button. */
export function nothingToImportSentence(plan: PlanView, kind: EntryKind): string {
  const known = num(plan.already_in_library);
  const declined = planCounts(plan).declined;
  if (known > 0 && declined === 0) return `Every photo in this ${kind} is already in your library. There is nothing new to import.`;
  if (known > 0 || declined > 0) return `Every photo in this ${kind} is already in your library, or a copy of one. There is nothing new to import.`;
  return `The scan found no photos or videos in this ${kind} that Orrerium can import. Nothing was copied.`;
}

export interface StateInputs {
  position: Position;
  job: JobState;
  refusal: string | null;
  offlineDrive: string | null;
  windingDown: boolean;
  lrcPending: boolean;
  stage: Stage | null;
  substage: string | null;
  transferMode: 'copy' | 'move';
  kind: EntryKind;
  landed: number;
  notLanded: number;
  /** The finished scan left nothing to bring in. */
  nothingNew?: boolean;
  /** ... but details of declined copies to add to photos already in the library. */
  detailsToAdd?: boolean;
}

const is = (count: number) => (count === 1 ? 'is' : 'are');

export function stopSentence(position: Position, failed: boolean): string {
  switch (position) {
    case 'scan':
      return `${failed ? 'The scan stopped with an error.' : 'The scan was stopped before it finished.'} Orrerium has copied nothing.`;
    case 'review':
      return 'Orrerium did not start the import. It has copied nothing.';
    default:
      return `${failed ? 'The import stopped with an error.' : 'The import was stopped before it finished.'} The files Orrerium already placed are safe.`;
  }
}

/** The first matching row of the card's state table. */
export function cardState(s: StateInputs): CardState {
  const atEnd = s.position === 'end';
  if (s.offlineDrive !== null && !atEnd) {
    return {
      pill: 'Not connected',
      pillState: 'warn',
      mode: 'offline',
      sentence: `${s.offlineDrive || 'The drive'} is not connected. Plug it in and this card carries on.`,
    };
  }
  if (s.windingDown && (s.job === 'running' || s.job === 'paused')) {
    return { pill: 'Finishing…', pillState: 'warn', mode: 'running', sentence: 'Finishing the current batch (up to 5 s). It continues on its own.' };
  }
  if (s.lrcPending && (s.stage === null || s.stage === 'scan' || s.stage === 'review')) {
    return { pill: 'Needs your decision', pillState: 'warn', mode: 'decision', sentence: 'The scan is waiting for your answer. Orrerium has copied nothing.' };
  }
  const stopped =
    s.job === 'failed' || s.job === 'cancelled' || (s.refusal !== null && s.job === 'none') || (s.position === 'go' && s.job === 'none');
  if (stopped && !atEnd) {
    const failed = s.job !== 'cancelled';
    let sentence: string;
    if (s.refusal !== null) {
      sentence = (s.position === 'review' ? 'Orrerium did not start the import: ' : 'Orrerium stopped: ') + s.refusal;
    } else sentence = stopSentence(s.position, s.job === 'failed');
    return { pill: 'Stopped', pillState: failed ? 'failed' : 'cancelled', mode: 'stopped', sentence };
  }
  switch (s.position) {
    case 'scan':
      if (s.job === 'running') return { pill: 'Scanning', pillState: 'scanning', mode: 'running', sentence: 'Orrerium is scanning. It copies nothing during a scan.' };
      if (s.job === 'paused') return { pill: 'Scan paused', pillState: 'paused', mode: 'paused', sentence: 'The scan is paused. Orrerium has copied nothing.' };
      return { pill: 'Queued', pillState: 'queued', mode: 'idle', sentence: 'Orrerium has not scanned this yet. It copies nothing until you say so.' };
    case 'review':
      if (s.nothingNew && s.detailsToAdd)
        return {
          pill: 'Details to add',
          pillState: 'running',
          mode: 'idle',
          sentence: 'The scan is finished. There is no new photo here, but some copies carry details your photos lack. Orrerium adds them only when you say so.',
        };
      if (s.nothingNew) return { pill: 'Nothing to import', pillState: 'done', mode: 'idle', sentence: 'The scan is finished. There is nothing new here for your library.' };
      return { pill: 'Ready to import', pillState: 'running', mode: 'idle', sentence: 'The scan is finished. Orrerium copies nothing until you start the import.' };
    case 'go':
      if (s.job === 'paused') return { pill: 'Import paused', pillState: 'paused', mode: 'paused', sentence: 'The import is paused. The files Orrerium already placed are safe.' };
      if (s.substage === 'staging') return { pill: 'Reading the archive', pillState: 'running', mode: 'running', sentence: 'Orrerium is reading the archive. Nothing is in your library yet.' };
      return {
        pill: 'Copying',
        pillState: 'running',
        mode: 'running',
        sentence:
          s.transferMode === 'move'
            ? 'Orrerium is copying files into your library. Then Orrerium clears out each source file whose copy it has checked.'
            : 'Orrerium is copying files into your library.',
      };
    default:
      if (s.notLanded > 0) {
        return {
          pill: `Finished · ${grouped(s.notLanded)} not imported`,
          pillState: 'warn',
          mode: 'idle',
          sentence: `${grouped(s.notLanded)} ${plural(s.notLanded, 'photo')} from this ${s.kind} ${is(s.notLanded)} not in your library. The reasons are under Import.`,
        };
      }
      return { pill: 'Finished', pillState: 'done', mode: 'idle', sentence: `Every photo from this ${s.kind} is in your library.` };
  }
}

// ---- the filed axis ----

const axisOf = (v: unknown): Axis | null => {
  if (!v || typeof v !== 'object') return null;
  const a = v as Record<string, unknown>;
  return typeof a.done === 'number' && typeof a.total === 'number' ? { done: a.done, total: a.total } : null;
};

/** The Go beat's catalog axis: `detail.axes.catalog` or `detail.catalog`. */
/** What a running step's card shows: its beat, or the plan's own counts before the first beat. */
export interface StepProgress {
  state: string;
  done: number;
  total: number;
  rate?: number | null;
  eta_secs: number | null;
}

/**
 * A step's progress. The time left is the job's own figure once it has one; until then the
 * plan's estimate, which the plan's run gives once it has handled enough files to judge by,
 * long before the job's figure (which waits out its first half minute).
 */
export function stepProgress(beat: JobProgress | null, status: PlanStatus | null, jobState: JobState): StepProgress {
  const planSeconds = typeof status?.eta?.seconds === 'number' ? status.eta.seconds : null;
  if (beat) {
    const own = typeof beat.eta_secs === 'number' ? beat.eta_secs : null;
    return { state: beat.state, done: beat.done, total: beat.total, rate: beat.rate, eta_secs: own ?? (beat.state === 'running' ? planSeconds : null) };
  }
  const w = status?.axes.work;
  return { state: jobState === 'none' ? 'queued' : jobState, done: w?.done ?? 0, total: w?.total ?? 0, eta_secs: planSeconds };
}

export function beatCatalogAxis(beat: JobProgress | null): Axis | null {
  const d = beat?.detail;
  if (!d) return null;
  return axisOf((d.axes as Record<string, unknown> | undefined)?.catalog) ?? axisOf(d.catalog);
}

export function filedAxis(status: PlanStatus | null, goBeat: JobProgress | null, bringIn: number, held: number): Axis | null {
  if (status?.stage === 'done') return status.axes.catalog;
  const fromBeat = beatCatalogAxis(goBeat);
  if (fromBeat) return fromBeat;
  const committed = goBeat?.detail?.rows_committed;
  if (typeof committed === 'number') {
    const statusTotal = status?.axes.catalog.total ?? 0;
    let total = statusTotal > 0 ? statusTotal : bringIn + held;
    if (total !== 0) total = Math.max(total, committed);
    return { done: committed, total };
  }
  return status?.axes.catalog ?? null;
}

export function landedOf(filed: Axis | null, held: number, stage: Stage | null): { landed: number; notLanded: number } {
  if (!filed) return { landed: 0, notLanded: 0 };
  return {
    landed: Math.max(0, filed.done - held),
    notLanded: stage === 'done' ? Math.max(0, filed.total - filed.done) : 0,
  };
}

// ---- beats ----

export type BeatKind = 'scan' | 'go' | null;

/** Whether an import_plan beat belongs to this entry, and to which of its jobs. */
export function beatKindFor(beat: JobProgress, kind: EntryKind, id: number, jobIds: { scan: number | null; go: number | null }): BeatKind {
  if (beat.kind !== 'import_plan') return null;
  const d = beat.detail ?? {};
  const mine = beat.job_id === jobIds.scan || beat.job_id === jobIds.go || (d.entry_kind === kind && d.entry_id === id);
  if (!mine) return null;
  if (beat.job_id === jobIds.scan) return 'scan';
  if (beat.job_id === jobIds.go) return 'go';
  if (d.stage === 'scan' || d.stage === 'review') return 'scan';
  if (d.stage === 'go' || d.stage === 'done') return 'go';
  if (d.phase === 'scanning') return 'scan';
  if (d.phase === 'executing') return 'go';
  if (d.substage === 'staging' || d.substage === 'placing') return 'go';
  return null;
}

// ---- title, kind and chip ----

export function cardTitle(path: string): string {
  const trimmed = path.replace(/\/+$/, '');
  if (path === '') return 'Untitled';
  if (trimmed === '') return '/';
  return trimmed.slice(trimmed.lastIndexOf('/') + 1) || trimmed;
}

export function kindLabel(kind: EntryKind, path: string, archiveKind: string | null): string {
  if (kind === 'folder') return 'Folder';
  const ext = /\.([a-z0-9]+)$/i.exec(path)?.[1]?.toLowerCase() ?? '';
  if (ext === 'cbz') return 'CBZ archive';
  if (ext === 'cbr') return 'CBR archive';
  if (ext === 'rar' || archiveKind === 'rar') return 'RAR archive';
  return 'ZIP archive';
}

export function transferChip(mode: 'copy' | 'move' | null): { label: string; title: string } | null {
  if (mode === 'copy') return { label: 'Copy', title: 'Copies: the source files stay where they are' };
  if (mode === 'move') return { label: 'Move', title: 'Moves: once Orrerium checks each copy, the source file goes to the Trash' };
  return null;
}

export const asMode = (v: unknown): 'copy' | 'move' | null => {
  const t = typeof v === 'string' ? v.trim().toLowerCase() : '';
  return t === 'copy' || t === 'move' ? t : null;
};

// ---- step summaries ----

export function durationWords(seconds: number): string {
  if (seconds < 45) return 'under a minute';
  if (seconds < 3600) return `${Math.max(1, Math.round(seconds / 60))} min`;
  const h = Math.floor(seconds / 3600);
  const m = Math.round((seconds - h * 3600) / 60);
  return `${h} h ${String(m).padStart(2, '0')} min`;
}

export function scanSummary(entryTotal: number, plan: PlanView | null, photosOnly: boolean): string {
  const c = planCounts(plan);
  const known = num(plan?.already_in_library);
  const planned = plan ? c.bringIn + c.declined + c.held + known : -1;
  const found = Math.max(entryTotal, planned);
  const parts: string[] = [];
  if (found >= 0) parts.push(`${grouped(found)} ${plural(found, 'file')} found`);
  if (plan) {
    if (known > 0) parts.push(`${grouped(known)} already in your library`);
    if (c.bringIn > 0 || known === 0) parts.push(`${grouped(c.bringIn)} new`);
    if (c.declined > 0) parts.push(`${grouped(c.declined)} declined`);
    if (c.held > 0) parts.push(`${grouped(c.held)} ${c.held === 1 ? 'needs' : 'need'} your judgement`);
  }
  if (photosOnly) parts.push('previews skipped');
  return parts.join(' · ');
}

export function reviewSummary(bringIn: number, mode: 'copy' | 'move'): string {
  return `${grouped(bringIn)} ${plural(bringIn, 'photo')} to bring in · ${mode === 'move' ? 'Move' : 'Copy'}`;
}

export interface ImportSummaryInputs {
  landed: number;
  notLanded: number;
  stageDone: boolean;
  sizeBytes: number | null;
  seconds: number | null;
  companions: number;
  /** Files Go found to be exact copies of photos already placed, so it did not import them. */
  copies?: number;
}

/**
 * The import step's line. It accounts for every photo the review said it would bring in: the
 * ones placed, the exact copies Go passed over and the ones that did not get there.
 */
export function importSummary(s: ImportSummaryInputs): string {
  const copies = s.copies ?? 0;
  const copiesPart = copies > 0 ? `${grouped(copies)} ${copies === 1 ? 'was a copy of a photo' : 'were copies of photos'} already placed` : '';
  if (s.stageDone && s.notLanded > 0) {
    const copiesLine = copiesPart ? ` ${copiesPart.charAt(0).toUpperCase()}${copiesPart.slice(1)}.` : '';
    return `${grouped(s.landed)} ${plural(s.landed, 'photo')} ${is(s.landed)} in your library. ${grouped(s.notLanded)} did not get there.${copiesLine}`;
  }
  const parts = [`${grouped(s.landed)} ${plural(s.landed, 'photo')} placed`];
  if (copiesPart) parts.push(copiesPart);
  if (s.sizeBytes !== null && s.sizeBytes > 0) parts.push(formatBytes(s.sizeBytes));
  if (s.seconds !== null && s.seconds >= 0) parts.push(`took ${durationWords(s.seconds)}`);
  if (s.companions > 0) parts.push(`${grouped(s.companions)} companion ${plural(s.companions, 'file')} travelled with them`);
  return parts.join(' · ');
}

const categoryWords: Record<string, [string, string]> = {
  library: ['photo filed by date', 'photos filed by date'],
  raw: ['RAW file', 'RAW files'],
  video: ['video', 'videos'],
  memes: ['likely meme', 'likely memes'],
  screenshots: ['likely screenshot', 'likely screenshots'],
  unsure: ['photo for you to sort', 'photos for you to sort'],
  boarding_passes: ['boarding pass', 'boarding passes'],
  tickets: ['ticket', 'tickets'],
  other: ['Photoshop file', 'Photoshop files'],
};

/**
 * The categories line of the review in words: where the photos to bring in are expected to
 * be filed. Each kind is named, and the parts add up to the photos to bring in.
 */
export function categoriesLine(categories: Array<{ code: string; count: number }>, toBringIn: number): string {
  if (categories.length === 0) return '';
  const parts = categories.map((c) => {
    const words = categoryWords[c.code];
    return words ? `${grouped(c.count)} ${c.count === 1 ? words[0] : words[1]}` : `${grouped(c.count)} ${c.code.replace(/_/g, ' ')}`;
  });
  const named = categories.reduce((sum, c) => sum + num(c.count), 0);
  const rest = toBringIn - named;
  if (rest > 0) parts.push(`${grouped(rest)} not sorted in advance`);
  return `Of the ${grouped(Math.max(toBringIn, named))} to bring in: ${parts.join(' · ')}.`;
}

/** Kinds of details in the review's words, as one list: "dates, places and keywords". */
export function detailKindsInWords(kinds: string[] | undefined): string {
  const named = (kinds ?? []).filter((k) => k.length > 0);
  return named.length === 0 ? 'details' : named.length === 1 ? named[0] : `${named.slice(0, -1).join(', ')} and ${named[named.length - 1]}`;
}

/**
 * What the merge of declined copies will write into photos already in the library, every
 * kind named: "Orrerium will add dates, places and keywords to 23 photos you already have."
 */
export function mergedDetailsLine(kinds: string[] | undefined, photos: number): string {
  if (photos <= 0) return '';
  return `Orrerium will add ${detailKindsInWords(kinds)} to ${grouped(photos)} ${photos === 1 ? 'photo' : 'photos'} you already have. Nothing is lost.`;
}

/** The photos to bring in, by kind of file: "By kind of file: 10 JPG · 1 GIF · 1 WEBP." */
export function fileKindsLine(kinds: Array<{ kind: string; count: number }> | undefined): string {
  if (!kinds || kinds.length === 0) return '';
  return `By kind of file: ${kinds.map((k) => `${grouped(num(k.count))} ${k.kind}`).join(' · ')}.`;
}

/** What becomes of the files of a source that are not photos or videos. */
export function leftOutLines(plan: PlanView, kind: EntryKind): string[] {
  const l = plan.left_out ?? {};
  const lines: string[] = [];
  const companions = num(l.companions);
  const archives = num(l.archives);
  const other = num(l.other);
  if (companions > 0)
    lines.push(
      `${grouped(companions)} side ${plural(companions, 'file')} (.json, .xmp and the like) ${companions === 1 ? 'is' : 'are'} not imported on ${companions === 1 ? 'its' : 'their'} own: each travels with the photo it belongs to.`,
    );
  if (archives > 0)
    lines.push(
      `${grouped(archives)} ${plural(archives, 'archive')} in this ${kind} ${archives === 1 ? 'is' : 'are'} not opened. To import what is inside, add ${archives === 1 ? 'it' : 'each one'} with Add an archive.`,
    );
  // Videos left out because this library imports photos only are videos all the same.
  const videos = num(l.videos);
  if (videos > 0)
    lines.push(
      `${grouped(videos)} ${plural(videos, 'video')} ${videos === 1 ? 'stays' : 'stay'} where ${videos === 1 ? 'it is' : 'they are'}: this library leaves videos out of its imports.`,
    );
  if (other > 0)
    lines.push(`${grouped(other)} other ${plural(other, 'file')} ${other === 1 ? 'is' : 'are'} not a photo or video and ${other === 1 ? 'stays' : 'stay'} where ${other === 1 ? 'it is' : 'they are'}.`);
  return lines;
}

/** The finish's word on files Go found to be exact copies of photos already placed. */
export function copiesNotImportedSentence(copies: number, kind: EntryKind): string {
  const one = copies === 1;
  return `${grouped(copies)} ${plural(copies, 'file')} in this ${kind} ${one ? 'was an exact copy' : 'were exact copies'} of ${one ? 'a photo' : 'photos'} already in your library, so Orrerium did not import ${one ? 'it' : 'them'} again.`;
}

export function goButtonLabel(bringIn: number, mode: 'copy' | 'move'): string {
  const head = `Copy ${grouped(bringIn)} ${plural(bringIn, 'photo')}`;
  return mode === 'move' ? `${head}, then clear out the source files` : `${head} into the library`;
}

export function filedCaption(done: number, total: number, mode: 'copy' | 'move'): string {
  const head = total > 0 ? `${grouped(done)} of ${grouped(total)} photos filed in your library` : `${grouped(done)} ${plural(done, 'photo')} filed in your library`;
  return mode === 'move' ? `${head}. Then Orrerium clears out each source file whose copy it has checked.` : head;
}

export function scanTelemetryCaption(t: Record<string, unknown>): string {
  const sub = typeof t.current_subfolder === 'string' && t.current_subfolder ? t.current_subfolder : '…';
  const found = num(t.eligible_found);
  let text = `Looking in ${sub} · ${grouped(num(t.files_seen))} seen · ${grouped(found)} ${plural(found, 'photo')} found`;
  if (num(t.already_imported_skipped) > 0) text += ` · ${grouped(num(t.already_imported_skipped))} already in your library`;
  return text;
}

// ---- Lightroom ----

export function lrcNote(n: LrcNoticeView, tense: 'past' | 'present' | 'future'): string | null {
  const folder = n.image_files_display ? ` in ${n.image_files_display}` : '';
  if (n.choice === 'photos_only') {
    if (tense === 'past') return `Orrerium scanned only the photographs${folder}. It skipped the previews and thumbnails.`;
    if (tense === 'future') return `Orrerium will scan only the photographs${folder}. It will skip the previews and thumbnails.`;
    return `Orrerium is scanning only the photographs${folder}. It skips the previews and thumbnails.`;
  }
  if (n.choice === 'everything') {
    if (tense === 'past') return 'Orrerium scanned everything here, previews included.';
    if (tense === 'future') return 'Orrerium will scan everything here, previews included.';
    return 'Orrerium is scanning everything here, previews included.';
  }
  return null;
}

export function lrcBody(n: Pick<LrcNoticeView, 'image_files_display'>, kind: EntryKind): string {
  const opening = `This ${kind} holds a Lightroom Classic catalog.`;
  const folder = n.image_files_display.trim();
  if (folder) {
    return `${opening} The photographs are in ${folder}. The rest is previews and thumbnails, often hundreds of thousands of files.`;
  }
  return `${opening} Orrerium could not find the "Image Files" folder that normally holds the photographs. Most of what is here is previews and thumbnails.`;
}

/** The sentence under the decided card's box once a change of the switch was saved. */
export const lrcSavedLine = (bringAll: boolean): string =>
  bringAll ? 'Saved. Orrerium will bring in everything the Lightroom catalog knows.' : 'Saved. Orrerium will bring in the usual details only.';

/** The Lightroom option of Processing Accepted Images, as its box and the run's record name it. */
export const lightroomOptionLabel = (bringAll: boolean): string =>
  bringAll ? 'Bring in everything the Lightroom catalog knows' : 'Bring in the details found in the Lightroom catalog';

/** What the Lightroom catalogs of an import plan yielded (`lightroom_harvest_summary`). */
export interface LightroomSummary {
  catalogs: number;
  images: number;
  matched: number;
  notes: string[];
}

/** The Lightroom option is offered only when the catalogs matched a file of the import. */
export const lightroomOffered = (summary: LightroomSummary | null): boolean => summary !== null && num(summary.matched) > 0;

/**
 * The history line of an import whose batch recorded a Lightroom decision; null when the
 * record is missing, not JSON, or not a decision.
 */
export function lightroomHistoryLine(json: string | null | undefined): string | null {
  if (typeof json !== 'string' || json.trim() === '') return null;
  let d: unknown;
  try {
    d = JSON.parse(json);
  } catch {
    return null;
  }
  if (d === null || typeof d !== 'object' || Array.isArray(d)) return null;
  const r = d as Record<string, unknown>;
  if (r.scope !== 'photos_only' && r.scope !== 'everything') return null;
  return [
    'Lightroom Classic',
    r.scope === 'photos_only' ? 'scanned only the photographs' : 'scanned everything, previews included',
    r.bring_all === true ? 'brought in everything the catalog knows' : 'brought in the usual details',
    r.sidecars === true ? 'wrote XMP sidecar files' : 'no XMP sidecar files',
  ].join(' · ');
}

// ---- the failures list ----

export function retryAnswer(count: number, kind: EntryKind): string {
  if (count === 0) return 'Orrerium put nothing back. Each of these files has already been tried as many times as Orrerium allows.';
  if (count === 1) return `1 file is back on the list. To bring it in now, remove this card and add the ${kind} again.`;
  return `${grouped(count)} files are back on the list. To bring them in now, remove this card and add the ${kind} again.`;
}

export interface FailedRow {
  name: string;
  rel_path: string;
  bytes: number;
  reason_code: string;
  sentence: string;
  thumb_path: string | null;
  detail: string | null;
}

export interface FailedPage {
  total: number;
  rows: FailedRow[];
  counts_by_reason: Array<{ code: string; label: string; count: number }>;
  retryable: number;
}

/** How the reason filter is offered: not at all, as radio buttons, or as a drop-down list. */
export function reasonFilterForm(reasons: number): 'none' | 'radio' | 'select' {
  if (reasons <= 1) return 'none';
  return reasons <= 4 ? 'radio' : 'select';
}

/** The text "Copy the details" puts on the clipboard. */
export function detailsText(rows: FailedRow[]): string {
  const head = `${grouped(rows.length)} ${plural(rows.length, 'file')} did not get into the library.`;
  const lines = rows.map((r) => `${r.rel_path ? `${r.rel_path}/` : ''}${r.name}: ${r.detail || r.sentence}`);
  return [head, ...lines].join('\n');
}

export const DETAILS_ROW_CAP = 50_000;

/** Reads every failed row 200 at a time, stopping at an empty page, at the total or at the cap. */
export async function allFailedRows(fetchPage: (offset: number, limit: number) => Promise<FailedPage>): Promise<FailedRow[]> {
  const rows: FailedRow[] = [];
  for (;;) {
    const page = await fetchPage(rows.length, 200);
    if (page.rows.length === 0) break;
    rows.push(...page.rows);
    if (rows.length >= page.total || rows.length >= DETAILS_ROW_CAP) break;
  }
  return rows.slice(0, DETAILS_ROW_CAP);
}

/** The tile shown for a failed row without a thumbnail: its kind and its extension in capitals. */
export function fileTile(name: string): { kind: 'photo' | 'raw' | 'video' | 'other'; ext: string } {
  const ext = (/\.([a-z0-9]+)$/i.exec(name)?.[1] ?? '').toUpperCase();
  const lower = ext.toLowerCase();
  const raws = ['cr2', 'cr3', 'nef', 'arw', 'dng', 'orf', 'rw2', 'raf', 'srw', 'pef', 'nrw', 'x3f', '3fr', 'iiq', 'rwl'];
  const videos = ['mp4', 'mov', 'm4v', 'avi', 'mkv', 'mts', 'm2ts', '3gp', 'webm', 'wmv'];
  const photos = ['jpg', 'jpeg', 'png', 'heic', 'heif', 'avif', 'webp', 'gif', 'tif', 'tiff', 'bmp', 'jxl', 'psd'];
  if (raws.includes(lower)) return { kind: 'raw', ext };
  if (videos.includes(lower)) return { kind: 'video', ext };
  if (photos.includes(lower)) return { kind: 'photo', ext };
  return { kind: 'other', ext };
}

/** The jobs_recent row to resume for a step, when the card remembers no job id. */
export function pausedJobFor(
  recent: Array<{ id: number; kind: string; state: string; params_json?: string | null }>,
  planId: number,
  step: 'scan' | 'go',
): number | null {
  for (const job of recent) {
    if (job.kind !== 'import_plan' || job.state !== 'paused') continue;
    let params: Record<string, unknown> = {};
    try {
      params = JSON.parse(String(job.params_json ?? '{}')) as Record<string, unknown>;
    } catch {
      continue;
    }
    if (params.plan_id !== planId) continue;
    if ((params.mode === 'scan') === (step === 'scan')) return job.id;
  }
  return null;
}

// ---- carrying on by itself ----

export interface AdvanceInputs {
  position: Position;
  /** A job of this card runs or is paused, or one of its commands is being sent. */
  busy: boolean;
  /** Another job holds the work gate, or the library cannot take new photos now. */
  blocked: boolean;
  scanFailed: boolean;
  /** Its scan was started: a card still at the scan step waits for the plan to say so. */
  scanStarted: boolean;
  /** The plan as last read is at its review (the position may run ahead of it on a beat). */
  planReviewed: boolean;
  /** Files the plan brings in or holds for a look. */
  toImport: number;
  /** A question waits for the user (a Lightroom catalog). */
  question: boolean;
}

/**
 * What a card the queue handed on to does next ("Start the next one automatically"): scan
 * when it has not been scanned, import when its scan needs no answer from the user, wait
 * while something else runs, and stop (leaving the card to the user) otherwise: after a
 * failed scan, with a question waiting, with nothing to import, or once its import began.
 */
export function advanceStep(a: AdvanceInputs): 'scan' | 'go' | 'wait' | 'stop' {
  if (a.position === 'go' || a.position === 'end') return 'stop';
  if (a.busy || a.blocked) return 'wait';
  if (a.position === 'scan') return a.scanFailed ? 'stop' : a.scanStarted ? 'wait' : 'scan';
  if (!a.planReviewed) return 'wait';
  return a.question || a.toImport === 0 ? 'stop' : 'go';
}

/**
 * The queue entries to try after `finished` has imported, in queue order: those after it,
 * then those before it. The page starts the first whose import has not begun.
 */
export function entriesAfter<T extends { kind: EntryKind; id: number }>(entries: readonly T[], finished: { kind: EntryKind; id: number }): T[] {
  const at = entries.findIndex((e) => e.kind === finished.kind && e.id === finished.id);
  if (at < 0) return [...entries];
  return [...entries.slice(at + 1), ...entries.slice(0, at)];
}
