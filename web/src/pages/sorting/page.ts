import type { PageEntry } from '../../lib/shell/pages';
import SortingPage from './SortingPage.svelte';

export default { key: 'sorting', component: SortingPage } satisfies PageEntry;
