// The library figures the Settings frame reads for its Health and Remove-all-data screens:
// the library totals and the lifetime counters. Both need a library; without one neither is
// asked for, and a read that fails leaves its figure empty rather than stopping the page.

import { get_stats, lifetime_counters, type LibraryTotals, type LifetimeCounters } from '../../lib/api/commands';
import type { Settings } from '../../lib/settings';

export interface LibraryFigures {
  stats: LibraryTotals | null;
  lifetime: LifetimeCounters | null;
}

function hasLibrary(s: Settings): boolean {
  return Boolean(s.library_root);
}

/** Read when the page opens: the totals, then the counters. */
export async function readLibraryFigures(s: Settings): Promise<LibraryFigures> {
  if (!hasLibrary(s)) return { stats: null, lifetime: null };
  const stats = await get_stats().catch(() => null);
  const lifetime = await lifetime_counters().catch(() => null);
  return { stats, lifetime };
}

/**
 * Read after a save: the totals again while a library is set. The counters belong to one
 * library, so they are read again only when the save pointed the frame at another one; with
 * no library left, nothing of the old one is kept.
 */
export async function refreshLibraryFigures(saved: Settings, before: Settings, current: LibraryFigures): Promise<LibraryFigures> {
  if (!hasLibrary(saved)) return { stats: null, lifetime: null };
  const stats = await get_stats().catch(() => null);
  if (saved.library_root === before.library_root) return { stats, lifetime: current.lifetime };
  const lifetime = await lifetime_counters().catch(() => null);
  return { stats, lifetime };
}
