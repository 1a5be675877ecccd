import type { PageEntry } from '../../lib/shell/pages';
import TrainerPage from './TrainerPage.svelte';

export default { key: 'trainer', component: TrainerPage } satisfies PageEntry;
