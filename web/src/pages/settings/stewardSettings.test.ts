import { describe, expect, it } from 'vitest';
import { agreementWords, modelCheckSentence, modelFacts, readButtonLabel, readDoneSentence, rollbackSentence, type ModelStatus } from './stewardSettings';

const status = (extra: Partial<ModelStatus> = {}): ModelStatus => ({
  installed_version: '0.5.0',
  installed_at_unix: null,
  trained_on_events: null,
  previous_version: null,
  last_refusal: null,
  sentence: '',
  disclosure: '',
  ...extra,
});

describe('the Steward model section', () => {
  it('shows the version, and what it was trained on and when only when known', () => {
    expect(modelFacts(status(), String)).toEqual([{ label: 'version', value: '0.5.0' }]);
    expect(modelFacts(status({ installed_version: null, trained_on_events: 1, installed_at_unix: 1700000000 }), (u) => `day ${u}`)).toEqual([
      { label: 'version', value: '—' },
      { label: 'trained on', value: '1 lesson' },
      { label: 'installed', value: 'day 1700000000' },
    ]);
    expect(modelFacts(status({ trained_on_events: 18240 }), String)[1].value).toBe('18,240 lessons');
  });

  it.each([
    [{ status: 'no_key_pinned', note: 'No key.' }, 'No key.'],
    [{ status: 'nothing_published', note: 'Nothing yet.' }, 'Nothing yet.'],
    [{ status: 'up_to_date', model_version: '0.5.0', note: 'Up to date.' }, 'Up to date.'],
    [{ status: 'available', offer: { model_version: '0.6.0' } }, 'A new Steward model is ready: 0.6.0.'],
    [{ status: 'refused', reason: 'Bad signature.' }, 'Bad signature.'],
    [{ status: 'offline', reason: 'Could not reach the shelf.' }, 'Could not reach the shelf.'],
  ] as const)('a shelf check answering %o says one sentence', (answer, sentence) => {
    expect(modelCheckSentence(answer as never)).toBe(sentence);
  });

  it('going back says its note, or why it failed', () => {
    expect(rollbackSentence({ status: 'rolled_back', model_version: '0.4.0', note: 'Back.' })).toBe('Back.');
    expect(rollbackSentence({ status: 'nothing_to_roll_back_to', note: 'Nothing earlier.' })).toBe('Nothing earlier.');
    expect(rollbackSentence({ status: 'failed', reason: 'No file.' })).toBe('No file.');
  });
});

describe('what Steward has learned here', () => {
  it('writes an agreement, or that it was not measured', () => {
    expect(agreementWords({ right: 9, total: 12 })).toBe('9 of 12');
    expect(agreementWords({ right: 0, total: 0 })).toBe('not measured yet');
    expect(agreementWords(null)).toBe('not measured yet');
  });
});

describe('reading the text in photos', () => {
  it.each([
    [true, 40, 'Reading…'],
    [false, 0, 'Every readable photo has been read'],
    [false, 1, 'Read text in 1 photo'],
    [false, 2500, 'Read text in 2,500 photos'],
  ])('the button while running %s with %i left reads %s', (running, left, label) => {
    expect(readButtonLabel(running, left)).toBe(label);
  });

  it.each([
    [{ read: 1, with_text: 0, unreadable: 0 }, 'Read 1 photo; 0 contained text.'],
    [{ read: 12, with_text: 3, unreadable: 2 }, 'Read 12 photos; 3 contained text; 2 could not be opened.'],
    [{}, 'Read 0 photos; 0 contained text.'],
  ])('a finished read of %o says %s', (report, sentence) => {
    expect(readDoneSentence(report)).toBe(sentence);
  });
});
