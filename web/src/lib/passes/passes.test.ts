import { describe, expect, it } from 'vitest';
import { counters, decisionNotice, forgetQuestion, scanFinishedNotice, unreadLine, type PassDecisionOutcome, type PassStatus } from './passes';

const outcome = (o: Partial<PassDecisionOutcome>): PassDecisionOutcome => ({
  filed: 0,
  labelled_only: 0,
  dismissed: 0,
  unchanged: 0,
  errors: [],
  batch: 0,
  note: '',
  ...o,
});

describe('the panel sentences', () => {
  it.each([
    [outcome({ filed: 1 }), 'Filed 1'],
    [outcome({ dismissed: 1 }), 'Kept 1 where it is'],
    [outcome({ dismissed: 2, unchanged: 1 }), 'Kept 2 where they are · 1 already in place'],
    [outcome({ filed: 2, dismissed: 1 }), 'Filed 2 · Kept 1 where it is'],
    [outcome({ labelled_only: 1, note: 'Filing into “Tickets” is switched off.' }), 'Filing into “Tickets” is switched off.'],
    [outcome({ filed: 1, note: 'A note.' }), 'Filed 1 — A note.'],
  ])('%o', (o, text) => {
    expect(decisionNotice(o)).toBe(text);
  });

  it('counts one photo and many', () => {
    expect(scanFinishedNotice(0)).toBe('Finished looking. Nothing new is waiting.');
    expect(scanFinishedNotice(1)).toBe('Finished looking. 1 photo is waiting for you.');
    expect(scanFinishedNotice(3)).toBe('Finished looking. 3 photos are waiting for you.');
    expect(forgetQuestion(1)).toContain('Your 1 decision is kept,');
    expect(forgetQuestion(4)).toContain('Your 4 decisions are kept,');
    expect(unreadLine(1)).toBe(
      '1 photo has never been read for text, so it was not looked at. Run “Read the text inside your photos” in Settings first if you want everything covered.',
    );
    expect(unreadLine(5)).toMatch(/^5 photos have never been read for text, so they were not looked at\./);
  });

  it('shows the unclear count only when there are some', () => {
    const s = { pending: 3, pending_unsure: 0, decisions: 7, text_read: 120 } as PassStatus;
    expect(counters(s).map((c) => c.label)).toEqual(['Waiting for you', 'Your decisions', 'Text read']);
    expect(counters({ ...s, pending_unsure: 2 }).map((c) => `${c.label} ${c.value}`)).toEqual([
      'Waiting for you 3',
      'Unclear which 2',
      'Your decisions 7',
      'Text read 120',
    ]);
  });
});
