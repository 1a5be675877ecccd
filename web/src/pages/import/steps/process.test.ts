import { describe, expect, it } from 'vitest';
import { anyTicked, failureLine, initialChoice, optionsRecord, outcomeLine, progressLine, type PostprocessView } from './process';

const view = (over: Partial<PostprocessView> = {}): PostprocessView => ({
  plan_id: 5,
  import_plan_id: 1,
  stage: 'done',
  job_state: 'done',
  options: { ocr: false, tags: true, working_copies: true, gps: false, lightroom: null },
  gps_provider_available: false,
  photo_count: 4,
  report: { photos: 4, worked: 8, skipped: [], failures: [] },
  ...over,
});

describe('Processing Accepted Images', () => {
  it('sends the whole record with GPS off and Lightroom unasked unless shown, and needs one tick', () => {
    const choice = { ocr: true, tags: false, working_copies: false, lightroom: true };
    expect(optionsRecord(choice, false)).toEqual({ ocr: true, tags: false, working_copies: false, gps: false, lightroom: null });
    expect(optionsRecord(choice, true).lightroom).toBe(true);
    expect(optionsRecord({ ...choice, lightroom: false }, true).lightroom).toBe(false);
    const none = { ocr: false, tags: false, working_copies: false, lightroom: true };
    // The Lightroom box counts only while it is shown.
    expect(anyTicked(none, false)).toBe(false);
    expect(anyTicked(none, true)).toBe(true);
    expect(anyTicked({ ...none, lightroom: false }, true)).toBe(false);
  });

  it('starts from the last run’s choice, or text only with Lightroom ticked when offered', () => {
    expect(initialChoice(null)).toEqual({ ocr: true, tags: false, working_copies: false, lightroom: true });
    expect(initialChoice(view())).toEqual({ ocr: false, tags: true, working_copies: true, lightroom: true });
    const declined = view({ options: { ocr: true, tags: false, working_copies: false, gps: false, lightroom: false } });
    expect(initialChoice(declined).lightroom).toBe(false);
  });

  it('tells progress, time left only once it is trusted, and what a run did', () => {
    expect(progressLine({ stage: 'running', job_state: 'running', axes: { work: { done: 1, total: 2 } }, eta: { seconds: null, files_left: 3 } })).toBe(
      '1 of 2 photos done',
    );
    expect(progressLine({ stage: 'running', job_state: 'running', axes: { work: { done: 1, total: 1 } }, eta: { seconds: 300, files_left: 3 } })).toBe(
      '1 of 1 photo done · about 5 min left',
    );
    expect(outcomeLine(view())).toBe('Worked through 8 steps for 4 photos.');
    expect(outcomeLine(view({ report: { photos: 4, worked: 0, skipped: [], failures: [] } }))).toBe('Nothing was left to do for these photos.');
    expect(outcomeLine(view({ stage: 'running' }))).toBe('');
    // The Lightroom part only when the run included it and the catalogs matched something.
    const withLr = view({ options: { ocr: false, tags: false, working_copies: false, gps: false, lightroom: true } });
    expect(outcomeLine(withLr, 1234)).toBe(`Worked through 8 steps for 4 photos · Lightroom details added to ${(1234).toLocaleString()}.`);
    expect(outcomeLine(withLr, 0)).toBe('Worked through 8 steps for 4 photos.');
    expect(outcomeLine(withLr, null)).toBe('Worked through 8 steps for 4 photos.');
    expect(outcomeLine(view(), 5)).toBe('Worked through 8 steps for 4 photos.');
    expect(failureLine({ step: 'ocr', reason: 'Locked by another program.', count: 2, example: 'a.jpg' })).toBe(
      'Reading text: Locked by another program. 2 photos, for example “a.jpg”.',
    );
  });
});
