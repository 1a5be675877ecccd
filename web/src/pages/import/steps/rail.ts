// The card's rail of three steps: the word each step shows beside its name and the mark in
// its circle, from where the import stands and what the current step is doing.

import type { Position, StepMode } from '../card';
import type { Batch } from '../importPage';

export type StepKey = 'scan' | 'review' | 'go';

export const STEPS: ReadonlyArray<{ key: StepKey; label: string }> = [
  { key: 'scan', label: 'Scan' },
  { key: 'review', label: 'Review' },
  { key: 'go', label: 'Import' },
];

const order: Record<string, number> = { scan: 0, review: 1, go: 2, end: 3 };

/** "Done", "Next", or how the current step stands; `withProblems` when files did not land. */
export function stepWord(key: StepKey, position: Position, mode: StepMode, withProblems: boolean): string {
  const at = order[position];
  const me = order[key];
  if (me < at) return key === 'go' && withProblems ? 'Done, with problems' : 'Done';
  if (me > at) return 'Next';
  switch (mode) {
    case 'decision':
      return 'Needs your decision';
    case 'stopped':
      return 'Stopped';
    case 'paused':
      return 'Now, paused';
    default:
      return 'Now';
  }
}

export const isDoneWord = (word: string): boolean => word === 'Done' || word === 'Done, with problems';

/** The current step: neither done nor still to come. */
export const isCurrentWord = (word: string): boolean => !isDoneWord(word) && word !== 'Next';

/** The mark in a step's circle: its number, a tick, a pause sign, or "!" where it needs a look. */
export function stepMark(word: string, index: number): string {
  if (word === 'Done') return '✓';
  if (word === 'Done, with problems' || word === 'Needs your decision' || word === 'Stopped') return '!';
  if (word === 'Now, paused') return '❚❚';
  return String(index + 1);
}

/** How long a finished import ran, in seconds; null while either time is missing. */
export function batchSeconds(batch: Batch | null): number | null {
  const start = batch?.started_at ? Date.parse(batch.started_at.replace(' ', 'T')) : NaN;
  const end = batch?.finished_at ? Date.parse(batch.finished_at.replace(' ', 'T')) : NaN;
  return Number.isFinite(start) && Number.isFinite(end) ? Math.max(0, (end - start) / 1000) : null;
}
