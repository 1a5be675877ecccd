// What the TIFF conversion section shows: the records of `tiff_convert_status`,
// `tiff_convert_run` and `tiff_convert_recycle_original`, and the sentences made from them.

import { formatBytes } from '../../lib/format';

export interface TiffSample {
  path: string;
  target: 'jpeg' | 'keep' | string;
  why: string[];
  // The same in the words of someone who scanned a photograph.
  plain?: string[];
}

export interface TiffStatus {
  tiffs_found: number;
  classified: number;
  convertible: number;
  keep_as_is: number;
  not_yet_classified: number;
  dest_dir: string;
  quality: number;
  quality_note: string;
  sample: TiffSample[];
}

export interface TiffRunReport {
  scanned: number;
  converted_to_jpeg: number;
  kept: number;
  kept_notes: string[];
  kept_plain?: string[];
  errors: string[];
  dest_dir: string;
  queued_for_import: boolean;
  queue_note: string;
  quality: number;
  quality_note: string;
}

export interface TiffRecycleOutcome {
  files_recycled: number;
  bytes_recycled: number;
  verdict: string;
  explanation: string;
  errors: string[];
}

/** The typed word that lets one source TIFF go: exactly this, in capitals. */
export const recycleWord = 'DELETE';

/** Numbers in the user's own format. */
export function count(n: number): string {
  return Number(n ?? 0).toLocaleString();
}

/** The converted samples, in order: the TIFFs whose source may be removed after a run. */
export function recyclable(status: TiffStatus | null): TiffSample[] {
  return (status?.sample ?? []).filter((s) => s.target === 'jpeg');
}

/** Whether the section offers removing source TIFFs: only right after a run that made copies. */
export function offersRecycling(report: TiffRunReport | null, status: TiffStatus | null): boolean {
  return Boolean(report && report.converted_to_jpeg > 0 && recyclable(status).length > 0);
}

export function reportLine(report: TiffRunReport): string {
  return `Scanned ${count(report.scanned)} · converted ${count(report.converted_to_jpeg)} · left alone ${count(report.kept)}.`;
}

/** The line under the samples when more TIFFs were judged than are listed; empty otherwise. */
export function samplesLine(status: TiffStatus): string {
  if (status.classified <= status.sample.length) return '';
  return `Showing ${count(status.sample.length)} of ${count(status.classified)} looked at. The counts above are the true numbers.`;
}

export function recycleMessage(outcome: TiffRecycleOutcome): string {
  const head =
    outcome.files_recycled > 0
      ? `Sent to the Trash — ${formatBytes(outcome.bytes_recycled)}. ${outcome.explanation}`
      : `Nothing was recycled. ${outcome.explanation}`;
  return outcome.errors.length ? `${head} ${outcome.errors.join(' ')}` : head;
}
