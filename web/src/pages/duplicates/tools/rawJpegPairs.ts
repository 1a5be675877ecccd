// The RAW + JPEG pairs card among the library tools, first of them.

import PairsCard from '../PairsCard.svelte';
import type { LibraryTool } from '../tools';

const tool: LibraryTool = { name: 'RAW + JPEG pairs', order: 1, component: PairsCard };

export default tool;
