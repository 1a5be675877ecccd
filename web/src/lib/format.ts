// One wording for sizes, dates, durations, progress and failures on every page.
// Nothing here throws: a missing or unreadable value gives "—", an empty text or
// "estimating…".

type Maybe<T> = T | null | undefined;

const units = ['KB', 'MB', 'GB', 'TB'];

export function formatBytes(bytes: Maybe<number>): string {
  const n = Number(bytes ?? 0);
  if (!Number.isFinite(n) || n < 1024) return `${Number.isFinite(n) ? Math.round(n) : 0} B`;
  let value = n / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value < 100 ? value.toFixed(1) : Math.round(value).toString()} ${units[unit]}`;
}

/** A local date-time from a date, a catalog stamp or an ISO text; null when unreadable. */
export function parseStamp(text: Maybe<string>): Date | null {
  if (typeof text !== 'string' || text === '') return null;
  let date: Date;
  const day = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (day) {
    date = new Date(Number(day[1]), Number(day[2]) - 1, Number(day[3]));
  } else if (text.includes(' ') && !text.includes('T')) {
    date = new Date(text.replace(' ', 'T'));
  } else {
    date = new Date(text);
  }
  return Number.isNaN(date.getTime()) ? null : date;
}

const months = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];
const two = (n: number) => String(n).padStart(2, '0');

export function formatDate(text: Maybe<string>): string {
  const date = parseStamp(text);
  if (!date) return '—';
  return `${two(date.getDate())}/${months[date.getMonth()]}/${date.getFullYear()}`;
}

const monthNames = ['january', 'february', 'march', 'april', 'may', 'june', 'july', 'august', 'september', 'october', 'november', 'december'];

/**
 * A date typed in the program's own form (07/MAR/2025, also 7-mar-2025 or 7 March 2025) or
 * as 2025-03-07, as the day it names in the form the back end takes (2025-03-07); null when
 * the text names no real day.
 */
export function parseDate(text: Maybe<string>): string | null {
  if (typeof text !== 'string') return null;
  const t = text.trim();
  let year: number;
  let month: number;
  let day: number;
  const iso = /^(\d{4})-(\d{1,2})-(\d{1,2})$/.exec(t);
  const own = /^(\d{1,2})[\s/.-]+([a-z]+)\.?[\s/.-]+(\d{4})$/i.exec(t);
  if (iso) {
    [year, month, day] = [Number(iso[1]), Number(iso[2]), Number(iso[3])];
  } else if (own) {
    const name = own[2].toLowerCase();
    const index = name.length >= 3 ? monthNames.findIndex((m) => m === name || m.slice(0, 3) === name || (name.length > 3 && m.startsWith(name))) : -1;
    if (index < 0) return null;
    [year, month, day] = [Number(own[3]), index + 1, Number(own[1])];
  } else {
    return null;
  }
  if (year < 1000 || month < 1 || month > 12 || day < 1) return null;
  const date = new Date(year, month - 1, day);
  if (date.getFullYear() !== year || date.getMonth() !== month - 1 || date.getDate() !== day) return null;
  return `${year}-${two(month)}-${two(day)}`;
}

export function formatDateTime(text: Maybe<string>): string {
  const date = parseStamp(text);
  if (!date) return '—';
  return `${formatDate(text)} ${two(date.getHours())}:${two(date.getMinutes())}`;
}

export function formatDay(text: Maybe<string>): string {
  if (typeof text !== 'string' || text === '') return '—';
  return formatDate(text.includes(' ') || text.includes('T') ? text : `${text} 00:00:00`);
}

const weekdays = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];

export function weekdayName(date: Date | string): string {
  const d = typeof date === 'string' ? parseStamp(date) : date;
  return d ? weekdays[d.getDay()] : '—';
}

export function clockOfMinutes(minutes: number): string {
  const m = ((Math.round(minutes) % 1440) + 1440) % 1440;
  return `${two(Math.floor(m / 60))}:${two(m % 60)}`;
}

export function formatSeconds(seconds: Maybe<number>): string {
  const s = Math.max(0, Number(seconds ?? 0) || 0);
  if (s < 60) return `${Math.max(0, Math.round(s))}s`;
  const minutes = Math.floor(s / 60);
  const rest = Math.round(s - minutes * 60);
  if (rest === 60) return `${minutes + 1}m`;
  return rest === 0 ? `${minutes}m` : `${minutes}m ${rest}s`;
}

export function timeLeftSinceStart(done: Maybe<number>, total: Maybe<number>, startedAtMs: Maybe<number>, nowMs = Date.now()): string {
  if (!total || !done || done <= 0 || !startedAtMs) return '';
  const elapsed = (nowMs - startedAtMs) / 1000;
  const rate = done / elapsed;
  if (!(rate > 0) || !Number.isFinite(rate)) return '';
  const left = (total - done) / rate;
  if (!(left >= 1)) return '';
  if (left < 60) return `~${Math.ceil(left)}s left`;
  const minutes = Math.round(left / 60);
  if (minutes < 60) return `~${minutes}m left`;
  return `~${(minutes / 60).toFixed(1)}h left`;
}

/**
 * The time left in words, the one way every page says it: "less than a minute left" below a
 * minute, "about 4 min left" up to an hour and a half, then "about 2 h 5 min left"; null
 * while there is no estimate.
 */
export function timeLeftPhrase(seconds: Maybe<number>): string | null {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds) || seconds < 0) return null;
  if (seconds < 60) return 'less than a minute left';
  if (seconds <= 5400) return `about ${Math.round(seconds / 60)} min left`;
  let hours = Math.floor(seconds / 3600);
  let minutes = Math.round((seconds - hours * 3600) / 60);
  if (minutes === 60) {
    hours += 1;
    minutes = 0;
  }
  return `about ${hours} h ${minutes} min left`;
}

/** The time left, or nothing while there is no estimate. */
export function minutesLeftWords(seconds: Maybe<number>): string {
  return timeLeftPhrase(seconds) ?? '';
}

/** The time left, or "estimating…" while there is no estimate. */
export function etaWords(seconds: Maybe<number>): string {
  return timeLeftPhrase(seconds) ?? 'estimating…';
}

export function rateWords(rate: Maybe<number>, unit: string): string | null {
  if (rate === null || rate === undefined || !Number.isFinite(rate)) return null;
  if (rate >= 1) return `${Math.round(rate)} ${unit}/s`;
  return `${Math.round(rate * 60)} per minute`;
}

const singular: Record<string, string> = { files: 'file', photos: 'photo', sets: 'set' };

function unitFor(count: number, unit: string): string {
  if (count !== 1) return unit;
  return singular[unit] ?? 'photo';
}

const count = (n: number) => n.toLocaleString();

export function countdownWords(state: string, done: Maybe<number>, total: Maybe<number>, unit: string): string {
  const d = Number(done ?? 0);
  const t = Number(total ?? 0);
  switch (state) {
    case 'queued':
      return 'Waiting to start';
    case 'done':
      return 'Finished';
    case 'stopped':
    case 'error':
      return 'Stopped';
    case 'paused': {
      const left = Math.max(0, t - d);
      return `${count(left)} ${unitFor(left, unit)} left · paused`;
    }
    default: {
      if (!t) return `${count(d)} ${unitFor(d, unit)} so far`;
      const left = Math.max(0, t - d);
      return `${count(left)} ${unitFor(left, unit)} left`;
    }
  }
}

export function doneOfTotal(value: Maybe<number>, max: Maybe<number>): string {
  const v = Number(value ?? 0);
  const m = Number(max ?? 0);
  return m > 0 ? `${count(v)} of ${count(m)} done` : `${count(v)} done so far`;
}

/** The job card's state: cancelled shows as stopped, failed as error. */
export function cardState(state: string): string {
  return state === 'cancelled' ? 'stopped' : state === 'failed' ? 'error' : state;
}

export function jobProgressLine(
  state: string,
  done: Maybe<number>,
  total: Maybe<number>,
  rate: Maybe<number>,
  secondsLeft: Maybe<number>,
  unit: string,
  error?: Maybe<string>,
): string {
  const m = doneOfTotal(done, total);
  switch (state) {
    case 'queued':
      return '';
    case 'paused':
      return `${m} · paused. Press Resume to continue.`;
    case 'stopped':
      return `${m} before you stopped it. Nothing already done is undone.`;
    case 'error':
      return error ? `${m}. ${error}` : m;
    case 'done':
      return m;
    default:
      return [m, rateWords(rate, unit) ?? '', etaWords(secondsLeft)].filter((part) => part !== '').join(' · ');
  }
}

/** A failure's sentence: the back end's words, or a preview Error's without "Error: ". */
export function errorText(reason: unknown): string {
  return String(reason).replace(/^Error:\s*/, '');
}

export type CouldNotFamily = 'import' | 'help' | 'colon';

/** A page's failure sentence in one of the three families. */
export function couldNot(family: CouldNotFamily, verb: string, reason: unknown): string {
  const message = errorText(reason);
  switch (family) {
    case 'import':
      return `Orrerium could not ${verb}. ${message} Try again, or open Help › Import if it keeps happening.`;
    case 'help':
      return `Orrerium could not ${verb}. ${message} Try again, or open Help if it keeps happening.`;
    case 'colon':
      return `Orrerium could not ${verb}: ${message}`;
  }
}

export const settingsAdvice = 'Nothing changed. Try again, and if it keeps happening, restart Orrerium.';

/** The settings screens' failure sentence; the reason itself goes to the console only. */
export function settingsCouldNot(verb: string, reason: unknown, advice: string = settingsAdvice): string {
  console.error(`Settings: could not ${verb}:`, reason);
  return `Orrerium could not ${verb}. ${advice}`;
}

/**
 * A camera's make and model as one name: the model alone when it already begins with the
 * make or with the make's first word ("Canon" and "Canon EOS R6" make "Canon EOS R6",
 * "NIKON CORPORATION" and "NIKON Z 6" make "NIKON Z 6"); "" when neither is recorded.
 */
export function cameraLabel(make: string | null | undefined, model: string | null | undefined): string {
  const m = (make ?? '').trim();
  const n = (model ?? '').trim();
  if (!m || !n) return m || n;
  const lower = n.toLowerCase();
  const firstWord = m.split(/\s+/)[0].toLowerCase();
  const begins = (prefix: string) => lower === prefix || lower.startsWith(`${prefix} `) || lower.startsWith(`${prefix}-`);
  return begins(m.toLowerCase()) || begins(firstWord) ? n : `${m} ${n}`;
}
