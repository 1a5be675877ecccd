import { describe, expect, it } from 'vitest';
import {
  lessonsKeptNote,
  acceptedChoice,
  acceptedNotice,
  appendCards,
  backAlreadyDone,
  backDone,
  backLabel,
  choiceForCode,
  countBack,
  countFiling,
  filingAlreadyBack,
  freshCounters,
  guessLine,
  learningLines,
  pileProgress,
  putInFront,
  sittingLine,
  trainerKey,
  turnPile,
  wantsRefill,
  type BackEntry,
  type CategoryChoice,
  type KeyPress,
  type TrainerCard,
} from './trainer';

const press = (over: Partial<KeyPress>): KeyPress => ({ key: '', code: '', ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, repeat: false, ...over });

const choice = (code: string, key: number | null, library = false): CategoryChoice => ({ code, display: code, key, library, unknown: code === 'unknown', teaches: true });
const choices = [choice('others', 1, true), choice('memes', 2), choice('screenshots', 3), choice('unknown', 0)];
// The keys dealt to those choices, as every filing screen deals them.
const keys = new Map([
  ['others', 'Numpad1'],
  ['memes', 'Numpad2'],
  ['screenshots', 'Numpad3'],
  ['unknown', 'Numpad0'],
  ['tickets', 'KeyQ'],
]);

const card = (id: number, guess: string | null = null): TrainerCard => ({
  photo_id: id,
  name: `p${id}.jpg`,
  thumb: null,
  path: `/lib/p${id}.jpg`,
  taken_at: '',
  why: [],
  suggestion: guess ? { code: guess, display: guess === 'memes' ? 'Memes' : guess, score: 72, threshold: 90 } : null,
});

const entry = (kind: BackEntry['kind'], over: Partial<BackEntry> = {}): BackEntry => ({
  id: 1,
  kind,
  photo_id: 7,
  batch: null,
  name: 'a.jpg',
  into_code: '',
  into_display: '',
  count: 1,
  ...over,
});

describe('the keys of Sort the Others', () => {
  it.each([
    [{ key: '3', code: 'Digit3' }, { act: 'file', code: 'screenshots' }],
    [{ key: '3', code: 'Numpad3' }, { act: 'file', code: 'screenshots' }],
    [{ key: '0', code: 'Numpad0' }, { act: 'file', code: 'unknown' }],
    [{ key: '0', code: 'Digit0' }, { act: 'file', code: 'unknown' }],
    // Num Lock off: the number pad's 1 still files into the category that owns it.
    [{ key: 'End', code: 'Numpad1' }, { act: 'file', code: 'others' }],
    [{ key: '#', code: 'Digit3', shiftKey: true }, { act: 'file', code: 'screenshots' }],
    // A letter the key list deals to a category files into it.
    [{ key: 'q', code: 'KeyQ' }, { act: 'file', code: 'tickets' }],
    [{ key: 'Enter', code: 'Enter' }, { act: 'accept' }],
    [{ key: 'Enter', code: 'NumpadEnter' }, { act: 'accept' }],
    [{ key: 'Enter', code: 'Enter', ctrlKey: true }, { act: 'acceptAll' }],
    [{ key: 'Delete', code: 'Delete' }, { act: 'mark' }],
    [{ key: '+', code: 'Equal', shiftKey: true }, { act: 'pass' }],
    [{ key: '+', code: 'NumpadAdd' }, { act: 'pass' }],
    [{ key: '-', code: 'Minus' }, { act: 'back' }],
    [{ key: '\u2212', code: '' }, { act: 'back' }],
    [{ key: '-', code: 'NumpadSubtract' }, { act: 'back' }],
    [{ key: 'ArrowRight', code: 'ArrowRight' }, { act: 'turnPile', by: 1 }],
    [{ key: 'ArrowLeft', code: 'ArrowLeft' }, { act: 'turnPile', by: -1 }],
    [{ key: 'Escape', code: 'Escape' }, { act: 'close' }],
  ])('%o does %o', (over, action) => {
    expect(trainerKey(press(over), keys)).toEqual(action);
  });

  it.each([
    ['a held key repeating', { key: '2', code: 'Digit2', repeat: true }],
    ['a held Enter repeating', { key: 'Enter', code: 'Enter', repeat: true }],
    ['Ctrl with a digit', { key: '2', code: 'Digit2', ctrlKey: true }],
    ['Alt with Delete', { key: 'Delete', code: 'Delete', altKey: true }],
    ['Ctrl+Shift+Enter', { key: 'Enter', code: 'Enter', ctrlKey: true, shiftKey: true }],
    ['Meta+Enter', { key: 'Enter', code: 'Enter', metaKey: true }],
    ['Ctrl+Alt+Enter', { key: 'Enter', code: 'Enter', ctrlKey: true, altKey: true }],
    ['a letter no category owns', { key: 'w', code: 'KeyW' }],
    ['a digit no category owns', { key: '7', code: 'Digit7' }],
    ['F1, which the desktop may keep', { key: 'F1', code: 'F1' }],
  ])('%s does nothing', (_name, over) => {
    expect(trainerKey(press(over), keys)).toBeNull();
  });

  it('files a key only into a choice on the pad, and Enter into the guess or the library', () => {
    expect(choiceForCode(choices, 'memes')?.code).toBe('memes');
    expect(choiceForCode(choices, 'tickets')).toBeNull();
    expect(acceptedChoice(choices, card(1, 'memes'))?.code).toBe('memes');
    expect(acceptedChoice(choices, card(1))?.code).toBe('others');
    // A guess whose category is not offered files as an ordinary photograph.
    expect(acceptedChoice(choices, card(1, 'tickets'))?.code).toBe('others');
    expect(acceptedChoice([choice('memes', 2)], card(1))).toBeNull();
  });
});

describe('the pile', () => {
  it('takes new cards in order, never a marked one or one it holds', () => {
    const pile = appendCards([card(1)], [card(2), card(1), card(3), card(2), card(4)], new Set([3]));
    expect(pile.map((c) => c.photo_id)).toEqual([1, 2, 4]);
  });

  it('asks for more below max(6, page size ÷ 3) until it is finished', () => {
    expect(wantsRefill(7, 24, false)).toBe(true);
    expect(wantsRefill(8, 24, false)).toBe(false);
    expect(wantsRefill(5, 9, false)).toBe(true);
    expect(wantsRefill(6, 9, false)).toBe(false);
    expect(wantsRefill(0, 24, true)).toBe(false);
  });

  it('turns: Right sends the first to the end, Left brings the last to the front', () => {
    expect(turnPile([1, 2, 3], 1)).toEqual([2, 3, 1]);
    expect(turnPile([1, 2, 3], -1)).toEqual([3, 1, 2]);
    expect(turnPile([1], 1)).toEqual([1]);
    expect(putInFront([card(1), card(2)], card(2)).map((c) => c.photo_id)).toEqual([2, 1]);
  });
});

describe('the counters', () => {
  it('counts a filing from its outcome', () => {
    let c = freshCounters();
    c = countFiling(c, { taught: true, agreed: true });
    c = countFiling(c, { taught: false, agreed: false });
    c = countFiling(c, { taught: true, agreed: null });
    expect(c).toEqual({ sorted: 3, skipped: 0, taught: 2, agreed: 1, judged: 2 });
  });

  it('takes a step back by its kind, never below zero', () => {
    const c = { sorted: 1, skipped: 1, taught: 0, agreed: 0, judged: 0 };
    expect(countBack(c, entry('filing'))).toEqual({ counters: { ...c, sorted: 0, taught: 0 }, remaining: 1 });
    expect(countBack(c, entry('mark'))).toEqual({ counters: c, remaining: 1 });
    expect(countBack(c, entry('pass'))).toEqual({ counters: { ...c, skipped: 0 }, remaining: 0 });
    expect(countBack(c, entry('accept_all', { count: 5 }))).toEqual({ counters: { ...c, sorted: 0 }, remaining: 5 });
  });
});

describe('a filing step whose moves were put back before it left the stack', () => {
  // A Back one cut short between its undo and its pop, or the batch undone on another page:
  // the move log's answer for that batch is that nothing of it is open any more.
  it.each([
    ['a filing with its batch, the sentence as the bridge gives it', entry('filing', { batch: 4 }), 'There is nothing to undo.', true],
    ['a filing with its batch, the sentence as the preview throws it', entry('filing', { batch: 4 }), new Error('There is nothing to undo.'), true],
    ['a filing whose undo failed otherwise', entry('filing', { batch: 4 }), new Error('Orrerium could not read this batch’s moved files: disk I/O error'), false],
    ['a filing that moved nothing', entry('filing', { batch: null }), new Error('There is nothing to undo.'), false],
    ['a mark', entry('mark'), new Error('There is nothing to undo.'), false],
  ])('%s', (_case, step, reason, already) => {
    expect(filingAlreadyBack(step, reason)).toBe(already);
  });

  it('says the filing was already put back rather than that the photo is back', () => {
    expect(backAlreadyDone(entry('filing', { batch: 4, into_display: 'Memes' }))).toBe('Back one: a.jpg was already put back from Memes.');
    expect(backAlreadyDone(entry('filing', { batch: 4, into_display: '' }))).toBe('Back one: a.jpg was already put back.');
  });
});

describe('the sentences', () => {
  it('names the step Back one would take', () => {
    expect(backLabel(null)).toBe('Back one');
    expect(backLabel(entry('mark'))).toBe('Back one: unmarks a.jpg');
    expect(backLabel(entry('filing'))).toBe('Back one: brings back a.jpg');
    expect(backLabel(entry('accept_all', { count: 1 }))).toBe('Back one: puts back the 1 photograph you confirmed');
    expect(backLabel(entry('accept_all', { count: 1200 }))).toBe(`Back one: puts back the ${(1200).toLocaleString()} photographs you confirmed`);
    expect(backDone(entry('pass'))).toBe('Back one: a.jpg is back.');
    expect(backDone(entry('accept_all', { count: 1 }))).toBe('Back one: 1 photograph is back in the pile.');
    expect(backDone(entry('accept_all', { count: 2 }))).toBe('Back one: 2 photographs are back in the pile.');
  });

  it('words the accepted guesses in the singular only for exactly one', () => {
    expect(acceptedNotice(1, 1)).toBe('1 photo confirmed as a photograph. 1 contested photo is left to sort.');
    expect(acceptedNotice(3, 0)).toBe('3 photos confirmed as photographs. 0 contested photos are left to sort.');
  });

  it('says what Steward guessed', () => {
    expect(guessLine(card(1, 'memes'), 'Photographs')).toBe('Steward thinks Memes · 72% sure');
    expect(guessLine(card(1), 'Photographs')).toBe("Steward's guess: Photographs. It found nothing that points elsewhere.");
  });

  it('keeps the progress within the pile it opened with', () => {
    expect(pileProgress(null, 4)).toBeNull();
    expect(pileProgress(8, 6)).toBe('2 of the 8 this pile held when you opened it · 25%');
    // More photos arrived than were there at the start: nothing done, never below zero.
    expect(pileProgress(8, 12)).toBe('0 of the 8 this pile held when you opened it · 0%');
    expect(pileProgress(3, 0)).toBe('3 of the 3 this pile held when you opened it · 100%');
  });

  it('shows the pace only after 20 seconds, and what is still saving', () => {
    const c = { sorted: 9, skipped: 1, taught: 0, agreed: 2, judged: 3 };
    expect(sittingLine(c, 0, 19_999, 0)).toBe("9 sorted this sitting · Steward's guess matched 67%");
    expect(sittingLine(c, 0, 60_000, 2)).toBe("9 sorted this sitting · Steward's guess matched 67% · 10/min · saving 2…");
    expect(sittingLine(freshCounters(), null, 60_000, 0)).toBe('0 sorted this sitting');
  });

  it("says what Steward still needs before it uses its lessons", () => {
    const block = { taught_total: 1, taught_window: 1, min_corrections: 20, applied: false, agreement: { right: 3, total: 4 }, agreement_is_learned: false };
    expect(learningLines(block)).toEqual({ agreement: '75% of 4', needs: 'It has 1 lesson so far and needs 19 more before it starts using them.' });
    expect(learningLines({ ...block, taught_window: 20, agreement: { right: 0, total: 0 } })).toEqual({ agreement: null, needs: null });
  });
});

describe('the lessons kept beside the photos sorted by hand', () => {
  it('says why there are fewer lessons, and nothing when there are as many', () => {
    expect(lessonsKeptNote(3, 3)).toBeNull();
    expect(lessonsKeptNote(26, 27)).toMatch(/^Sorted by hand counts every photo you sorted, wherever you sorted it\. A lesson is kept for sharing only while sharing is on/);
    expect(lessonsKeptNote(0, 5)).toMatch(/never for one put into Unknown\.$/);
  });
});
