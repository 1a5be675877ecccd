import type { PageEntry } from '../../lib/shell/pages';
import ConnectedPage from './ConnectedPage.svelte';

export default { key: 'connected', component: ConnectedPage } satisfies PageEntry;
