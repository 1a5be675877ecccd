import { describe, expect, it } from 'vitest';
import { aiPlaceOf, pointsToAiPage, saidOnAiPage } from './aiPointer';

describe('sentences that send the user to the AI page', () => {
  it.each([
    ['Install a search model on the AI page.', 'models', 'Install a search model.'],
    ['Install the model again on the AI page.', 'models', 'Install the model again.'],
    ['Turn on AI features on the AI page.', 'switch', 'Turn on AI features.'],
    ['Start indexing from the AI page.', 'reading', 'Start indexing.'],
    ['Start indexing on the AI page.', 'reading', 'Start indexing.'],
    ['3 photos have not been read yet, so they could not be searched. Finish reading them on the AI page.', 'reading', '3 photos have not been read yet, so they could not be searched. Finish reading them.'],
    [
      'No AI search model is installed, so there is nothing to index with. Go to the AI page and install one — Orrerium will tell you how big it is before it downloads anything.',
      'models',
      'No AI search model is installed, so there is nothing to index with. Install one — Orrerium will tell you how big it is before it downloads anything.',
    ],
  ])('“%s” leads to the %s, and reads on the AI page as “%s”', (text, place, here) => {
    expect(pointsToAiPage(text)).toBe(true);
    expect(aiPlaceOf(text)).toBe(place);
    expect(saidOnAiPage(text)).toBe(here);
  });

  it('leaves other sentences alone', () => {
    const text = 'Choose a library in Settings first.';
    expect(pointsToAiPage(text, '', null)).toBe(false);
    expect(aiPlaceOf(text)).toBeNull();
    expect(saidOnAiPage(text)).toBe(text);
  });
});
