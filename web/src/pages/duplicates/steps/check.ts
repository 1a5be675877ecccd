import type { PlanStepEntry } from '../steps';
import CheckStep from './CheckStep.svelte';

export default { id: 'check', component: CheckStep } satisfies PlanStepEntry;
