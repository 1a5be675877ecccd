// The History view's two upkeep cards, Reprocess library and Rebuild thumbnails: how a run
// stands, and the sentences each card shows when its job ends. The cards only show these.

import { errorText } from '../../lib/format';
import { grouped } from './importPage';

export type UpkeepState = 'idle' | 'running' | 'paused' | 'done' | 'cancelled' | 'failed';

export interface UpkeepRun {
  jobId: number | null;
  state: UpkeepState;
  done: number;
  total: number;
  /** The closing sentence once the job ended; empty before. */
  line: string;
}

export const idleRun = (): UpkeepRun => ({ jobId: null, state: 'idle', done: 0, total: 0, line: '' });

const count = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : 0);

/** What a finished reprocessing run did: only the parts that are not zero. */
export function reprocessDoneLine(report: Record<string, unknown> | null): string {
  const r = report ?? {};
  const parts = [
    [count(r.filled), 'photos prepared'],
    [count(r.meta_filled), 'got camera metadata'],
    [count(r.embedded), 'got their date and GPS written into the photo itself'],
    [count(r.date_mismatch), "kept their catalog date because the file's date disagreed"],
  ]
    .filter(([n]) => (n as number) > 0)
    .map(([n, words]) => `${grouped(n as number)} ${words}`);
  return parts.length === 0 ? 'Finished. Everything was already fully processed.' : `Finished. ${parts.join(', ')}.`;
}

/** What a finished thumbnail rebuild did. */
export function rebuildDoneLine(report: Record<string, unknown> | null): string {
  const r = report ?? {};
  const made = count(r.rebuilt);
  const failed = count(r.failed);
  const kept = count(r.not_replaced);
  // A file at a thumbnail's name that is not the thumbnail on record stays untouched; the user
  // hears of it, since its photo keeps showing that file.
  const keptLine =
    kept === 0
      ? ''
      : kept === 1
        ? ' 1 file where a thumbnail belongs was kept as it is: it is not the thumbnail Orrerium recorded.'
        : ` ${grouped(kept)} files where thumbnails belong were kept as they are: they are not the thumbnails Orrerium recorded.`;
  // A photo whose own file is not the one Orrerium recorded gets no picture made from it: its
  // tile keeps what it showed, and the user hears why.
  const refused = count(r.source_refused);
  const refusedLine =
    refused === 0
      ? ''
      : refused === 1
        ? ' 1 photo got no new thumbnail: its file is not the one Orrerium recorded, so no picture was made from it.'
        : ` ${grouped(refused)} photos got no new thumbnails: their files are not the ones Orrerium recorded, so no pictures were made from them.`;
  const notes = keptLine + refusedLine;
  if (made === 0 && failed === 0) return notes === '' ? 'Finished. There were no thumbnails to make.' : `Finished.${notes}`;
  const line = `Finished. ${grouped(made)} ${made === 1 ? 'thumbnail' : 'thumbnails'} made`;
  return (failed > 0 ? `${line}, ${grouped(failed)} could not be made.` : `${line}.`) + notes;
}

/**
 * The sentence of a failed run: the job's own error, or the card's fallback when the job
 * left none (the follower then reports the bare "job failed").
 */
export function failedLine(reason: unknown, fallback: string): string {
  const text = errorText(reason).trim();
  return text === '' || text === 'job failed' ? fallback : text;
}

export const UPKEEP_TEXTS = {
  reprocess: {
    title: 'Reprocess library',
    description: 'Remakes thumbnails, fingerprints and camera details for photos already in your library.',
    button: 'Reprocess library',
    stage: 'Reprocessing your library',
    stopQuestion: 'Stop reprocessing? Photos already done keep what they got. You can start again any time.',
    stopped: 'Stopped. Photos already done keep what they got. Press Reprocess library to go on.',
    failed: 'Reprocessing stopped before it finished. Press Reprocess library to try again.',
    doneLine: reprocessDoneLine,
  },
  rebuild: {
    title: 'Rebuild thumbnails',
    description: 'Makes every thumbnail again at the current size and quality. Your photos themselves are not changed.',
    button: 'Rebuild thumbnails',
    stage: 'Rebuilding thumbnails',
    stopQuestion: 'Stop the rebuild? Thumbnails already made are kept. You can start again any time.',
    stopped: 'Stopped. Thumbnails already made are kept. Press Rebuild thumbnails to start again.',
    failed: 'The thumbnail rebuild stopped before it finished. Press Rebuild thumbnails to try again.',
    doneLine: rebuildDoneLine,
  },
} as const;

export type UpkeepKind = keyof typeof UPKEEP_TEXTS;

/** The job kind each card runs. */
export const UPKEEP_JOB_KIND: Readonly<Record<UpkeepKind, string>> = { reprocess: 'backfill', rebuild: 'thumb_regen' };

export interface RecentJob {
  id: number;
  kind: string;
  state: string;
  progress_json?: string | null;
  error?: string | null;
}

/**
 * The run a card shows when it opens: the newest job of its kind when that one failed or
 * waits paused, whoever started it (an import tops up its thumbnails by itself), so its
 * sentence and its Resume are not lost; otherwise nothing. `rows` are jobs_recent's, newest first.
 */
export function runFromRecent(kind: UpkeepKind, rows: readonly RecentJob[] | null | undefined): UpkeepRun | null {
  const newest = (Array.isArray(rows) ? rows : []).find((r) => r && r.kind === UPKEEP_JOB_KIND[kind]);
  if (!newest || (newest.state !== 'failed' && newest.state !== 'paused')) return null;
  let progress: Record<string, unknown> = {};
  try {
    const parsed = JSON.parse(newest.progress_json ?? '{}');
    if (parsed && typeof parsed === 'object') progress = parsed as Record<string, unknown>;
  } catch {
    // A progress record that cannot be read shows no figures.
  }
  const done = count(progress.rebuilt) + count(progress.kept) + count(progress.failed);
  const total = count(progress.total) || done + count(progress.remaining);
  if (newest.state === 'paused') return { jobId: newest.id, state: 'paused', done, total, line: '' };
  return { jobId: newest.id, state: 'failed', done, total, line: failedLine(newest.error ?? '', UPKEEP_TEXTS[kind].failed) };
}

export interface UpkeepCommands {
  /** Starts the job, or resumes job `resumeId`; settles when it is done, paused or stopped. */
  follow: (resumeId: number | null, onBeat: (done: number, total: number, jobId: number) => void) => Promise<{ state: 'done' | 'cancelled' | 'paused'; report: Record<string, unknown>; job_id: number }>;
}

/**
 * Runs (or resumes) a card's job to where it settles and returns the run to show. `update`
 * receives the run while the job goes on.
 */
export async function followUpkeep(kind: UpkeepKind, run: UpkeepRun, commands: UpkeepCommands, update: (run: UpkeepRun) => void): Promise<UpkeepRun> {
  const texts = UPKEEP_TEXTS[kind];
  let current: UpkeepRun = { ...run, state: 'running', line: '' };
  update(current);
  try {
    const resumable = run.state === 'paused' || run.state === 'failed';
    const outcome = await commands.follow(resumable ? run.jobId : null, (done, total, jobId) => {
      current = { ...current, jobId, done, total };
      update(current);
    });
    const ended = { ...current, jobId: outcome.job_id };
    if (outcome.state === 'paused') return { ...ended, state: 'paused' };
    if (outcome.state === 'cancelled') return { ...ended, state: 'cancelled', line: texts.stopped };
    return { ...ended, state: 'done', line: texts.doneLine(outcome.report) };
  } catch (reason) {
    return { ...current, state: 'failed', line: failedLine(reason, texts.failed) };
  }
}
