import type { PageEntry } from '../../lib/shell/pages';
import ActivityPage from './ActivityPage.svelte';

export default { key: 'activity', component: ActivityPage } satisfies PageEntry;
