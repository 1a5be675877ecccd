// What the "Copy merged details into the photo files" panel reads from the back end, the
// loop that copies everything owed, and the panel's wording rules.

import { errorText } from '../../lib/format';
import { n } from './xsides';

export interface WriteBackStatus {
  photos_owed: number;
  fields_owed: number;
  written_embedded: number;
  written_sidecar: number;
  written_both: number;
  refused: number;
  last_run_id: number;
}

/** One run's result, and also the sum of the runs of one copy. */
export interface WriteBackRun {
  run_id: number;
  photos_examined: number;
  fields_written: number;
  into_original: number;
  sidecar_only: number;
  already_there: number;
  missing: number;
  failed: number;
  notes: string[];
}

export const MAX_RUNS = 200;
export const MAX_NOTES = 50;

const COUNTS = ['photos_examined', 'fields_written', 'into_original', 'sidecar_only', 'already_there', 'missing', 'failed'] as const;

export function emptyRun(): WriteBackRun {
  return { run_id: 0, photos_examined: 0, fields_written: 0, into_original: 0, sidecar_only: 0, already_there: 0, missing: 0, failed: 0, notes: [] };
}

function add(total: WriteBackRun, run: WriteBackRun): void {
  for (const key of COUNTS) total[key] += Number(run[key] ?? 0);
  if (run.run_id) total.run_id = run.run_id;
  for (const note of run.notes ?? []) {
    if (total.notes.length >= MAX_NOTES) break;
    total.notes.push(note);
  }
}

export interface CopyOutcome {
  report: WriteBackRun;
  /** The refusal or failure that ended the loop early, in the back end's words. */
  failure: string | null;
}

/**
 * Runs the write-back again and again until a run examines no photo, at most MAX_RUNS times,
 * adding the runs up. A photo whose file is missing, or that was refused, stays owed and is
 * examined by every run: when a run after the first leaves the owed count where it was, the
 * next would only repeat it, so the loop ends there without counting that repeat a second
 * time. `owed` reads the number of fields still owed (null when it cannot be read, and then
 * only the rule of the empty run applies).
 */
export async function copyAll(apply: () => Promise<WriteBackRun>, owed: () => Promise<number | null>): Promise<CopyOutcome> {
  const report = emptyRun();
  let before = await owed();
  for (let i = 0; i < MAX_RUNS; i++) {
    let run: WriteBackRun;
    try {
      run = await apply();
    } catch (reason) {
      return { report, failure: failureText(reason) || errorText(reason) };
    }
    if (!(run.photos_examined > 0)) break;
    const after = await owed();
    const shrank = before === null || after === null || after < before;
    if (i > 0 && !shrank) break;
    add(report, run);
    if (!shrank) break;
    before = after;
  }
  return { report, failure: null };
}

export const checkingLine = 'Checking what is still owed to your best copies…';
export const unreadableStatus = 'This could not be read.';
export const nothingWaiting = 'Nothing is waiting. Merge some duplicates above and this will have work to do.';
export const caption =
  'Adds only. Nothing the file already says is changed or removed, no pixel is touched, and every write can be undone. A photo with a protected copy gets its details in that file; a photo without one gets them in its library file.';
export const description =
  'The second half of the merge — the details a duplicate gave your photo, written into the photograph itself and its xside (an XML sidecar file).';
export const xsideOnlyTip =
  'RAW files and JPEGs that already carry an XMP packet are never rewritten — the detail goes to the xside beside them instead.';
export const leftAloneTip = 'The file already said something, so Orrerium did not overwrite it. Each one has a recorded reason.';

/** A failure in the back end's own words (a preview Error's without "Error: "); empty when it has none. */
export function failureText(reason: unknown): string {
  const text = reason instanceof Error ? reason.message : typeof reason === 'string' ? reason : '';
  return text.replace(/^Error:\s*/, '').trim();
}

export function statusFailure(reason: unknown): string {
  return failureText(reason) || unreadableStatus;
}

export interface Chip {
  label: string;
  value: string;
  tone: 'neutral' | 'good' | 'warn';
  title: string;
}

export function statusChips(s: WriteBackStatus): Chip[] {
  const chips: Chip[] = [
    { label: 'Photos with details to carry', value: n(s.photos_owed), tone: 'neutral', title: '' },
    { label: 'Details waiting', value: n(s.fields_owed), tone: 'neutral', title: '' },
    { label: 'Written into the file', value: n(Number(s.written_embedded ?? 0) + Number(s.written_both ?? 0)), tone: 'good', title: '' },
    { label: 'Xside only', value: n(s.written_sidecar), tone: 'neutral', title: xsideOnlyTip },
  ];
  if (s.refused > 0) chips.push({ label: 'Left alone', value: n(s.refused), tone: 'warn', title: leftAloneTip });
  return chips;
}

/** The report's sentences after a copy, in order. */
export function reportLines(r: WriteBackRun): string[] {
  const lines = [
    `Looked at ${n(r.photos_examined)} photo(s) · wrote ${n(r.fields_written)} detail(s) — ${n(r.into_original)} into the file itself, ${n(r.sidecar_only)} into an xside.`,
  ];
  const tail = [`${n(r.already_there)} detail(s) were already in the file and were left exactly as they were.`];
  if (r.missing > 0) tail.push(`${n(r.missing)} file(s) were not where the catalog said.`);
  if (r.failed > 0) tail.push(`${n(r.failed)} could not be written.`);
  lines.push(tail.join(' '));
  return lines;
}

export function notesTitle(r: WriteBackRun): string {
  return `What happened, file by file (${n(r.notes.length)} shown)`;
}

export function undoLine(putBack: number): string {
  return putBack > 0
    ? `${n(putBack)} file(s) put back exactly as they were.`
    : 'Nothing was put back — no verified backup from that run is still on disk.';
}

/** The run "Undo the last run" takes back: the one reported on screen, else the last one recorded. */
export function runToUndo(report: WriteBackRun | null, status: WriteBackStatus | null): number | null {
  if (report && report.run_id > 0) return report.run_id;
  if (status && status.last_run_id > 0) return status.last_run_id;
  return null;
}
