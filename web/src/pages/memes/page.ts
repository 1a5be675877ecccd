import type { PageEntry } from '../../lib/shell/pages';
import MemesPage from './MemesPage.svelte';

export default { key: 'memes', component: MemesPage } satisfies PageEntry;
