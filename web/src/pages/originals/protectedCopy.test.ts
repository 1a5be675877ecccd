import { describe, expect, it } from 'vitest';
import { confirmMessage, etaText, rateText, showingLine, speedArgument, startLabel } from './protectedCopy';

describe('the Protected copy wording', () => {
  it('names one best copy and many best copies', () => {
    expect(startLabel(0)).toBe('Everything is protected');
    expect(startLabel(1)).toBe('Copy 1 best copy');
    expect(startLabel(2)).toBe('Copy 2 best copies');
    expect(startLabel(48213)).toBe(`Copy ${(48213).toLocaleString()} best copies`);
    expect(confirmMessage(1, '/media/you/Backup/orrerium/pictures/originals')).toBe(
      'Copy 1 best copy to /media/you/Backup/orrerium/pictures/originals. Nothing is deleted or moved. Every file is read back and checked byte for byte before it counts. You can pause and resume.',
    );
  });

  it('starts without a limit unless a positive number is given', () => {
    const cases: [number | null | undefined, number | null][] = [
      [0, null],
      [null, null],
      [undefined, null],
      [-5, null],
      [Number.NaN, null],
      [Number.POSITIVE_INFINITY, null],
      [12.5, 12.5],
      [5, 5],
    ];
    for (const [given, sent] of cases) expect(speedArgument(given)).toBe(sent);
  });

  it('writes the time left and the rate as the report shows them', () => {
    const cases: [number | null | undefined, string][] = [
      [45, '45s'],
      [59.9, '59s'],
      [125, '2m'],
      [3600, '1h 0m'],
      [3700, '1h 1m'],
      [90061, '25h 1m'],
      [0, '—'],
      [-3, '—'],
      [null, '—'],
      [undefined, '—'],
    ];
    for (const [secs, text] of cases) expect(etaText(secs)).toBe(text);
    expect(rateText(12.345)).toBe('12.3 MB/s');
    expect(rateText(null)).toBe('0.0 MB/s');
  });

  it('says how many errors a shortened list leaves out', () => {
    expect(showingLine(50, 120)).toBe('(showing 50 of 120)');
    expect(showingLine(3, 3)).toBe('');
  });
});
