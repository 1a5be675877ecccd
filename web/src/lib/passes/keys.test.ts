import { describe, expect, it } from 'vitest';
import { dealCategoryKeys, dialogAction, extraPassKeys, typingTarget, type KeyPress } from './keys';

const press = (key: string, code = '', mods: Partial<KeyPress> = {}): KeyPress => ({
  key,
  code,
  ctrlKey: false,
  metaKey: false,
  altKey: false,
  repeat: false,
  ...mods,
});

describe('dealing keys to the categories shown', () => {
  const shown = ['others', 'memes', 'screenshots', 'boarding_passes', 'tickets'];

  it('deals in the offered order when nothing else settles them', () => {
    expect(dealCategoryKeys(shown, null, {})).toEqual({
      others: 'Numpad1',
      memes: 'Numpad2',
      screenshots: 'Numpad3',
      boarding_passes: 'Numpad4',
      tickets: 'Numpad5',
    });
  });

  it('gives the key list first, then the remembered keys, and leaves a listed key of a hidden category unused', () => {
    const authority = {
      assignments: [
        { code: 'tickets', key: 'KeyP' },
        { code: 'anime', key: 'Numpad1' }, // not shown: nobody gets Number pad 1
        { code: 'memes', key: 'Digit1' }, // not an offered key
      ],
    };
    const dealt = dealCategoryKeys(shown, authority, { boarding_passes: 'KeyP', memes: 'KeyM', screenshots: 'KeyM' });
    expect(dealt).toEqual({
      tickets: 'KeyP',
      memes: 'KeyM',
      others: 'Numpad2',
      screenshots: 'Numpad3',
      boarding_passes: 'Numpad4',
    });
  });
});

describe('the keys of the dialog', () => {
  const extra = extraPassKeys({ boarding_passes: 'KeyP', tickets: 'F2' });

  it.each([
    ['b', 'KeyB', { type: 'answer', kind: 'boarding_passes' }],
    ['B', 'KeyB', { type: 'answer', kind: 'boarding_passes' }],
    ['1', 'Digit1', { type: 'answer', kind: 'boarding_passes' }],
    ['End', 'Numpad1', { type: 'answer', kind: 'boarding_passes' }],
    ['t', 'KeyT', { type: 'answer', kind: 'tickets' }],
    ['2', 'Numpad2', { type: 'answer', kind: 'tickets' }],
    ['N', 'KeyN', { type: 'answer', kind: 'none' }],
    ['3', 'Digit3', { type: 'answer', kind: 'none' }],
    ['p', 'KeyP', { type: 'answer', kind: 'boarding_passes' }],
    ['F2', 'F2', { type: 'answer', kind: 'tickets' }],
    [' ', 'Space', { type: 'skip' }],
    ['ArrowRight', 'ArrowRight', { type: 'skip' }],
    ['u', 'KeyU', { type: 'takeBack' }],
    ['Escape', 'Escape', { type: 'close' }],
    ['x', 'KeyX', null],
    ['4', 'Digit4', null],
  ])('%s (%s)', (key, code, action) => {
    expect(dialogAction(press(key, code), extra)).toEqual(action);
  });

  it('takes back with Ctrl+Z or Meta+Z and ignores other keys held with a modifier or repeated', () => {
    expect(dialogAction(press('z', 'KeyZ', { ctrlKey: true }), extra)).toEqual({ type: 'takeBack' });
    expect(dialogAction(press('Z', 'KeyZ', { metaKey: true }), extra)).toEqual({ type: 'takeBack' });
    expect(dialogAction(press('b', 'KeyB', { ctrlKey: true }), extra)).toBeNull();
    expect(dialogAction(press('b', 'KeyB', { altKey: true }), extra)).toBeNull();
    expect(dialogAction(press('p', 'KeyP', { metaKey: true }), extra)).toBeNull();
    expect(dialogAction(press('b', 'KeyB', { repeat: true }), extra)).toBeNull();
  });

  it('never lets a category key take over one of its own letters', () => {
    // A user key for tickets that is B: B still answers boarding pass.
    const taken = extraPassKeys({ boarding_passes: 'Numpad2', tickets: 'KeyB' });
    expect(taken).toEqual({});
    expect(dialogAction(press('b', 'KeyB'), taken)).toEqual({ type: 'answer', kind: 'boarding_passes' });
    expect(extraPassKeys({ tickets: 'KeyU', boarding_passes: 'KeyN' })).toEqual({});
    expect(extraPassKeys({ tickets: 'Numpad4' })).toEqual({ Numpad4: 'tickets' });
  });

  it('leaves keys typed into a text field alone', () => {
    const el = (tagName: string, type: string | null = null, isContentEditable = false) => ({
      tagName,
      isContentEditable,
      getAttribute: (n: string) => (n === 'type' ? type : null),
    });
    expect(typingTarget(el('INPUT') as unknown as EventTarget)).toBe(true);
    expect(typingTarget(el('INPUT', 'search') as unknown as EventTarget)).toBe(true);
    expect(typingTarget(el('TEXTAREA') as unknown as EventTarget)).toBe(true);
    expect(typingTarget(el('DIV', null, true) as unknown as EventTarget)).toBe(true);
    expect(typingTarget(el('INPUT', 'checkbox') as unknown as EventTarget)).toBe(false);
    expect(typingTarget(el('BUTTON') as unknown as EventTarget)).toBe(false);
    expect(typingTarget(null)).toBe(false);
  });
});
