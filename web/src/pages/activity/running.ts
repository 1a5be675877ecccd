// How the Activity page words running work: the countdown, the facts line, the per-cent
// figure, a stall's silence, the order of the entries and the focus requests other parts
// of the frame send to the Running now section.

import { etaWords } from '../../lib/format';
import type { RunningItem } from '../../lib/shell/progress';

const count = (n: number): string => n.toLocaleString();

/** The unit word for one: "files" → "file", "sets" → "set", any other → "photo". */
function singular(unit: string): string {
  if (unit === 'files') return 'file';
  if (unit === 'sets') return 'set';
  return 'photo';
}

const unitFor = (unit: string, n: number): string => (n === 1 ? singular(unit) : unit);

/** "<n> photos left", "<n> files so far", "<v> of <m> done" or "<v> done so far". */
export function countdownText(item: RunningItem): string {
  if (item.unit) {
    if (item.max > 0) {
      const left = Math.max(0, item.max - item.value);
      return `${count(left)} ${unitFor(item.unit, left)} left`;
    }
    return `${count(item.value)} ${unitFor(item.unit, item.value)} so far`;
  }
  return item.max > 0 ? `${count(item.value)} of ${count(item.max)} done` : `${count(item.value)} done so far`;
}

/** The time left in words; "estimating…" while there is no usable estimate. */
export function timeLeftWords(etaSecs: number | null): string {
  return etaWords(etaSecs);
}

/** Done, rate and time left joined by " · "; only the time left for a job without a unit. */
export function progressFacts(item: RunningItem): string {
  const job = item.source === 'job';
  if (!item.unit) return job && item.etaSecs !== null ? timeLeftWords(item.etaSecs) : '';
  const parts = [item.max > 0 ? `${count(item.value)} of ${count(item.max)} done` : `${count(item.value)} done so far`];
  if (item.rate !== null)
    parts.push(item.rate >= 1 ? `${count(Math.round(item.rate))} ${item.unit}/s` : `${count(Math.round(item.rate * 60))} per minute`);
  if (job) parts.push(timeLeftWords(item.etaSecs));
  return parts.filter((part) => part !== '').join(' · ');
}

/** Per cent done, rounded and held within 0 and 100; null without a total. */
export function percentDone(item: RunningItem): number | null {
  if (!(item.max > 0)) return null;
  return Math.max(0, Math.min(100, Math.round((item.value / item.max) * 100)));
}

/** A silence in seconds: "35s", "1m 35s", "2m". */
export function durationText(seconds: number): string {
  const s = Math.max(0, seconds);
  if (s < 60) return `${Math.round(s)}s`;
  let minutes = Math.floor(s / 60);
  let rest = Math.round(s - minutes * 60);
  if (rest === 60) {
    minutes += 1;
    rest = 0;
  }
  return rest === 0 ? `${minutes}m` : `${minutes}m ${rest}s`;
}

export function stallText(silentForS: number): string {
  return `No progress for ${durationText(silentForS)}. Orrerium may still be working. It carries on by itself or stops on its own. Nothing is lost either way.`;
}

/** The list with the item `id` moved to the front, the others in their order. */
export function followFirst(items: RunningItem[], id: string | null): RunningItem[] {
  if (!id) return items;
  const at = items.findIndex((item) => item.id === id);
  if (at <= 0) return items;
  return [items[at], ...items.slice(0, at), ...items.slice(at + 1)];
}

/** "running" asks for the section; "running:<id>" asks to follow one item; anything else is no request. */
export function parseRunningFocus(focus: string | null): { itemId: string | null } | null {
  if (focus === 'running') return { itemId: null };
  if (focus !== null && focus.startsWith('running:') && focus.length > 'running:'.length)
    return { itemId: focus.slice('running:'.length) };
  return null;
}

/** A request to show one photo's history: "photo:<id>:<name>" (the name may hold colons). */
export function parsePhotoFocus(focus: string | null): { id: number; name: string } | null {
  const match = focus === null ? null : /^photo:(\d+):(.*)$/s.exec(focus);
  if (!match) return null;
  const id = Number(match[1]);
  return Number.isSafeInteger(id) && id > 0 ? { id, name: match[2] } : null;
}

export const photoFocus = (id: number, name: string) => `photo:${id}:${name}`;

/** What the live region says about the first entry: its label and its countdown. */
export function announcement(items: RunningItem[]): string {
  return items.length === 0 ? '' : `${items[0].label}, ${countdownText(items[0])}`;
}

export const HIGHLIGHT_MS = 1800;

/** Lights the Running now card for 1.8 s; a new light restarts the time, cancel ends it unlit. */
export function highlighter(setLit: (on: boolean) => void): { light(): void; cancel(): void } {
  let timer: ReturnType<typeof setTimeout> | null = null;
  const stop = () => {
    if (timer) clearTimeout(timer);
    timer = null;
  };
  return {
    light() {
      stop();
      setLit(true);
      timer = setTimeout(() => {
        timer = null;
        setLit(false);
      }, HIGHLIGHT_MS);
    },
    cancel: stop,
  };
}
