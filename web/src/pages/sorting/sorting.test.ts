import { describe, expect, it } from 'vitest';
import type { MoveTarget } from '../../lib/photo/moveTo';
import { dealKeys, failedFilingLine, filingAnswer, keyCap, keyLabel, newCards, pageKey, putBackInto, recycledLine, takeBackKey, typingIn, wantsNextPage, type DeckCard } from './sorting';

const t = (code: string, display: string, library = false): MoveTarget => ({ code, display, library, builtin: true });
const targets = [t('others', 'Photographs', true), t('memes', 'Memes'), t('screenshots', 'Screenshots'), t('unsure', 'Unsure'), t('unknown', 'Unknown')];

describe('category keys', () => {
  const authority = (assignments: unknown[]) => ({ authority: { version: 1, order_rule: 'x', assignments: assignments as { code: string; key: string }[] }, problem: '' });

  it('deals the offered keys in their order without a key list', () => {
    expect([...dealKeys(targets, { authority: null, problem: 'The key list has no assignments.' }).entries()]).toEqual([
      ['others', 'Numpad1'],
      ['memes', 'Numpad2'],
      ['screenshots', 'Numpad3'],
      ['unsure', 'Numpad4'],
      ['unknown', 'Numpad5'],
    ]);
  });

  it("takes Steward's key first, then the remembered key, then the first free one", () => {
    const keys = dealKeys(
      targets,
      authority([
        { code: ' memes ', key: 'KeyM' }, // codes are compared trimmed
        { code: 'screenshots', key: 'KeyM' }, // taken: dealt otherwise
        { code: 'trains', key: 'KeyT' }, // not shown: its key stays unused
        { code: 'others', key: 'Digit1' }, // not an offered key
      ]),
      { others: 'KeyP', unsure: 'KeyM', unknown: 'KeyT' },
    );
    expect(Object.fromEntries(keys)).toEqual({ memes: 'KeyM', others: 'KeyP', screenshots: 'Numpad1', unsure: 'Numpad2', unknown: 'Numpad3' });
  });

  it('reads a hostile key list as no list', () => {
    for (const list of [
      authority([null, 5, { code: 'memes' }, { code: 'memes', key: 7 }, { code: 'memes', key: 'Escape' }, { code: 'memes', key: ' ' }]),
      { authority: { version: 1, order_rule: 'x', assignments: 'all' as never }, problem: '' },
    ])
      expect(dealKeys(targets, list).get('memes')).toBe('Numpad2');
  });

  it('names keys as messages and caps do', () => {
    expect([keyLabel('Numpad3'), keyLabel('KeyQ'), keyLabel('F2')]).toEqual(['Number pad 3', 'Q', 'F2']);
    expect([keyCap('Numpad0'), keyCap('KeyM'), keyCap('F3')]).toEqual(['0', 'M', 'F3']);
  });

  it('takes back with U unless a category owns U', () => {
    expect(takeBackKey(new Map([['memes', 'KeyM']]))).toBe('U');
    expect(takeBackKey(new Map([['unsure', 'KeyU']]))).toBe('Ctrl+Z');
  });
});

describe('a key press on the Sorting page', () => {
  const keys = new Map([
    ['others', 'KeyP'],
    ['memes', 'KeyJ'],
    ['unsure', 'KeyU'],
    ['tickets', 'Numpad4'],
    ['unknown', 'F5'],
  ]);
  const offered = new Set(['others', 'memes', 'tickets', 'unknown']);
  const press = (key: string, code: string, more: Partial<KeyboardEvent> = {}) =>
    pageKey({ key, code, ctrlKey: false, metaKey: false, altKey: false, repeat: false, ...more }, keys, offered);

  it.each([
    [press('z', 'KeyZ', { ctrlKey: true }), { act: 'undo' }],
    [press('Z', 'KeyZ', { metaKey: true }), { act: 'undo' }],
    [press('p', 'KeyP', { ctrlKey: true }), { act: 'none' }],
    [press('p', 'KeyP', { altKey: true }), { act: 'none' }],
    [press('p', 'KeyP'), { act: 'file', code: 'others' }],
    [press('P', 'KeyP'), { act: 'file', code: 'others' }], // with Shift
    [press('з', 'KeyP'), { act: 'file', code: 'others' }], // another keyboard layout: the key, not the letter
    [press('p', 'KeyP', { repeat: true }), { act: 'none' }], // a held key files once
    [press('F5', 'F5'), { act: 'file', code: 'unknown' }],
    [press('u', 'KeyU'), { act: 'absent', code: 'unsure' }],
    [press('j', 'KeyJ'), { act: 'file', code: 'memes' }], // a category owning j takes it
    [press('k', 'KeyK'), { act: 'move', by: -1 }],
    [press('ArrowRight', 'ArrowRight'), { act: 'move', by: 1 }],
    [press(' ', 'Space'), { act: 'toggle' }],
    [press('Escape', 'Escape'), { act: 'clear' }],
    // Number pad 4 with Num Lock off arrives as ArrowLeft: the category still owns it.
    [press('ArrowLeft', 'Numpad4'), { act: 'file', code: 'tickets' }],
    [press('ArrowLeft', 'Numpad6'), { act: 'move', by: -1 }],
    [press('1', 'Digit1'), { act: 'none' }],
  ])('%j', (meant, expected) => {
    expect(meant).toEqual(expected);
  });

  it('does nothing while the user types', () => {
    const el = (tagName: string, extra: Record<string, unknown> = {}) => ({ tagName, ...extra }) as unknown as EventTarget;
    expect(typingIn(el('INPUT', { type: 'text' }))).toBe(true);
    expect(typingIn(el('INPUT', { type: 'search' }))).toBe(true);
    expect(typingIn(el('TEXTAREA'))).toBe(true);
    expect(typingIn(el('SELECT'))).toBe(true);
    expect(typingIn(el('DIV', { isContentEditable: true }))).toBe(true);
    expect(typingIn(el('INPUT', { type: 'checkbox' }))).toBe(false);
    expect(typingIn(el('BUTTON'))).toBe(false);
    expect(typingIn(null)).toBe(false);
  });
});

describe('a filing answers', () => {
  it('moves all', () => {
    expect(filingAnswer({ moved: 3, unchanged: 0, errors: [], batch: 9 }, 'memes', ['a', 'b', 'c'])).toEqual({
      message: '3 filed as memes.',
      putBack: false,
      reload: false,
      undoLabel: '3 filed as memes',
    });
  });

  it('moves some and reads the queue again', () => {
    const said = filingAnswer({ moved: 1, unchanged: 0, errors: ['b.jpg: not on disk'], batch: 2 }, 'pictures', ['a.jpg', 'b.jpg']);
    expect(said).toEqual({ message: '1 filed · 1 could not be moved: b.jpg: not on disk', putBack: false, reload: true, undoLabel: '1 filed as pictures' });
  });

  it('moves nothing and puts the photos back', () => {
    expect(filingAnswer({ moved: 0, unchanged: 0, errors: ['a.jpg: gone'], batch: 0 }, 'memes', ['a.jpg']).message).toBe(
      '0 filed · 1 could not be moved: a.jpg: gone Orrerium put “a.jpg” back in the queue.',
    );
    const two = filingAnswer({ moved: 0, unchanged: 0, errors: ['x', 'y'], batch: 0 }, 'memes', ['a', 'b']);
    expect(two.putBack).toBe(true);
    expect(two.undoLabel).toBeNull();
    expect(two.message.endsWith(' Orrerium put 2 photos back in the queue.')).toBe(true);
  });

  it('a failed command gets a full stop once', () => {
    expect(failedFilingLine(new Error('Orrerium is still saving your previous change. Try again in a moment.'), ['a.jpg'])).toBe(
      'Orrerium could not file those photos: Orrerium is still saving your previous change. Try again in a moment. Orrerium put “a.jpg” back in the queue.',
    );
    expect(failedFilingLine('Error: disk full', ['a', 'b'])).toBe('Orrerium could not file those photos: disk full. Orrerium put 2 photos back in the queue.');
  });

  it('puts photos back at their former places', () => {
    expect(putBackInto(['b', 'd'], [{ item: 'c', at: 2 }, { item: 'a', at: 0 }])).toEqual(['a', 'b', 'c', 'd']);
    expect(putBackInto([], [{ item: 'z', at: 7 }])).toEqual(['z']);
  });
});

describe('the rapid deck', () => {
  it.each([
    [19, 60, false, false, true],
    [21, 60, false, false, false],
    [20, 60, false, false, false],
    [7, 12, false, false, true], // never fewer than 8
    [0, 60, true, false, false], // exhausted
    [0, 60, false, true, false], // already loading
  ])('%d waiting of a page of %d (exhausted %s, loading %s): fetch %s', (waiting, size, exhausted, loading, fetch) => {
    expect(wantsNextPage(waiting, size, exhausted, loading)).toBe(fetch);
  });

  it('adds a photo once', () => {
    const card = (photo_id: number) => ({ photo_id }) as DeckCard;
    expect(newCards(new Set([1, 2]), [card(2), card(3), card(3), card(4)]).map((c) => c.photo_id)).toEqual([3, 4]);
  });
});

describe('the recycle sentence', () => {
  it('tells the photo that went, not the files that went with it', () => {
    expect(recycledLine('Kitchen.jpg', 1, '12 KB')).toBe('“Kitchen.jpg” went to the Trash (12 KB).');
    expect(recycledLine('Kitchen.jpg', 0, '0 B')).toBe('“Kitchen.jpg”: nothing went to the Trash.');
  });
});
