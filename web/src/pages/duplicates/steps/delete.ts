import type { PlanStepEntry } from '../steps';
import SweepStep from './SweepStep.svelte';

export default { id: 'delete', component: SweepStep } satisfies PlanStepEntry;
