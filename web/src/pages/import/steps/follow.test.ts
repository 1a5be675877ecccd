import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { JobProgress } from '../../../lib/api/core';

// The plan's commands, answered by hand so a test decides when each answer arrives.
const calls = vi.hoisted(() => ({ go: 0, open: 0, status: 0, eta: null as number | null, stage: '', release: [] as Array<() => void> }));
vi.mock('../../../lib/api/commands', () => {
  const later = <T>(value: T) => new Promise<T>((resolve) => calls.release.push(() => resolve(value)));
  return {
    import_plan_go: vi.fn(() => {
      calls.go += 1;
      return later(77);
    }),
    import_plan_open: vi.fn(() => {
      calls.open += 1;
      return later({ plan_id: 5, stage: calls.stage || (calls.go > 0 ? 'go' : 'review'), transfer_mode: calls.go > 0 ? 'copy' : null });
    }),
    import_plan_status: vi.fn(() => {
      calls.status += 1;
      const eta = { seconds: calls.eta, files_left: 0, bytes_left: 0 };
      return calls.stage ? later({ job_state: 'none', stage: calls.stage, eta }) : Promise.resolve({ job_state: 'none', eta });
    }),
    import_plan_scan: vi.fn(),
    import_plan_retry_failed: vi.fn(),
    gate_status: vi.fn(async () => ({ held: true })),
    job_cancel: vi.fn(),
    job_pause: vi.fn(),
    job_resume: vi.fn(),
    jobs_recent: vi.fn(async () => []),
    thumb_regen_start: vi.fn(),
    thumb_regen_status: vi.fn(),
  };
});

const { PlanFollower } = await import('./follow.svelte');

async function answerAll() {
  for (let round = 0; round < 10; round++) {
    const waiting = calls.release.splice(0);
    if (waiting.length === 0) await new Promise((r) => setTimeout(r, 0));
    for (const release of waiting) release();
    await new Promise((r) => setTimeout(r, 0));
  }
}

describe('the card starting an import', () => {
  beforeEach(() => {
    calls.go = 0;
    calls.open = 0;
    calls.stage = '';
    calls.status = 0;
    calls.eta = null;
    calls.release.length = 0;
    vi.restoreAllMocks();
  });

  it('starts it once when the queue hands on and the Go button is pressed together', async () => {
    const card = new PlanFollower(() => ({ kind: 'folder', id: 11 }), () => {});
    const loading = card.reload();
    await answerAll();
    await loading;
    expect(card.plan?.stage).toBe('review');

    const first = card.startGo('copy');
    const second = card.startGo('copy');
    await answerAll();
    await Promise.all([first, second]);
    expect(calls.go).toBe(1);
  });

  it('keeps Go disabled until the plan read again shows the import under way', async () => {
    const card = new PlanFollower(() => ({ kind: 'folder', id: 11 }), () => {});
    const loading = card.reload();
    await answerAll();
    await loading;

    const going = card.startGo('copy');
    // The job is started; the plan is still being read again.
    calls.release.shift()?.();
    await new Promise((r) => setTimeout(r, 0));
    expect(card.goJob).toBe(77);
    expect(card.startingGo).toBe(true);
    await card.startGo('copy');
    expect(calls.go).toBe(1);

    await answerAll();
    await going;
    expect(card.startingGo).toBe(false);
    expect(card.plan?.stage).toBe('go');
  });

  it('shows the plan read again only with its own status, never beside the one before', async () => {
    const card = new PlanFollower(() => ({ kind: 'folder', id: 11 }), () => {});
    calls.stage = 'go';
    const first = card.reload();
    await answerAll();
    await first;
    expect(card.status?.stage).toBe('go');

    // The import ends: the plan is read as done, and its status is still on its way.
    calls.stage = 'done';
    const again = card.reload();
    calls.release.shift()?.();
    await new Promise((r) => setTimeout(r, 0));
    expect(card.plan?.stage).toBe('go');
    expect(card.status?.stage).toBe('go');

    await answerAll();
    await again;
    expect(card.plan?.stage).toBe('done');
    expect(card.status?.stage).toBe('done');
  });

  it('drops a plan read before the one shown that comes back after it', async () => {
    const card = new PlanFollower(() => ({ kind: 'folder', id: 11 }), () => {});
    calls.stage = 'go';
    const older = card.reload();
    calls.stage = 'done';
    const newer = card.reload();
    // The newer reading is answered first (its plan, then its status), the older one last.
    const [oldOpen, newOpen] = calls.release.splice(0, 2);
    newOpen();
    await new Promise((r) => setTimeout(r, 0));
    calls.release.shift()?.();
    await newer;
    expect(card.plan?.stage).toBe('done');
    oldOpen();
    await answerAll();
    await older;
    expect(card.plan?.stage).toBe('done');
    expect(card.status?.stage).toBe('done');
  });
  it('reads the plan\'s own estimate again while the import runs, every 2 s at most', async () => {
    let now = 1_000_000;
    vi.spyOn(Date, 'now').mockImplementation(() => now);
    const card = new PlanFollower(() => ({ kind: 'folder', id: 11 }), () => {});
    calls.stage = 'go';
    const loading = card.reload();
    await answerAll();
    await loading;
    const read = calls.status;
    const beat = (done: number): JobProgress => ({ job_id: 77, kind: 'import_plan', state: 'running', done, total: 112, rate: null, eta_secs: null, detail: { entry_kind: 'folder', entry_id: 11, stage: 'go' } });

    expect(card.take(beat(1))).toBe(true); // the first beat has the whole plan read again
    calls.eta = 60;
    now += 500;
    expect(card.take(beat(8))).toBe(false);
    expect(calls.status).toBe(read);
    now += 1600;
    expect(card.take(beat(60))).toBe(false);
    await answerAll();
    expect(calls.status).toBe(read + 1);
    expect(card.status?.eta?.seconds).toBe(60);
    now += 100;
    card.take(beat(62));
    expect(calls.status).toBe(read + 1);
  });
});
