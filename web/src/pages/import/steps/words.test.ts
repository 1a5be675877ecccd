import { describe, expect, it } from 'vitest';
import { wordsAtImport, type WordsStatus } from './words';

describe('the Words line of the Import step', () => {
  const status = (on: boolean, effective: boolean, available = true): WordsStatus => ({
    capability: { available },
    on_import: on,
    on_import_effective: effective,
  });
  it('says whether the words are read during the import, and where to read them otherwise', () => {
    expect(wordsAtImport(status(true, true))).toBe(
      'Read as each photo comes in, in the photos that have writing on them. A photo without writing costs the import no reading.',
    );
    expect(wordsAtImport(status(false, false))).toBe('Read later, when you choose, from Settings › Steward & AI › Text in photos.');
    expect(wordsAtImport(status(true, false))).toBe(
      'Not read during imports while Settings › Power is on Low power. Read them later from Settings › Steward & AI › Text in photos.',
    );
    expect(wordsAtImport(status(true, true, false))).toBe(
      'Not read: this computer has no text-recognition language yet. Settings › Steward & AI › Text in photos says what to install.',
    );
  });
});
