// What the "Merge duplicate metadata" card reads from the back end, and its wording rules.

import { couldNot } from '../../lib/format';
import { n } from './xsides';

export interface MergeSweepAnalysis {
  donors_available: number;
  donors_missing_file: number;
  donors_without_steward: number;
  duplicates_scanned: number;
}

/** The detail of every beat of the merge job, and of its last one. */
export interface MergeSweepProgress {
  phase: string;
  current: string;
  donors_total: number;
  donors_done: number;
  photos_enriched: number;
  fields_merged: number;
  skipped: number;
  error_count: number;
  errors: string[];
  stopped_early: boolean;
}

export const safetyLine = 'Moves nothing, deletes nothing, overwrites nothing.';

export const mergeHelp =
  'Every duplicate Orrerium resolves now hands its camera details, lens, GPS and dates to the copy that is kept. This pass does the same thing for duplicates you resolved before that existed. It reads each archived copy and fills in only the blanks on the photo it lost to.';

export function analyseLabel(analysing: boolean, analysis: MergeSweepAnalysis | null): string {
  if (analysing) return 'Looking…';
  return analysis ? 'Analyse again' : 'Analyse my archive';
}

/** "Merge metadata" waits for an analysis that found a copy to read, and for the page to be idle. */
export function mergeEnabled(analysis: MergeSweepAnalysis | null, pageBusy: boolean): boolean {
  return analysis !== null && analysis.donors_available > 0 && !pageBusy;
}

/** The bar's figures: donors done of donors total, 0 of 1 until the first beat says more. */
export function barFigures(p: Pick<MergeSweepProgress, 'donors_done' | 'donors_total'> | null): { value: number; max: number } {
  if (!p || !(p.donors_total > 0)) return { value: 0, max: 1 };
  return { value: Math.max(0, p.donors_done), max: p.donors_total };
}

/** "12 to go · 40 details filled in": the archive can change under the job, so never below 0. */
export function toGoLine(p: Pick<MergeSweepProgress, 'donors_done' | 'donors_total' | 'fields_merged'>): string {
  const left = Math.max(0, (p.donors_total ?? 0) - (p.donors_done ?? 0));
  return `${n(left)} to go · ${n(p.fields_merged)} details filled in`;
}

const s = (count: number) => (count === 1 ? '' : 's');

export function finishedLine(report: Partial<MergeSweepProgress>): string {
  const photos = Number(report.photos_enriched ?? 0);
  const fields = Number(report.fields_merged ?? 0);
  return `Finished. ${n(photos)} photo${s(photos)} gained ${n(fields)} detail${s(fields)}.`;
}

export const analyseFailure = (reason: unknown) => couldNot('help', 'work out the metadata merge plan', reason);
export const mergeFailure = (reason: unknown) => couldNot('help', 'merge the metadata', reason);
