import type { PageEntry } from '../../lib/shell/pages';
import ProtectedCopyPage from './ProtectedCopyPage.svelte';
import './preview';

export default { key: 'originals', component: ProtectedCopyPage } satisfies PageEntry;
