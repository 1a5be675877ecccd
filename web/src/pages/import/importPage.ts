// The Import page's arithmetic and wording: the entry list built from both queues, what
// counts as waiting and as running, the busy sentence, the counts line of a counted entry,
// the low-space warning, the look-alike slider, focus targets, queue events merged into a
// row, and the History view's figures and error groups.

import { couldNot, errorText, formatBytes, formatDate } from '../../lib/format';
import type { QueueProgress } from '../../lib/api/core';
import { likenessSentence } from '../../lib/likeness';

export type EntryKind = 'folder' | 'archive';

/** A row of either queue as the back end lists it (only the fields the page reads are named). */
export interface QueueRow {
  id: number;
  path: string;
  state: string;
  total: number;
  processed?: number;
  new_count?: number;
  exact_dup_count?: number;
  review_count?: number;
  error_count?: number;
  errors_json?: string;
  added_at: string;
  total_bytes?: number;
  raw_count?: number;
  raw_bytes?: number;
  nonraw_count?: number;
  nonraw_bytes?: number;
  likely_screenshot_count?: number;
  likely_screenshot_bytes?: number;
  video_count?: number;
  video_bytes?: number;
  other_count?: number;
  other_bytes?: number;
  transfer_mode?: string | null;
  /** Archive rows: "zip" or "rar". */
  kind?: string;
  [field: string]: unknown;
}

export interface Entry {
  kind: EntryKind;
  id: number;
  row: QueueRow;
}

export const cardKey = (kind: EntryKind, id: number): string => `${kind}:${id}`;

/** Every row of both queues, oldest addition first (then id, then folders before archives). */
export function entryList(folders: QueueRow[], archives: QueueRow[]): Entry[] {
  const all: Entry[] = [
    ...folders.map((row) => ({ kind: 'folder' as const, id: row.id, row })),
    ...archives.map((row) => ({ kind: 'archive' as const, id: row.id, row })),
  ];
  return all.sort((a, b) => {
    const at = String(a.row.added_at ?? '');
    const bt = String(b.row.added_at ?? '');
    if (at !== bt) return at < bt ? -1 : 1;
    if (a.id !== b.id) return a.id - b.id;
    return a.kind === b.kind ? 0 : a.kind === 'folder' ? -1 : 1;
  });
}

/** The rows of both queues that wait to be counted. */
/**
 * The entries still waiting for a scan: queued and not yet counted. An entry scanned from its
 * own card leaves its queue row uncounted, so one whose import has finished (`finished`, by its
 * card key) is not waiting either.
 */
export function waitingCount(folders: QueueRow[], archives: QueueRow[], finished: ReadonlySet<string> = new Set()): number {
  const waits = (kind: EntryKind) => (r: QueueRow) => r.state === 'queued' && Number(r.total) < 0 && !finished.has(cardKey(kind, r.id));
  return folders.filter(waits('folder')).length + archives.filter(waits('archive')).length;
}

export interface VaultRootStatus {
  vault_outside_root?: boolean;
  drive_not_connected?: boolean;
  drive?: string | null;
  sentence?: string | null;
}

export interface GateView {
  held: boolean;
  winding_down: boolean;
  page: string | null;
}

export interface RunFacts {
  folders: QueueRow[];
  archives: QueueRow[];
  /** The reprocessing or thumbnail job runs. */
  libraryJobRunning: boolean;
  gate: GateView | null;
  root: VaultRootStatus | null;
}

const rowRuns = (r: QueueRow) => r.state === 'scanning' || r.state === 'running';

/** The work gate is held by something other than this page. */
export const gateHeldElsewhere = (gate: GateView | null): boolean => Boolean(gate?.held) && gate?.page !== 'import';

export function somethingRuns(f: RunFacts): boolean {
  return (
    f.folders.some(rowRuns) ||
    f.archives.some(rowRuns) ||
    f.libraryJobRunning ||
    gateHeldElsewhere(f.gate) ||
    Boolean(f.root?.drive_not_connected)
  );
}

export const cannotFileNewPhotos = (root: VaultRootStatus | null): boolean => Boolean(root?.vault_outside_root);

/** The sentence that says why the scan and import buttons wait; `withOutside` false leaves the vault-outside case out. */
export function busySentence(f: RunFacts, withOutside = true): string {
  if (f.root?.drive_not_connected) return f.root.sentence || 'The drive this vault is on is not connected.';
  if (withOutside && f.root?.vault_outside_root) return f.root.sentence || 'This vault is not on a drive Orrerium files into.';
  if (gateHeldElsewhere(f.gate)) return 'Another page is running a job. It will finish on its own.';
  return 'One job at a time. Pause the running one first.';
}

const n = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) ? value : 0);
export const grouped = (value: number): string => value.toLocaleString();

/** The counts line of a counted entry; null while it is not counted. */
export function countsLine(kind: EntryKind, row: QueueRow): string | null {
  const total = n(row.total);
  if (Number(row.total) < 0) return null;
  const bytes = n(row.total_bytes);
  const parts: string[] = [];
  if (kind === 'archive') parts.push(`${grouped(total)} ${plural(total, 'file')} found · ${formatBytes(bytes)} uncompressed`);
  else parts.push(`${grouped(total)} ${plural(total, 'file')} inside${bytes > 0 ? ` · ${formatBytes(bytes)}` : ''}`);
  if (total > 0) {
    const pairs: Array<[string, string]> = [
      ['raw', 'RAW'],
      ['nonraw', 'non-RAW'],
      ['likely_screenshot', 'named like screenshots'],
      ['video', 'videos'],
      ['other', 'other'],
    ];
    for (const [key, label] of pairs) {
      const count = n(row[`${key}_count`]);
      if (count > 0) parts.push(`${grouped(count)} ${label} · ${formatBytes(n(row[`${key}_bytes`]))}`);
    }
    parts.push(`${grouped(total)} total${bytes > 0 ? ` · ${formatBytes(bytes)}` : ''}`);
  }
  return parts.join(' · ');
}

export interface Preflight {
  candidate_files?: number;
  candidate_bytes?: number;
  raw_files?: number;
  full_copy_bytes?: number;
  library_free_bytes?: number | null;
  low_space_warning?: boolean;
}

/** A long path shown as "…" and its last 45 characters. */
export function shortPath(path: string): string {
  return path.length > 48 ? `…${path.slice(-45)}` : path;
}

export function lowSpaceWarning(path: string, p: Preflight): string {
  let text = `${shortPath(path)}: about ${formatBytes(n(p.candidate_bytes))} across ${grouped(n(p.candidate_files))} ${plural(n(p.candidate_files), 'photo')}`;
  if (n(p.raw_files) > 0) {
    text += `, plus roughly ${formatBytes(n(p.full_copy_bytes))} of Quick-View Copies for its ${grouped(n(p.raw_files))} RAW files`;
  }
  const free = typeof p.library_free_bytes === 'number' ? formatBytes(p.library_free_bytes) : 'an unknown amount';
  return `${text}. Your library drive has only ${free} free. It may run out partway through. The import is safe either way, and it resumes once you free up room.`;
}

/**
 * The page's failure sentence for a user action. A message that does not end a sentence
 * ("Not a folder: /media/card") gets its full stop, so that "Try again" starts a new one.
 */
export function importFailure(verb: string, reason: unknown): string {
  const message = errorText(reason).trim();
  return couldNot('import', verb, /[.!?…]$/.test(message) || message === '' ? message : `${message}.`);
}

// ---- the look-alike slider ----

export { likenessLabel, likenessSpoken } from '../../lib/likeness';

/** The setting as a whole percentage from 95 to 100; 98 for a value that is not a number. */
export function likenessPercent(value: unknown): number {
  const v = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN;
  if (!Number.isFinite(v)) return 98;
  return Math.min(100, Math.max(95, Math.round(v)));
}

/** "move" when the setting says move (any case, any surrounding space); otherwise "copy". */
export function transferModeOf(value: unknown): 'copy' | 'move' {
  return typeof value === 'string' && value.trim().toLowerCase() === 'move' ? 'move' : 'copy';
}

export function likenessCaption(pct: number, mode: 'copy' | 'move'): string {
  return likenessSentence(pct, mode === 'move');
}

// ---- focus from other pages ----

/** The card key a focus target names ("import:folder:<id>"), or null for any other text. */
export function focusCardKey(focus: string | null | undefined): string | null {
  if (!focus) return null;
  const m = /^import:(folder|archive):(\d+)$/.exec(focus);
  if (!m) return null;
  const id = Number(m[2]);
  if (!Number.isSafeInteger(id) || id <= 0) return null;
  return `${m[1]}:${id}`;
}

// ---- queue events ----

const countedFields = [
  'total_bytes',
  'raw_count',
  'raw_bytes',
  'nonraw_count',
  'nonraw_bytes',
  'likely_screenshot_count',
  'likely_screenshot_bytes',
  'video_count',
  'video_bytes',
  'other_count',
  'other_bytes',
];
const runningFields = ['state', 'total', 'processed', 'new_count', 'exact_dup_count', 'review_count', 'error_count'];

/** The row as a queue event leaves it: the running counters always, the counts by kind only from a counted report. */
export function mergeQueueEvent(row: QueueRow, p: QueueProgress): QueueRow {
  const next: QueueRow = { ...row };
  for (const key of runningFields) if (key in p && p[key] !== undefined && p[key] !== null) next[key] = p[key];
  if (p.state === 'queued' && typeof p.total === 'number' && p.total >= 0) {
    for (const key of countedFields) next[key] = n(p[key]);
  }
  return next;
}

/**
 * Asks for a queue's rows while its events keep coming: the rows are read at one moment and
 * arrive later, and an event that came in between (a scan ending, say) is newer than what they
 * say. Each event the queue's page hands to `seen` while a list is on its way is played again
 * over that list's rows, in the order it came, so a list never puts back what an event had
 * already moved on from.
 */
export class QueueListFollower {
  private readonly open = new Set<QueueProgress[]>();
  private asked = 0;
  private answered = 0;

  seen(p: QueueProgress): void {
    for (const events of this.open) events.push(p);
  }

  /**
   * The rows, or null when a list asked for after this one has already been answered: answers
   * can come back out of order, and the older one would put back what the newer had moved on
   * from (the unread entries a finished scan recorded, say), with no event left to mend it.
   */
  async list(ask: () => Promise<QueueRow[]>): Promise<QueueRow[] | null> {
    const ticket = ++this.asked;
    const crossed: QueueProgress[] = [];
    this.open.add(crossed);
    try {
      const rows = await ask();
      if (ticket < this.answered) return null;
      this.answered = ticket;
      return crossed.length === 0 ? rows : replayQueueEvents(rows, crossed);
    } finally {
      this.open.delete(crossed);
    }
  }
}

/** `rows` as the `events` (oldest first) leave them; an event for a row not listed changes nothing. */
export function replayQueueEvents(rows: QueueRow[], events: QueueProgress[]): QueueRow[] {
  const next = [...rows];
  for (const p of events) {
    const id = eventRowId(p);
    const index = id === null ? -1 : next.findIndex((r) => r.id === id);
    if (index >= 0) next[index] = mergeQueueEvent(next[index], p);
  }
  return next;
}

export const isCountedReport = (p: QueueProgress): boolean => p.state === 'queued' && typeof p.total === 'number' && p.total >= 0;

/** The id a queue event names (`queue_id`, or `id`). */
export function eventRowId(p: QueueProgress): number | null {
  const id = p.queue_id ?? p.id;
  return typeof id === 'number' && Number.isFinite(id) ? id : null;
}

const archiveFallback = 'Orrerium could not scan this archive. Check that it opens in another program, then scan it again.';

/** The failure a failed archive row shows on its card; null for any other row. */
export function entryFailure(kind: EntryKind, row: QueueRow): string | null {
  if (kind !== 'archive' || row.state !== 'failed') return null;
  try {
    const records = JSON.parse(String(row.errors_json ?? '[]')) as unknown;
    if (Array.isArray(records) && records.length > 0) {
      const first = records[0] as Record<string, unknown> | string;
      const text = typeof first === 'string' ? first : typeof first?.error === 'string' ? first.error : '';
      if (text.trim()) return text;
    }
  } catch {
    // An unreadable record gives the general sentence.
  }
  return archiveFallback;
}

/** Whether a refusal of queue_add or archive_queue_add says the source is queued already. */
export function saysAlreadyQueued(reason: unknown): boolean {
  return /already in the queue/.test(errorText(reason));
}

/** Two paths name the same source, a trailing slash aside. */
export function samePath(a: string, b: string): boolean {
  const strip = (p: string) => (p.length > 1 ? p.replace(/\/+$/, '') : p);
  return strip(a) === strip(b);
}

/** What the page says when a source added again already has its card. */
export function listedAgainSentence(title: string, kind: EntryKind, finished: boolean): string {
  return finished
    ? `${title} is already on the list below, and its import has finished. Scan it again to bring in photos added to this ${kind} since.`
    : `${title} is already on the list below. Carry on with it there.`;
}

/** Entries of a counted archive that could not be read, as its card tells them. */
export interface EntryNotice {
  head: string;
  items: Array<{ name: string | null; why: string }>;
  more: number;
}

const NOTICE_ITEMS_SHOWN = 5;

const asSentence = (text: string): string => {
  const t = text.trim();
  if (!t) return t;
  const head = t.charAt(0).toUpperCase() + t.slice(1);
  return /[.!?]$/.test(head) ? head : `${head}.`;
};

/**
 * What a counted archive (not a failed one: that shows its failure) could not read: the
 * entries kept in its errors_json, the first few by name with why, the rest as a number.
 */
export function archiveEntryNotice(kind: EntryKind, row: QueueRow): EntryNotice | null {
  if (kind !== 'archive' || row.state === 'failed') return null;
  let records: unknown;
  try {
    records = JSON.parse(String(row.errors_json ?? '[]'));
  } catch {
    return null;
  }
  if (!Array.isArray(records) || records.length === 0) return null;
  const items: EntryNotice['items'] = [];
  let entries = 0;
  let moreEntries = 0;
  for (const record of records) {
    const r = (record ?? {}) as Record<string, unknown>;
    const why = typeof r.error === 'string' ? r.error : typeof record === 'string' ? record : '';
    if (!why.trim()) continue;
    const path = typeof r.path === 'string' ? r.path : '';
    const cut = path.lastIndexOf('::');
    // The record that stands for the entries left off the list.
    const rest = /^([\d,]+) more entries/.exec(why);
    if (cut < 0 && rest) {
      moreEntries += Number(rest[1].replace(/,/g, ''));
      continue;
    }
    if (cut >= 0) entries += 1;
    items.push({ name: cut >= 0 ? path.slice(cut + 2) : null, why: asSentence(why) });
  }
  if (items.length === 0 && moreEntries === 0) return null;
  entries += moreEntries;
  const head =
    entries > 0
      ? `Orrerium could not read ${grouped(entries)} ${entries === 1 ? 'entry' : 'entries'} of this archive. ${entries === 1 ? 'It' : 'They'} cannot be imported; everything else was counted, and the archive was not changed.`
      : 'Orrerium could not read all of this archive. What it could read was counted, and the archive was not changed.';
  return { head, items: items.slice(0, NOTICE_ITEMS_SHOWN), more: Math.max(0, items.length - NOTICE_ITEMS_SHOWN) + moreEntries };
}

// ---- the drive banner ----

export interface DriveFacts {
  drive?: string;
  free_bytes?: number;
  total_bytes?: number;
  below_floor?: boolean;
  floor_bytes?: number;
}

export function driveBanner(f: DriveFacts | null, reclaimable: number): string | null {
  if (!f?.below_floor) return null;
  const total = n(f.total_bytes);
  const pct = total > 0 ? ((n(f.free_bytes) / total) * 100).toFixed(1) : '0.0';
  let text =
    `${formatBytes(n(f.free_bytes))} free on ${f.drive || 'the library drive'} (${pct}% of ${formatBytes(total)}). ` +
    `Imports will not start until this drive has at least ${formatBytes(n(f.floor_bytes))} free. `;
  if (reclaimable > 0) text += `The Duplicates page can free up to ${formatBytes(reclaimable)}.`;
  return text.trim();
}

// ---- History ----

export interface Batch {
  id: number;
  sources: string;
  status: string;
  total?: number;
  new_count?: number;
  dup_count?: number;
  /** Every file the import declined (exact copies among them), listed on the Declined screen. */
  declined_count?: number;
  error_count?: number;
  errors_json?: string;
  error_summary_json?: string;
  size_bytes?: number;
  archived?: boolean;
  started_at?: string;
  finished_at?: string | null;
  transfer_mode?: string | null;
  lightroom_json?: string | null;
  /** The import's photos in the library now, and the bytes of their library copies. */
  photos_now?: number;
  photo_bytes?: number;
}

/** A batch's sources joined with ", " (the raw text when it is not a JSON array). */
export function sourcesText(sources: string): string {
  try {
    const list = JSON.parse(sources) as unknown;
    if (Array.isArray(list)) return list.map(String).join(', ');
  } catch {
    // Not JSON: shown as it is.
  }
  return sources;
}

export function statusTone(status: string): string {
  switch (status) {
    case 'scanning':
    case 'running':
      return 'running';
    case 'paused':
      return 'paused';
    case 'done':
      return 'done';
    case 'failed':
      return 'failed';
    default:
      return 'neutral';
  }
}

export const capitalised = (text: string): string => (text ? text[0].toUpperCase() + text.slice(1) : text);

export interface ErrorGroup {
  code: string;
  human: string;
  count: number;
  samples: Array<{ path: string; error: string }>;
}

/** The groups of the import-errors dialog; empty when nothing was recorded. */
export function errorGroups(b: Batch): ErrorGroup[] {
  const parse = (text: unknown): unknown[] => {
    try {
      const v = JSON.parse(String(text ?? '[]')) as unknown;
      return Array.isArray(v) ? v : [];
    } catch {
      return [];
    }
  };
  const summary = parse(b.error_summary_json)
    .filter((g): g is Record<string, unknown> => typeof g === 'object' && g !== null)
    .map((g) => ({
      code: String(g.code ?? 'other'),
      human: String(g.human ?? ''),
      count: n(g.count),
      samples: (Array.isArray(g.samples) ? g.samples : []).map((s) => {
        const sample = (s ?? {}) as Record<string, unknown>;
        return { path: String(sample.path ?? ''), error: String(sample.error ?? '') };
      }),
    }));
  if (summary.length > 0) return summary;
  const older = parse(b.errors_json);
  if (older.length === 0) return [];
  return [
    {
      code: 'other',
      human: 'Errors recorded by an older version of Orrerium.',
      count: n(b.error_count) || older.length,
      samples: older.slice(0, 8).map((e) => {
        const rec = (typeof e === 'object' && e !== null ? e : { error: String(e) }) as Record<string, unknown>;
        return { path: String(rec.path ?? ''), error: String(rec.error ?? '') };
      }),
    },
  ];
}

export const plural = (count: number, word: string): string => `${word}${count === 1 ? '' : 's'}`;

// ---- the History rows' own actions ----

export type HistoryAction = 'hide' | 'show' | 'remove';

/** The verb each History action puts in the page's failure sentence. */
export const historyVerbs: Record<HistoryAction, string> = {
  hide: 'hide that import',
  show: 'show that import',
  remove: 'remove that import from the history',
};

/** A hidden row offers to be shown again; any other row offers to be hidden. */
export const visibilityAction = (b: Pick<Batch, 'archived'>): 'hide' | 'show' => (b.archived ? 'show' : 'hide');

/** What the inline confirmation asks before a row leaves the history. */
export const removeQuestion = (id: number): string =>
  `Remove import #${id} from the history? Its photos stay in your library. Only this row leaves the history, and it cannot be brought back.`;

/** The confirmation line once an action went through. */
export function historyDoneLine(action: HistoryAction, id: number): string {
  switch (action) {
    case 'hide':
      return `Import #${id} is hidden. Show the hidden rows to see it again.`;
    case 'show':
      return `Import #${id} is shown in the history again.`;
    case 'remove':
      return `Import #${id} is no longer in the history. Its photos are still in your library.`;
  }
}

export interface HistoryCommands {
  archive: (id: number, archived: boolean) => Promise<unknown>;
  remove: (id: number) => Promise<unknown>;
}

export type HistoryOutcome = { ok: true; line: string } | { ok: false; error: string };

/** Runs one row action: the confirmation line on success, the failure sentence otherwise. */
export async function runHistoryAction(action: HistoryAction, id: number, commands: HistoryCommands): Promise<HistoryOutcome> {
  try {
    if (action === 'remove') await commands.remove(id);
    else await commands.archive(id, action === 'hide');
  } catch (reason) {
    return { ok: false, error: importFailure(historyVerbs[action], reason) };
  }
  return { ok: true, line: historyDoneLine(action, id) };
}

/** What the job that undoes an import reports when it ends. */
export type UndoImportReport = {
  photos_removed?: number;
  files_recycled?: number;
  bytes_freed?: number;
  skipped_missing?: number;
  linked_originals_untouched?: number;
  errors?: string[];
  stopped_early?: boolean;
};

const finiteCount = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : 0);

/** Only a finished import that added photos can be undone; one still at work cannot. */
export const canUndoImport = (b: Pick<Batch, 'status' | 'new_count'>): boolean =>
  finiteCount(b.new_count) > 0 && !['queued', 'scanning', 'running', 'paused'].includes(String(b.status ?? '').toLowerCase());

/** What the typed confirmation asks before an import is undone. */
export function undoImportQuestion(b: Pick<Batch, 'id' | 'new_count'>): string {
  const n = finiteCount(b.new_count);
  const goes = n === 1 ? 'goes to the Trash with its thumbnail and working copy' : 'go to the Trash with their thumbnails and working copies';
  return `Undo import #${b.id}? The ${grouped(n)} ${plural(n, 'photo')} it added ${goes}. Photos from other imports are not touched. Undo in the sidebar puts ${n === 1 ? 'it' : 'them'} back. Type DELETE to go ahead.`;
}

/** The button that confirms the undo: one photo is "it", more are "them", as the question says. */
export const undoImportConfirmLabel = (b: Pick<Batch, 'new_count'>): string =>
  `Send ${finiteCount(b.new_count) === 1 ? 'it' : 'them'} to the Trash`;

/** A processed folder's line: its photos, their room with the copies made of them, and when it was last imported from. */
export interface ProcessedFolder {
  id: number;
  path: string;
  photos: number;
  original_bytes: number;
  derived_bytes: number;
  last_import_at?: string | null;
}

export function processedFolderLine(f: ProcessedFolder): string {
  // The photos and the space their library copies take, as an import's row in the history
  // counts them (its thumbnails and working copies are the library's, not the photos').
  return `${photosAndSpace(finiteCount(f.photos), finiteCount(f.original_bytes))}${f.last_import_at ? ` · imported ${formatDate(f.last_import_at)}` : ''}`;
}

/** "101 photos · 229 MB": photos and the space their library copies take. */
export function photosAndSpace(photos: number, bytes: number): string {
  return `${grouped(photos)} ${photos === 1 ? 'photo' : 'photos'} · ${formatBytes(bytes)}`;
}

/** What of an import is in the library now, counted as Processed folders counts a folder. */
export function inLibraryLine(b: Batch): string {
  return photosAndSpace(finiteCount(b.photos_now), finiteCount(b.photo_bytes));
}

/** The confirmation line once the import's photos were sent away. */
export function undoImportLine(id: number, r: UndoImportReport): string {
  const removed = finiteCount(r.photos_removed);
  const errors = r.errors?.length ?? 0;
  const lines = [
    r.stopped_early
      ? `Stopped early: ${grouped(removed)} ${plural(removed, 'photo')} of import #${id} went to the Trash (${formatBytes(finiteCount(r.bytes_freed))}). The rest are still in your library.`
      : `Import #${id} is undone: ${grouped(removed)} ${plural(removed, 'photo')} went to the Trash (${formatBytes(finiteCount(r.bytes_freed))}). Undo in the sidebar puts ${removed === 1 ? 'it' : 'them'} back.`,
  ];
  const missing = finiteCount(r.skipped_missing);
  if (missing > 0) lines.push(`${grouped(missing)} ${missing === 1 ? 'file was' : 'files were'} already gone from the disk.`);
  const linked = finiteCount(r.linked_originals_untouched);
  if (linked > 0) lines.push(`${grouped(linked)} ${plural(linked, 'original')} outside the library stayed where ${linked === 1 ? 'it was' : 'they were'}.`);
  if (errors > 0) lines.push(`${grouped(errors)} ${errors === 1 ? 'photo' : 'photos'} could not be removed and stayed in your library. First: ${r.errors![0]}`);
  return lines.join(' ');
}

/** Undoes one import through its job and words the outcome. */
export async function runUndoImport(id: number, undo: (id: number) => Promise<UndoImportReport>): Promise<HistoryOutcome> {
  try {
    return { ok: true, line: undoImportLine(id, (await undo(id)) ?? {}) };
  } catch (reason) {
    return { ok: false, error: importFailure('undo that import', reason) };
  }
}

/**
 * Whether hidden rows stay shown after the list changed: once no row is hidden the switch
 * falls back, so a row hidden later does not stay on screen as if nothing happened.
 */
export const keepShowingHidden = (showHidden: boolean, list: Array<Pick<Batch, 'archived'>>): boolean =>
  showHidden && list.some((b) => b.archived);

/**
 * What becomes of memes and screenshots at import, said where the import starts: with Steward's
 * filing off (the default until the AI question is answered yes) they stay among the photographs.
 */
export function memesAtImportLine(autoRoute: unknown): string {
  return autoRoute === true
    ? 'Memes and screenshots Orrerium is nearly sure of are filed away from your photographs as they come in. You can send any of them back from the Memes page.'
    : "Memes and screenshots stay among your photographs: Steward's filing is off, so nothing is filed away as it comes in. Turn it on in Settings › Sorting & duplicates › Memes and screenshots, or file them later from the Memes page.";
}
