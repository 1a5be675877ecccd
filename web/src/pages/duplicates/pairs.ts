// What the "RAW + JPEG pairs" card reads from the back end, and its wording rules. Every
// count is the back end's; the card only asks, follows the job and says how it ended.

import { couldNot, formatBytes } from '../../lib/format';

export interface PairArchiveSample {
  keep: string;
  archive: string;
  bytes: number;
}
export interface PairAdoptSample {
  raw: string;
  jpeg: string;
  bytes: number;
  pixels: string;
}
export interface PairEditedSample {
  raw: string;
  edited: string;
  reason: string;
}
export interface PairUnrankableSample {
  raw: string;
  jpeg: string;
  reason: string;
}

/** The answer of `pairs_analyze`. */
export interface PairAnalysis {
  photos_scanned: number;
  pairs_found: number;
  full_copy_adoptions: number;
  bytes_adopted: number;
  sub_full_archives: number;
  raws_awaiting_full_copy: number;
  edited_pairs: number;
  unrankable_pairs: number;
  bytes_reclaimable: number;
  samples: PairArchiveSample[];
  adopt_samples: PairAdoptSample[];
  edited_samples: PairEditedSample[];
  unrankable_samples: PairUnrankableSample[];
  dimension_mismatches: number;
}

/** The detail of every beat of the resolve_pairs job, and of its last one. */
export interface PairsProgress {
  phase: string;
  current: string;
  pairs_total: number;
  pairs_done: number;
  adopted: number;
  replaced_renders: number;
  bytes_adopted: number;
  archived: number;
  kept_both: number;
  skipped: number;
  bytes_archived: number;
  fields_merged: number;
  error_count: number;
  errors: string[];
  stopped_early: boolean;
  // While the job first looks for the pairs.
  prepared?: number;
  to_prepare?: number;
}

export const pairsTitle = 'RAW + JPEG pairs';

export const pairsSafety =
  'Deletes nothing: a JPEG that goes becomes its RAW\u2019s Quick-View Copy, which Undo turns back into a photo, or waits in the duplicates archive, from where it can be restored.';

export const pairsHelp =
  'Many cameras write a RAW and a JPEG for one shot. When the JPEG is the camera\u2019s own full-size picture, it becomes the RAW\u2019s Quick-View Copy and stops being a second photo. A smaller JPEG goes to the duplicates archive once the RAW has a Quick-View Copy of its own. A JPEG that an editor made is an edit: both stay, shown together for you to decide.';

const plural = (count: number, one: string, many: string) => (count === 1 ? one : many);
const num = (value: number | null | undefined) => Number(value ?? 0).toLocaleString('en-GB');

export function analyseLabel(analysing: boolean, analysis: PairAnalysis | null): string {
  if (analysing) return 'Looking\u2026';
  return analysis ? 'Analyse again' : 'Analyse my library';
}

/** Pairs the job would change: adoptions, archives and edits to group. */
export function pairsToResolve(a: PairAnalysis | null): number {
  if (!a) return 0;
  return a.full_copy_adoptions + a.sub_full_archives + a.edited_pairs;
}

export function resolveEnabled(a: PairAnalysis | null, pageBusy: boolean): boolean {
  return pairsToResolve(a) > 0 && !pageBusy;
}

/** The analysis in words, one line per kind of pair that was found. */
export function analysisLines(a: PairAnalysis): string[] {
  if (a.pairs_found === 0)
    return [`No RAW + JPEG pairs among ${num(a.photos_scanned)} ${plural(a.photos_scanned, 'photo', 'photos')}.`];
  const lines = [
    `${num(a.pairs_found)} ${plural(a.pairs_found, 'pair', 'pairs')} among ${num(a.photos_scanned)} ${plural(a.photos_scanned, 'photo', 'photos')}.`,
  ];
  if (a.full_copy_adoptions > 0)
    lines.push(
      `${num(a.full_copy_adoptions)} camera ${plural(a.full_copy_adoptions, 'JPEG becomes its RAW\u2019s', 'JPEGs become their RAW\u2019s')} Quick-View Copy (${formatBytes(a.bytes_adopted)}).`,
    );
  if (a.sub_full_archives > 0) {
    let line = `${num(a.sub_full_archives)} smaller ${plural(a.sub_full_archives, 'preview goes', 'previews go')} to the duplicates archive (${formatBytes(a.bytes_reclaimable)}).`;
    const waiting = a.raws_awaiting_full_copy;
    if (waiting > 0 && waiting >= a.sub_full_archives)
      line += a.sub_full_archives === 1 ? ' Its RAW gets a Quick-View Copy first.' : ' Their RAWs get Quick-View Copies first.';
    else if (waiting > 0)
      line += ` ${num(waiting)} of their RAWs ${plural(waiting, 'gets a Quick-View Copy', 'get Quick-View Copies')} first.`;
    lines.push(line);
  }
  if (a.edited_pairs > 0)
    lines.push(
      `${num(a.edited_pairs)} ${plural(a.edited_pairs, 'edit stays', 'edits stay')} beside ${plural(a.edited_pairs, 'its RAW', 'their RAWs')}, grouped for you to review.`,
    );
  if (a.unrankable_pairs > 0)
    lines.push(
      `${num(a.unrankable_pairs)} ${plural(a.unrankable_pairs, 'pair is', 'pairs are')} left as ${plural(a.unrankable_pairs, 'it is', 'they are')}: Orrerium could not tell what the JPEG is.`,
    );
  return lines;
}

export function adoptSampleLine(s: PairAdoptSample): string {
  const size = s.pixels ? `${s.pixels}, ${formatBytes(s.bytes)}` : formatBytes(s.bytes);
  return `${s.jpeg} becomes the Quick-View Copy of ${s.raw} (${size})`;
}
export function archiveSampleLine(s: PairArchiveSample): string {
  return `${s.archive} goes to the archive; ${s.keep} stays (${formatBytes(s.bytes)})`;
}
export function reasonSampleLine(raw: string, jpeg: string, reason: string): string {
  return `${raw} and ${jpeg}: ${reason}`;
}

/** The bar's figures: stems looked at while preparing, then pairs done of pairs total. */
export function barFigures(p: Partial<PairsProgress> | null): { value: number; max: number; label: string } {
  if (!p || p.phase === 'preparing' || p.phase === 'analysing' || p.to_prepare !== undefined)
    return { value: Math.max(0, p?.prepared ?? 0), max: Math.max(1, p?.to_prepare ?? 0), label: 'Looking for RAW + JPEG pairs' };
  return { value: Math.max(0, p.pairs_done ?? 0), max: Math.max(1, p.pairs_total ?? 0), label: 'Resolving RAW + JPEG pairs' };
}

export function toGoLine(p: Partial<PairsProgress>): string {
  const left = Math.max(0, (p.pairs_total ?? 0) - (p.pairs_done ?? 0));
  return `${num(left)} ${plural(left, 'pair', 'pairs')} to go`;
}

/** The closing sentence of a run, however it ended. */
export function finishedLine(state: string, r: Partial<PairsProgress>): string {
  const adopted = Number(r.adopted ?? 0);
  const archived = Number(r.archived ?? 0);
  const kept = Number(r.kept_both ?? 0);
  const skipped = Number(r.skipped ?? 0);
  const errors = Number(r.error_count ?? 0);
  const head = state === 'paused' ? 'Paused.' : state === 'cancelled' ? 'Stopped.' : 'Finished.';
  const parts = [
    `${num(adopted)} camera ${plural(adopted, 'JPEG', 'JPEGs')} became ${plural(adopted, 'a Quick-View Copy', 'Quick-View Copies')}`,
    `${num(archived)} smaller ${plural(archived, 'preview', 'previews')} went to the duplicates archive`,
    `${num(kept)} ${plural(kept, 'edit was', 'edits were')} kept for review`,
  ];
  let line = `${head} ${parts.join(', ')}.`;
  // A pair that failed is one of the pairs left as they were; a failure outside any pair (a
  // stem that could not be read) is said on its own.
  if (skipped > 0) {
    line += ` ${num(skipped)} ${plural(skipped, 'pair was', 'pairs were')} left as ${plural(skipped, 'it was', 'they were')}`;
    if (errors > 0 && errors <= skipped)
      line += skipped === 1 ? ' because it could not be resolved; the reason is below.' : `, ${num(errors)} of them because something went wrong; the reasons are below.`;
    else line += '.';
  }
  if (errors > 0 && errors > skipped) line += ` ${num(errors)} ${plural(errors, 'thing', 'things')} went wrong; the reasons are below.`;
  if (state === 'paused' || state === 'cancelled') line += ' Pairs already resolved stay resolved; press Resolve pairs to go on with the rest.';
  // Undo gives an adopted JPEG its own photo back; an archived preview is restored from the
  // duplicates archive like any archived duplicate; an edit was never moved.
  if (adopted > 0)
    line += ` The Undo card in the sidebar turns ${plural(adopted, 'the adopted JPEG back into a photo', 'the adopted JPEGs back into photos')}.`;
  if (archived > 0) line += ` The archived ${plural(archived, 'preview', 'previews')} can be restored from the duplicates archive.`;
  return line;
}

export const analyseFailure = (reason: unknown) => couldNot('help', 'look for RAW + JPEG pairs', reason);
export const resolveFailure = (reason: unknown) => couldNot('help', 'resolve the RAW + JPEG pairs', reason);
