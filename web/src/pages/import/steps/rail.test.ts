import { describe, expect, it } from 'vitest';
import type { Position, StepMode } from '../card';
import type { Batch } from '../importPage';
import { batchSeconds, isCurrentWord, stepMark, stepWord, STEPS } from './rail';
import { goStageName } from './sources';

describe('the rail of an import card', () => {
  // Each row: where the import stands, how the current step is doing, whether files did not
  // land, and then the word and mark of Scan, Review and Import in turn.
  const rows: Array<[Position, StepMode, boolean, string[], string[]]> = [
    ['scan', 'idle', false, ['Now', 'Next', 'Next'], ['1', '2', '3']],
    ['scan', 'decision', false, ['Needs your decision', 'Next', 'Next'], ['!', '2', '3']],
    ['scan', 'offline', false, ['Now', 'Next', 'Next'], ['1', '2', '3']],
    ['review', 'stopped', false, ['Done', 'Stopped', 'Next'], ['✓', '!', '3']],
    ['go', 'running', false, ['Done', 'Done', 'Now'], ['✓', '✓', '3']],
    ['go', 'paused', false, ['Done', 'Done', 'Now, paused'], ['✓', '✓', '❚❚']],
    ['end', 'idle', false, ['Done', 'Done', 'Done'], ['✓', '✓', '✓']],
    // Only the Import step carries the files that did not get there.
    ['end', 'idle', true, ['Done', 'Done', 'Done, with problems'], ['✓', '✓', '!']],
  ];

  it.each(rows)('at %s, %s, with problems %s', (position, mode, withProblems, words, marks) => {
    const got = STEPS.map((s) => stepWord(s.key, position, mode, withProblems));
    expect(got).toEqual(words);
    expect(got.map((word, i) => stepMark(word, i))).toEqual(marks);
    // Exactly the step the import stands at is current; none once it has ended.
    expect(got.filter(isCurrentWord).length).toBe(position === 'end' ? 0 : 1);
  });

  it.each([
    ['a finished import', { started_at: '2026-03-07 10:00:00', finished_at: '2026-03-07 10:21:40' }, 1300],
    ['one still running', { started_at: '2026-03-07 10:00:00', finished_at: null }, null],
    ['times that run backwards', { started_at: '2026-03-07 10:00:05', finished_at: '2026-03-07 10:00:00' }, 0],
    ['no batch', null, null],
  ])('batchSeconds of %s', (_case, times, seconds) => {
    const batch = times === null ? null : ({ id: 1, sources: '[]', status: 'done', ...times } as Batch);
    expect(batchSeconds(batch)).toBe(seconds);
  });
});

describe('the stage the Import step names', () => {
  it('numbers the two stages of an archive, and gives a folder one plain name', () => {
    expect(goStageName('staging', true)).toBe('Reading the archive · 1 of 2');
    expect(goStageName('placing', true)).toBe('Placing files · 2 of 2');
    expect(goStageName('placing', false)).toBe('Copying into your library');
    expect(goStageName(null, false)).toBe('Copying into your library');
  });
});
