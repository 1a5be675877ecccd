import type { PageEntry } from '../../lib/shell/pages';
import AlbumsPage from './AlbumsPage.svelte';

export default { key: 'albums', component: AlbumsPage } satisfies PageEntry;
