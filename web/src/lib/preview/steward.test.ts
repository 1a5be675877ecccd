import { describe, expect, it, vi } from 'vitest';

async function load() {
  vi.resetModules();
  const state = await import('./state');
  const answers = await import('./answers');
  const sorting = await import('./sorting');
  const steward = await import('./steward');
  sorting.installSortingPreview();
  steward.installStewardPreview();
  state.previewState.settings = { ...state.previewState.settings, library_root: '/home/you/Pictures/Orrerium/Demo' };
  const ask = <T>(name: string, args: Record<string, unknown> = {}) => answers.previewAnswer(name, args) as Promise<T>;
  return { state, ask };
}

interface Deck {
  tabs: { code: string; display: string; count: number }[];
  category: string;
  total: number;
  offset: number;
  items: { photo_id: number; score: number | null }[];
  choices: { code: string; key: number | null }[];
}

describe("the preview of Steward's review", () => {
  it('serves the guesses in tabs, photographs last, and clamps the page', async () => {
    const { ask } = await load();
    const deck = await ask<Deck>('steward_review_deck', { category: 'nonsense', offset: -5, limit: 1000 });
    expect(deck.tabs.map((t) => t.code)).toEqual(['memes', 'screenshots', 'others']);
    expect(deck.category).toBe('memes');
    expect(deck.offset).toBe(0);
    expect(deck.items.length).toBe(Math.min(500, deck.total));
    expect(deck.choices[0]).toMatchObject({ code: 'others', key: 1 });
    const others = await ask<Deck>('steward_review_deck', { category: 'others', offset: 0, limit: 24 });
    expect(others.items.every((i) => i.score === null)).toBe(true);
  });

  it('confirms photographs as one step and puts them back with it', async () => {
    const { ask } = await load();
    const before = await ask<Deck>('steward_review_deck', { category: 'others', offset: 0, limit: 3 });
    const ids = before.items.map((i) => i.photo_id);
    const answer = await ask<{ stamped: number; stack_id: number }>('steward_accept_photograph_guesses', { photoIds: [...ids, 999999], surface: 'mass_confirm' });
    expect(answer).toMatchObject({ stamped: 3, refused: [{ name: 'photo 999999' }] });
    const after = await ask<Deck>('steward_review_deck', { category: 'others', offset: 0, limit: 3 });
    expect(after.total).toBe(before.total - 3);
    expect(await ask('steward_unstamp', { stackId: answer.stack_id })).toBe(3);
    await expect(ask('steward_unstamp', { stackId: answer.stack_id })).rejects.toThrow('Nothing to go back to yet.');
    expect((await ask<Deck>('steward_review_deck', { category: 'others', offset: 0, limit: 3 })).total).toBe(before.total);
  });

  it('files a guess through the sorting preview, whose undo puts it back', async () => {
    const { ask } = await load();
    const memes = await ask<Deck>('steward_review_deck', { category: 'memes', offset: 0, limit: 1 });
    const id = memes.items[0].photo_id;
    const outcome = await ask<{ batch: number; undoable: boolean; agreed: boolean }>('steward_review_file', { photoId: id, categoryCode: 'memes', surface: 'batch_review' });
    expect(outcome).toMatchObject({ undoable: true, agreed: true, display: 'Memes' });
    await expect(ask('steward_review_file', { photoId: id, categoryCode: 'memes', surface: 'batch_review' })).rejects.toThrow('no longer waiting');
    await ask('memes_undo_move', { batch: outcome.batch });
    expect((await ask<Deck>('steward_review_deck', { category: 'memes', offset: 0, limit: 1 })).total).toBe(memes.total);
  });

  it('refuses photo training without SHARE, and reads the sharing status from the settings', async () => {
    const { ask, state } = await load();
    await expect(ask('training_photos_set', { on: true, confirm: 'share' })).rejects.toThrow('Type SHARE to confirm.');
    expect(await ask('training_photos_set', { on: true, confirm: ' SHARE ' })).toBe(true);
    expect(state.previewState.settings.training_photos_opt_in).toBe(true);
    expect(await ask('steward_share_status')).toMatchObject({ enabled: false, batches: 0, blocked: 'Sharing what the sorter learns is switched off.' });
  });
});
