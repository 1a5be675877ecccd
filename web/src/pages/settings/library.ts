// The library figures the Settings frame reads for its screens: the library totals and the
// lifetime counters (Health, Remove all data), and where the space goes and where each
// folder lies (Vault & folders). All need a library; without one none is asked for, and a
// read that fails leaves its figure empty rather than stopping the page.

import { get_stats, lifetime_counters, storage_locations, storage_report, type LibraryTotals, type LifetimeCounters } from '../../lib/api/commands';
import type { Settings } from '../../lib/settings';
import type { StorageLocation, StorageReport } from './vaultFolders';

export interface LibraryFigures {
  stats: LibraryTotals | null;
  lifetime: LifetimeCounters | null;
  storage: StorageReport | null;
  locations: StorageLocation[];
}

export const noFigures = (): LibraryFigures => ({ stats: null, lifetime: null, storage: null, locations: [] });

function hasLibrary(s: Settings): boolean {
  return Boolean(s.library_root);
}

/** The storage report and the folder list, one after the other. */
export async function readStorage(): Promise<Pick<LibraryFigures, 'storage' | 'locations'>> {
  const storage = await storage_report<StorageReport>().catch(() => null);
  const listed = await storage_locations<StorageLocation[]>().catch(() => []);
  return { storage, locations: Array.isArray(listed) ? listed : [] };
}

/** Read when the page opens: the totals, the counters, the storage report, the folders. */
export async function readLibraryFigures(s: Settings): Promise<LibraryFigures> {
  if (!hasLibrary(s)) return noFigures();
  const stats = await get_stats().catch(() => null);
  const lifetime = await lifetime_counters().catch(() => null);
  return { stats, lifetime, ...(await readStorage()) };
}

/**
 * Read after a save: the totals again while a library is set. The counters and the storage
 * figures belong to one library, so they are read again only when the save pointed the frame
 * at another one; with no library left, nothing of the old one is kept.
 */
export async function refreshLibraryFigures(saved: Settings, before: Settings, current: LibraryFigures): Promise<LibraryFigures> {
  if (!hasLibrary(saved)) return noFigures();
  const stats = await get_stats().catch(() => null);
  if (saved.library_root === before.library_root) return { ...current, stats };
  const lifetime = await lifetime_counters().catch(() => null);
  return { stats, lifetime, ...(await readStorage()) };
}
