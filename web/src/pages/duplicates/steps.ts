// The steps of a plan cleanup that this build can run. Each step of the cleanup wizard
// plugs itself in from a module in ./steps/ once the work behind it exists: a module's
// default export names the step and its card. The wizard's rail shows only these, and a
// step's "Continue to …" button appears only when the next step is here, so no control
// leads to work that is not built. A step joins without editing the wizard.

import type { Component } from 'svelte';
import type { PlanReview } from './planwords';
import { STEPS, type PlanStatus, type StepDef } from './wizard';

export interface StepRun {
  running: boolean;
  /** The last progress record (the job's detail). */
  record: Record<string, unknown> | null;
  /** Whether an event of the run arrived. */
  heard: boolean;
  error: string;
  /** How the last run ended: "done", "paused" or "cancelled"; empty before one ended. */
  ended: string;
}

/** What the wizard hands to each step's card. */
export interface StepProps {
  status: PlanStatus | null;
  resume: boolean;
  /** The phase progress of steps 1 to 3. */
  progress: number;
  run: StepRun;
  /** Starts (or resumes) this step's phase and follows its job. */
  start: () => void;
  /** Asks the step's running job to pause; the run then ends as paused. */
  pause: () => void;
  /** Stops the step's job, running or paused. */
  stop: () => void;
  /** Makes the next built step current; absent when the next step is not in this build. */
  next: (() => void) | null;
  ondone: () => void;
  /** The plan review, once read (steps 4 and 5). */
  review: PlanReview | null;
  reviewError: string;
  /** Reads the plan review again (after the user ticked a look-alike). */
  rereadReview?: () => Promise<void>;
  /** Closes the dialog. */
  close: () => void;
}

export interface PlanStepEntry {
  id: StepDef['id'];
  // Step cards take the one props record above.
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  component: Component<any>;
}

const modules = import.meta.glob<{ default: PlanStepEntry }>('./steps/*.ts', { eager: true });

export const planSteps: Map<StepDef['id'], PlanStepEntry> = new Map(
  Object.values(modules)
    .map((m) => m.default)
    .filter((entry) => entry && STEPS.some((s) => s.id === entry.id))
    .map((entry) => [entry.id, entry]),
);

export const planStepBuilt = (id: StepDef['id']): boolean => planSteps.has(id);

/** The step indices the rail shows: every built plan step; in resume mode also steps 4 to 7. */
export function visibleSteps(resume: boolean, built: ReadonlySet<string> = new Set(planSteps.keys())): number[] {
  return STEPS.filter((s) => built.has(s.id) || (resume && s.index >= 3)).map((s) => s.index);
}

/** The built step a plan's phase leads to: its own step when built, else the furthest built one before it. */
export function openingStep(planStep: number | null, shown: number[]): number {
  if (planStep === null || shown.length === 0) return shown[0] ?? 0;
  const before = shown.filter((i) => i <= planStep);
  return before.length ? before[before.length - 1] : shown[0];
}

/** The next shown step after `index`, or null. */
export const nextShown = (index: number, shown: number[]): number | null => shown.find((i) => i > index) ?? null;

/** The state a step's job card shows: a stopped run says so rather than looking paused. */
export const runCardState = (run: StepRun): string => (run.running ? 'running' : run.ended === 'cancelled' ? 'cancelled' : 'paused');

/** The question before a step's job is stopped. */
export function stopQuestion(id: StepDef['id']): string {
  if (id === 'review')
    return 'Stop sending the extra copies to the Trash? Copies already sent stay there, and Undo can put them back. You can resume this step later.';
  return 'Stop this step? What it has done so far stays in the cleanup plan. You can start the step again later.';
}

/**
 * Stops a step's job and returns what changes in the step's run. A running job ends through
 * its own progress events; a paused one has already ended its run, so its stop is marked
 * here, since no one follows that job any more.
 */
export async function stopRun(run: StepRun, cancel: () => Promise<void>, failure: (verb: string, reason: unknown) => string): Promise<Partial<StepRun>> {
  try {
    await cancel();
  } catch (reason) {
    return { error: failure('stop this step', reason) };
  }
  return run.running ? {} : { ended: 'cancelled' };
}
