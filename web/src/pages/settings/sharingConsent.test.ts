import { describe, expect, it } from 'vitest';
import { bandsSentence, shareWordMatches } from './sharingConsent';

describe('the sharing consent section', () => {
  it('takes SHARE in capitals, spaces around it set aside', () => {
    for (const ok of ['SHARE', ' SHARE', 'SHARE  ', '\tSHARE\n']) expect(shareWordMatches(ok)).toBe(true);
    for (const no of ['share', 'Share', 'SHA RE', 'SHARES', '', 'SHARE.']) expect(shareWordMatches(no)).toBe(false);
  });

  it('words the bands from the disclosure, and says nothing without them', () => {
    const s = bandsSentence({ confidence_buckets: ['lt20', 'gte95'], confidence_example: 'gte95', confidence_example_score: 0.97 });
    expect(s).toEqual({
      lead: 'A confidence is rounded into one of 2 bands on this computer before anything is sent — lt20 · gte95 — so a score of 0.97 leaves as ',
      example: 'gte95',
      tail: ' and never as the number itself.',
    });
    expect(bandsSentence({ fields: [] })).toBeNull();
    expect(bandsSentence(null)).toBeNull();
  });
});
