import { describe, expect, it } from 'vitest';
import { importedSentence } from './stewardProfile';

describe('the Steward profile import sentence', () => {
  it('counts what was added and already known', () => {
    expect(importedSentence({ added: 1, already_known: 0, unknown_domains: [] })).toBe('Imported 1 new correction.');
    expect(importedSentence({ added: 0, already_known: 3, unknown_domains: [] })).toBe('Imported 0 new corrections, 3 already known.');
    expect(importedSentence({ added: 2, already_known: 0, unknown_domains: ['zz.other', 'yy'] })).toBe(
      'Imported 2 new corrections. The file also carried zz.other, yy, which this version does not use. Orrerium kept it for a version that does.',
    );
  });
});
