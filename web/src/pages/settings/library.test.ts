import { describe, expect, it, vi } from 'vitest';
import type { Settings } from '../../lib/settings';

// Fresh modules each time: the command layer decides once whether it runs in the preview.
async function load() {
  vi.resetModules();
  const answers = await import('../../lib/preview/answers');
  (await import('../../lib/api/core')).setPreview(answers.browserPreview);
  const library = await import('./library');
  const asked: string[] = [];
  const totals = { photos: 3, duplicates: 1, batches: 2, library_bytes: 900, catalog_bytes: 4096, staging_files: 0 };
  let failStats = false;
  let failLocations = false;
  const report = { tiers: [{ tier: 'thumb', count: 3, bytes: 90 }], archive_bytes: 0, backups_bytes: 0 };
  const place = { key: 'library', label: 'Library folder', path: '/photos', what: '', exists: true, bytes: null, free_bytes: 1, movable: true, inactive: false };
  answers.registerPreviewAnswers({
    get_stats: () => {
      asked.push('get_stats');
      if (failStats) throw new Error('disk I/O error');
      return totals;
    },
    lifetime_counters: () => {
      asked.push('lifetime_counters');
      return [['photos_ever_added', 12], ['undos_ever_run', 1]];
    },
    storage_report: () => {
      asked.push('storage_report');
      return report;
    },
    storage_locations: () => {
      asked.push('storage_locations');
      if (failLocations) throw new Error('disk I/O error');
      return [place];
    },
  });
  return {
    library,
    asked,
    totals,
    report,
    place,
    failStatsFromNowOn: () => (failStats = true),
    failLocationsFromNowOn: () => (failLocations = true),
  };
}

const settings = (library_root: string | null) => ({ library_root }) as Settings;

describe('library figures of the Settings frame', () => {
  it('are read in order with a library, and not asked for at all without one', async () => {
    const { library, asked, totals, report, place } = await load();
    expect(await library.readLibraryFigures(settings(null))).toEqual({ stats: null, lifetime: null, storage: null, locations: [] });
    expect(asked).toEqual([]);

    const figures = await library.readLibraryFigures(settings('/photos'));
    expect(asked).toEqual(['get_stats', 'lifetime_counters', 'storage_report', 'storage_locations']);
    expect(figures.stats).toEqual(totals);
    expect(figures.storage).toEqual(report);
    expect(figures.locations).toEqual([place]);
    // The back end's [key, value] pairs become the counters object; unlisted ones are 0.
    expect(figures.lifetime).toEqual({
      photos_ever_added: 12,
      duplicates_ever_removed: 0,
      bytes_ever_reclaimed: 0,
      files_ever_recycled: 0,
      imports_ever_run: 0,
      undos_ever_run: 1,
    });
  });

  it('after a save: totals again, counters only for another library, nothing without one', async () => {
    const { library, asked, failStatsFromNowOn, failLocationsFromNowOn } = await load();
    const current = await library.readLibraryFigures(settings('/photos'));
    asked.length = 0;

    const same = await library.refreshLibraryFigures(settings('/photos'), settings('/photos'), current);
    expect(asked).toEqual(['get_stats']);
    expect(same.lifetime).toBe(current.lifetime);
    expect(same.locations).toBe(current.locations);

    asked.length = 0;
    failLocationsFromNowOn();
    const other = await library.refreshLibraryFigures(settings('/other'), settings('/photos'), current);
    expect(asked).toEqual(['get_stats', 'lifetime_counters', 'storage_report', 'storage_locations']);
    // The other library's folder list could not be read: none of the old library's is kept.
    expect(other.locations).toEqual([]);

    asked.length = 0;
    expect(await library.refreshLibraryFigures(settings(null), settings('/photos'), current)).toEqual({ stats: null, lifetime: null, storage: null, locations: [] });
    expect(asked).toEqual([]);

    // A failed read leaves no totals rather than the previous ones.
    failStatsFromNowOn();
    expect((await library.refreshLibraryFigures(settings('/photos'), settings('/photos'), current)).stats).toBeNull();
  });

  it('the preview answers both from its made-up library, and refuses without one', async () => {
    vi.resetModules();
    const { previewState } = await import('../../lib/preview/state');
    const commands = await import('../../lib/api/commands');
    (await import('../../lib/api/core')).setPreview((await import('../../lib/preview/answers')).browserPreview);
    const stats = await commands.get_stats();
    expect(stats.photos).toBe(previewState.photos.length + previewState.videos.length);
    expect(Object.keys(stats)).toEqual(['photos', 'duplicates', 'batches', 'library_bytes', 'catalog_bytes', 'staging_files']);
    expect((await commands.lifetime_counters()).photos_ever_added).toBe(stats.photos);
    previewState.settings.library_root = null;
    await expect(commands.get_stats()).rejects.toThrow('no library configured');
    await expect(commands.lifetime_counters()).rejects.toThrow('no library configured');
  });
});
