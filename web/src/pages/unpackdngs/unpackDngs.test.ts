import { describe, expect, it } from 'vitest';
import { cannotLine, roomMessage, runSentence, showingLine, statusWord, tickable, tickAllLabel, tickLabel, type Analysis } from './unpackDngs';

const analysis = (over: Partial<Analysis>): Analysis => ({
  scanned: 3,
  last_scan_at: '',
  recoverable_copies: 2,
  recoverable_unique: 2,
  name_only: 0,
  no_original: 1,
  not_a_dng: 0,
  unsupported: 0,
  already_recovered: 0,
  already_in_library: 0,
  changed: 0,
  to_recover: 2,
  bytes_required: 3 * 1024 * 1024,
  destination: '/home/you/Pictures/unDNG Recovered',
  output_example: '',
  library_example: '',
  destination_free_bytes: 1024 * 1024,
  fits: false,
  cannot: [],
  refusal: '',
  dngs_recycled: 0,
  ...over,
});

describe('the Unpack DNGs page wording', () => {
  it('names each state of a row, and only found, failed and gone rows can be ticked', () => {
    const cases: [string, boolean, number, string, string, boolean][] = [
      ['recovered', true, 1, 'Unpacked · checked', 'good', false],
      ['recovered', false, 1, 'Unpacked · no checksum in the DNG', 'warn', false],
      ['corrupt', false, 1, 'Kept: did not match', 'warn', false],
      ['changed', false, 1, 'Not unpacked: it changed', 'warn', false],
      ['in_library', false, 1, 'Already in your library', 'good', false],
      ['failed', false, 1, 'Ready: the last run could not finish it', 'neutral', true],
      ['gone', false, 1, 'Ready: it had moved when Orrerium reached it', 'neutral', true],
      ['found', false, 3, 'Also in 2 other DNGs', 'neutral', true],
      ['found', false, 1, 'Ready', 'neutral', true],
      ['name_only', false, 1, 'Name only', 'neutral', false],
    ];
    for (const [state, verified, copies, text, tone, canTick] of cases) {
      expect(statusWord({ state, verified, copies }), state).toEqual({ text, tone });
      expect(tickable({ state }), state).toBe(canTick);
    }
  });

  it('the room message: none with nothing to unpack or when it fits, the refusal first, else the shortfall', () => {
    expect(roomMessage(null)).toBe('');
    expect(roomMessage(analysis({ to_recover: 0, refusal: 'No.' }))).toBe('');
    expect(roomMessage(analysis({ fits: true }))).toBe('');
    expect(roomMessage(analysis({ refusal: 'That folder is inside the library.' }))).toBe('That folder is inside the library.');
    const short = roomMessage(analysis({}));
    expect(short).toContain('unpacking needs about 3.0 MB and /home/you/Pictures/unDNG Recovered has 1.0 MB free.');
    expect(short).toContain('Free up 2.0 MB on /home/you/Pictures/unDNG Recovered');
    // More free than needed while still not fitting (a refusal elsewhere) never shows a negative shortfall.
    expect(roomMessage(analysis({ destination_free_bytes: 9 * 1024 * 1024 }))).toContain('Free up 0 B');
  });

  it('labels the tick boxes and the paging line', () => {
    expect(tickLabel({ original_name: 'IMG_1.CR2', dng_name: 'IMG_1.dng' })).toBe('Tick IMG_1.CR2, inside IMG_1.dng');
    expect(tickLabel({ original_name: '', dng_name: 'x.dng' })).toBe('Tick the camera RAW file, inside x.dng');
    expect(tickAllLabel(4, 4)).toBe('Untick all shown');
    expect(tickAllLabel(4, 1)).toBe('Tick all 4 shown');
    expect(showingLine(100, 20, 120)).toBe('Showing 101–120 of 120');
    expect(cannotLine({ count: 1, reason: 'are not DNG files', reason_one: 'is not a DNG file' })).toBe('1 is not a DNG file.');
    expect(cannotLine({ count: 2, reason: 'are gone.', reason_one: 'is gone.' })).toBe('2 are gone.');
  });
});

describe('the sentence of the last unpack', () => {
  const base = {
    recovered: 0, unverified: 0, dngs_recycled: 0, dngs_recycle_bytes: 0, dngs_kept_unverified: 0, dngs_kept_duplicate: 0,
    dngs_kept_output_unproven: 0, dngs_recycle_refused: 0, dngs_kept_changed: 0, corrupt: 0, gone: 0, failed: 0, changed: 0,
  };
  it.each([
    [{ recovered: 3, dngs_recycled: 3, dngs_recycle_bytes: 3 * 1048576 }, 'Unpacked 3 camera RAW files, each checked against its DNG’s checksum. 3 DNGs went to the Trash, freeing 3.0 MB.'],
    [{ recovered: 1, unverified: 1, dngs_kept_unverified: 1 }, 'Unpacked 1 camera RAW file. 1 DNG was kept as it was; the figures below say why.'],
    [{ recovered: 2, unverified: 1, dngs_recycled: 1, dngs_recycle_bytes: 2048, dngs_kept_unverified: 1 }, 'Unpacked 2 camera RAW files, 1 of them checked against a checksum. 1 DNG went to the Trash, freeing 2.0 KB. 1 DNG was kept as it was; the figures below say why.'],
    [{ corrupt: 2, gone: 1 }, 'Nothing was unpacked. 2 DNGs were kept as they were; the figures below say why. 1 DNG was not unpacked; the figures below say why.'],
  ])('%j says %j', (over, sentence) => expect(runSentence({ ...base, ...over })).toBe(sentence));

  it('reads a report with missing figures as zeros', () => expect(runSentence(null)).toBe('Nothing was unpacked.'));
});
