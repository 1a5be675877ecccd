import type { PlanStepEntry } from '../steps';
import DecideStep from './DecideStep.svelte';

export default { id: 'plan', component: DecideStep } satisfies PlanStepEntry;
