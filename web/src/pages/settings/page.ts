import type { PageEntry } from '../../lib/shell/pages';
import SettingsPage from './SettingsPage.svelte';

export default { key: 'settings', component: SettingsPage } satisfies PageEntry;
