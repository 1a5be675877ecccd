// The preview's answers for the frame's own commands: the review count,
// interrupted work and the one undoable action, on made-up data. Demo switches:
// `interrupted` leaves an unfinished import, unpacking and vault move behind, and `busy` runs a made-up rescan.

import { registerPreviewAnswers } from '../preview/answers';
import { deliverJobBeat, nextJobId, repeatEvery } from '../preview/jobs';
import { demoSwitch } from '../shell';

interface PreviewUndo {
  item_count: number;
  summary: string;
  state: string;
  restored_count: number;
  one_deep: boolean;
  interrupted: boolean;
}

const undoState: { undo: PreviewUndo | null } = {
  undo: {
    item_count: 3,
    summary: 'Recycled 3 duplicate photos from the Spain 2024 import',
    state: 'restorable',
    restored_count: 0,
    one_deep: true,
    interrupted: false,
  },
};

const interrupted = {
  work: [
    { job_id: 8123, kind: 'import', left: 1234, total: 5000 },
    { job_id: -3, kind: 'unpack', left: 12, total: 40 },
    {
      job_id: -1099511627776,
      kind: 'vault_move',
      left: 4,
      total: 60,
      name: 'Family',
      source: '/home/you/Pictures/Orrerium/Family',
      destination: '/media/you/Backup/Orrerium/Family',
      drive: '/media/you/Backup',
      switched: true,
    },
  ],
  catalog_check: 'ok',
  check_detail: null,
};

function startUndo() {
  const undo = undoState.undo;
  if (!undo || undo.state !== 'restorable') throw new Error('There is nothing to undo.');
  const jobId = nextJobId();
  const total = undo.item_count;
  let done = 0;
  undo.state = 'restoring';
  repeatEvery(() => {
    done += 1;
    if (done < total) {
      deliverJobBeat({ job_id: jobId, kind: 'undo_restore', state: 'running', done, total, detail: { phase: 'restoring' } });
      return true;
    }
    undoState.undo = null;
    deliverJobBeat({ job_id: jobId, kind: 'undo_restore', state: 'done', done: total, total, detail: { restored: total, failed: 0 } });
    return false;
  }, 400);
  return { job_id: jobId };
}

registerPreviewAnswers({
  conflicts_summary: () => ({ to_review: 5 }),
  interrupted_work: () => (demoSwitch() === 'interrupted' ? interrupted : { work: [], catalog_check: 'not_run', check_detail: null }),
  job_resume: (a) => {
    if (demoSwitch() !== 'interrupted' || a.id !== 8123) throw new Error('There is no paused job with that number.');
    interrupted.work = [];
    return null;
  },
  undo_status: () => undoState.undo,
  undo_last_action_start: startUndo,
});

let busyStarted = false;

/** Starts the made-up rescan of the `busy` switch, once per page. */
export function startPreviewWork(): void {
  if (busyStarted || demoSwitch() !== 'busy') return;
  busyStarted = true;
  simulateJobSlowly();
}

function simulateJobSlowly() {
  // A rescan that takes a minute, so the strip can be seen and followed.
  const jobId = nextJobId();
  const total = 4200;
  let done = 0;
  const beat = () =>
    deliverJobBeat({
      job_id: jobId,
      kind: 'rescan',
      state: done < total ? 'running' : 'done',
      done,
      total,
      rate: 70,
      eta_secs: (total - done) / 70,
      detail: { phase: 'compare' },
    });
  // The job runs from the moment it starts, as a real one holds the work gate before its
  // first progress report: a start asked for within the first second is refused too.
  beat();
  repeatEvery(() => {
    done = Math.min(total, done + 70);
    beat();
    return done < total;
  }, 1000);
}
