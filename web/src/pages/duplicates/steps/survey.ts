import type { PlanStepEntry } from '../steps';
import SurveyStep from './SurveyStep.svelte';

export default { id: 'survey', component: SurveyStep } satisfies PlanStepEntry;
