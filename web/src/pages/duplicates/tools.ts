// The library tools of the "All duplicates" view: cards that work on the whole library
// rather than on one set (resolving RAW + JPEG pairs, merging duplicate metadata, copying
// merged details into the photo files). Each plugs itself in from a module in ./tools/
// whose default export names it; while none is in this build, the place stays out of sight.

import type { Component } from 'svelte';

export interface LibraryTool {
  /** Words for the toggle: "Show the library tools: <names joined by ", ">". */
  name: string;
  /** Place among the tools, lowest first. */
  order: number;
  // Tools take the page's inputs they need (hasLibrary, jobRunning, onchanged).
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  component: Component<any>;
}

const modules = import.meta.glob<{ default: LibraryTool }>('./tools/*.ts', { eager: true });

export const libraryTools: LibraryTool[] = Object.values(modules)
  .map((m) => m.default)
  .filter((tool) => tool && typeof tool.name === 'string' && tool.component)
  .sort((a, b) => a.order - b.order);

export function toolsToggleLabel(tools: LibraryTool[], open: boolean): string {
  if (open) return 'Hide the library tools';
  return `Show the library tools: ${tools.map((t) => t.name).join(', ')}`;
}
