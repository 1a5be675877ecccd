import type { PageEntry } from '../../lib/shell/pages';
import VaultsPage from './VaultsPage.svelte';
import './preview';

export default { key: 'vaults', component: VaultsPage } satisfies PageEntry;
