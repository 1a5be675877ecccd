import type { PageEntry } from '../../lib/shell/pages';
import HelpPage from './HelpPage.svelte';

export default { key: 'help', component: HelpPage } satisfies PageEntry;
