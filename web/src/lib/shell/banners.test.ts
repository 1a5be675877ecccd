import { describe, expect, it } from 'vitest';
import { interruptedBanner } from './banners';

describe('interruptedBanner', () => {
  it('says what each kind of interrupted work left, and where it is taken up', () => {
    const banner = interruptedBanner({
      work: [
        { job_id: 7, kind: 'import', left: 1234, total: 5000 },
        { job_id: 8, kind: 'process', left: 1, total: 1 },
        { job_id: -3, kind: 'unpack', left: 12, total: 40 },
        { job_id: -4, kind: 'unpack', left: 1, total: 1 },
      ],
      catalog_check: 'ok',
    });
    expect(banner?.items).toEqual([
      { jobId: 7, line: 'Your import stopped with 1,234 of 5,000 photos still to add.', button: 'Resume the import' },
      { jobId: 8, line: 'Processing stopped with 1 of 1 photo left.', button: 'Resume now' },
      {
        jobId: -3,
        line: 'Unpacking stopped with 12 of 40 DNGs still to unpack. Anything it had half written was cleared away.',
        button: 'Open Unpack DNGs',
        page: 'unpackdngs',
      },
      {
        jobId: -4,
        line: 'Unpacking stopped with 1 of 1 DNG still to unpack. Anything it had half written was cleared away.',
        button: 'Open Unpack DNGs',
        page: 'unpackdngs',
      },
    ]);
    expect(banner?.canResume).toBe(true);
  });

  it('says why a job stopped when its catalog would not take its end', () => {
    const why = 'The catalog of the library at /media/photos is gone.';
    const banner = interruptedBanner({
      work: [
        { job_id: 9, kind: 'import', left: 3, total: 10, error: why },
        { job_id: 10, kind: 'job', left: 0, total: 0, error: why },
      ],
      catalog_check: 'not_run',
    });
    expect(banner?.items).toEqual([
      { jobId: 9, line: `Your import stopped with 3 of 10 photos still to add. ${why}`, button: 'Resume the import' },
      { jobId: 10, line: why, button: 'Try again' },
    ]);
  });

  it('says where an unfinished vault move stands, and starts it again towards the same place', () => {
    const banner = interruptedBanner({
      work: [
        {
          job_id: -1099511627776,
          kind: 'vault_move',
          left: 3,
          total: 60,
          name: 'Family',
          source: '/home/me/Pictures/Orrerium/Family',
          destination: '/media/me/Disk/Orrerium/Family',
          drive: '/media/me/Disk',
          switched: true,
        },
        {
          job_id: -1099511627777,
          kind: 'vault_move',
          left: 0,
          total: 12,
          name: 'Trip',
          source: '/media/me/Disk/Orrerium/Trip',
          destination: '/home/me/Pictures/Orrerium/Trip',
          drive: null,
          switched: false,
        },
      ],
      catalog_check: 'not_run',
    });
    expect(banner?.items).toEqual([
      {
        jobId: -1099511627776,
        line: 'Moving the vault \u201cFamily\u201d was cut short after it switched to /media/me/Disk/Orrerium/Family: your vault lives there now. Its old copies are still at /home/me/Pictures/Orrerium/Family.',
        button: 'Remove the old copies',
        vaultMove: { path: '/home/me/Pictures/Orrerium/Family', drive: '/media/me/Disk' },
      },
      {
        jobId: -1099511627777,
        line: 'Moving the vault \u201cTrip\u201d to /home/me/Pictures/Orrerium/Trip stopped before it was finished. Nothing has been deleted, and /media/me/Disk/Orrerium/Trip is still your vault.',
        button: 'Resume the move',
        vaultMove: { path: '/media/me/Disk/Orrerium/Trip', drive: null },
      },
    ]);
    expect(banner?.canResume).toBe(true);
  });

  it('shows nothing when nothing was left', () => {
    expect(interruptedBanner({ work: [], catalog_check: 'ok' })).toBeNull();
    expect(interruptedBanner(null)).toBeNull();
  });
});
