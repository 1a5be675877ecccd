import type { PlanStepEntry } from '../steps';
import MergeStep from './MergeStep.svelte';

export default { id: 'merge', component: MergeStep } satisfies PlanStepEntry;
