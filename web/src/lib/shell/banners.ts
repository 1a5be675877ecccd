// The rail's banners: work the last run left unfinished, and the one action that can be
// undone. Pure models here; Banners.svelte asks the back end and draws them.

import type { JobProgress } from '../api/core';

declare const __ORRERIUM_SUPPORT_EMAIL__: string;
export const SUPPORT_EMAIL =
  typeof __ORRERIUM_SUPPORT_EMAIL__ === 'string' ? __ORRERIUM_SUPPORT_EMAIL__ : 'support@orrerium.app';

export interface InterruptedItem {
  job_id: number;
  kind: string;
  left: number;
  total: number;
  // A vault move's ("vault_move"): the vault, where from and where to, the drive to start it
  // again towards (null for the default place), and whether it switched to its new place.
  name?: string;
  source?: string;
  destination?: string;
  drive?: string | null;
  switched?: boolean;
  // A job that ended while its library's catalog would not take the record: how it ended and
  // why ("import", "process", or "job" for any other kind of work).
  error?: string;
}

export interface InterruptedWork {
  work: InterruptedItem[];
  catalog_check: string;
  check_detail?: string | null;
}

export interface InterruptedBanner {
  title: string;
  // An item with a page is taken up there (its button opens the page); a vault move is started
  // again from where it was; the others resume their job.
  items: { jobId: number; line: string; button: string; page?: string; vaultMove?: { path: string; drive: string | null } }[];
  catalogLine: string | null;
  catalogState: 'ok' | 'checking' | 'problem' | null;
  canResume: boolean;
  tone: 'warn' | 'calm';
}

const us = (n: number) => n.toLocaleString('en-US');

export function interruptedBanner(answer: InterruptedWork | null): InterruptedBanner | null {
  if (!answer || !Array.isArray(answer.work) || answer.work.length === 0) return null;
  const items = answer.work.map((item) => {
    if (item.kind === 'vault_move') {
      const name = `\u201c${item.name ?? ''}\u201d`;
      return {
        jobId: item.job_id,
        line: item.switched
          ? `Moving the vault ${name} was cut short after it switched to ${item.destination}: your vault lives there now. Its old copies are still at ${item.source}.`
          : `Moving the vault ${name} to ${item.destination} stopped before it was finished. Nothing has been deleted, and ${item.source} is still your vault.`,
        button: item.switched ? 'Remove the old copies' : 'Resume the move',
        vaultMove: { path: item.source ?? '', drive: item.drive ?? null },
      };
    }
    if (item.kind === 'unpack') {
      const dngs = item.total === 1 ? 'DNG' : 'DNGs';
      return {
        jobId: item.job_id,
        line: `Unpacking stopped with ${us(item.left)} of ${us(item.total)} ${dngs} still to unpack. Anything it had half written was cleared away.`,
        button: 'Open Unpack DNGs',
        page: 'unpackdngs',
      };
    }
    if (item.kind === 'job') return { jobId: item.job_id, line: item.error ?? 'This work stopped.', button: 'Try again' };
    const photos = item.total === 1 ? 'photo' : 'photos';
    const importing = item.kind === 'import';
    const line = importing
      ? `Your import stopped with ${us(item.left)} of ${us(item.total)} ${photos} still to add.`
      : `Processing stopped with ${us(item.left)} of ${us(item.total)} ${photos} left.`;
    return {
      jobId: item.job_id,
      line: item.error ? `${line} ${item.error}` : line,
      button: importing ? 'Resume the import' : 'Resume now',
    };
  });
  let catalogLine: string | null = null;
  let catalogState: InterruptedBanner['catalogState'] = null;
  switch (answer.catalog_check) {
    case 'ok':
      catalogLine = 'Your catalog checked out fine. Anything not saved before the cut is simply done again.';
      catalogState = 'ok';
      break;
    case 'pending':
      catalogLine = 'Orrerium is checking your catalog before it carries on.';
      catalogState = 'checking';
      break;
    case 'failed':
      catalogLine = `Orrerium checked your catalog and found a problem, so it is not carrying on by itself. Your photos have not been touched. Please write to ${SUPPORT_EMAIL} and include this: ${answer.check_detail || 'the catalog check did not pass'}`;
      catalogState = 'problem';
      break;
  }
  return {
    title: 'Orrerium was interrupted',
    items,
    catalogLine,
    catalogState,
    canResume: catalogState !== 'checking' && catalogState !== 'problem',
    tone: catalogState === 'problem' ? 'warn' : 'calm',
  };
}

export interface UndoStatus {
  item_count?: number;
  summary?: string;
  state?: string;
  restored_count?: number;
  one_deep?: boolean;
  interrupted?: boolean;
}

export interface UndoProgress {
  done: number;
  total: number;
  phase: string;
}

/** What an `undo_restore` beat does to the progress and the message. */
export function undoBeat(beat: JobProgress): { progress: UndoProgress | null; message: string | null } {
  const detail = (beat.detail && typeof beat.detail === 'object' ? beat.detail : {}) as Record<string, unknown>;
  if (beat.state === 'running') {
    return { progress: { done: beat.done, total: beat.total, phase: typeof detail.phase === 'string' ? detail.phase : 'restoring' }, message: null };
  }
  if (beat.state === 'done' || beat.state === 'cancelled') {
    const r = typeof detail.restored === 'number' ? detail.restored : 0;
    const f = typeof detail.failed === 'number' ? detail.failed : 0;
    return {
      progress: null,
      message: f > 0 ? `Restored ${r} of ${r + f} — ${f} couldn't be recovered.` : `Restored ${r} ${r === 1 ? 'item' : 'items'}.`,
    };
  }
  if (beat.state === 'failed') {
    return { progress: null, message: typeof detail.error === 'string' && detail.error ? detail.error : 'The undo failed.' };
  }
  return { progress: null, message: null };
}

export const itemsWord = (n: number) => (n === 1 ? 'item' : 'items');
