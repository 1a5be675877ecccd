// Moving an import's source files to a folder of the user's choosing, and putting them back:
// what the History row offers, what the preview of a move says, and what a move or its undo
// reports while it runs and when it ends. The panel (SourceMovePanel.svelte) draws these.

import { formatBytes } from '../../lib/format';
import { grouped, plural } from './importPage';

export interface SourceMoveOffer {
  batch_id: number;
  state: string;
  offered_at: string;
}

export interface SourceMoveAnalysis {
  batch_id: number;
  destination: string;
  refusal: string;
  destination_reachable: boolean;
  same_volume: boolean;
  recorded_count: number;
  present_count: number;
  present_bytes: number;
  cross_volume_count: number;
  cross_volume_bytes: number;
  already_gone: number;
  already_moved_here: number;
  archive_sources: number;
  inside_library: number;
  linked_raw: number;
  already_there: number;
  bytes_required: number;
  destination_free_bytes: number;
  fits: boolean;
  folders: string[];
  folder_count: number;
  undoable_run_id: number | null;
  undoable_run_moved: number;
}

export interface SourceMoveRun {
  id: number;
  batch_id: number;
  destination: string;
  state: string;
  moved: number;
  bytes_moved: number;
  started_at: string;
  finished_at: string | null;
  restorable: number;
}

export interface SourceMoveProgress {
  phase?: string;
  run_id?: number;
  destination?: string;
  current?: string;
  total?: number;
  done?: number;
  moved?: number;
  bytes_moved?: number;
  already_gone?: number;
  skipped?: number;
  failed?: number;
  errors?: string[];
  notes?: string[];
  note_count?: number;
  error_count?: number;
  pause_reason?: string;
  stopped_early?: boolean;
}

export interface SourceMoveUndoProgress {
  phase?: string;
  run_id?: number;
  current?: string;
  total?: number;
  done?: number;
  restored?: number;
  restored_beside?: number;
  failed?: number;
  errors?: string[];
  error_count?: number;
  stopped_early?: boolean;
}

const count = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : 0);
const files = (n: number): string => `${grouped(n)} ${plural(n, 'file')}`;
const isAre = (n: number): string => (n === 1 ? 'is' : 'are');

/** The History row's button for the batch's offer; none when nothing is offered or moved. */
export function offerButton(offers: SourceMoveOffer[], batchId: number): string | null {
  const state = offers.find((o) => o.batch_id === batchId)?.state;
  if (state === 'offered') return 'Move source files…';
  if (state === 'moved') return 'Put source files back…';
  return null;
}

export const panelIntro =
  'Orrerium has its own copy of every photo this import brought in, checked byte for byte. The files it copied them from can go to a folder you choose, to empty a card or tidy a download folder. Nothing is deleted, and you can put them back.';

/** What the preview says will move, and how. */
export function moveLines(a: SourceMoveAnalysis): string[] {
  const present = count(a.present_count);
  if (present === 0) return [];
  const folders = count(a.folder_count);
  const lines = [
    `${files(present)} (${formatBytes(count(a.present_bytes))}) will move into ${a.destination.trim()}, from ${grouped(folders)} ${plural(folders, 'folder')}.`,
  ];
  const cross = count(a.cross_volume_count);
  if (cross === 0) lines.push('They are on the same drive as that folder, so each one is moved by renaming it: nothing is copied.');
  else
    lines.push(
      `${cross === present ? (present === 1 ? 'It is' : 'They are') : `${grouped(cross)} of them ${isAre(cross)}`} on another drive: each is copied, checked byte for byte against the original, and only then removed from where it was. That needs about ${formatBytes(count(a.bytes_required))}, and ${formatBytes(count(a.destination_free_bytes))} is free there.`,
    );
  return lines;
}

/** What the preview says stays where it is, one line for each reason. */
export function stayLines(a: SourceMoveAnalysis): string[] {
  const lines: string[] = [];
  const gone = count(a.already_gone);
  if (gone > 0) {
    const here = count(a.already_moved_here);
    lines.push(
      `${files(gone)} ${isAre(gone)} no longer where the import found ${gone === 1 ? 'it' : 'them'}${here > 0 ? ` (${grouped(here)} moved away earlier by Orrerium)` : ''}.`,
    );
  }
  const archive = count(a.archive_sources);
  if (archive > 0) lines.push(`${files(archive)} came from inside an archive. Orrerium never takes part of an archive out from under you.`);
  const inside = count(a.inside_library);
  if (inside > 0) lines.push(`${files(inside)} ${isAre(inside)} inside folders Orrerium manages: those are its own copies, not your source files.`);
  const linked = count(a.linked_raw);
  if (linked > 0)
    lines.push(
      linked === 1
        ? "1 file is a RAW file Orrerium reads in place: it is your library's only copy of its photo."
        : `${files(linked)} are RAW files Orrerium reads in place: each is your library's only copy of its photo.`,
    );
  const there = count(a.already_there);
  if (there > 0) lines.push(`${files(there)} ${isAre(there)} already in that folder.`);
  return lines;
}

/** Why the preview offers no start, when it offers none. */
export function blockedLine(a: SourceMoveAnalysis): string | null {
  if (a.refusal) return a.refusal;
  if (count(a.present_count) === 0)
    return "None of this import's source files are still where Orrerium found them. There is nothing to move.";
  if (!a.fits)
    return `This needs about ${formatBytes(count(a.bytes_required))} and ${a.destination.trim()} has ${formatBytes(count(a.destination_free_bytes))} free. Nothing will be moved.`;
  return null;
}

export const startLabel = (a: SourceMoveAnalysis): string => `Move ${files(count(a.present_count))}`;

/** The line under the progress bar while a move runs. */
export function moveProgressLine(p: SourceMoveProgress): string {
  return `${grouped(count(p.done))} of ${grouped(count(p.total))} handled · ${grouped(count(p.moved))} moved (${formatBytes(count(p.bytes_moved))})`;
}

/** The line under the progress bar while files go back. */
export function undoProgressLine(p: SourceMoveUndoProgress): string {
  return `${grouped(count(p.done))} of ${grouped(count(p.total))} handled · ${grouped(count(p.restored))} put back`;
}

/** How long a silent step has been quiet, in words. */
export function silenceText(seconds: number): string {
  if (seconds < 120) return `${Math.round(seconds)} seconds`;
  const minutes = Math.round(seconds / 60);
  if (minutes < 120) return `${minutes} minutes`;
  return `${Math.round(minutes / 60)} hours`;
}

export interface Report {
  lines: string[];
  /** Texts the run kept: its notes and errors, shown as a list under the lines. */
  details: string[];
}

/** What a finished, paused or stopped move says. */
export function moveReport(state: string, p: SourceMoveProgress): Report {
  const moved = count(p.moved);
  const what = `${files(moved)} (${formatBytes(count(p.bytes_moved))})`;
  const lines: string[] = [];
  if (state === 'paused') {
    lines.push(`Paused after moving ${what}.`);
    if (p.pause_reason) lines.push(p.pause_reason);
    lines.push('Carry on to move the rest into the same folder; nothing already moved is lost.');
  } else if (state === 'cancelled') {
    lines.push(`Stopped after moving ${what}. The rest are where they were.`);
  } else {
    lines.push(moved > 0 ? `Moved ${what} to ${p.destination ?? 'the folder'}.` : 'Nothing needed moving.');
  }
  const gone = count(p.already_gone);
  if (gone > 0) lines.push(`${files(gone)} ${gone === 1 ? 'was' : 'were'} already gone from where the import found ${gone === 1 ? 'it' : 'them'}.`);
  const skipped = count(p.skipped);
  if (skipped > 0) lines.push(`${files(skipped)} stayed where ${skipped === 1 ? 'it was' : 'they were'}.`);
  const failed = count(p.failed);
  if (failed > 0) lines.push(`${files(failed)} could not be moved and ${isAre(failed)} still where ${failed === 1 ? 'it was' : 'they were'}.`);
  const details = [...(p.errors ?? []), ...(p.notes ?? [])].filter((t) => t && t !== p.pause_reason);
  return { lines, details };
}

/** What putting a move back says. */
export function undoReport(state: string, p: SourceMoveUndoProgress): Report {
  const restored = count(p.restored);
  const lines: string[] = [];
  if (state === 'paused' || state === 'cancelled')
    lines.push(`${state === 'paused' ? 'Paused' : 'Stopped'} after putting back ${files(restored)}. The others are still in the folder they were moved to; putting them back again carries on.`);
  else lines.push(restored > 0 ? `Put back ${files(restored)} where ${restored === 1 ? 'it' : 'they'} came from.` : 'Nothing was put back.');
  const beside = count(p.restored_beside);
  if (beside > 0)
    lines.push(`${files(beside)} went back under a new name, "(put back)" added, because something else now has the old name.`);
  const failed = count(p.failed);
  if (failed > 0) lines.push(`${files(failed)} could not be put back.`);
  return { lines, details: (p.errors ?? []).filter(Boolean) };
}

const runStates: Record<string, string> = {
  open: 'paused',
  done: 'finished',
  cancelled: 'stopped',
  failed: 'failed',
  undone: 'put back',
};

/** One earlier move of the import, in words. */
export function runLine(r: SourceMoveRun): string {
  const state = runStates[r.state] ?? r.state;
  return `${files(count(r.moved))} (${formatBytes(count(r.bytes_moved))}) to ${r.destination} — ${state}`;
}

/** The button that puts a run's files back, when any of them can still go back. */
export const putBackLabel = (r: Pick<SourceMoveRun, 'restorable'>): string | null =>
  count(r.restorable) > 0 ? (count(r.restorable) === 1 ? 'Put it back' : 'Put them back') : null;
