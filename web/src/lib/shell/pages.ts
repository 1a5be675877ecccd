// The page registry. Every page folder under src/pages/ that holds a `page.ts` plugs
// itself in: that module's default export names the page key it fills and its component.
// No list here needs editing when a page arrives, so page branches merge without touching
// the shell. For example, web/src/pages/activity/page.ts:
//
//   import type { PageEntry } from '../../lib/shell/pages';
//   import ActivityPage from './ActivityPage.svelte';
//   export default { key: 'activity', component: ActivityPage } satisfies PageEntry;
//
// The page receives the shell's inputs (ShellPageProps) and uses those it needs.

import type { Component } from 'svelte';
import { setBuiltPages } from './built';
import { isPageKey, type PageKey } from './nav';

export interface PageEntry {
  key: PageKey;
  // Pages take the inputs they need from the shell's one props record (see ShellPageProps).
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  component: Component<any>;
}

/** What the shell hands to every page; a page reads only the inputs it needs. */
export interface ShellPageProps {
  hasLibrary: boolean;
  settings: import('../settings').Settings | null;
  focus: string | null;
  onfocused: () => void;
  onchanged: (settings: import('../settings').Settings) => void;
  onchange: () => void;
  onduplicates: () => void;
  onvaults: () => void;
  onopened: (settings?: import('../settings').Settings | null) => void;
  oncontinue: () => void;
  launch: boolean;
  running: import('./progress').RunningItem[];
}

const modules = import.meta.glob<{ default: PageEntry }>('../../pages/*/page.ts', { eager: true });

export function collectPages(found: Record<string, { default: PageEntry }>): Map<PageKey, PageEntry> {
  const pages = new Map<PageKey, PageEntry>();
  for (const [path, module] of Object.entries(found)) {
    const entry = module.default;
    if (!entry || !isPageKey(entry.key) || !entry.component) {
      console.error(`${path} does not name a page Orrerium knows; it is left out.`);
      continue;
    }
    pages.set(entry.key, entry);
  }
  return pages;
}

export const registeredPages: Map<PageKey, PageEntry> = collectPages(modules);
setBuiltPages(registeredPages.keys());
