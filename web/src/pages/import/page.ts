import type { PageEntry } from '../../lib/shell/pages';
import ImportPage from './ImportPage.svelte';

export default { key: 'import', component: ImportPage } satisfies PageEntry;
