// The one layer through which pages reach the back end. Inside Orrerium every call goes
// to the shell's bridge; in the browser preview the same call is answered from made-up
// state kept in the page. Pages call the wrappers in commands.ts and never the bridge.

import { decideShell, inShell } from '../shell';
import type { DialogAnswer, DialogOptions } from '../dialog';
import type { GateStatus } from '../gate';

/** The preview's event channels: job beats, the queues' rows, the gate, Lightroom notices and a finished scan-all. */
export type PreviewChannel = 'job' | 'queue' | 'archive' | 'gate' | 'lrc' | 'scanAllDone';

/** What the browser preview lends this layer: its answer to each command, and its event channels. */
export interface Preview {
  answer: (name: string, args: Record<string, unknown>) => Promise<unknown>;
  subscribe: (channel: PreviewChannel, handler: (payload: unknown) => void) => () => void;
}

type Invoke = <T>(name: string, args?: Record<string, unknown>) => Promise<T>;
type Listen = (event: string, handler: (payload: unknown) => void) => () => void;
type StreamOpen = () => Promise<void>;
type Open = (options: DialogOptions) => Promise<DialogAnswer>;
type Save = (options: DialogOptions) => Promise<string | null>;

let invokeSlot: Invoke | null = null;
let convertSlot: ((path: string) => string) | null = null;
let listenSlot: Listen | null = null;
let streamOpenSlot: StreamOpen | null = null;
let openSlot: Open | null = null;
let saveSlot: Save | null = null;
let previewSlot: Preview | null = null;
let previewGiven!: (preview: Preview) => void;
const previewRegistered = new Promise<Preview>((resolve) => (previewGiven = resolve));

/**
 * Lets the browser preview answer the commands and feed the events. The app's entry calls it
 * only once it knows the page is not inside Orrerium, so this layer never loads the preview
 * itself; a call made before then waits for it.
 */
export function setPreview(preview: Preview): void {
  previewSlot = preview;
  previewGiven(preview);
}

/** Binds the bridge once, inside Orrerium; does nothing in the preview. */
export async function bindBridge(): Promise<void> {
  if (!(await decideShell()) || invokeSlot) return;
  const core = await import('../bridge');
  const dialog = await import('../dialog');
  // Filled together, only once everything has loaded.
  invokeSlot = core.invoke;
  convertSlot = core.toDisplayUrl;
  listenSlot = core.listen;
  streamOpenSlot = core.streamOpen;
  openSlot = dialog.open;
  saveSlot = dialog.save;
}

/** The URL under which a library file can be shown; the path itself until bound. */
export function toDisplayUrl(path: string): string {
  return inShell && convertSlot ? convertSlot(path) : path;
}

/**
 * Runs a command: the back end's JSON answer, or a rejection with its sentence (a string
 * inside Orrerium, an Error in the preview).
 */
export async function call<T>(name: string, args?: Record<string, unknown>): Promise<T> {
  await bindBridge();
  if (inShell) return args === undefined ? invokeSlot!<T>(name) : invokeSlot!<T>(name, args);
  const preview = previewSlot ?? (await previewRegistered);
  return preview.answer(name, args ?? {}) as Promise<T>;
}

async function subscribe(event: string, channel: PreviewChannel | null, handler: (payload: unknown) => void) {
  await bindBridge();
  if (inShell) {
    const unsubscribe = listenSlot!(event, handler);
    // A subscription counts once the stream is connected: a job started right after
    // subscribing must not end before its beats can reach the page.
    await streamOpenSlot!();
    return unsubscribe;
  }
  if (channel === null) return () => {};
  const preview = previewSlot ?? (await previewRegistered);
  return preview.subscribe(channel, handler);
}

export interface JobProgress {
  job_id: number;
  kind: string;
  state: 'queued' | 'running' | 'paused' | 'done' | 'failed' | 'cancelled' | string;
  done: number;
  total: number;
  rate?: number | null;
  eta_secs?: number | null;
  detail?: Record<string, unknown> | null;
}

export type QueueProgress = Record<string, unknown>;
export type LrcNotice = Record<string, unknown>;

type Unsubscribe = () => void;

export const onJobProgress = (h: (p: JobProgress) => void): Promise<Unsubscribe> =>
  subscribe('job_progress', 'job', (p) => h(p as JobProgress));
export const onQueueProgress = (h: (p: QueueProgress) => void): Promise<Unsubscribe> =>
  subscribe('queue_progress', 'queue', (p) => h(p as QueueProgress));
export const onArchiveProgress = (h: (p: QueueProgress) => void): Promise<Unsubscribe> =>
  subscribe('archive_progress', 'archive', (p) => h(p as QueueProgress));
export const onGateStatus = (h: (p: GateStatus) => void): Promise<Unsubscribe> =>
  subscribe('gate_status', 'gate', (p) => h(p as GateStatus));
export const onImportError = (h: (p: unknown) => void): Promise<Unsubscribe> => subscribe('import_error', null, h);
export const onLrcNotice = (h: (p: LrcNotice) => void): Promise<Unsubscribe> =>
  subscribe('lrc_notice', 'lrc', (p) => h(p as LrcNotice));
export const onScanAllDone = (h: () => void): Promise<Unsubscribe> => subscribe('scan_all_done', 'scanAllDone', () => h());
export const onSummitUpgradeProgress = (h: (p: unknown) => void): Promise<Unsubscribe> =>
  subscribe('summit_upgrade_progress', null, h);

async function openDialog(options: DialogOptions): Promise<DialogAnswer> {
  await bindBridge();
  if (inShell) return openSlot!(options);
  const dialog = await import('../dialog');
  return dialog.open(options);
}

function asArray(answer: DialogAnswer): string[] {
  if (answer === null) return [];
  return Array.isArray(answer) ? answer : [answer];
}

function first(answer: DialogAnswer): string | null {
  return Array.isArray(answer) ? (answer[0] ?? null) : answer;
}

export async function pickImportFolders(): Promise<string[]> {
  return asArray(await openDialog({ directory: true, multiple: true, title: 'Choose folders to import' }));
}

export async function pickImportArchives(): Promise<string[]> {
  return asArray(
    await openDialog({
      directory: false,
      multiple: true,
      title: 'Choose .zip/.rar/.cbz/.cbr archives to import',
      filters: [{ name: 'Archives', extensions: ['zip', 'rar', 'cbz', 'cbr'] }],
    }),
  );
}

export async function pickFolder(title: string): Promise<string | null> {
  return first(await openDialog({ directory: true, multiple: false, title }));
}

export async function pickModelFile(): Promise<string | null> {
  return first(await openDialog({ directory: false, multiple: false, title: 'Choose the model file already on this computer' }));
}

const stewardFilter = [{ name: 'Steward profile', extensions: ['stewardprofile'] }];

export async function exportStewardProfile(): Promise<string | null> {
  await bindBridge();
  if (!inShell) return null;
  const path = await saveSlot!({ title: 'Save your Steward profile', defaultPath: 'Orrerium.stewardprofile', filters: stewardFilter });
  if (path === null) return null;
  // The save dialog asked before it let a file already there be chosen: that is the user's
  // word to replace it.
  await call('steward_profile_export', { path, replace: true });
  return path;
}

export async function importStewardProfile<T = unknown>(): Promise<T | null> {
  await bindBridge();
  if (!inShell) return null;
  const path = first(await openSlot!({ directory: false, multiple: false, title: 'Choose a .stewardprofile file to import', filters: stewardFilter }));
  if (path === null) return null;
  return call<T>('steward_profile_import', { path });
}

export interface JobOutcome<R = Record<string, unknown>> {
  state: 'done' | 'cancelled' | 'paused';
  report: R;
  job_id: number;
}

function failure(beat: JobProgress): Error {
  const error = beat.detail && typeof beat.detail.error === 'string' && beat.detail.error ? beat.detail.error : 'job failed';
  return new Error(error);
}

// Subscribes before starting, keeps the beats that arrive before the id is known and
// replays them in order once it is, so a job that ends before its start command has
// answered is still seen to end.
async function followJob<R>(
  start: () => Promise<number>,
  onBeat: ((beat: JobProgress) => void) | undefined,
  settle: (beat: JobProgress, resolve: (value: R) => void, reject: (error: unknown) => void) => boolean,
): Promise<R> {
  let jobId: number | null = null;
  const early: JobProgress[] = [];
  let finished = false;
  let resolveOuter!: (value: R) => void;
  let rejectOuter!: (error: unknown) => void;
  const result = new Promise<R>((resolve, reject) => {
    resolveOuter = resolve;
    rejectOuter = reject;
  });
  const handle = (beat: JobProgress) => {
    if (finished || beat.job_id !== jobId) return;
    try {
      onBeat?.(beat);
    } catch (error) {
      console.error('A job progress handler failed:', error);
    }
    if (settle(beat, resolveOuter, rejectOuter)) finished = true;
  };
  const unsubscribe = await onJobProgress((beat) => {
    if (jobId === null) early.push(beat);
    else handle(beat);
  });
  try {
    jobId = await start();
    for (const beat of early.splice(0)) handle(beat);
    return await result;
  } finally {
    finished = true;
    unsubscribe();
  }
}

/** Runs a job to its end: its final detail (with `stopped_early` when cancelled). */
export function awaitJob<R extends Record<string, unknown> = Record<string, unknown>>(
  start: () => Promise<number>,
  onBeat?: (beat: JobProgress) => void,
): Promise<R & { stopped_early?: boolean }> {
  return followJob(start, onBeat, (beat, resolve, reject) => {
    const detail = { ...(beat.detail ?? {}) } as R & { stopped_early?: boolean };
    if (beat.state === 'done') resolve(detail);
    else if (beat.state === 'cancelled') resolve({ ...detail, stopped_early: true });
    else if (beat.state === 'failed') reject(failure(beat));
    else return false;
    return true;
  });
}

/** Runs a job until it is done, cancelled or paused, and says which. */
export function awaitJobOutcome<R = Record<string, unknown>>(
  start: () => Promise<number>,
  onBeat?: (beat: JobProgress) => void,
): Promise<JobOutcome<R>> {
  return followJob(start, onBeat, (beat, resolve, reject) => {
    if (beat.state === 'done' || beat.state === 'cancelled' || beat.state === 'paused') {
      resolve({ state: beat.state, report: (beat.detail ?? {}) as R, job_id: beat.job_id });
    } else if (beat.state === 'failed') reject(failure(beat));
    else return false;
    return true;
  });
}
