// Simulated background jobs of the preview: ids from a counter, progress beats delivered
// to the page's `job_progress` subscribers synchronously, on page timers.

import type { JobProgress } from '../api/core';

type Handler = (beat: JobProgress) => void;

export const previewJobBeats = {
  handlers: new Set<Handler>(),
  counter: 9000,
  running: new Set<number>(),
  /** "Full power" lasts for one run: on, and attached once a job runs under it. */
  pin: { on: false, attached: false },
};

export function nextJobId(): number {
  previewJobBeats.counter += 1;
  return previewJobBeats.counter;
}

// Keeps the set of running jobs and the "Full power" pin in step with the beats.
function track(beat: JobProgress): void {
  const b = previewJobBeats;
  if (beat.state === 'done' || beat.state === 'failed' || beat.state === 'cancelled') {
    b.running.delete(beat.job_id);
    if (b.pin.attached) b.pin = { on: false, attached: false };
  } else if (beat.state === 'paused') {
    b.running.delete(beat.job_id);
    b.pin.attached = false;
  } else {
    b.running.add(beat.job_id);
    if (b.pin.on) b.pin.attached = true;
  }
}

/** Hands one beat to every subscriber; one that throws does not stop the others. */
export function deliverJobBeat(beat: JobProgress): void {
  track(beat);
  for (const handler of [...previewJobBeats.handlers]) {
    try {
      handler(beat);
    } catch (error) {
      console.error('A job progress subscriber failed:', error);
    }
  }
}

/** Sets the "Full power" pin; attached at once when a job is running. */
export function setFullPower(on: boolean): void {
  previewJobBeats.pin = { on, attached: on && previewJobBeats.running.size > 0 };
}

/** Runs `step` after `intervalMs`, and again after every interval while it returns true. */
export function repeatEvery(step: () => boolean, intervalMs: number): () => void {
  let timer: ReturnType<typeof setTimeout> | null = null;
  const tick = () => {
    timer = null;
    if (step()) timer = setTimeout(tick, intervalMs);
  };
  timer = setTimeout(tick, intervalMs);
  return () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
}

export const stallNote =
  'Still working — Orrerium has not heard from this step recently. A very large file can legitimately take this long.';

/**
 * A job that advances a fifth of its total every 250 ms and ends done with `finalDetail`.
 * With `stall`, its second tick sends one stall notice instead of progress.
 */
export function simulateJob(kind: string, total: number, finalDetail: Record<string, unknown>, stall = false): number {
  const jobId = nextJobId();
  const step = Math.max(1, Math.round(total / 5));
  let done = 0;
  let ticks = 0;
  previewJobBeats.running.add(jobId);
  repeatEvery(() => {
    ticks += 1;
    if (stall && ticks === 2) {
      deliverJobBeat({
        job_id: jobId,
        kind,
        state: 'running',
        done: 0,
        total: 0,
        detail: { phase: 'stalled?', stalled: true, silent_for_s: 95, note: stallNote },
      });
      return true;
    }
    done = Math.min(total, done + step);
    if (done < total) {
      deliverJobBeat({ job_id: jobId, kind, state: 'running', done, total, detail: { phase: 'working' } });
      return true;
    }
    deliverJobBeat({ job_id: jobId, kind, state: 'done', done, total, detail: finalDetail });
    return false;
  }, 250);
  return jobId;
}

/** A job that is running at once and ends done 350 ms later with `detail`. */
export function finishJobSoon(detail: Record<string, unknown>, kind = 'mass_recycle'): number {
  const jobId = nextJobId();
  previewJobBeats.running.add(jobId);
  setTimeout(() => deliverJobBeat({ job_id: jobId, kind, state: 'done', done: 1, total: 1, detail }), 350);
  return jobId;
}
