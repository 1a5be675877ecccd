// Page keys, the rail's trees, the app-wide navigator and the rules by which a tree's
// groups open and close.

import { groupIsOpen, type OpenGroups } from '../storage';

export const pageKeys = [
  'home',
  'gallery',
  'videos',
  'albums',
  'import',
  'archive',
  'memes',
  'unpackdngs',
  'sorting',
  'trainer',
  'ai',
  'originals',
  'vaults',
  'connected',
  'activity',
  'help',
  'settings',
] as const;

export type PageKey = (typeof pageKeys)[number];

export const pageLabels: Record<PageKey, string> = {
  home: 'Home',
  gallery: 'Photos',
  videos: 'Videos',
  albums: 'Albums',
  import: 'Import',
  archive: 'Duplicates',
  memes: 'Memes',
  unpackdngs: 'Unpack DNGs',
  sorting: 'Sorting',
  trainer: 'Sort the Others',
  ai: 'AI',
  originals: 'Protected copy',
  vaults: 'Vaults',
  connected: 'Connected libraries',
  activity: 'Activity',
  help: 'Help',
  settings: 'Settings',
};

export const pageIcons: Record<PageKey, string> = {
  home: 'stats',
  gallery: 'photos',
  videos: 'video',
  albums: 'albums',
  import: 'import',
  archive: 'duplicates',
  memes: 'memes',
  unpackdngs: 'ovt-unpack',
  sorting: 'review',
  trainer: 'sparkle',
  ai: 'sparkle',
  originals: 'originals',
  vaults: 'aperture',
  connected: 'link',
  // Home's counts and Activity's record each have their own icon, so the rail tells them apart.
  activity: 'ovt-clock',
  help: 'help',
  settings: 'settings',
};

export function isPageKey(key: unknown): key is PageKey {
  return typeof key === 'string' && (pageKeys as readonly string[]).includes(key);
}

export interface NavLeaf {
  kind: 'leaf';
  key: string;
  label: string;
  icon: string;
  family?: string;
  badge?: number;
  badgeLabel?: string;
}

export interface NavGroup {
  kind: 'group';
  key: string;
  label: string;
  icon: string;
  family?: string;
  items: NavLeaf[];
}

export type NavNode = NavLeaf | NavGroup;

function leaf(key: PageKey, extra: Partial<NavLeaf> = {}): NavLeaf {
  return { kind: 'leaf', key, label: pageLabels[key], icon: pageIcons[key], ...extra };
}

/**
 * The rail's two trees: the pages, and the foot with help and settings. `built` says which
 * pages this version has: an entry for any other is left out, and so is a group left empty,
 * so that nothing on the rail leads to a page that is not there.
 */
export function railNodes(
  homeDashboard: boolean,
  reviewCount: number,
  built: (key: PageKey) => boolean = () => true,
): { main: NavNode[]; foot: NavNode[] } {
  const library: NavLeaf[] = [...(homeDashboard ? [leaf('home')] : []), leaf('gallery'), leaf('videos'), leaf('albums')];
  const duplicates = reviewCount > 0 ? leaf('archive', { badge: reviewCount, badgeLabel: 'to review' }) : leaf('archive');
  const keep = (node: NavNode): NavNode | null => {
    if (node.kind === 'leaf') return built(node.key as PageKey) ? node : null;
    const items = node.items.filter((item) => built(item.key as PageKey));
    return items.length > 0 ? { ...node, items } : null;
  };
  const only = (nodes: NavNode[]): NavNode[] => nodes.map(keep).filter((n): n is NavNode => n !== null);
  return {
    main: only([
      { kind: 'group', key: 'library', label: 'Library', icon: 'image', items: library },
      leaf('import'),
      { kind: 'group', key: 'cleanup', label: 'Clean up', icon: 'ovt-broom', items: [duplicates, leaf('memes'), leaf('unpackdngs')] },
      { kind: 'group', key: 'steward', label: 'Steward & AI', icon: 'ovt-steward', items: [leaf('sorting'), leaf('trainer'), leaf('ai')] },
      {
        kind: 'group',
        key: 'safety',
        label: 'Safety & storage',
        icon: 'ovt-shield',
        items: [leaf('originals'), leaf('vaults'), leaf('connected'), leaf('activity')],
      },
    ]),
    foot: only([leaf('help'), leaf('settings')]),
  };
}

/** The group whose entries hold `active`, or null. */
export function activeGroup(nodes: NavNode[], active: string | null): string | null {
  if (active === null) return null;
  for (const node of nodes) if (node.kind === 'group' && node.items.some((item) => item.key === active)) return node.key;
  return null;
}

/** Whether a group shows open: forced, else what the user chose, else whether it holds the page. */
export function isGroupOpen(nodes: NavNode[], groups: OpenGroups, group: string, active: string | null, forceOpen = false): boolean {
  return groupIsOpen(groups, group, activeGroup(nodes, active) === group, forceOpen);
}

/** The map after a click on a group head: the opposite of what shows now. */
export function toggledGroups(nodes: NavNode[], groups: OpenGroups, group: string, active: string | null): OpenGroups {
  return { ...groups, [group]: !isGroupOpen(nodes, groups, group, active) };
}

/**
 * The map after the group holding `key` is revealed: a stored "closed" mark is removed,
 * so the group opens again by the default rule. Returns null when nothing changes.
 */
export function revealedGroups(nodes: NavNode[], groups: OpenGroups, key: string): OpenGroups | null {
  const group = activeGroup(nodes, key);
  if (group === null || groups[group] !== false) return null;
  const next = { ...groups };
  delete next[group];
  return next;
}

/** The sum of a closed group's badges and the words read after it. */
export function groupBadge(group: NavGroup): { count: number; label: string } {
  let count = 0;
  let label = '';
  for (const item of group.items) {
    const badge = item.badge ?? 0;
    if (badge > 0) {
      count += badge;
      if (!label && item.badgeLabel) label = item.badgeLabel;
    }
  }
  return { count, label };
}

/** The entries a keyboard walks, in display order. */
export interface VisibleEntry {
  key: string;
  head: boolean;
  group: string | null;
}

export function visibleEntries(nodes: NavNode[], isOpen: (group: string) => boolean, forceOpen = false): VisibleEntry[] {
  const out: VisibleEntry[] = [];
  for (const node of nodes) {
    if (node.kind === 'leaf') {
      out.push({ key: node.key, head: false, group: null });
      continue;
    }
    if (!forceOpen) out.push({ key: node.key, head: true, group: node.key });
    if (forceOpen || isOpen(node.key)) for (const item of node.items) out.push({ key: item.key, head: false, group: node.key });
  }
  return out;
}

export type KeyAction =
  | { kind: 'focus'; index: number }
  | { kind: 'open'; group: string }
  | { kind: 'close'; group: string }
  | null;

/** What a key press on the entry at `index` does; null when nothing. */
export function keyAction(entries: VisibleEntry[], index: number, key: string, isOpen: (group: string) => boolean): KeyAction {
  const entry = entries[index];
  if (!entry) return null;
  switch (key) {
    case 'ArrowDown':
      return index + 1 < entries.length ? { kind: 'focus', index: index + 1 } : null;
    case 'ArrowUp':
      return index > 0 ? { kind: 'focus', index: index - 1 } : null;
    case 'Home':
      return { kind: 'focus', index: 0 };
    case 'End':
      return { kind: 'focus', index: entries.length - 1 };
    case 'ArrowRight':
      if (!entry.head) return null;
      if (!isOpen(entry.key)) return { kind: 'open', group: entry.key };
      return entries[index + 1] && !entries[index + 1].head && entries[index + 1].group === entry.key
        ? { kind: 'focus', index: index + 1 }
        : null;
    case 'ArrowLeft':
      if (entry.head) return isOpen(entry.key) ? { kind: 'close', group: entry.key } : null;
      if (entry.group === null) return null;
      {
        const head = entries.findIndex((e) => e.head && e.key === entry.group);
        return head >= 0 ? { kind: 'focus', index: head } : null;
      }
    default:
      return null;
  }
}

// The app-wide navigator: one slot for the whole front end.

export type Navigator = (page: string, focus?: string | null) => void;

let navigatorSlot: Navigator | null = null;

export function registerNavigator(navigator: Navigator): () => void {
  navigatorSlot = navigator;
  return () => {
    if (navigatorSlot === navigator) navigatorSlot = null;
  };
}

export function canNavigate(): boolean {
  return navigatorSlot !== null;
}

export function navigateTo(page: string, focus?: string | null): boolean {
  if (navigatorSlot === null) return false;
  navigatorSlot(page, focus ?? null);
  return true;
}
