import { describe, expect, it } from 'vitest';
import {
  acceptExplanation,
  acceptPlan,
  acceptRefusal,
  afterBackOne,
  afterCorrect,
  batchCount,
  batchLine,
  choiceForPress,
  clickSelect,
  clueLine,
  confirmedSentence,
  correctExplanation,
  emptyTab,
  fileBatch,
  moveFocus,
  reasonText,
  tileLabel,
  writeAnswers,
  type AcceptAnswer,
  type CategoryChoice,
  type DeckItem,
  type FilingOutcome,
} from './review';

const choice = (code: string, display: string, key: number | null): CategoryChoice => ({
  code,
  display,
  key,
  library: code === 'others',
  unknown: code === 'unknown',
  teaches: true,
});
const photographs = choice('others', 'Photographs', 1);
const memes = choice('memes', 'Memes', 2);

const item = (id: number, score: number | null = 83): DeckItem => ({
  photo_id: id,
  name: `IMG_${id}.jpg`,
  thumb: null,
  path: `/v/IMG_${id}.jpg`,
  taken_at: '',
  guess_code: score === null ? 'others' : 'memes',
  guess_display: score === null ? 'Photographs' : 'Memes',
  score,
  threshold: score === null ? null : 98,
  why: [],
});

describe('the review of a tab, a batch at a time', () => {
  it.each([
    [0, 0, 48, 0],
    [48, 0, 48, 1],
    [49, 0, 48, 2],
    [100, 18, 48, 2],
    [96, 48, 48, 2],
    [1234, 0, 96, 13],
    [10, 30, 24, 1],
  ])('%i photos from offset %i in batches of %i make %i batches', (total, offset, size, n) => {
    expect(batchCount(total, offset, size)).toBe(n);
  });

  it('files 30 of 48 and steps over the 18 left unticked', () => {
    expect(afterCorrect(0, 1, 18)).toEqual({ offset: 18, batch: 2 });
    expect(correctExplanation(48, 30, 'Memes')).toBe('Correct files the 30 ticked as Memes and sends the 18 unticked back to Sort the Others.');
    expect(correctExplanation(48, 48, 'Memes')).toBe('Correct files all 48 as Memes.');
  });

  it('goes back one batch, never below the first', () => {
    expect(afterBackOne(18, 2, 48)).toEqual({ offset: 0, batch: 1 });
    expect(afterBackOne(0, 1, 48)).toEqual({ offset: 0, batch: 1 });
  });

  it('names a tile with its guess and score, or without a score', () => {
    expect(tileLabel(item(4), true)).toBe('IMG_4.jpg, Steward guessed Memes, 83 of 98, ticked');
    expect(tileLabel(item(5, null), false)).toBe('IMG_5.jpg, Steward guessed Photographs, not ticked');
    expect(clueLine(item(5, null))).toBe('no clue pointed elsewhere');
    expect(batchLine(1, 3, 1, 0)).toBe('Batch 1 of 3 · 1 photo · 0 ticked');
  });

  it.each([
    ['Memes', 'Every photo Steward guessed was a meme has been reviewed.'],
    ['screenshots', 'Every photo Steward guessed was a screenshot has been reviewed.'],
    ['Photographs', 'Every photo Steward guessed was a photograph has been reviewed.'],
    ['Tickets', 'Every photo Steward guessed was Tickets has been reviewed.'],
  ])('an empty %s tab says what was reviewed', (display, body) => {
    expect(emptyTab(display)).toEqual({ title: `No ${display} guesses left`, body });
  });

  it('files into the choice whose dealt key was pressed, on either row of digits', () => {
    const keys = new Map([
      ['others', 'Numpad1'],
      ['memes', 'Numpad2'],
      ['tickets', 'Numpad3'],
    ]);
    expect(choiceForPress([photographs, memes], keys, 'Digit2')).toBe(memes);
    expect(choiceForPress([photographs, memes], keys, 'Numpad2')).toBe(memes);
    // A key dealt to a category this dialog does not offer files nothing.
    expect(choiceForPress([photographs, memes], keys, 'Digit3')).toBeNull();
    expect(choiceForPress([photographs, memes], keys, 'Digit7')).toBeNull();
    expect(choiceForPress([photographs, memes], keys, 'KeyA')).toBeNull();
  });

  it('moves the focus inside the grid', () => {
    expect(moveFocus(0, 'ArrowDown', 10, 4)).toBe(4);
    expect(moveFocus(8, 'ArrowDown', 10, 4)).toBe(9);
    expect(moveFocus(0, 'ArrowLeft', 10, 4)).toBe(0);
    expect(moveFocus(3, 'End', 10, 4)).toBe(9);
    expect(moveFocus(3, 'Home', 0, 4)).toBe(0);
  });

  it('files the ticked one after another; a refused one is listed and the others go on', async () => {
    const order: number[] = [];
    const wrote = await fileBatch([item(1), item(2), item(3)], 'memes', {
      accept: () => Promise.reject(new Error('not this way')),
      file: async (id): Promise<FilingOutcome> => {
        order.push(id);
        if (id === 2) throw new Error('Error: That photo is no longer waiting to be sorted.');
        return { moved: 1, batch: 100 + id, undoable: true, taught: true, agreed: true, display: 'Memes' };
      },
    });
    expect(order).toEqual([1, 2, 3]);
    expect(wrote).toEqual({ filed: 2, moves: [101, 103], stamp: null, refusals: [{ name: 'IMG_2.jpg', why: 'That photo is no longer waiting to be sorted.' }] });
  });

  it('confirms the photographs tab in one call and keeps its step', async () => {
    const calls: number[][] = [];
    const wrote = await fileBatch([item(1, null), item(2, null)], 'others', {
      accept: async (ids) => {
        calls.push(ids);
        return { stamped: 2, refused: [], reversible: 2, stack_id: 77 };
      },
      file: () => Promise.reject(new Error('not this way')),
    });
    expect(calls).toEqual([[1, 2]]);
    expect(wrote).toMatchObject({ filed: 2, stamp: 77, moves: [] });
  });
});

describe('confirming every photograph guess', () => {
  const many = (n: number) => Array.from({ length: n }, (_, i) => ({ photo_id: i + 1 }));

  it('sends 1,234 labels in slices of 500, 500 and 234, announcing as it crosses tenths', async () => {
    const sizes: number[] = [];
    const said: string[] = [];
    const run = await writeAnswers(
      acceptPlan(many(1234), new Set(), new Map()),
      {
        accept: async (ids): Promise<AcceptAnswer> => {
          sizes.push(ids.length);
          return { stamped: ids.length, refused: [], reversible: ids.length, stack_id: sizes.length };
        },
        file: () => Promise.reject(new Error('nothing to file')),
      },
      String,
      (_w, _t, announcement) => announcement && said.push(announcement),
    );
    expect(sizes).toEqual([500, 500, 234]);
    expect(said).toEqual(['41 percent written', '81 percent written', '100 percent written']);
    expect(run).toMatchObject({ total: 1234, written: 1234, stamped: 1234, refused: 0 });
  });

  it('writes a changed photo where it was set, and an unticked one not at all', async () => {
    const changed = new Map([[2, memes]]);
    const plan = acceptPlan(many(4), new Set([3]), changed);
    expect(plan).toEqual({ labels: [1, 4], filings: [{ photo_id: 2, choice: memes }], untouched: 1 });
    const filed: [number, string][] = [];
    const run = await writeAnswers(
      plan,
      {
        accept: async (ids) => ({ stamped: ids.length, refused: [], reversible: ids.length, stack_id: 1 }),
        file: async (id, code) => void filed.push([id, code]),
      },
      String,
    );
    expect(filed).toEqual([[2, 'memes']]);
    expect(run).toMatchObject({ total: 3, written: 3, stamped: 2, filed: 1 });
    expect(acceptExplanation(2, 1, 1)).toBe(
      'Accept all photograph labels writes “Photographs” for 2 photos and files 1 changed photo where you set them and sends 1 unticked photo back to Sort the Others.',
    );
  });

  it('ends at a failing slice with what was written so far', async () => {
    let call = 0;
    const files: number[] = [];
    const run = await writeAnswers(
      { labels: many(1200).map((p) => p.photo_id), filings: [{ photo_id: 5000, choice: memes }] },
      {
        accept: async (ids) => {
          call += 1;
          if (call === 2) throw new Error('Error: An import or background job is running — pause or finish it first.');
          return { stamped: ids.length, refused: [], reversible: ids.length, stack_id: call };
        },
        file: async (id) => void files.push(id),
      },
      String,
    );
    expect(call).toBe(2);
    expect(files).toEqual([]);
    expect(run.written).toBe(500);
    expect(run.refused).toBe(701);
    expect(run.refusals).toEqual([{ name: 'Accept', why: 'An import or background job is running — pause or finish it first.' }]);
    expect(acceptRefusal(run.written, run.total, run.refused)).toBe(
      '500 of 1,201 answers were written. 701 were refused and are listed below; they stay in the pile.',
    );
  });

  it('lists a refused photo and counts it', async () => {
    const run = await writeAnswers(
      { labels: [1, 2], filings: [] },
      { accept: async () => ({ stamped: 1, refused: [{ name: 'B.jpg', why: 'It is no longer waiting.' }], reversible: 1, stack_id: 3 }), file: async () => {} },
      String,
    );
    expect(run).toMatchObject({ written: 1, refused: 1, refusals: [{ name: 'B.jpg', why: 'It is no longer waiting.' }] });
    expect(acceptRefusal(1, 2, 1)).toBe('1 of 2 answers were written. 1 was refused and is listed below; it stays in the pile.');
  });

  it.each([
    [1, 0, "1 photograph confirmed. Now showing Steward's other guesses."],
    [12, 1, "12 photographs confirmed. 1 filed where you set it. Now showing Steward's other guesses."],
    [1500, 3, "1,500 photographs confirmed. 3 filed where you set them. Now showing Steward's other guesses."],
  ])('%i confirmed and %i filed hand the host its sentence', (s, c, sentence) => {
    expect(confirmedSentence(s, c)).toBe(sentence);
  });

  it('selects by click, Ctrl+click and Shift+click', () => {
    const order = [1, 2, 3, 4, 5];
    let sel = clickSelect(order, { ids: [], anchor: null }, 2, false, false);
    expect(sel).toEqual({ ids: [2], anchor: 2 });
    sel = clickSelect(order, sel, 4, true, false);
    expect(sel).toEqual({ ids: [2, 4], anchor: 4 });
    expect(clickSelect(order, sel, 4, true, false)).toEqual({ ids: [2], anchor: 4 });
    expect(clickSelect(order, { ids: [1], anchor: 3 }, 5, false, true)).toEqual({ ids: [3, 4, 5], anchor: 3 });
    expect(clickSelect(order, { ids: [1], anchor: 3 }, 5, true, true)).toEqual({ ids: [1, 3, 4, 5], anchor: 3 });
  });

  it('takes the bridge prefix off a refusal', () => {
    expect(reasonText('Error: Open a vault first.')).toBe('Open a vault first.');
    expect(reasonText(new Error('Nothing to go back to yet.'))).toBe('Nothing to go back to yet.');
  });
});
