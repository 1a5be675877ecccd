import type { PageEntry } from '../../lib/shell/pages';
import UnpackDngsPage from './UnpackDngsPage.svelte';

export default { key: 'unpackdngs', component: UnpackDngsPage } satisfies PageEntry;
