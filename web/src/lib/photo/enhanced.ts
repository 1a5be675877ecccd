// The "Enhanced copy" section of a photo's details: what `enhance_status` and `enhance_get`
// answer, which line or button the section shows, and the rule that keeps an answer only
// while the panel still shows the photo it was asked for.

import { formatBytes } from '../format';

export interface EnhanceStatus {
  ready: boolean;
  reason: string;
  model_id: string;
  model_name: string;
  scale: number;
  licence: string;
  licence_note: string;
  honesty_note: string;
  models_note: string;
  max_source_megapixels: number;
  copies: number;
  bytes_on_disk: number;
}

export interface EnhancementRecord {
  photo_id: number;
  rel_path: string;
  abs_path: string;
  bytes: number;
  scale: number;
  model_id: string;
  model_name: string;
  out_width: number;
  out_height: number;
  created_at: string;
  file_missing: boolean;
}

export const enhanceAlways =
  "This photo is never changed. An enhanced copy is a new file beside it. What it contains is the model's guess at detail, not detail your camera captured.";

/** "3,840 × 2,560, 4.2 MB, 2× · Everyday enhance." */
export function recordLine(record: EnhancementRecord): string {
  const n = (v: number) => (Number.isFinite(v) ? v : 0).toLocaleString();
  return `${n(record.out_width)} × ${n(record.out_height)}, ${formatBytes(record.bytes)}, ${record.scale}× · ${record.model_name}.`;
}

/** What the section shows under its fixed sentence and error line. */
export type EnhanceView =
  | { kind: 'checking' }
  | { kind: 'record'; line: string; missing: boolean }
  | { kind: 'started' }
  | { kind: 'make'; label: string }
  | { kind: 'reason'; text: string };

/**
 * The first that applies: the record has not arrived (undefined); a record; a job started from
 * this panel for this photo; the status ready (the make button); the status's reason, or
 * "Checking…" while the status has not arrived.
 */
export function enhanceView(
  record: EnhancementRecord | null | undefined,
  status: Pick<EnhanceStatus, 'ready' | 'reason' | 'scale'> | null | undefined,
  started: boolean,
): EnhanceView {
  if (record === undefined) return { kind: 'checking' };
  if (record !== null) return { kind: 'record', line: recordLine(record), missing: record.file_missing === true };
  if (started) return { kind: 'started' };
  if (!status) return { kind: 'checking' };
  if (status.ready) return { kind: 'make', label: `Make a ${status.scale}× enhanced copy` };
  return { kind: 'reason', text: status.reason };
}

const notReady: EnhanceStatus = {
  ready: false,
  reason: '',
  model_id: '',
  model_name: '',
  scale: 0,
  licence: '',
  licence_note: '',
  honesty_note: '',
  models_note: '',
  max_source_megapixels: 60,
  copies: 0,
  bytes_on_disk: 0,
};

/** The help popover's paragraphs: the honesty note, split at its blank lines. */
export const honestyParagraphs = (status: EnhanceStatus | null | undefined): string[] =>
  (status?.honesty_note ?? '')
    .split(/\n\s*\n/)
    .map((p) => p.trim())
    .filter((p) => p !== '');

/**
 * Asks for the status and the photo's record at the same time and hands back both, or null
 * when the panel has moved on to another load meanwhile (`isCurrent` false): such an answer
 * is dropped. A failed status reads as not ready, its reason the failure's sentence; a failed
 * record read gives no record, with the sentence for the error line.
 */
export async function readEnhancement(
  photoId: number,
  isCurrent: () => boolean,
  ask: { status: () => Promise<EnhanceStatus>; get: (photoId: number) => Promise<EnhancementRecord | null> },
  errorText: (reason: unknown) => string,
): Promise<{ status: EnhanceStatus; record: EnhancementRecord | null; error: string } | null> {
  const [status, record] = await Promise.allSettled([ask.status(), ask.get(photoId)]);
  if (!isCurrent()) return null;
  const failed = (reason: unknown): EnhanceStatus => ({ ...notReady, reason: errorText(reason) });
  return {
    status: status.status === 'fulfilled' && status.value ? status.value : failed(status.status === 'rejected' ? status.reason : ''),
    record: record.status === 'fulfilled' ? (record.value ?? null) : null,
    error: record.status === 'rejected' ? errorText(record.reason) : '',
  };
}
