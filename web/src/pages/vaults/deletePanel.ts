// The Delete a vault panel's records and the sentences it builds from them: the two gates a
// deletion must pass (the Trash must take the folder, a day must pass after asking) and the
// line that closes a finished delete.

import { formatBytes, formatDateTime } from '../../lib/format';

export interface LeftBehind {
  label: string;
  path: string;
}

export interface VaultDeletePreview {
  path: string;
  name: string;
  confirm_phrase: string;
  file_count: number;
  dir_count: number;
  bytes: number;
  photo_count: number;
  linked_originals_untouched: number;
  left_behind: LeftBehind[];
  blockers: string[];
}

export interface VaultDeletePlan {
  space: { verdict: string; explanation: string };
  cooling_off: { state: string; started_at?: number; remaining_seconds?: number } | null;
  recycle_allowed: boolean;
  rename_aside_suggestion: string | null;
  rename_aside_recommended: boolean;
}

export interface VaultDeleteReport {
  files_recycled: number;
  bytes_recycled: number;
  linked_originals_untouched: number;
  errors: string[];
}

/** The cooling-off wait, from the moment of asking. */
export const COOLING_SECONDS = 86_400;

export interface Gate {
  pill: string;
  state: string;
  text: string;
}

/** The Trash gate: its pill and the plan's explanation under it. */
export function trashGate(plan: VaultDeletePlan): Gate {
  const verdict = plan.space?.verdict;
  if (verdict === 'FITS') return { pill: 'The Trash has room', state: 'good', text: plan.space.explanation };
  if (verdict === 'WILL_NOT_FIT') return { pill: 'Too big for the Trash', state: 'warn', text: plan.space.explanation };
  return { pill: 'No Trash on that drive', state: 'warn', text: plan.space?.explanation ?? '' };
}

/** A Unix second as the panel writes it: the local date and time. */
export function unixDateTime(seconds: number): string {
  const d = new Date(seconds * 1000);
  const two = (n: number) => String(n).padStart(2, '0');
  return formatDateTime(`${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`);
}

/** The hours still to wait as the panel counts them: a part hour counts as a whole one, and
 *  a whole hour as itself (a wait just asked for is 24 hours, not 25); never less than one. */
export function hoursLeft(remainingSeconds: number): number {
  return Math.max(1, Math.ceil(Math.max(0, remainingSeconds) / 3600));
}

/** The cooling-off gate; no record reads as never asked. */
export function coolingGate(plan: VaultDeletePlan): Gate {
  const c = plan.cooling_off;
  if (c?.state === 'waiting' && typeof c.started_at === 'number') {
    const h = hoursLeft(c.remaining_seconds ?? 0);
    return {
      pill: 'Cooling off',
      state: 'paused',
      text: `Asked for on ${unixDateTime(c.started_at)}. It can be deleted from ${unixDateTime(c.started_at + COOLING_SECONDS)}, about ${h} more ${h === 1 ? 'hour' : 'hours'}.`,
    };
  }
  if (c?.state === 'ready' && typeof c.started_at === 'number')
    return { pill: 'Cooling-off finished', state: 'done', text: `Asked for on ${unixDateTime(c.started_at)}.` };
  return {
    pill: 'Not asked for yet',
    state: 'neutral',
    text: 'The wait starts when you ask for this vault to be deleted. Nothing is touched by asking.',
  };
}

/** Whether the cooling-off wait has not been asked for (no record counts as not asked). */
export function notAskedYet(plan: VaultDeletePlan): boolean {
  return !plan.cooling_off || plan.cooling_off.state === 'not_started' || !['waiting', 'ready'].includes(plan.cooling_off.state);
}

const plural = (n: number, one: string, many: string) => (n === 1 ? one : many);

/** The sentence of a finished delete, with the items the Trash refused after it. */
export function deletedSentence(name: string, r: VaultDeleteReport): string {
  const files = r.files_recycled;
  const linked = r.linked_originals_untouched;
  let text =
    `\u201c${name}\u201d is in the Trash: ${files.toLocaleString()} ${plural(files, 'file', 'files')}, ${formatBytes(r.bytes_recycled)}. ` +
    `${linked.toLocaleString()} linked ${plural(linked, 'RAW file', 'RAW files')} elsewhere were not touched.`;
  if (r.errors?.length) text += ` Orrerium could not recycle some items: ${r.errors.join(' ')}`;
  return text;
}

/** The sentence of a folder moved aside. */
export function asideSentence(to: string): string {
  return `Moved aside. It is now at ${to}. Nothing was deleted. Rename it back to undo this.`;
}

/** A command's refusal as the panel shows it: the text received, nothing stripped. */
export function failureText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}
