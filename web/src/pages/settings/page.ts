import type { PageEntry } from '../../lib/shell/pages';
import SettingsPage from './SettingsPage.svelte';
import './vaultPreview';
import './healthPreview';
import './straightenPreview';

export default { key: 'settings', component: SettingsPage } satisfies PageEntry;
