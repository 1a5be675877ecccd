import type { PageEntry } from '../../lib/shell/pages';
import GalleryPage from './GalleryPage.svelte';

export default { key: 'gallery', component: GalleryPage } satisfies PageEntry;
