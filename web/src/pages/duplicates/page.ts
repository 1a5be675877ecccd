import type { PageEntry } from '../../lib/shell/pages';
import DuplicatesPage from './DuplicatesPage.svelte';

export default { key: 'archive', component: DuplicatesPage } satisfies PageEntry;
