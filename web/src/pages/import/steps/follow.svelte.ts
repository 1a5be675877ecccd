// The import plan behind one card and the jobs that work on it: what the card last read,
// the progress beats it has taken as its own, and the commands its buttons send. The card
// and its steps read these fields; only the methods here change them.

import {
  gate_status,
  import_plan_go,
  import_plan_open,
  import_plan_retry_failed,
  import_plan_scan,
  import_plan_status,
  job_cancel,
  job_pause,
  job_resume,
  jobs_recent,
  thumb_regen_start,
  thumb_regen_status,
} from '../../../lib/api/commands';
import type { JobProgress } from '../../../lib/api/core';
import { errorText } from '../../../lib/format';
import { importPlanBeatFor, stallOf } from '../../../lib/shell/progress';
import { asMode, beatKindFor, pausedJobFor, retryAnswer, type PlanStatus, type PlanView } from '../card';
import type { EntryKind } from '../importPage';

export type Step = 'scan' | 'go';

/** How often, at most, a running step's plan status is read again for its estimate. */
export const ESTIMATE_READ_EVERY_MS = 2000;

export class PlanFollower {
  plan = $state<PlanView | null>(null);
  status = $state<PlanStatus | null>(null);
  planError = $state('');
  scanJob = $state<number | null>(null);
  goJob = $state<number | null>(null);
  scanBeat = $state<JobProgress | null>(null);
  goBeat = $state<JobProgress | null>(null);
  goDetail = $state<Record<string, unknown>>({});
  stall = $state<{ scan: number | null; go: number | null }>({ scan: null, go: null });
  /** The transfer mode the plan went with, once its import has started. */
  frozenMode = $state<'copy' | 'move' | null>(null);
  startingScan = $state(false);
  startingGo = $state(false);
  scanError = $state<string | null>(null);
  goError = $state<string | null>(null);
  actionError = $state('');
  retrying = $state(false);
  retryNote = $state('');
  /** How many failed files could be tried again, as last asked. */
  retryable = $state(0);
  /** Changes when a retry has put files back, so the failures list reads afresh. */
  failuresKey = $state(0);

  #entry: () => { kind: EntryKind; id: number };
  #onchanged: () => void;
  #onended: (step: Step, state: string) => void;
  #lastPlanId: number | null = null;
  #lastToppedUp = -1;
  #pickedUp = false;
  #asked = 0;
  #answered = 0;
  /** When the status shown was asked for. */
  #statusAskedAt = 0;

  /**
   * `entry` names the queue entry as it is now; `onchanged` hears that an import ended, and
   * `onended` which step of the card ended and how ("done", "failed", "cancelled").
   */
  constructor(entry: () => { kind: EntryKind; id: number }, onchanged: () => void, onended: (step: Step, state: string) => void = () => {}) {
    this.#entry = entry;
    this.#onchanged = onchanged;
    this.#onended = onended;
  }

  // ---- loading ----

  async reload() {
    const { kind, id } = this.#entry();
    const ticket = ++this.#asked;
    const askedAt = Date.now();
    try {
      const view = await import_plan_open<PlanView | null>(id, kind);
      // The plan and its status are shown together: a plan read as done beside the status of
      // a moment before would tell "0 photos placed" beside the batch's size until the status came.
      const status = view ? await import_plan_status<PlanStatus>(view.plan_id).catch(() => null) : null;
      // Answers can come back out of order: one older than what is shown is dropped.
      if (ticket < this.#answered) return;
      this.#answered = ticket;
      this.planError = '';
      if (view && view.plan_id !== this.#lastPlanId) {
        if (this.#lastPlanId !== null) {
          this.scanJob = this.goJob = null;
          this.scanBeat = this.goBeat = null;
          this.goDetail = {};
        }
        this.#lastPlanId = view.plan_id;
      }
      this.plan = view;
      this.status = status;
      this.#statusAskedAt = Math.max(this.#statusAskedAt, askedAt);
      if (view?.transfer_mode) this.frozenMode = asMode(view.transfer_mode);
      this.#pickUpRunningJob();
    } catch (reason) {
      this.planError = `Orrerium could not open this import plan: ${errorText(reason)}`;
    }
  }

  // A job that ran before the card appeared is taken over once from the frame's store.
  #pickUpRunningJob() {
    if (this.#pickedUp || this.scanBeat || this.goBeat) return;
    if (this.status?.job_state !== 'running' && this.status?.job_state !== 'paused') return;
    this.#pickedUp = true;
    const { kind, id } = this.#entry();
    const held = importPlanBeatFor(kind, id);
    if (held) this.take(held.beat);
  }

  // While a step runs, its plan's status is read again now and then for the plan's own estimate
  // of the time left, which the beats do not carry in a run's first half minute.
  #readEstimate() {
    const planId = this.plan?.plan_id;
    const askedAt = Date.now();
    if (planId === undefined || askedAt - this.#statusAskedAt < ESTIMATE_READ_EVERY_MS) return;
    this.#statusAskedAt = askedAt;
    void import_plan_status<PlanStatus>(planId)
      .then((status) => {
        // A status asked for later (by a reload) is not replaced by this one.
        if (status && this.plan?.plan_id === planId && this.#statusAskedAt === askedAt) this.status = status;
      })
      .catch(() => {});
  }

  /** Takes a beat that belongs to this card; true when the plan should be read again. */
  take(beat: JobProgress): boolean {
    const { kind, id } = this.#entry();
    const which = beatKindFor(beat, kind, id, { scan: this.scanJob, go: this.goJob });
    if (!which) return false;
    const seconds = stallOf(beat);
    if (seconds !== null) {
      this.stall = { ...this.stall, [which]: seconds };
      return true;
    }
    this.stall = { ...this.stall, [which]: null };
    if (which === 'scan') {
      const first = this.scanJob !== beat.job_id;
      this.scanJob = beat.job_id;
      this.scanBeat = beat;
      if (beat.state === 'done' || beat.state === 'failed' || beat.state === 'cancelled') this.#onended('scan', beat.state);
      if (!first && beat.state === 'running') this.#readEstimate();
      return first || beat.state !== 'running';
    }
    const first = this.goJob !== beat.job_id;
    this.goJob = beat.job_id;
    this.goBeat = beat;
    if (beat.state !== 'failed' && beat.detail) this.goDetail = beat.detail;
    if (beat.state === 'done' || beat.state === 'failed' || beat.state === 'cancelled') {
      this.#onchanged();
      this.#onended('go', beat.state);
      void this.#topUpThumbnails();
    }
    if (!first && beat.state === 'running') this.#readEstimate();
    return first || beat.state !== 'running';
  }

  async #topUpThumbnails() {
    try {
      const gate = await gate_status();
      if (gate.held) return;
      const thumbs = await thumb_regen_status<{ missing?: number }>();
      const missing = Number(thumbs.missing ?? 0);
      if (missing > 0 && missing !== this.#lastToppedUp) {
        this.#lastToppedUp = missing;
        await thumb_regen_start(false, true);
      }
    } catch {
      // The thumbnails are made later, on demand.
    }
  }

  // ---- actions ----

  async startScan() {
    const { kind, id } = this.#entry();
    this.startingScan = true;
    this.scanError = null;
    try {
      this.scanJob = await import_plan_scan<number>(id, kind);
    } catch (reason) {
      this.scanError = errorText(reason);
    } finally {
      this.startingScan = false;
    }
    await this.reload();
  }

  async startGo(mode: 'copy' | 'move') {
    // The queue's hand-on and the Go button can both ask; the import starts once.
    if (!this.plan || this.startingGo) return;
    this.startingGo = true;
    this.goError = null;
    try {
      this.goJob = await import_plan_go<number>(this.plan.plan_id, mode);
      this.frozenMode = mode;
    } catch (reason) {
      this.goError = errorText(reason);
    }
    // Go stays disabled until the plan read again shows the import under way: a click in
    // between would start the same import a second time.
    try {
      await this.reload();
    } finally {
      this.startingGo = false;
    }
  }

  async pause() {
    try {
      await job_pause();
    } catch (reason) {
      this.actionError = `Orrerium could not pause: ${errorText(reason)}`;
    }
  }

  async stop() {
    try {
      await job_cancel();
    } catch (reason) {
      this.actionError = `Orrerium could not stop: ${errorText(reason)}`;
    }
  }

  async resume(step: Step) {
    this.actionError = '';
    try {
      let id = step === 'scan' ? this.scanJob : this.goJob;
      if (id === null && this.plan) {
        const recent = await jobs_recent<Array<{ id: number; kind: string; state: string; params_json?: string }>>(50);
        id = pausedJobFor(recent, this.plan.plan_id, step);
      }
      if (id === null) throw new Error('There is no paused job to resume.');
      await job_resume(id);
    } catch (reason) {
      this.actionError = `Orrerium could not resume the ${step === 'scan' ? 'scan' : 'import'}: ${errorText(reason)}`;
    }
    await this.reload();
  }

  async retry() {
    if (!this.plan) return;
    this.retrying = true;
    this.retryNote = '';
    try {
      const put = await import_plan_retry_failed<number>(this.plan.plan_id);
      this.retryNote = retryAnswer(Number(put) || 0, this.#entry().kind);
    } catch (reason) {
      this.retryNote = `Orrerium could not put those files back on the list: ${errorText(reason)}`;
    } finally {
      this.retrying = false;
    }
    await this.reload();
    this.failuresKey += 1;
  }
}
