// The words and values of the "Export photos" panel: its option lists, the format notes,
// the format value sent to the back end, and the sentences that sum up a check and a run.
import { formatBytes } from '../../lib/format';

export type ExportMode = 'copy' | 'convert';
export type FormatKey = 'jpeg' | 'png' | 'tiff' | 'webp_lossless' | 'webp_lossy';

export const modeOptions = [
  { key: 'copy', label: 'Copy as they are' },
  { key: 'convert', label: 'Convert the format' },
];
export const structureOptions = [
  { key: 'year_month', label: 'Year / month, as in your library' },
  { key: 'flat', label: 'One folder' },
  { key: 'mirror_source', label: 'Mirror the source folders' },
];
export const formatOptions: { key: FormatKey; label: string }[] = [
  { key: 'jpeg', label: 'JPEG' },
  { key: 'png', label: 'PNG' },
  { key: 'tiff', label: 'TIFF' },
  { key: 'webp_lossless', label: 'WebP (lossless)' },
  { key: 'webp_lossy', label: 'WebP (lossy)' },
];
export const formatNotes: Record<FormatKey, string> = {
  jpeg: 'Always lossy. No transparency.',
  png: 'Lossless. Keeps transparency and full bit depth.',
  tiff: 'Lossless, uncompressed — larger files. Keeps transparency and bit depth.',
  webp_lossless: 'Lossless. Keeps transparency; over-8-bit photos come out at 8-bit.',
  webp_lossy:
    'Lossy, quality you choose. Usually much smaller than JPEG at similar quality. Keeps transparency; over-8-bit photos come out at 8-bit.',
};

export const hasQuality = (kind: FormatKey): boolean => kind === 'jpeg' || kind === 'webp_lossy';

/** The `format` argument: the kind, and the quality only for the two lossy formats. */
export function formatValue(kind: FormatKey, quality: number): { kind: FormatKey; quality?: number } {
  return hasQuality(kind) ? { kind, quality } : { kind };
}

export type Preflight = { files: number; bytes: number; free_bytes: number | null; fits: boolean };

export const formatLabel = (kind: FormatKey): string => formatOptions.find((f) => f.key === kind)?.label ?? kind;

export function confirmSentence(mode: ExportMode, check: Preflight, dest: string, kind: FormatKey): string {
  const n = `${check.files.toLocaleString()} ${check.files === 1 ? 'photo' : 'photos'}`;
  if (mode === 'copy')
    return `Copy ${n} (${formatBytes(check.bytes)}) to ${dest}? Orrerium also writes a CSV list of every file and its hash beside them.`;
  return `Convert ${n} (${formatBytes(check.bytes)} of source files) to ${formatLabel(kind)} in ${dest}? ${formatNotes[kind]}`;
}

export const pausedCopyText =
  'Paused. Press Resume to carry on exactly where it stopped. Nothing already copied is copied twice.';
export const pausedConvertText =
  'Paused. Press Resume to carry on exactly where it stopped. Nothing already written is written twice.';

export type CopyReport = {
  files_copied?: number;
  bytes_copied?: number;
  files_already_present?: number;
  files_missing_source?: number;
  manifest_path?: string;
  error_count?: number;
  errors?: string[];
  paused_reason?: string | null;
  stopped_early?: boolean;
};
export type ConvertReport = {
  files_written?: number;
  bytes_written?: number;
  files_already_present?: number;
  files_missing_source?: number;
  files_undecodable?: number;
  files_alpha_dropped?: number;
  files_bit_depth_reduced?: number;
  manifest_path?: string;
  error_count?: number;
  errors?: string[];
  stopped_early?: boolean;
};

const n = (v: number | undefined) => (v ?? 0).toLocaleString();

/** The report after a run: the bold lead word and the sentence after it. */
export function copyReport(r: CopyReport): { lead: string; text: string } {
  let text = `${n(r.files_copied)} copied (${formatBytes(r.bytes_copied ?? 0)})`;
  if ((r.files_already_present ?? 0) > 0) text += `, ${n(r.files_already_present)} already there and left alone`;
  if ((r.files_missing_source ?? 0) > 0) text += `, ${n(r.files_missing_source)} whose source file was missing`;
  text += `. File list: ${r.manifest_path ?? ''}`;
  return { lead: r.stopped_early ? 'Stopped early. ' : 'Finished. ', text };
}

export function convertReport(r: ConvertReport): { lead: string; text: string } {
  let text = `${n(r.files_written)} converted (${formatBytes(r.bytes_written ?? 0)})`;
  if ((r.files_already_present ?? 0) > 0) text += `, ${n(r.files_already_present)} already there and left alone`;
  if ((r.files_missing_source ?? 0) > 0) text += `, ${n(r.files_missing_source)} whose source file was missing`;
  if ((r.files_undecodable ?? 0) > 0) text += `, ${n(r.files_undecodable)} could not be read`;
  text += '. ';
  if ((r.files_alpha_dropped ?? 0) > 0) text += `${n(r.files_alpha_dropped)} lost transparency (the format cannot carry it). `;
  if ((r.files_bit_depth_reduced ?? 0) > 0)
    text += `${n(r.files_bit_depth_reduced)} came out at 8-bit instead of their original depth. `;
  text += `File list: ${r.manifest_path ?? ''}`;
  return { lead: r.stopped_early ? 'Stopped early. ' : 'Finished. ', text };
}

/** "<n> problem(s): first · second · third", or nothing without errors. */
export function problemsLine(r: { error_count?: number; errors?: string[] }): string {
  const count = r.error_count ?? 0;
  if (count <= 0) return '';
  return `${count.toLocaleString()} ${count === 1 ? 'problem' : 'problems'}: ${(r.errors ?? []).slice(0, 3).join(' · ')}`;
}
