// The metadata merge among the library tools: the "Merge duplicate metadata" card and, below
// it, the panel that copies the merged details into the photo files.

import MetadataMergeTool from '../../metadata/MetadataMergeTool.svelte';
import type { LibraryTool } from '../tools';

const tool: LibraryTool = { name: 'metadata merge', order: 2, component: MetadataMergeTool };

export default tool;
