import type { PlanStepEntry } from '../steps';
import ExecuteStep from './ExecuteStep.svelte';

export default { id: 'review', component: ExecuteStep } satisfies PlanStepEntry;
