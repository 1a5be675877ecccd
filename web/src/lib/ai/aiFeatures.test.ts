import { describe, expect, it } from 'vitest';
import type { Settings } from '../settings';
import { answerLine, answerPill, answerTook, featurePill, featureRows, storedAnswer, switchLine } from './aiFeatures';

const settings = (extra: Record<string, unknown>): Settings => ({ library_root: null, theme: 'dark', ...extra });

describe('the AI features answer', () => {
  it.each([
    ['yes', 'yes', 'good', 'On'],
    ['no', 'no', 'neutral', 'Off'],
    ['carried', 'carried', 'neutral', 'As before'],
    [null, 'unanswered', 'warn', 'Not answered'],
    ['maybe', 'unanswered', 'warn', 'Not answered'],
    [undefined, 'unanswered', 'warn', 'Not answered'],
  ])('reads %s as %s with the pill %s “%s”', (held, answer, state, text) => {
    const a = storedAnswer(settings({ ai_features_answer: held }));
    expect(a).toBe(answer);
    expect(answerPill[a]).toEqual({ state, text });
    expect(answerLine[a]).not.toBe('');
  });

  it('counts a save as taken only when it did not fail and the settings now hold the answer', () => {
    expect(answerTook('yes', true, settings({ ai_features_answer: 'yes' }))).toBe(true);
    expect(answerTook('yes', false, settings({ ai_features_answer: 'yes' }))).toBe(false);
    // The back end keeps the earlier answer when the one sent is not one it accepts.
    expect(answerTook('no', true, settings({ ai_features_answer: 'yes' }))).toBe(false);
    expect(answerTook('no', true, null)).toBe(false);
  });

  it('shows each feature from its own switch, and the one without a switch as always on', () => {
    const s = settings({ meme_auto_route: true, ocr_on_import: false, ai_enabled: true, auto_describe_full_copies: 'yes' });
    expect(featureRows.map((r) => featurePill(r, s))).toEqual(['On', 'Always on, stays here', 'Off', 'On', 'Off']);
    expect(featureRows.map(switchLine)[1]).toBe('It has no switch of its own.');
    expect(switchLine(featureRows[3])).toBe('Its own switch: The AI page.');
  });
});
