// The live numbers card: rates measured over the last twelve seconds of progress readings.
// A rate always spans at least a full second; nothing is guessed to fill a gap.

import type { Beat } from './home';

export const WINDOW_MS = 12_000;
export const MIN_SPAN_MS = 1_000;
export const PROBE_MS = 500;

export interface Sample {
  t: number;
  processed: number;
  bytes: number;
}

export interface Rate {
  files: number;
  bytes: number;
}

export class LiveSamples {
  samples: Sample[] = [];
  key: string | null = null;
  bestThisRun = 0;

  /** Takes a beat (or its absence) and answers the rates, newest first. */
  push(beat: Beat | null): Rate[] {
    if (beat === null) {
      this.samples = [];
      this.key = null;
      this.bestThisRun = 0;
      return [];
    }
    if (beat.key !== this.key) {
      this.key = beat.key;
      this.bestThisRun = 0;
      this.samples = [];
    }
    this.samples.push({ t: beat.at, processed: beat.processed, bytes: beat.bytes ?? 0 });
    this.samples = this.samples.filter((s) => beat.at - s.t <= WINDOW_MS);
    const rates = ratesOf(this.samples);
    if (rates.length > 0 && rates[0].files > this.bestThisRun) this.bestThisRun = rates[0].files;
    return rates;
  }
}

/** For each sample, newest first, the rate against the nearest sample at least a second older. */
export function ratesOf(samples: Sample[]): Rate[] {
  const sorted = [...samples].sort((a, b) => b.t - a.t);
  const out: Rate[] = [];
  for (let i = 0; i < sorted.length; i++) {
    const newer = sorted[i];
    const older = sorted.slice(i + 1).find((s) => newer.t - s.t >= MIN_SPAN_MS);
    if (!older) continue;
    const span = (newer.t - older.t) / 1000;
    if (!(span > 0)) continue;
    out.push({ files: Math.max(0, (newer.processed - older.processed) / span), bytes: Math.max(0, (newer.bytes - older.bytes) / span) });
  }
  return out;
}

/** The time left as [shorter, longer] seconds; longer is null when the slowest second made no progress. */
export function timeLeft(rates: Rate[], processed: number, total: number): [number, number | null] | null {
  if (rates.length < 3) return null;
  const remaining = total > processed ? total - processed : 0;
  const fast = Math.max(...rates.map((r) => r.files));
  const slow = Math.min(...rates.map((r) => r.files));
  if (remaining === 0 || fast === 0) return null;
  return [remaining / fast, slow === 0 ? null : remaining / slow];
}

/** "30s", "1m 59s", "2h 05m". */
export function liveDuration(seconds: number): string {
  if (seconds < 60) return `${Math.max(1, Math.round(seconds))}s`;
  if (seconds < 3600) {
    const whole = Math.floor(seconds);
    return `${Math.floor(whole / 60)}m ${String(whole % 60).padStart(2, '0')}s`;
  }
  const minutes = Math.floor(seconds / 60);
  return `${Math.floor(minutes / 60)}h ${String(minutes % 60).padStart(2, '0')}m`;
}

export function timeLeftText(range: [number, number | null]): string {
  const [short, long] = range;
  return long === null ? `${liveDuration(short)} or more` : `${liveDuration(short)}–${liveDuration(long)}`;
}
