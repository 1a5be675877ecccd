// The "Send my sorting to Mossgate" panel: what the parcel preview, the sharing status and the
// disclosure answer, and the panel's sentences. Sharing is held in this version, so the send
// button stays unusable; the panel still says exactly why, and what a parcel would hold.

import { errorText, formatDate } from '../../lib/format';

export interface ParcelPreview {
  lessons_waiting: number;
  lessons: number;
  parcels: number;
  fields: number;
  bytes_sealed: number;
  class: string;
  consent_purpose: string;
  consent_granted_at: string;
  by_category: Record<string, number>;
  endpoint: string;
  queued_parcels: number;
  lessons_sent_total: number;
  last_send_at: string | null;
  blocked: string;
}

export interface ShareStatus {
  enabled: boolean;
  beta_consent: boolean;
  release_flag: string;
  pending: number;
  batches: number;
  bytes: number;
  full: boolean;
  blocked: string;
  last_error: string | null;
  endpoint: string;
}

export interface ShareDisclosure {
  endpoint: string;
  what_leaves: string[];
  never_leaves: string[];
  signal_names: string[];
  category_names: string[];
  sentence: string;
}

export const QUEUE_CAP = 20_000;
const NEARLY = 18_000;

const n = (value: number) => value.toLocaleString();
const lessons = (count: number) => (count === 1 ? 'lesson' : 'lessons');

export const panelTitle = 'Send my sorting to Mossgate';
export const panelLead =
  'Everything you have taught Steward since the last send, sealed into one parcel. Mossgate trains the sorter everyone shares from it.';
export const sharingOffNote = 'Sharing is off, so nothing can be sent. Your lessons stay on this computer.';
export const neverHeading = 'What can never be in it';

/** 512 B, 2 KB (whole kilobytes), 1.5 MB (one decimal). */
export function sizeWords(bytes: number): string {
  if (bytes < 1024) return `${n(bytes)} B`;
  if (bytes < 1024 * 1024) return `${n(Math.round(bytes / 1024))} KB`;
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

/** The host of an address: between "://" and the first "/", "?" or "#"; the whole text without a scheme. */
export function hostOf(endpoint: string): string {
  const at = endpoint.indexOf('://');
  if (at < 0) return endpoint;
  const rest = endpoint.slice(at + 3);
  const end = rest.search(/[/?#]/);
  return end < 0 ? rest : rest.slice(0, end);
}

export function statusLine(p: ParcelPreview): string {
  const head = `${n(p.lessons_waiting)} ${lessons(p.lessons_waiting)} waiting`;
  if (!p.last_send_at || p.lessons_sent_total === 0) return `${head} · nothing sent yet`;
  return `${head} · last sent ${formatDate(p.last_send_at)}, ${n(p.lessons_sent_total)} ${lessons(p.lessons_sent_total)}`;
}

export const sizeChip = (p: ParcelPreview) => (p.bytes_sealed > 0 ? `${sizeWords(p.bytes_sealed)}, sealed` : '—');
export const goesTo = (endpoint: string) => `Goes to ${hostOf(endpoint)}. Only Mossgate holds the key that opens it.`;

/** The number the disclosure toggle names: the preview's fields, or the lines of what leaves. */
export const fieldCount = (p: ParcelPreview, d: ShareDisclosure) => (p.fields !== 0 ? p.fields : d.what_leaves.length);
export const toggleLabel = (open: boolean, count: number) => `${open ? 'Hide' : 'Show'} the ${n(count)} fields`;

/** The note about the queue's room, shown only while nothing blocks a send. */
export function queueNote(p: ParcelPreview): string | null {
  if (p.blocked) return null;
  if (p.lessons_waiting >= QUEUE_CAP)
    return `The lesson queue is full at ${n(QUEUE_CAP)}. Send now to keep sorting — nothing already queued has been thrown away.`;
  if (p.lessons_waiting >= NEARLY)
    return `${n(p.lessons_waiting)} lessons are waiting, out of ${n(QUEUE_CAP)}. Sending now keeps room for more sorting.`;
  return null;
}

export function sendButton(p: ParcelPreview | null, sending: boolean): string {
  if (sending) return 'Sending…';
  if (!p || p.lessons_waiting === 0) return 'Nothing new to send';
  return `Send ${n(p.lessons_waiting)} ${lessons(p.lessons_waiting)} to Mossgate`;
}

export const canSend = (p: ParcelPreview | null, sending: boolean) => p !== null && p.lessons_waiting > 0 && !p.blocked && !sending;

export function confirmMessage(p: ParcelPreview): string {
  return `This parcel: ${n(p.lessons)} ${lessons(p.lessons)}, ${n(p.fields)} fields each, ${sizeWords(p.bytes_sealed)} sealed. No photo, no file name, no path, no content hash. It goes to ${hostOf(p.endpoint)} and only Mossgate can open it.`;
}
export const confirmButton = (p: ParcelPreview) => `Send ${n(p.lessons_waiting)} ${lessons(p.lessons_waiting)}`;

/** "Sending parcel {i} of {p}…" while more than one parcel goes, else "Sending…". */
export function sendingLine(parcels: number, sent: number): string {
  if (parcels <= 1) return 'Sending…';
  return `Sending parcel ${n(Math.min(parcels, sent + 1))} of ${n(parcels)}…`;
}

/** What the panel says once a send ended well: how many left, or why nothing did. */
export function sentLine(left: number, blocked: string | null): string {
  if (left > 0)
    return `Sent. ${n(left)} ${left === 1 ? 'lesson is' : 'lessons are'} on ${left === 1 ? 'its' : 'their'} way to Mossgate. Mossgate counts them as waiting to train once it collects them.`;
  return blocked ?? '';
}

/** What the panel says when a send failed, its refusal included. */
export function failedLine(error: unknown, endpoint: string): string {
  const e = errorText(error).trim();
  if (/reach|connect|network|offline/i.test(e))
    return `Could not reach ${hostOf(endpoint)}. Nothing was lost. Your lessons are kept here and go with the next send.`;
  return `Relay did not accept the parcel: ${e.replace(/\.$/, '')}. Nothing was lost.`;
}

/** A message after which the panel offers "Try again". */
export const offersRetry = (message: string) => message.includes('Could not reach') || message.includes('did not accept');
