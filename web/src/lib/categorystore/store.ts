// The category store panel's words: the cards of the packs on this computer, the checks of
// the suggestion and shared-name forms, and the sentences of the shared registry's answers.

export interface StoreEntry {
  category_code: string;
  display_name: string;
  description: string;
  version: string;
  size_bytes: number;
  locked: boolean;
  brains: { state: string; detail?: string };
}

export interface QueuedSuggestion {
  day: string;
  name: string;
}

export interface RegistryStatus {
  enrolled: boolean;
  online: string;
  last_fetch_unix: number | null;
}

export interface RegistryRow {
  slug: string;
  name: string;
  root: string;
}

export interface RegistryVerdict {
  status: string;
  reason?: string;
}

export const SUGGEST_NAME_MAX = 60;
export const SUGGEST_WHY_MAX = 2000;
export const SHARED_NAME_MAX = 64;
export const GROUPS = ['Other', 'Boarding Passes'] as const;

/** The pill of a pack's brains: its words and tone. */
export function brainsPill(brains: StoreEntry['brains'] | null | undefined): { text: string; tone: 'neutral' | 'warn' | 'good' | 'bad' } {
  switch (brains?.state) {
    case 'not_installed':
      return { text: 'Brains not installed', tone: 'warn' };
    case 'loaded':
      return { text: 'Brains loaded', tone: 'good' };
    case 'corrupt':
      return { text: `Brains file will not be used: ${brains.detail ?? ''}`.trim(), tone: 'bad' };
    default:
      return { text: 'Rules only — no brains published yet', tone: 'neutral' };
  }
}

/** A pack's size: "Rules only" when it has none, else B, KB, MB or GB. */
export function packSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return 'Rules only';
  if (bytes < 1024) return `${Math.round(bytes)} B`;
  const units = ['KB', 'MB', 'GB'];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const shown = value >= 10 ? String(Math.round(value)) : String(Math.round(value * 10) / 10);
  return `${shown} ${units[unit]}`;
}

export function onlineStoreLine(state: string): string {
  if (state === 'live') return 'Connected. New categories can be downloaded below.';
  if (state === 'unreachable') return "Can't reach the store right now — will retry.";
  return 'Browse and download new categories here once the server is online.';
}

/** The first sentence that refuses a suggestion, or null when it may be queued. */
export function suggestionProblem(name: string, why: string): string | null {
  const n = name.trim();
  const w = why.trim();
  if (!n) return 'Give the category a short name.';
  if ([...n].length > SUGGEST_NAME_MAX) return 'Keep the name under 60 characters.';
  if (!w) return 'Say why in a sentence or two.';
  if ([...w].length > SUGGEST_WHY_MAX) return 'Keep the reason under 2000 characters.';
  return null;
}

/** A report waiting in the library's outbox, as `bug_reports_list` gives it. */
export interface BugReport {
  day: string;
  what_happened: string;
  what_expected?: string | null;
}

export const BUG_TEXT_MAX = 5000;

/** Why the form will not save a report yet, or null. */
export function bugReportProblem(whatHappened: string): string | null {
  const text = whatHappened.trim();
  if (!text) return 'Say what happened first.';
  if ([...text].length > BUG_TEXT_MAX) return 'Keep it under 5000 characters — a short description is enough.';
  return null;
}

export function sharedNameProblem(name: string, group: string): string | null {
  const n = name.trim();
  if (!n) return 'Give the category a name.';
  if ([...n].length > SHARED_NAME_MAX) return 'Keep the name under 64 characters.';
  if (!(GROUPS as readonly string[]).includes(group)) return 'Pick a group.';
  return null;
}

/** The connection line of the shared registry. */
export function registryLine(online: string | null | undefined): string {
  if (online === 'live') return 'Connected. This list is shared with Quorvel.';
  if (online === 'unreachable') return "Can't reach the shared registry right now. Press Refresh to try again.";
  return 'Not connected yet. Type the enrolment code below to turn this on.';
}

/** "The list below is from the last time …", when it applies. */
export function staleLine(status: RegistryStatus | null, when: (unix: number) => string): string | null {
  if (!status?.enrolled || status.online !== 'unreachable' || typeof status.last_fetch_unix !== 'number' || status.last_fetch_unix <= 0) return null;
  return `The list below is from the last time Orrerium reached it, ${when(status.last_fetch_unix)}.`;
}

const reasonOf = (answer: { reason?: unknown }) => String(answer.reason ?? '');

/** The sentence of an enrolment answer and whether it is good news. */
export function enrolMessage(answer: { status?: unknown; created?: unknown; reason?: unknown }): { text: string; good: boolean } {
  let text: string;
  switch (answer.status) {
    case 'enrolled':
      text = answer.created === true ? 'Connected.' : 'Already connected.';
      break;
    case 'bad_operator_token':
      text = 'That code is not right. Check it and try again.';
      break;
    case 'secret_mismatch':
      text = 'Orrerium is already connected from another install, and this one cannot take over that connection.';
      break;
    case 'registry_full':
      text = 'The registry cannot take any more apps right now.';
      break;
    case 'slow_down':
      text = 'Too many attempts. Wait a minute and try again.';
      break;
    default:
      text = `Could not reach the registry: ${reasonOf(answer)}`;
  }
  return { text, good: text.startsWith('Connected') || text.startsWith('Already') };
}

/** The sentence of a create answer other than "created" and "offer". */
export function createMessage(answer: { status?: unknown; reason?: unknown }): string {
  switch (answer.status) {
    case 'invalid_name':
      return 'That name will not work. Try something shorter, with no unusual characters.';
    case 'invalid_root':
      return 'Pick a group.';
    case 'unauthorized':
      return "The registry no longer accepts this install's key. Ask the registry's operator to reset it.";
    case 'registry_full':
      return 'The shared registry is full. Nothing was created.';
    case 'disk_full':
      return "The registry's server is out of space. Nothing was created.";
    case 'slow_down':
      return 'Too many attempts. Wait a minute and try again.';
    default:
      return `Could not reach the registry: ${reasonOf(answer)}`;
  }
}

/** The message after a list was read, or null when it went well. */
export function listMessage(verdict: RegistryVerdict | null | undefined): string | null {
  if (!verdict) return null;
  switch (verdict?.status) {
    case 'ok':
      return null;
    case 'unauthorized':
      return "The registry no longer accepts this install's key. Ask the registry's operator to reset it.";
    case 'slow_down':
      return 'Too many requests. Wait a minute and try again.';
    default:
      return `Can't reach the registry: ${reasonOf(verdict)}`;
  }
}

/** The name an offer names: the loaded row of its slug, else what was typed. */
export function offeredName(slug: string, rows: readonly RegistryRow[], typed: string): string {
  return rows.find((r) => r.slug === slug)?.name ?? typed.trim();
}

/** The shared rows under their groups, "Boarding Passes" first, empty groups left out. */
export function groupedRows(rows: readonly RegistryRow[]): { group: string; rows: RegistryRow[] }[] {
  return ['Boarding Passes', 'Other']
    // A row under a group this version does not know is listed with the others, not hidden.
    .map((group) => ({ group, rows: rows.filter((r) => (group === 'Boarding Passes') === (r.root === 'Boarding Passes')) }))
    .filter((g) => g.rows.length > 0);
}
