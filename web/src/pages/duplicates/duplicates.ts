// What the Duplicates page says and decides without asking the back end: the headings and
// lines of its entries, which copies a box keeps, paging, the resumable sweep it offers, and
// the sentences of its banners, panels and tabs. The page itself only calls commands and
// shows these.

import { cameraLabel, couldNot, formatBytes, formatDateTime, formatDay } from '../../lib/format';

export interface ConflictMember {
  key: string;
  member_id: number | null;
  photo_id: number | null;
  duplicate_id: number | null;
  name: string;
  bytes: number;
  width: number | null;
  height: number | null;
  format: string;
  taken_at: string;
  source_path: string;
  likeness: number;
  is_raw_linked: boolean;
  is_library_photo: boolean;
  is_held: boolean;
  file_exists: boolean;
  crowned: boolean;
  thumb: string | null;
  hash: string;
  copies: number;
}

export interface ConflictGroup {
  uid: string;
  kind: string;
  review_id: number | null;
  group_id: number | null;
  threshold: number;
  wasted_bytes: number;
  needs_backfill: boolean;
  unsupported_format: boolean;
  missing_codec: string | null;
  pair_note: string;
  quality_note: string | null;
  members: ConflictMember[];
}

export interface ConflictsSummary {
  to_review: number;
  open_groups: number;
  reclaimable_bytes: number;
  archived: number;
}

export type Show = 'all' | 'decide' | 'exact' | 'similar';
export type Sort = 'wasted' | 'largest' | 'newest';
export type Rule = 'smart' | 'largest';

export const PAGE_SIZE = 40;

export const showOptions: { key: Show; label: string }[] = [
  { key: 'all', label: 'Everything' },
  { key: 'decide', label: 'Needs my decision' },
  { key: 'exact', label: 'Exact copies' },
  { key: 'similar', label: 'Look-alikes' },
];
export const sortOptions: { key: Sort; label: string }[] = [
  { key: 'wasted', label: 'Most space wasted' },
  { key: 'largest', label: 'Most copies first' },
  { key: 'newest', label: 'Newest' },
];
export const ruleOptions: { key: Rule; label: string }[] = [
  { key: 'smart', label: 'Smart keep' },
  { key: 'largest', label: 'Keep largest file' },
];

export const ruleLabel = (rule: string): string => (rule === 'largest' ? 'Keep largest file' : 'Smart keep');

export const ruleHint = (rule: string): string =>
  rule === 'largest'
    ? 'Keeps whichever file takes the most disk space, regardless of resolution.'
    : 'Keeps the highest-quality copy. A RAW file wins first, then the most pixels, then the better format, then the bigger file. If those are still tied: the higher estimated JPEG quality, then the fuller metadata, then full-colour 4:4:4, then the oldest.';

/** The page's failure sentence; a leading "Error:" of the message is dropped. */
export const failure = (verb: string, reason: unknown): string => couldNot('help', verb, reason);

export const grouped = (n: number): string => (Number.isFinite(n) ? Math.round(n).toLocaleString() : '0');

/** A count followed by the singular form when it is 1 and the plural form otherwise. */
export const counted = (n: number, one: string, many: string): string => `${grouped(n)} ${n === 1 ? one : many}`;

// ---- conflict entries ----

const trimmed = (hash: string | null | undefined): string => (typeof hash === 'string' ? hash.trim() : '');

export function allIdentical(entry: ConflictGroup): boolean {
  const first = trimmed(entry.members[0]?.hash);
  return first !== '' && entry.members.every((m) => trimmed(m.hash) === first);
}

export function entryHeading(entry: ConflictGroup): string {
  if (entry.pair_note) return 'Edited version · keep both?';
  if (allIdentical(entry)) return 'Identical files · no decision needed';
  if (entry.kind === 'decide') return `Needs your decision · ${entry.threshold}% match`;
  if (entry.kind === 'exact') return 'Exact copies';
  return `Look-alikes · ${entry.threshold}%`;
}

export function entrySubline(entry: ConflictGroup): string {
  return `${counted(entry.members.length, 'copy', 'copies')} · ${formatBytes(Math.max(0, entry.wasted_bytes))} reclaimable`;
}

export const pairNoteText =
  'Photo-editing software wrote this JPEG, so it is almost certainly your finished edit of the RAW beside it, not a second copy from the camera. Orrerium never removes one of these on its own. Both are ticked. Untick one only if you are sure you do not want it.';

/** The small facts of one copy: dimensions when known, size, format, date. */
export function memberFacts(m: ConflictMember): string[] {
  const facts: string[] = [];
  if (m.width && m.height) facts.push(`${m.width}×${m.height}`);
  facts.push(formatBytes(m.bytes));
  if (m.format) facts.push(m.format.toUpperCase());
  if (m.taken_at) facts.push(formatDateTime(m.taken_at));
  return facts;
}

/** The folder a copy came from: its source path without the file name. */
export function sourceFolder(path: string): string {
  if (!path) return '';
  const cut = path.replace(/\/+$/, '').lastIndexOf('/');
  return cut > 0 ? path.slice(0, cut) : path;
}

/** The notes under the list, in their order. */
export function listNotes(entries: ConflictGroup[]): { backfill: boolean; codecs: string | null; unsupported: boolean } {
  const codecs = [...new Set(entries.map((e) => e.missing_codec ?? '').filter((c) => c !== ''))];
  return {
    backfill: entries.some((e) => e.needs_backfill),
    codecs: codecs.length > 0 ? codecs.join(', plus ') : null,
    unsupported: entries.some((e) => e.unsupported_format && !e.missing_codec),
  };
}

export const backfillNote = 'Some rows are missing the image data the rule needs. Their boxes keep everything rather than guess.';
export const codecNote = (codecs: string): string =>
  `Orrerium cannot read this format yet. Install ${codecs} (a free Debian package), then press Reprocess library on the Import page. Until then, nothing is deleted where Orrerium cannot judge.`;
export const unsupportedNote = 'Orrerium cannot compare this format on this computer. Its boxes keep everything. Choose by hand.';

export function emptyList(show: Show, picked: number): { title: string; body: string } {
  if (picked > 0 && show === 'decide')
    return { title: 'These two filters cannot be combined', body: 'Rows waiting on your decision carry no import tag. Press Imports and choose All.' };
  if (picked > 0) return { title: 'Nothing in the imports you picked', body: 'Other imports may still have duplicates. Press Imports and choose All.' };
  return { title: 'No duplicates to deal with', body: 'Press Rescan 98% above to look again.' };
}

/** The offsets of the next page: held files and groups are paged apart. */
export function nextOffsets(loaded: ConflictGroup[]): { heldOffset: number; groupOffset: number } {
  const held = loaded.filter((e) => e.kind === 'decide').length;
  return { heldOffset: held, groupOffset: loaded.length - held };
}

/** The loaded list with the page's entries that are not loaded yet; `added` counts them. */
export function appendNew(loaded: ConflictGroup[], page: ConflictGroup[]): { list: ConflictGroup[]; added: number } {
  const seen = new Set(loaded.map((e) => e.uid));
  const fresh = page.filter((e) => {
    if (seen.has(e.uid)) return false;
    seen.add(e.uid);
    return true;
  });
  return { list: fresh.length ? [...loaded, ...fresh] : loaded, added: fresh.length };
}

/**
 * The copies ticked to stay when an entry is first shown: both of an edited pair, the
 * crowned copy otherwise, and every copy when the rule could pick none (a box keeps
 * everything rather than guess).
 */
export function defaultTicks(entry: ConflictGroup): Set<string> {
  if (entry.pair_note) return new Set(entry.members.map((m) => m.key));
  const crowned = entry.members.filter((m) => m.crowned).map((m) => m.key);
  return new Set(crowned.length > 0 ? crowned : entry.members.map((m) => m.key));
}

export interface Resolution {
  groupId: number;
  kept: number[];
  recycle: number[];
}

/** The decision on a group from its ticks, or the sentence why there is none to send. */
export function resolutionOf(entry: ConflictGroup, ticked: ReadonlySet<string>): Resolution | string {
  if (entry.group_id === null) return 'This row is a file waiting for your decision, not a duplicate set.';
  const kept: number[] = [];
  const recycle: number[] = [];
  for (const m of entry.members) {
    if (m.member_id === null) continue;
    (ticked.has(m.key) ? kept : recycle).push(m.member_id);
  }
  if (kept.length === 0) return 'Tick at least one copy to keep. Orrerium never removes every copy of a photo.';
  // Every copy ticked is a decision too: the set closes with nothing sent anywhere.
  return { groupId: entry.group_id, kept, recycle };
}

/** The button of a set whose every copy is ticked. */
export function keepAllLabel(copies: number): string {
  return copies === 2 ? 'Keep both copies' : `Keep all ${grouped(copies)} copies`;
}

export function resolveConfirmText(entry: ConflictGroup, ticked: ReadonlySet<string>): string {
  const going = entry.members.filter((m) => !ticked.has(m.key));
  const bytes = going.reduce((sum, m) => sum + (m.is_raw_linked ? 0 : Math.max(0, m.bytes)), 0);
  return `Type DELETE to keep the ticked ${counted(entry.members.length - going.length, 'copy', 'copies')} and send ${counted(going.length, 'other copy', 'other copies')} (${formatBytes(bytes)}) to the Trash. Every detail the others carry is added to the copy you keep first. Undo in the sidebar puts it back.`;
}

export type MassOutcome = {
  photos_removed?: number;
  files_recycled?: number;
  bytes_freed?: number;
  skipped_missing?: number;
  linked_originals_untouched?: number;
  archived_last_copies_kept?: number;
  /** Look-alikes that are not the same file as the copy kept, left for the user to decide. */
  lookalikes_left?: number;
  errors?: string[];
  error_count?: number;
  stopped_early?: boolean;
};

const n0 = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

/** What a resolution or an approved pattern did, in one or two sentences. */
export function outcomeSentence(outcome: MassOutcome): string {
  const recycled = n0(outcome.files_recycled);
  const errors = Math.max(n0(outcome.error_count), outcome.errors?.length ?? 0);
  let text = `${outcome.stopped_early ? 'Stopped early. ' : ''}${counted(recycled, 'file', 'files')} went to the Trash (${formatBytes(n0(outcome.bytes_freed))}). You can undo this.`;
  const lookalikes = n0(outcome.lookalikes_left);
  if (lookalikes > 0)
    text += ` ${counted(lookalikes, 'look-alike', 'look-alikes')} that ${lookalikes === 1 ? 'is' : 'are'} not the same file as the copy kept stayed where ${lookalikes === 1 ? 'it was' : 'they were'}: ${lookalikes === 1 ? 'it may be a photo' : 'they may be photos'} of ${lookalikes === 1 ? 'its' : 'their'} own. Decide ${lookalikes === 1 ? 'its set' : 'those sets'} below.`;
  if (errors > 0) text += ` ${counted(errors, 'copy', 'copies')} could not be removed and stayed where ${errors === 1 ? 'it was' : 'they were'}. First: ${outcome.errors?.[0] ?? ''}`.trimEnd();
  return text;
}

/**
 * What resolving a set by hand did, in the words of its prompt: the copies that went and
 * their size. The files made from them (thumbnails) go and come back with them, so they are
 * not counted apart. With an error the file counts of the outcome are told as they are.
 */
export function resolvedSentence(entry: ConflictGroup, recycled: readonly number[], outcome: MassOutcome, undoable = true): string {
  if (n0(outcome.error_count) > 0 || (outcome.errors?.length ?? 0) > 0) return outcomeSentence(outcome);
  if (recycled.length === 0) {
    const n = entry.members.length;
    return `${n === 2 ? 'Both copies stay' : `All ${grouped(n)} copies stay`} in your library and nothing went to the Trash. This set is decided: a rescan will not offer it again.`;
  }
  const going = entry.members.filter((m) => m.member_id !== null && recycled.includes(m.member_id));
  const bytes = going.reduce((sum, m) => sum + (m.is_raw_linked ? 0 : Math.max(0, m.bytes)), 0);
  const copies = counted(going.length, 'copy', 'copies');
  // The sidebar's Undo holds the latest action only: once another took its place, the
  // sentence no longer offers it.
  const undo = undoable ? ` You can undo this: Undo in the sidebar puts ${going.length === 1 ? 'it' : 'them'} back.` : '';
  return `${outcome.stopped_early ? 'Stopped early. ' : ''}${copies} went to the Trash (${formatBytes(bytes)}).${undo}`;
}

// ---- superseded replies and replaced groups ----

/** Hands out request tickets; only the newest ticket's reply is taken. */
export class Latest {
  private issued = 0;
  next(): number {
    this.issued += 1;
    return this.issued;
  }
  isCurrent(ticket: number): boolean {
    return ticket === this.issued;
  }
}

export const replacedRefusal =
  'This set was rebuilt by a rescan after the list was loaded, so Orrerium did not act on it. The list has been reloaded: look at the set again and choose.';

// ---- the paused sweep ----

export interface ResumeSweep {
  jobId: number;
  sliceIndex: number;
  permanent: boolean;
  rule: Rule;
}

export interface JobRow {
  id: number;
  kind: string;
  state: string;
  params_json: string;
}

/** The first paused duplicate sweep among the recent jobs, or null. */
export function pausedSweep(rows: JobRow[]): ResumeSweep | null {
  for (const row of rows) {
    if (row.kind !== 'mass_recycle' || row.state !== 'paused') continue;
    let params: unknown;
    try {
      params = JSON.parse(row.params_json);
    } catch {
      continue;
    }
    const selector = (params as { selector?: Record<string, unknown> } | null)?.selector;
    if (!selector || typeof selector !== 'object' || selector.op !== 'sweep_duplicates') continue;
    return {
      jobId: row.id,
      sliceIndex: typeof selector.slice_index === 'number' && Number.isFinite(selector.slice_index) ? selector.slice_index : 0,
      permanent: selector.permanent === true,
      rule: selector.rule === 'largest' ? 'largest' : 'smart',
    };
  }
  return null;
}

/** "A cleanup is part-way through — step 6 of 7, slice 2 of 3. Continue?" */
export function resumeLine(resume: ResumeSweep, slices: number): string {
  const part = slices > 1 ? `, slice ${resume.sliceIndex + 1} of ${slices}` : '';
  return `A cleanup is part-way through — step 6 of 7${part}. Continue?`;
}

// ---- the look-alike banner ----

export interface LookalikeSummary {
  threshold: number;
  groups: number;
  /** The copies a clean-up sends without asking: each of the very bytes of the one it keeps. */
  photos: number;
  bytes: number;
  /** Look-alikes that are files of their own: the clean-up sends one only when it is ticked. */
  lookalikes?: number;
}

/** Whether the banner has anything to offer: copies to send, or look-alikes to look at. */
export const bannerShown = (s: LookalikeSummary | null): boolean => s !== null && (s.photos > 0 || (s.lookalikes ?? 0) > 0);

export function shownThreshold(value: unknown): number {
  const n = typeof value === 'number' && Number.isFinite(value) ? Math.round(value) : 98;
  return Math.min(100, Math.max(95, n));
}

export function lookalikeHeadline(s: LookalikeSummary): string {
  const one = s.photos === 1;
  return `${grouped(s.photos)} ${one ? 'photo is' : 'photos are'} thought to be ${one ? 'a duplicate' : 'duplicates'}, ${shownThreshold(s.threshold)}% or more alike, and ${one ? 'takes' : 'take'} up ${formatBytes(s.bytes)}. Remove ${one ? 'it' : 'them'} from the database and from your Orrerium folder?`;
}

export const lookalikeBody =
  'Orrerium keeps the best copy of each photo and adds every detail found on the others to it first. Copies that are the same file as the one kept go to the Trash, where Undo can bring them back; a look-alike that is another file goes only if you tick it, beside the photo it resembles, before anything is sent. RAW files and protected copies are never sent.';

export const lookalikeButton = (photos: number): string => `Send ${counted(photos, 'photo', 'photos')} to the Trash…`;

/**
 * The banner when the clean-up would send nothing by itself: only look-alikes that are files of
 * their own, which stay unless ticked.
 */
export function lookalikesOnlyHeadline(s: LookalikeSummary): string {
  const n = s.lookalikes ?? 0;
  const one = n === 1;
  return `${grouped(n)} ${one ? 'photo looks' : 'photos look'} ${shownThreshold(s.threshold)}% or more like another you have, but ${one ? 'it is a file' : 'each is a file'} of ${one ? 'its' : 'their'} own, so the clean-up keeps ${one ? 'it' : 'them'} unless you tick ${one ? 'it' : 'them'}.`;
}

/** The look-alikes beside copies that are sent: said after the headline. */
export const lookalikesBesideLine = (n: number): string =>
  n === 1 ? 'One more photo only looks alike: it goes only if you tick it.' : `${grouped(n)} more photos only look alike: they go only if you tick them.`;

export const lookalikesButton = (n: number): string => `Look at ${counted(n, 'look-alike', 'look-alikes')} in the clean-up…`;

// ---- keep only the best copy ----

export interface CategorySlice {
  code: string;
  display: string;
  disposition: string;
  members: number;
  bytes: number;
  law_refusal: string;
  example: string | null;
}

export interface KeepOnlyBestPreflight {
  open_groups: number;
  slices: CategorySlice[];
  recyclable_members: number;
  recyclable_bytes: number;
  survivors_kept: number;
  nothing_because: string;
  confirm_phrase: string;
  destination: string;
}

export function sliceRule(slice: CategorySlice): string {
  if (slice.law_refusal) return slice.law_refusal;
  if (slice.disposition === 'recycle') return 'set to Recycle: every copy but the best one goes to the Trash, unless a rule protects that individual photo.';
  if (slice.disposition === 'move') return 'set to Move: left exactly where it is. This button never moves a file.';
  return 'set to Keep: left exactly where it is.';
}

export const atMostNote =
  'At most is the honest word. The best copy of every set is kept, and Orrerium checks each photo again as the run reaches it. The real number is this one or lower, never higher.';

export function keepOnlyBestConfirm(p: KeepOnlyBestPreflight, rule: string): string {
  return `Type ${p.confirm_phrase || 'DELETE'} to keep one copy of every one of your ${grouped(p.open_groups)} open ${p.open_groups === 1 ? 'set' : 'sets'}, the one ${ruleLabel(rule)} picks. Orrerium sends at most ${counted(p.recyclable_members, 'other copy', 'other copies')} (${formatBytes(p.recyclable_bytes)}) to ${p.destination}, where you can get them back yourself. Nothing is permanently deleted. Anything still waiting in Unsure stays exactly where it is. So does every look-alike that is not the same file as the copy kept, for you to decide set by set, and every best copy and every RAW file of yours outside this library. One click of Undo in the sidebar puts it all back.`;
}

// ---- deciding every waiting photo ----

export const decideAllLabel = (n: number, rule: string): string => `Decide all ${counted(n, 'waiting photo', 'waiting photos')} with "${ruleLabel(rule)}"…`;

export interface KeepReviewOutcome {
  swapped?: number;
  refused?: number;
  skipped?: number;
  error_count?: number;
  errors?: string[];
  // The sentence of every older full-quality copy the run left where it was.
  left_in_place?: string[];
  stopped_early?: boolean;
}

export function keepReviewMessage(o: KeepReviewOutcome): string {
  const swapped = n0(o.swapped);
  const refused = n0(o.refused);
  const skipped = n0(o.skipped);
  const errors = n0(o.error_count);
  let text = o.stopped_early ? 'Stopped early. The rest is untouched. ' : '';
  text += `Decided ${counted(swapped + refused, 'waiting photo', 'waiting photos')}. ${grouped(swapped)} replaced an older library copy. ${grouped(refused)} were archived.`;
  if (skipped > 0) text += ` Orrerium could not judge ${grouped(skipped)} (missing data, or a format it cannot read). They are still waiting for you.`;
  if (errors > 0) text += ` ${grouped(errors)} had problems. No files were lost. First: ${o.errors?.[0] ?? ''}`;
  const left = keepReviewLeftInPlace(o);
  if (left.length === 1) text += ` 1 older full-quality copy stayed where it is. ${left[0]}`;
  else if (left.length > 1) text += ` ${grouped(left.length)} older full-quality copies stayed where they are:`;
  return text;
}

// The sentences listed under the keep review's message when more than one copy stayed.
export function keepReviewLeftInPlace(o: KeepReviewOutcome): string[] {
  return (o.left_in_place ?? []).filter((s) => typeof s === 'string' && s !== '');
}

// ---- the archived files tab ----

export interface ArchiveEntry {
  id: number;
  original_name: string;
  source_path: string;
  archive_path: string;
  size: number;
  archived_at: string;
  thumb: string | null;
  matched_rel_path: string | null;
  raw_linked: boolean;
}

export interface ArchiveEmptyPreflight {
  files: number;
  bytes: number;
  linked_originals: number;
  last_copies_kept: number;
  last_copy_examples: string[];
}

export const ARCHIVE_PAGE = 100;

export const archiveSubtitle = (count: number): string => `${grouped(count)} refused ${count === 1 ? 'file' : 'files'}`;

export function emptyArchiveConfirm(p: ArchiveEmptyPreflight): { confirmable: boolean; label: string; lines: string[] } {
  if (p.files <= 0 && p.linked_originals <= 0) {
    const subject = p.last_copies_kept === 1 ? 'The one archived file is' : 'Every archived file is';
    return {
      confirmable: false,
      label: 'Close',
      lines: [`Nothing here can go to the Trash. ${subject} the only copy Orrerium can find. Use “Import anyway” on a file to put it back in the library.`],
    };
  }
  const lines: string[] = [];
  if (p.files > 0)
    lines.push(`Send ${counted(p.files, 'archived file', 'archived files')} (${formatBytes(p.bytes)}) to the Trash? You can get them back from there, or with Undo.`);
  if (p.linked_originals > 0) {
    const one = p.linked_originals === 1;
    lines.push(`${counted(p.linked_originals, 'linked RAW file stays', 'linked RAW files stay')} where ${one ? 'it is' : 'they are'}. Only ${one ? 'its line' : 'their lines'} in this list will go.`);
  }
  if (p.last_copies_kept > 0) {
    const one = p.last_copies_kept === 1;
    lines.push(`${counted(p.last_copies_kept, 'file stays', 'files stay')} here: ${one ? 'it is' : 'each is'} the only copy Orrerium can find, so recycling ${one ? 'it' : 'one'} would lose the photograph.`);
  }
  return { confirmable: true, label: p.files <= 0 ? 'Clear the linked RAW lines from this list' : `Send ${counted(p.files, 'file', 'files')} to the Trash`, lines };
}

export function emptyArchiveOutcome(o: MassOutcome): string {
  const linked = n0(o.linked_originals_untouched);
  const last = n0(o.archived_last_copies_kept);
  const failed = Math.max(0, Math.max(n0(o.error_count), o.errors?.length ?? 0) - last);
  let text = `${o.stopped_early ? 'Stopped early. ' : ''}${counted(n0(o.files_recycled), 'archived file', 'archived files')} went to the Trash. You can undo this.`;
  if (linked > 0) text += ` ${counted(linked, 'linked RAW file was', 'linked RAW files were')} left where ${linked === 1 ? 'it is' : 'they are'}.`;
  if (last > 0) text += ` ${counted(last, 'file stayed', 'files stayed')} in the archive because ${last === 1 ? 'it is' : 'each is'} the only copy Orrerium can find.`;
  if (failed > 0) text += ` ${counted(failed, 'file', 'files')} could not be recycled. The reasons are listed below.`;
  return text;
}

// ---- burst stacks ----

export interface BurstMember {
  photo_id: number;
  original_name: string;
  taken_at: string;
  width: number | null;
  height: number | null;
  format: string;
  is_raw_linked: boolean;
  file_exists: boolean;
  crowned: boolean;
  thumb: string | null;
}

export interface BurstStack {
  camera_make: string;
  camera_model: string;
  started_at: string;
  members: BurstMember[];
  note: string;
}

export const cameraName = (s: BurstStack): string => cameraLabel(s.camera_make, s.camera_model) || 'Unnamed camera';

/** "08/AUG/2026" and, with the time, "08/AUG/2026 09:05"; the text itself when it is no date. */
export function burstDate(text: string, withTime: boolean): string {
  const shown = withTime && /[ T]\d{2}:\d{2}/.test(text ?? '') ? formatDateTime(text) : formatDay((text ?? '').slice(0, 10));
  return shown === '—' ? (text ?? '') : shown;
}

export const stackLine = (s: BurstStack): string => `${grouped(s.members.length)} frames · started ${burstDate(s.started_at, true)}`;

export function frameLine(f: BurstMember): string {
  const format = f.format ? f.format.toUpperCase() : '?';
  return f.width && f.height ? `${f.width}×${f.height} · ${format}` : format;
}

// ---- the pattern board ----

export interface PatternCard {
  key: string;
  kind: string;
  headline: string;
  meaning: string;
  group_count: number;
  member_count: number;
  reclaimable_bytes: number;
  sample_group_ids: number[];
  scanned_at: string;
}

export interface TriageStatus {
  state: string;
  groups_total: number;
  groups_scanned: number;
  skipped_pairs: number;
  skipped_edited: number;
  skipped_incomplete: number;
  patterns: number;
  reclaimable_bytes: number;
  started_at: string;
  finished_at: string;
  open_groups_now: number;
}

export function boardLine(s: TriageStatus): string {
  if (s.state === 'never') return 'No patterns found yet. Finding them reads every open duplicate set and changes nothing.';
  if (s.state !== 'complete')
    return `The last search is ${s.state}: ${grouped(s.groups_scanned)} of ${grouped(s.groups_total)} sets sorted. Find patterns again and let it finish before approving one.`;
  const skipped = s.skipped_pairs + s.skipped_edited + s.skipped_incomplete;
  let text = `${counted(s.patterns, 'pattern', 'patterns')} in ${counted(s.groups_total, 'set', 'sets')}, ${formatBytes(s.reclaimable_bytes)} reclaimable.`;
  if (skipped > 0) text += ` ${counted(skipped, 'set was', 'sets were')} left out: RAW + JPEG pairs, edited versions and sets with missing details are never part of a pattern.`;
  if (s.open_groups_now > s.groups_total) text += ` Your library has gained duplicates since then. Find patterns again before approving one.`;
  return text;
}

export function approveConfirm(card: PatternCard): string {
  return `Type DELETE to keep the best copy of each of the ${counted(card.group_count, 'set', 'sets')} in “${card.headline}” and send the other ${counted(Math.max(0, card.member_count - card.group_count), 'copy', 'copies')} (up to ${formatBytes(card.reclaimable_bytes)}) to the Trash. Orrerium matches every set against the pattern again as it goes, and Undo in the sidebar puts it back.`;
}
