import type { PageEntry } from '../../lib/shell/pages';
import AiPage from './AiPage.svelte';

export default { key: 'ai', component: AiPage } satisfies PageEntry;
