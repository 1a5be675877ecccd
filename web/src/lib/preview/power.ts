// The preview's made-up computer: an eight-core machine with 16 GB, idle for a while,
// whose hardware report and power status follow the preview's settings and pin.

import { previewJobBeats } from './jobs';
import { previewState } from './state';

const GB = 1024 ** 3;
const cores = 8;
const labels: Record<string, string> = { lowpower: 'Low power', balanced: 'Balanced', maximum: 'Full power' };
const ramFraction: Record<string, number> = { lowpower: 0.25, balanced: 0.5, maximum: 0.8 };
const startedAt = Date.now();

type Limits = { ram_available_pct: number; cpu_reserve_pct: number; gpu_queue: number };
type Governor = Record<string, unknown> & {
  enabled: boolean;
  while_using_mode: string;
  when_away_mode: string;
  overnight_mode: string;
  away_after_minutes: number;
  ram_available_pct: number;
  cpu_reserve_pct: number;
};

function governor(): Governor {
  return previewState.settings.governor as Governor;
}

function limitsOf(g: Governor, key: string, gpu: number): Limits {
  const own = g[`${key}_limits`] as Limits | null;
  return own ?? { ram_available_pct: g.ram_available_pct, cpu_reserve_pct: g.cpu_reserve_pct, gpu_queue: gpu };
}

function ceiling(pct: number): number {
  const free = Math.min(cores - 1, Math.max(1, Math.ceil((cores * Math.min(50, pct)) / 100)));
  return cores - free;
}

/** The workers a mode runs for file work, and for processor work, before any ceiling. */
function modeWorkers(mode: string): { files: number; cpu: number } {
  if (mode === 'lowpower') return { files: Math.min(4, Math.max(1, Math.floor(cores / 4))), cpu: Math.min(4, Math.max(1, Math.floor(cores / 4))) };
  if (mode === 'maximum') return { files: Math.max(cores - 2, 2), cpu: Math.max(cores, 2) };
  return { files: Math.min(16, Math.max(cores - 1, 2)), cpu: Math.min(16, Math.max(cores - 1, 2)) };
}

/** Idle seconds grow with the time the preview has been open. */
function idleSeconds(): number {
  return 95 + Math.floor((Date.now() - startedAt) / 1000);
}

function intent(g: Governor): string {
  if (!g.enabled) return 'manual';
  return idleSeconds() >= 60 * Math.min(240, Math.max(1, g.away_after_minutes)) ? 'when_away' : 'while_using';
}

function modeOf(g: Governor, which: string): string {
  if (which === 'manual') return String(previewState.settings.perf_mode);
  return String(g[`${which}_mode`]);
}

const intentLabels: Record<string, string> = {
  manual: 'Manual',
  while_using: "While you're using the computer",
  when_away: "While you're away",
  overnight: 'Overnight',
};

export function previewHardwareReport() {
  const g = governor();
  const now = intent(g);
  const available = 9.4 * GB;
  const previews = (['while_using', 'when_away', 'overnight'] as const).map((key, i) => {
    const l = limitsOf(g, key, i);
    const mode = modeOf(g, key);
    const c = ceiling(l.cpu_reserve_pct);
    const budget = Math.floor(available * Math.min(ramFraction[mode] ?? 0.5, l.ram_available_pct / 100));
    return {
      intent: key,
      label: intentLabels[key],
      mode: labels[mode],
      active: key === now,
      worker_ceiling: c,
      workers: Math.max(1, Math.min(modeWorkers(mode).files, c)),
      ram_budget_bytes: budget,
      full_copy_workers: Math.max(1, Math.min(modeWorkers(mode).cpu, c, Math.floor(budget / 288_000_000))),
      gpu_queue: l.gpu_queue,
      gpu_queue_label: l.gpu_queue === 0 ? 'None' : `${l.gpu_queue} at a time`,
    };
  });
  const away = 60 * Math.min(240, Math.max(1, g.away_after_minutes));
  const idle = idleSeconds();
  const why =
    now === 'manual'
      ? 'Orrerium is not managing this for you. The mode you picked stays picked, whatever the computer is doing.'
      : idle < away
        ? `no input for ${Math.floor(idle / 60)}:${String(idle % 60).padStart(2, '0')}, and the step up is at ${away / 60} minutes.`
        : `no input for ${Math.floor(idle / 60)}:${String(idle % 60).padStart(2, '0')}, longer than the ${away / 60} minutes you set.`;
  const active = previews.find((p) => p.active) ?? previews[1];
  return {
    mode: labels[modeOf(g, now)],
    logical_cores: cores,
    total_ram_bytes: 16 * GB,
    available_ram_bytes: available,
    gpus: [],
    workers_now: active.workers,
    copy_buf_bytes: 4 * 1024 * 1024,
    full_copy_workers: active.full_copy_workers,
    governor: {
      enabled: g.enabled,
      intent: now,
      intent_label: intentLabels[now],
      effective_mode: labels[modeOf(g, now)],
      idle_seconds: idle,
      away_after_seconds: away,
      logical_cores: cores,
      ram_budget_bytes: active.ram_budget_bytes,
      disk_free_bytes: 412 * GB,
      disk_floor_ok: true,
      gpu_note: 'This preview has no graphics card.',
      gpu_queue: active.gpu_queue,
      gpu_queue_in_flight: 0,
      why,
      process_working_set_bytes: Math.round(0.6 * GB),
      process_cpu_pct: 3.2,
      previews,
    },
  };
}

export function previewPowerStatus() {
  const g = governor();
  const now = intent(g);
  const pin = previewJobBeats.pin;
  const label = (w: unknown) => labels[String(w)] ?? 'Balanced';
  const minutes = Math.min(240, Math.max(1, g.away_after_minutes));
  let pill: string;
  let sentence: string;
  if (pin.on) {
    pill = 'Full power · pinned';
    sentence =
      pin.attached || previewJobBeats.running.size > 0
        ? 'Pinned for this run. Orrerium is using everything it can until this job finishes.'
        : 'Pinned. The next job you start from this screen gets the whole computer.';
  } else if (now === 'manual') {
    const p = String(previewState.settings.perf_mode);
    pill = `Manual: ${label(p)}`;
    sentence =
      p === 'maximum'
        ? 'The 3-minute system is off. You set Full power in Settings, so every run uses everything it can.'
        : `The 3-minute system is off. You set ${label(p)} in Settings.`;
  } else if (now === 'while_using') {
    pill = label(g.while_using_mode);
    sentence = `You are using the computer, so Orrerium stays out of your way. It steps up to ${label(g.when_away_mode)} after ${minutes} minutes with no mouse or keyboard.`;
  } else {
    pill = label(g.when_away_mode);
    sentence = `You have been away for ${minutes} minutes, so Orrerium is working faster. Touch the mouse or keyboard and it drops back to ${label(g.while_using_mode)}.`;
  }
  return {
    pill,
    sentence,
    pinned: pin.on,
    pin_attached: pin.attached,
    governor_on: g.enabled,
    mode: pin.on ? 'Full power' : label(modeOf(g, now)),
    job_what: null,
    job_page: null,
    archive_job: false,
    advice_lead: pin.on ? 'To get full power, give Orrerium the computer:' : null,
    advice: pin.on
      ? [
          'Close every other browser window and tab — keep only the one Orrerium is in.',
          'Close every program that is not 100% required.',
          'Do nothing else on this computer until it finishes.',
          'Stay nearby to guide it if it asks you something.',
        ]
      : [],
    archive_sentence:
      "This import is from an archive. An archive is read as one stream; the rest of the time is the app's own work — checking, placing and processing — which is where Full power helps.",
    cpu_pct: 3.2,
    working_set_bytes: Math.round(0.6 * GB),
  };
}

/** The folders the preview's library writes, as the back end lists them. */
export function previewExclusionPaths(): string[] {
  const root = previewState.settings.library_root;
  if (!root) return [];
  return [root, `${root}/.orrerium/staging`, `${root}/.orrerium/thumbs`];
}
