import { beforeEach, describe, expect, it } from 'vitest';
import { codeForKey, filingKeys, keyCap, offeredKeyOf, rememberKeys, type KeyAnswer } from './categoryKeys';
import { choiceForPress } from './steward/review';
import { pageKey } from '../pages/sorting/sorting';
import { trainerKey } from '../pages/trainer/trainer';

// The choices as each deck gets them: the rapid deck from the filing targets (no keys of its
// own), Sort the Others and the review deck from Steward's choice list, which numbers its
// entries itself (the "unknown" one 0).
const rapidChoices = [{ code: 'others' }, { code: 'memes' }, { code: 'screenshots' }, { code: 'tickets' }];
const stewardChoice = (code: string, key: number | null) => ({ code, display: code, key, library: code === 'others', unknown: code === 'unknown', teaches: true });
const stewardChoices = [stewardChoice('others', 1), stewardChoice('memes', 2), stewardChoice('screenshots', 3), stewardChoice('tickets', 4), stewardChoice('unknown', 0)];

const press = (code: string, key = '') => ({ key, code, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, repeat: false });

function memoryStorage(): Storage {
  const data = new Map<string, string>();
  return {
    get length() {
      return data.size;
    },
    clear: () => data.clear(),
    getItem: (k) => data.get(k) ?? null,
    key: (i) => [...data.keys()][i] ?? null,
    removeItem: (k) => void data.delete(k),
    setItem: (k, v) => void data.set(k, String(v)),
  };
}

beforeEach(() => {
  Object.defineProperty(globalThis, 'localStorage', { value: memoryStorage(), configurable: true });
});

describe('one map from key to category on every filing screen', () => {
  it('takes a digit of the number row as that digit of the number pad', () => {
    expect(offeredKeyOf('Digit3')).toBe('Numpad3');
    expect(offeredKeyOf('Numpad3')).toBe('Numpad3');
    expect(offeredKeyOf('KeyQ')).toBe('KeyQ');
    expect(offeredKeyOf('Digit')).toBe('Digit');
    const keys = new Map([['memes', 'Numpad2']]);
    expect(codeForKey(keys, 'Digit2')).toBe('memes');
    expect(codeForKey(keys, 'Numpad2')).toBe('memes');
    expect(codeForKey(keys, 'Digit3')).toBeNull();
    expect(keyCap('Numpad2')).toBe('2');
  });

  it.each<[string, KeyAnswer | null]>([
    ['without a key list', null],
    [
      'with Steward’s key list',
      {
        authority: {
          version: 1,
          order_rule: 'most used first',
          assignments: [
            { code: 'screenshots', key: 'Numpad1' },
            { code: 'tickets', key: 'Numpad2' },
            { code: 'others', key: 'Numpad3' },
            { code: 'memes', key: 'KeyM' },
          ],
        },
        problem: '',
      },
    ],
  ])('Rapid classify, Sort the Others and the review deck file a key into one category, %s', (_name, answer) => {
    // Rapid classify deals first and remembers; the others deal after it.
    const rapid = filingKeys(rapidChoices, answer);
    rememberKeys(rapid);
    const trainer = filingKeys(stewardChoices, answer);
    const review = filingKeys(stewardChoices, answer);
    // Every dealt key, and the number row's twin of every number-pad key.
    const pressed = [...rapid.values()].flatMap((k) => (k.startsWith('Numpad') ? [k, `Digit${k.slice(6)}`] : [k]));
    expect(pressed.length).toBeGreaterThanOrEqual(rapidChoices.length);
    for (const code of pressed) {
      const viaRapid = codeForKey(rapid, code);
      const viaSorting = pageKey({ ...press(code), repeat: false }, rapid, new Set(rapidChoices.map((c) => c.code)));
      const viaTrainer = trainerKey(press(code), trainer);
      const viaReview = choiceForPress(stewardChoices, review, code)?.code ?? null;
      expect(viaRapid, code).not.toBeNull();
      expect(viaSorting, code).toEqual({ act: 'file', code: viaRapid });
      expect(viaTrainer, code).toEqual({ act: 'file', code: viaRapid });
      expect(viaReview, code).toBe(viaRapid);
    }
    if (answer) {
      // The key list decides, not the numbering Steward's choice list came with.
      expect(codeForKey(trainer, 'Digit1')).toBe('screenshots');
      expect(codeForKey(review, 'Digit2')).toBe('tickets');
    }
  });

  it('keeps a category’s key when another screen shows it among other categories', () => {
    const first = filingKeys([{ code: 'others' }, { code: 'screenshots' }], null);
    rememberKeys(first);
    // A later screen that lists memes first still files screenshots with the same key.
    const later = filingKeys([{ code: 'memes' }, { code: 'screenshots' }, { code: 'others' }], null);
    expect(later.get('screenshots')).toBe(first.get('screenshots'));
    expect(later.get('others')).toBe(first.get('others'));
    expect(later.get('memes')).not.toBe(first.get('others'));
  });
});
