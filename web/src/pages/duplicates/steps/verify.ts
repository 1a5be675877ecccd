import type { PlanStepEntry } from '../steps';
import VerifyStep from './VerifyStep.svelte';

export default { id: 'verify', component: VerifyStep } satisfies PlanStepEntry;
