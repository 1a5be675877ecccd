import { describe, expect, it } from 'vitest';
import { offersRecycling, recycleMessage, recyclable, reportLine, samplesLine, type TiffRunReport, type TiffStatus } from './tiffConvert';

const status = (over: Partial<TiffStatus> = {}): TiffStatus => ({
  tiffs_found: 2,
  classified: 2,
  convertible: 1,
  keep_as_is: 1,
  not_yet_classified: 0,
  dest_dir: '/home/you/converted',
  quality: 92,
  quality_note: '',
  sample: [
    { path: '/lib/a.tif', target: 'keep', why: ['x'] },
    { path: '/lib/b.tif', target: 'jpeg', why: ['y'] },
  ],
  ...over,
});
const report = (converted: number): TiffRunReport => ({
  scanned: 1200,
  converted_to_jpeg: converted,
  kept: 3,
  kept_notes: [],
  errors: [],
  dest_dir: '/d',
  queued_for_import: converted > 0,
  queue_note: '',
  quality: 92,
  quality_note: '',
});

describe('TIFF conversion section', () => {
  it('offers removing sources only after a run that converted, and only converted samples', () => {
    expect(recyclable(status()).map((s) => s.path)).toEqual(['/lib/b.tif']);
    expect(offersRecycling(null, status())).toBe(false);
    expect(offersRecycling(report(0), status())).toBe(false);
    expect(offersRecycling(report(1), status({ sample: [{ path: '/a', target: 'keep', why: [] }] }))).toBe(false);
    expect(offersRecycling(report(1), status())).toBe(true);
  });

  it('says how many samples of how many judged are listed, only when some are not', () => {
    expect(samplesLine(status())).toBe('');
    expect(samplesLine(status({ classified: 500 }))).toBe('Showing 2 of 500 looked at. The counts above are the true numbers.');
  });

  it('words the run and the recycle outcomes', () => {
    expect(reportLine(report(7))).toBe(`Scanned ${(1200).toLocaleString()} · converted 7 · left alone 3.`);
    expect(recycleMessage({ files_recycled: 1, bytes_recycled: 24_117_248, verdict: 'FITS', explanation: 'It fits.', errors: [] })).toBe(
      'Sent to the Trash — 23.0 MB. It fits.',
    );
    expect(recycleMessage({ files_recycled: 0, bytes_recycled: 0, verdict: 'FITS', explanation: 'Gone already.', errors: ['a', 'b'] })).toBe(
      'Nothing was recycled. Gone already. a b',
    );
  });
});
