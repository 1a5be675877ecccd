// The Power screen's arithmetic: the limits each situation works under, cores kept free,
// and the fields whose text must become a valid setting.

export type PerfModeWord = 'lowpower' | 'balanced' | 'maximum';

export interface IntentLimits {
  ram_available_pct: number;
  cpu_reserve_pct: number;
  gpu_queue: number;
}

export interface Governor {
  enabled: boolean;
  while_using_mode: PerfModeWord;
  when_away_mode: PerfModeWord;
  overnight_mode: PerfModeWord;
  away_after_minutes: number;
  overnight_enabled: boolean;
  overnight_start_minute: number;
  overnight_end_minute: number;
  ram_available_pct: number;
  cpu_reserve_pct: number;
  while_using_limits: IntentLimits | null;
  when_away_limits: IntentLimits | null;
  overnight_limits: IntentLimits | null;
  disk_floor_gb: number;
  disk_floor_pct: number;
  disk_floor_enforced: boolean;
  background_priority: boolean;
}

export type SituationKey = 'while_using' | 'when_away' | 'overnight';

export interface Situation {
  key: SituationKey;
  title: string;
  modeField: 'while_using_mode' | 'when_away_mode' | 'overnight_mode';
  limitsField: 'while_using_limits' | 'when_away_limits' | 'overnight_limits';
  group: 'at' | 'away';
  defaultGpuQueue: number;
}

export const situations: readonly Situation[] = [
  { key: 'while_using', title: "While you're using the computer", modeField: 'while_using_mode', limitsField: 'while_using_limits', group: 'at', defaultGpuQueue: 0 },
  { key: 'when_away', title: "While you're away", modeField: 'when_away_mode', limitsField: 'when_away_limits', group: 'away', defaultGpuQueue: 1 },
  { key: 'overnight', title: 'Overnight', modeField: 'overnight_mode', limitsField: 'overnight_limits', group: 'away', defaultGpuQueue: 2 },
];

export const situationGroups = [
  {
    key: 'at',
    title: "While you're at the computer",
    blurb:
      'The gentle tier. Orrerium also asks Linux to treat its work as background work. That lowers its disk priority as well as its processor priority. On an import, the disk is what everything else is really waiting for.',
  },
  {
    key: 'away',
    title: "While you're not at the computer",
    blurb:
      'Steps up on its own once your desktop reports no keyboard or mouse for the minutes you set. Steps straight back down the moment you touch anything, with no cool-down. Overnight is the same idea inside a window you choose, and being at the keyboard still wins.',
  },
] as const;

export const perfModes: readonly { key: PerfModeWord; title: string; tag: string; body: string }[] = [
  { key: 'lowpower', title: 'Low power', tag: "Laptops, or while you're working", body: 'A quarter of the cores, small buffers.' },
  { key: 'balanced', title: 'Balanced', tag: 'The default', body: 'Most of the cores, normal buffers.' },
  { key: 'maximum', title: 'Full power', tag: 'Big imports and RAW', body: 'Every core but two, large buffers, the most RAW decodes at once.' },
];

export function modeTitle(word: unknown): string | null {
  return perfModes.find((m) => m.key === word)?.title ?? null;
}

const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, Math.round(Number(value) || 0)));

/** The limits a situation works under: its own, or the governor-wide ones; always in range. */
export function effectiveLimits(g: Governor, s: Situation): IntentLimits {
  const own = g[s.limitsField];
  const raw = own ?? { ram_available_pct: g.ram_available_pct, cpu_reserve_pct: g.cpu_reserve_pct, gpu_queue: s.defaultGpuQueue };
  return {
    ram_available_pct: clamp(raw.ram_available_pct, 10, 90),
    cpu_reserve_pct: clamp(raw.cpu_reserve_pct, 0, 50),
    gpu_queue: clamp(raw.gpu_queue, 0, 4),
  };
}

/** The governor with one situation's limits changed; the other situations stay as they are. */
export function withSituationLimits(g: Governor, s: Situation, change: Partial<IntentLimits>): Governor {
  return { ...g, [s.limitsField]: { ...effectiveLimits(g, s), ...change } };
}

/** Whole cores left free for a share: never all of them, and none on a one-core computer. */
export function coresKeptFree(cores: number, pct: number): number {
  if (cores <= 1) return 0;
  return Math.min(cores - 1, Math.max(1, Math.ceil((cores * Math.min(50, pct)) / 100)));
}

/** The minutes-idle field: an empty field or 0 means the default 3; kept within 1..240. */
export function awayMinutesFromField(text: string | number | null | undefined): number {
  const n = Math.round(Number(text));
  if (text === '' || text === null || text === undefined || !Number.isFinite(n) || n === 0) return 3;
  return Math.min(240, Math.max(1, n));
}

/** A minute of the day as HH:MM, whatever number the settings hold. */
export function minuteToTime(minute: number): string {
  const m = (((Math.round(Number(minute) || 0)) % 1440) + 1440) % 1440;
  return `${String(Math.floor(m / 60)).padStart(2, '0')}:${String(m % 60).padStart(2, '0')}`;
}

/** A time field's HH:MM as a minute of the day; null when the field is not a time. */
export function timeToMinute(text: string): number | null {
  const match = /^(\d{1,2}):(\d{2})$/.exec(text.trim());
  if (!match) return null;
  return (Number(match[1]) * 60 + Number(match[2])) % 1440;
}

/** m:ss, or h:mm:ss from one hour up. */
export function idleDuration(seconds: number): string {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`;
}

export function gpuQueueWords(n: number): string {
  return n === 0 ? 'None' : n === 1 ? '1 at a time' : `${n} at a time`;
}

/** "Using 37% of the processor · 1.2 GB of memory", or null when neither is known. */
export function usageLine(cpu: number | null | undefined, bytes: number | null | undefined): string | null {
  const parts: string[] = [];
  if (cpu !== null && cpu !== undefined) parts.push(`${Math.round(cpu)}% of the processor`);
  if (bytes !== null && bytes !== undefined) parts.push(`${(bytes / 1024 ** 3).toFixed(1)} GB of memory`);
  return parts.length ? `Using ${parts.join(' · ')}` : null;
}

/** The switch of the Power card a running scan or import shows on its card. */
export const fullPowerSwitchLabel = 'Full power for this whole run';

/**
 * Where that switch is, as the Power screen points to it: the Power card stands on an Import card only
 * while its scan or import runs, under the progress, so there is nothing to find before one starts.
 */
export const fullPowerPointer = `The switch "${fullPowerSwitchLabel}" is on the Import page, in the Power card of a scan or import while it runs, just under its progress. It overrides these choices until that run finishes, then hands control back.`;
