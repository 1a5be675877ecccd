// What steps 2 to 7 of a plan cleanup say: captions of the running phases, the review's
// figures and reasons, the typed confirmation before the Trash, and the reports of the
// execute, tidy-up and verify phases. The step cards only show these.

import { formatBytes, minutesLeftWords } from '../../lib/format';
import { counted, grouped } from './duplicates';
import { num, planFloor, rowsPhrase, surveyedSets, type PlanStatus } from './wizard';

/** Most notes a phase keeps, and so the most a step lists. */
export const MAX_NOTES = 50;

export interface PlanReview {
  plan_id: number | null;
  phase?: string;
  actions?: Record<string, { files: number; bytes: number }>;
  refusals?: { why: string; files: number; example: string }[];
  going?: { name: string; folder: string; bytes: number }[];
  going_more?: number;
  /** Look-alikes kept for being other files than the copy kept, and those the user ticked to go. */
  lookalikes?: LookalikeChoice[];
  bin_verdict?: string;
  bin?: unknown;
}

export interface LookalikeChoice {
  row_id: number;
  name: string;
  folder: string;
  bytes: number;
  chosen: boolean;
  thumb: string | null;
  kept_name: string;
  kept_thumb: string | null;
}

/** The look-alikes of the review that wait for the user's tick, as far as they can be read. */
export function lookalikeChoices(review: PlanReview | null): LookalikeChoice[] {
  if (!Array.isArray(review?.lookalikes)) return [];
  return review!.lookalikes
    .filter((l) => isObject(l) && typeof l.row_id === 'number' && typeof l.name === 'string')
    .map((l) => ({
      row_id: l.row_id,
      name: l.name,
      folder: String(l.folder ?? ''),
      bytes: num(l.bytes),
      chosen: l.chosen === true,
      thumb: typeof l.thumb === 'string' ? l.thumb : null,
      kept_name: String(l.kept_name ?? ''),
      kept_thumb: typeof l.kept_thumb === 'string' ? l.kept_thumb : null,
    }));
}

/** What the list of look-alikes says above the pictures. */
export function lookalikeIntro(choices: LookalikeChoice[]): string {
  const n = choices.length;
  const ticked = choices.filter((c) => c.chosen).length;
  const head =
    n === 1
      ? 'This photo looks like the copy its set keeps, but it is another file: it may be a photo of its own. It stays unless you tick it.'
      : `These ${grouped(n)} photos look like the copy their set keeps, but each is another file: it may be a photo of its own. Each stays unless you tick it.`;
  return ticked > 0 ? `${head} Ticked to go: ${grouped(ticked)}.` : head;
}

export interface ReviewFigures {
  keep: { files: number; bytes: number };
  recycle: { files: number; bytes: number };
  skip: { files: number; bytes: number };
  refusals: { why: string; files: number; example: string }[];
  /** The copies going to the Trash, by name, and how many more there are than listed. */
  going: { name: string; folder: string; bytes: number }[];
  goingMore: number;
}

const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);

export function reviewFigures(review: PlanReview | null): ReviewFigures {
  const action = (key: string) => {
    const entry = isObject(review?.actions) ? (review!.actions as Record<string, unknown>)[key] : undefined;
    return isObject(entry) ? { files: num(entry.files), bytes: num(entry.bytes) } : { files: 0, bytes: 0 };
  };
  const refusals = Array.isArray(review?.refusals)
    ? review!.refusals.filter((r) => isObject(r) && typeof r.why === 'string').map((r) => ({ why: r.why, files: num(r.files), example: String(r.example ?? '') }))
    : [];
  const going = Array.isArray(review?.going)
    ? review!.going.filter((g) => isObject(g) && typeof g.name === 'string').map((g) => ({ name: g.name, folder: String(g.folder ?? ''), bytes: num(g.bytes) }))
    : [];
  return { keep: action('keep'), recycle: action('recycle'), skip: action('skip'), refusals, going, goingMore: num(review?.going_more) };
}

/**
 * The reason list: reasons that differ only in the file they name (their first “…” part) make
 * one line, so a sentence said of every kept copy is read once; the first 50 lines, and a
 * line for the rest.
 */
export function reasonLines(refusals: ReviewFigures['refusals']): { lines: string[]; more: string | null } {
  const groups = new Map<string, { files: number; why: string; reasons: number }>();
  for (const r of refusals) {
    const key = r.why.replace(/“[^”]*”/, '“”');
    const found = groups.get(key);
    if (found) {
      found.files += r.files;
      found.reasons += 1;
    } else groups.set(key, { files: r.files, why: r.why, reasons: 1 });
  }
  const merged = [...groups.values()].sort((a, b) => b.files - a.files);
  const lines = merged.slice(0, MAX_NOTES).map((g) => {
    const others = g.files - 1;
    const same = g.reasons > 1 ? ` The same holds for ${counted(others, 'other file', 'other files')}.` : '';
    return `${counted(g.files, 'file', 'files')} — ${g.why}${same}`;
  });
  const rest = merged.length - MAX_NOTES;
  return { lines, more: rest > 0 ? `…and ${grouped(rest)} more ${rest === 1 ? 'reason' : 'reasons'} not shown here.` : null };
}

/** The copies going to the Trash, one line each, and a line for those not listed. */
export function goingLines(figures: ReviewFigures): { lines: string[]; more: string | null } {
  const lines = figures.going.map((g) => `${g.folder ? `${g.folder}/` : ''}${g.name} (${formatBytes(g.bytes)})`);
  const more = figures.goingMore > 0 ? `…and ${counted(figures.goingMore, 'more copy', 'more copies')} not listed here.` : null;
  return { lines, more };
}

/** A phase summary's notes (at most 50), from the plan's notes under `key`. */
export function phaseNotes(status: PlanStatus | null, key: string, record: Record<string, unknown> | null = null): string[] {
  const summary = isObject(status?.notes) ? (status!.notes as Record<string, unknown>)[key] : undefined;
  const from = isObject(summary) ? summary : record;
  const notes = from && Array.isArray(from.notes) ? from.notes : [];
  return notes.filter((n): n is string => typeof n === 'string' && n !== '').slice(0, MAX_NOTES);
}

// ---- steps 2 and 3 ----

export const checkCaption = (record: Record<string, unknown> | null): string =>
  `${rowsPhrase(num(record?.verdicts_written))} · ${grouped(num(record?.carries_yes))} carry something the kept copy is missing`;

/** What the finished check found, from the plan's notes or else the run's last record. */
export function checkFinding(status: PlanStatus | null, record: Record<string, unknown> | null): string | null {
  const summary = isObject(status?.notes) && isObject(status!.notes.meta_check) ? (status!.notes.meta_check as Record<string, unknown>) : record;
  if (!summary || typeof summary.duplicates_checked !== 'number') return null;
  const checked = num(summary.duplicates_checked);
  const yes = num(summary.carries_yes);
  const found =
    yes === 0
      ? 'none of them carries anything the kept photo does not already have, so the next step has nothing to move.'
      : `${grouped(yes)} ${yes === 1 ? 'carries' : 'carry'} details the kept photo is missing. The next step moves them into the copy you keep.`;
  return `${counted(checked, 'copy', 'copies')} checked: ${found}`;
}

// ---- step 4 ----

export function lookedAtLine(status: PlanStatus | null): string | null {
  const sets = surveyedSets(status);
  if (sets === null) return null;
  const merge = isObject(status?.notes?.merge) ? (status!.notes.merge as Record<string, unknown>) : null;
  const catalog = merge && isObject(merge.catalog) ? merge.catalog : null;
  const merged = catalog && typeof catalog.rows_merged === 'number' && Number.isFinite(catalog.rows_merged) ? catalog.rows_merged : null;
  const tail = merged === null ? '' : ` and merged the extra details of ${counted(merged, 'copy', 'copies')} into them`;
  return `Steps 1-3 already looked at ${counted(sets, 'duplicate set', 'duplicate sets')}${tail} — the numbers below confirm them fresh before anything changes.`;
}

export const decideCaption = (record: Record<string, unknown> | null): string =>
  `${grouped(num(record?.kept))} staying, ${grouped(num(record?.condemned))} going to the Trash, ${grouped(num(record?.skipped_derived))} left for the tidy-up step`;

// ---- step 5 ----

const copyWord = (n: number, floor: boolean): string => (floor ? (n === 1 ? 'photo' : 'photos') : n === 1 ? 'copy' : 'copies');

/** The sets whose best copy stays: the surveyed sets, else the kept files. */
export const keptSets = (status: PlanStatus | null, figures: ReviewFigures): number => surveyedSets(status) ?? figures.keep.files;

export function sendButton(status: PlanStatus | null, figures: ReviewFigures): string {
  const n = figures.recycle.files;
  return planFloor(status) !== null ? `Send ${grouped(n)} ${copyWord(n, true)} to the Trash…` : 'Send them to the Trash…';
}

export function sendConfirm(status: PlanStatus | null, figures: ReviewFigures): { label: string; text: string } {
  const n = figures.recycle.files;
  const unit = copyWord(n, planFloor(status) !== null);
  const kept = keptSets(status, figures);
  return {
    label: `Send ${grouped(n)} ${unit} to the Trash`,
    text:
      `Type DELETE to send ${grouped(n)} ${unit} (${formatBytes(figures.recycle.bytes)}) to the Trash, where you can get them back yourself. ` +
      `One click of Undo in the sidebar puts the whole run back. Orrerium never sends the best copy of a duplicate set to the Trash: all ${grouped(kept)} of them stay.`,
  };
}

export function timeLeft(seconds: unknown): string {
  return minutesLeftWords(typeof seconds === 'number' ? seconds : null);
}

/**
 * What the execute phase did. The files kept where they were count the files that go with the
 * copies too (the ones the review left for the tidy-up step, `leftForTidyUp`): when the review
 * says how many, the line says which of them are the copies kept, so that the figure agrees
 * with "Best copies kept" above it.
 */
export function executeOutcome(record: Record<string, unknown>, leftForTidyUp = 0): string {
  const failed = num(record.failed_rows);
  const kept = num(record.kept_in_place);
  let line = `${grouped(num(record.recycled))} sent to the Trash (${formatBytes(num(record.bytes_freed))}), ${grouped(kept)} kept exactly where they were.`;
  const withThem = Number.isFinite(leftForTidyUp) ? Math.floor(leftForTidyUp) : 0;
  if (withThem > 0 && withThem <= kept) {
    const copies = kept - withThem;
    line +=
      ` Those are ${grouped(copies)} ${copies === 1 ? 'copy' : 'copies'} you keep and ${grouped(withThem)} ${withThem === 1 ? 'file' : 'files'} that ${withThem === 1 ? 'goes' : 'go'} with ${copies === 1 ? 'it' : 'them'}` +
      ' (thumbnails, working copies and side files), which the tidy-up step decides next.';
  }
  return failed > 0 ? `${line} ${grouped(failed)} could not be decided this run and will be offered again.` : line;
}

// ---- step 6 ----

export const sweepCaption = (record: Record<string, unknown> | null): string => {
  const gone = num(record?.already_gone);
  return `${grouped(num(record?.kept_shared))} kept in place, ${grouped(num(record?.recycled))} sent to the Trash${gone > 0 ? `, ${grouped(gone)} already gone` : ''}`;
};

const example = (value: unknown): string | null => (typeof value === 'string' && value !== '' ? value : null);

/** The tidy-up's report: each sentence with the example file it names, if any. */
export function sweepLines(report: Record<string, unknown>): { text: string; example: string | null }[] {
  const kept = num(report.kept_shared);
  const recycled = num(report.recycled);
  const gone = num(report.already_gone);
  const refused = num(report.refused);
  const one = kept === 1;
  const lines = [
    {
      text: `${counted(kept, 'leftover file', 'leftover files')} — thumbnails, working copies and information sidecars — stayed exactly where ${one ? 'it is' : 'they are'}, because a surviving copy still uses ${one ? 'it' : 'them'}.`,
      example: example(report.kept_shared_example),
    },
    {
      text: `${counted(recycled, 'leftover file', 'leftover files')} — orphaned thumbnails and working copies, and information sidecars whose own photo already went to the Trash — followed ${recycled === 1 ? 'it' : 'them'} there too (${formatBytes(num(report.bytes_recycled))}). ${recycled === 1 ? 'It was' : 'They were'} never permanently deleted.`,
      example: example(report.recycled_example),
    },
  ];
  if (gone > 0) lines.push({ text: `${grouped(gone)} had already gone to the Trash from an earlier, interrupted run of this same step.`, example: example(report.already_gone_example) });
  if (refused > 0) lines.push({ text: `The Trash had no room for ${grouped(refused)} of them, so they stay for now. Orrerium offers them again next run.`, example: null });
  return lines;
}

// ---- step 7 ----

export const verifyCaption = (record: Record<string, unknown> | null): string => {
  const retired = num(record?.retired);
  const sets = num(record?.groups_resolved);
  return `${grouped(retired)} catalog ${retired === 1 ? 'entry' : 'entries'} retired, ${counted(sets, 'duplicate set', 'duplicate sets')} closed`;
};

/** Notes that differ only in their first “…” part, grouped: count and first sentence, largest first. */
export function groupedNotes(notes: string[]): { count: number; sentence: string }[] {
  const groups = new Map<string, { count: number; sentence: string; order: number }>();
  notes.forEach((note, order) => {
    const key = note.replace(/“[^”]*”/, '“”');
    const found = groups.get(key);
    if (found) found.count += 1;
    else groups.set(key, { count: 1, sentence: note, order });
  });
  return [...groups.values()].sort((a, b) => b.count - a.count || a.order - b.order).map(({ count, sentence }) => ({ count, sentence }));
}

export function verifyVerdict(report: Record<string, unknown>): { clean: boolean; text: string; more: string | null } {
  const disagreements = num(report.disagreements);
  const notes = Array.isArray(report.notes) ? report.notes.filter((n) => typeof n === 'string') : [];
  if (disagreements <= 0) return { clean: true, text: 'Everything checks out. The catalog agrees with what is on disk.', more: null };
  return {
    clean: false,
    text: `${counted(disagreements, 'disagreement', 'disagreements')} found between the catalog and the disk. Orrerium recorded these rather than fixing them silently. Reconnect a drive if one has gone offline, or run Find every copy again.`,
    more: disagreements > notes.length ? `…and ${grouped(disagreements - notes.length)} more not shown here (only the first ${grouped(notes.length)} are kept).` : null,
  };
}

/**
 * Said under the plan's tiles when some files are left for the tidy-up step: those are not
 * copies of the photos, so the tiles' numbers do not add up to the copies in the sets.
 */
export function tidyUpNote(skipped: number): string | null {
  if (skipped <= 0) return null;
  return `Staying and going count the copies themselves. The ${grouped(skipped)} left for the tidy-up step ${skipped === 1 ? 'is a file' : 'are files'} that ${skipped === 1 ? 'goes' : 'go'} with them — thumbnails and working copies Orrerium made, and side files — which the tidy-up step decides once the extra copies are gone.`;
}
