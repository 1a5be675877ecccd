import { describe, expect, it } from 'vitest';
import { coolingGate, deletedSentence, failureText, hoursLeft, notAskedYet, trashGate, unixDateTime, type VaultDeletePlan } from './deletePanel';

function plan(extra: Partial<VaultDeletePlan> = {}): VaultDeletePlan {
  return {
    space: { verdict: 'FITS', explanation: 'fits' },
    cooling_off: { state: 'not_started' },
    recycle_allowed: false,
    rename_aside_suggestion: null,
    rename_aside_recommended: false,
    ...extra,
  };
}

describe('the Delete a vault panel', () => {
  it('counts a part hour of waiting as a whole one', () => {
    expect([3599, 3600, 3601, 0, 86_399, 86_400].map(hoursLeft)).toEqual([1, 1, 2, 1, 24, 24]);
  });

  it('shows the cooling-off gate for each state, and no record as never asked', () => {
    const started = Math.floor(new Date(2026, 11, 16, 9, 5).getTime() / 1000);
    const waiting = coolingGate(plan({ cooling_off: { state: 'waiting', started_at: started, remaining_seconds: 3601 } }));
    expect(waiting.pill).toBe('Cooling off');
    expect(waiting.text).toBe('Asked for on 16/DEC/2026 09:05. It can be deleted from 17/DEC/2026 09:05, about 2 more hours.');
    expect(coolingGate(plan({ cooling_off: { state: 'waiting', started_at: started, remaining_seconds: 3599 } })).text).toMatch(/about 1 more hour\.$/);
    expect(coolingGate(plan({ cooling_off: { state: 'ready', started_at: started } }))).toEqual({
      pill: 'Cooling-off finished',
      state: 'done',
      text: 'Asked for on 16/DEC/2026 09:05.',
    });
    for (const cooling of [null, { state: 'not_started' }, { state: 'something else' }]) {
      const p = plan({ cooling_off: cooling });
      expect(coolingGate(p).pill).toBe('Not asked for yet');
      expect(notAskedYet(p)).toBe(true);
    }
    expect(notAskedYet(plan({ cooling_off: { state: 'ready', started_at: started } }))).toBe(false);
  });

  it('names the Trash gate by its verdict, an unknown one as no Trash', () => {
    const pills = ['FITS', 'WILL_NOT_FIT', 'NO_BIN_ON_VOLUME', 'bogus'].map((verdict) => {
      const g = trashGate(plan({ space: { verdict, explanation: 'why' } }));
      return [g.pill, g.state, g.text];
    });
    expect(pills).toEqual([
      ['The Trash has room', 'good', 'why'],
      ['Too big for the Trash', 'warn', 'why'],
      ['No Trash on that drive', 'warn', 'why'],
      ['No Trash on that drive', 'warn', 'why'],
    ]);
  });

  it('writes the closing sentence with singular counts and any errors appended', () => {
    expect(deletedSentence('Old', { files_recycled: 1, bytes_recycled: 2048, linked_originals_untouched: 1, errors: [] })).toBe(
      '“Old” is in the Trash: 1 file, 2.0 KB. 1 linked RAW file elsewhere were not touched.',
    );
    expect(
      deletedSentence('Old', { files_recycled: 1200, bytes_recycled: 10, linked_originals_untouched: 0, errors: ['a failed.', 'b failed.'] }),
    ).toBe(`“Old” is in the Trash: ${(1200).toLocaleString()} files, 10 B. 0 linked RAW files elsewhere were not touched. Orrerium could not recycle some items: a failed. b failed.`);
  });

  it('shows a refusal as received, nothing stripped', () => {
    expect(failureText(new Error('Error: no'))).toBe('Error: no');
    expect(unixDateTime(Number.NaN)).toBe('—');
  });
});
