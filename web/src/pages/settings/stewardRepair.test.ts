import { describe, expect, it } from 'vitest';
import { repairSentence } from './stewardRepair';

describe('Repair Steward marks', () => {
  it.each([
    [{ found: 0, removed: 0, steps_cleared: 0, unlinked: 0 }, 'Nothing needed mending: every Back one step and its marks line up.'],
    [
      { found: 1, removed: 1, steps_cleared: 0, unlinked: 0 },
      'Mended 1 thing: removed 1 leftover mark whose step was gone. Your photos were not touched.',
    ],
    [
      { found: 4, removed: 3, steps_cleared: 1, unlinked: 1 },
      'Mended 4 things: removed 2 leftover marks whose step was gone, cleared 1 empty Back one step and unlinked 1 mark from decisions or lessons that no longer exist. Your photos were not touched.',
    ],
    [{ found: 2, removed: 2, steps_cleared: 2, unlinked: 0 }, 'Mended 2 things: cleared 2 empty Back one steps. Your photos were not touched.'],
  ])('%j', (report, sentence) => {
    expect(repairSentence(report)).toBe(sentence);
  });
});
