import type { PageEntry } from '../../lib/shell/pages';
import VideosPage from './VideosPage.svelte';

export default { key: 'videos', component: VideosPage } satisfies PageEntry;
