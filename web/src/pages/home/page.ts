import type { PageEntry } from '../../lib/shell/pages';
import HomePage from './HomePage.svelte';

export default { key: 'home', component: HomePage } satisfies PageEntry;
