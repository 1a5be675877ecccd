import { describe, expect, it } from 'vitest';
import type { PassDecisionOutcome, PassFolder, PassQueueItem, PassQueuePage, PassReopenOutcome } from './passes';
import { PassSorter, answerLine, classifyOutcome, filingLine, readyLine, type SorterCalls } from './sorter';

function card(id: number): PassQueueItem {
  return {
    photo_id: id,
    name: `p${id}.jpg`,
    score: 80,
    bytes: 1,
    taken_at: '',
    thumb: null,
    path: `/lib/p${id}.jpg`,
    guessed: 'boarding_passes',
    routed_kind: '',
    why: [],
    why_kind: [],
    protections: [],
    snippet: '',
    reasons: '',
  };
}

function outcome(o: Partial<PassDecisionOutcome> = {}): PassDecisionOutcome {
  return { filed: 0, labelled_only: 0, dismissed: 0, unchanged: 0, errors: [], batch: 0, note: '', ...o };
}

const folders: PassFolder[] = [
  { code: 'boarding_passes', display: 'Boarding passes', dir: '/lib/Boarding Passes', dir_exists: true, enabled: true, disposition: 'move', filed: 0 },
  { code: 'tickets', display: 'Tickets', dir: '/lib/Tickets', dir_exists: false, enabled: false, disposition: 'move', filed: 0 },
];

interface Deferred<T> {
  promise: Promise<T>;
  resolve: (v: T) => void;
  reject: (e: unknown) => void;
}
function deferred<T>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// A back end the test answers by hand: every call waits until the test settles it.
class HandBackEnd implements SorterCalls {
  log: string[] = [];
  decides: { id: number; kind: string; d: Deferred<PassDecisionOutcome> }[] = [];
  reopens: { id: number; d: Deferred<PassReopenOutcome> }[] = [];
  queues: { offset: number; limit: number; d: Deferred<PassQueuePage> }[] = [];
  queue(offset: number, limit: number) {
    this.log.push(`queue ${offset}`);
    const d = deferred<PassQueuePage>();
    this.queues.push({ offset, limit, d });
    return d.promise;
  }
  decide(id: number, kind: string) {
    this.log.push(`decide ${id} ${kind}`);
    const d = deferred<PassDecisionOutcome>();
    this.decides.push({ id, kind, d });
    return d.promise;
  }
  reopen(id: number) {
    this.log.push(`reopen ${id}`);
    const d = deferred<PassReopenOutcome>();
    this.reopens.push({ id, d });
    return d.promise;
  }
}

const settle = () => new Promise((r) => setTimeout(r, 0));

async function opened(total: number, first: number[], backEnd = new HandBackEnd()) {
  const sorter = new PassSorter(backEnd, folders);
  const loading = sorter.load();
  backEnd.queues[0].d.resolve({ total, items: first.map(card) });
  await loading;
  return { sorter, backEnd };
}

describe('the one-by-one dialog', () => {
  it('sends answers one at a time in the order given while the next card shows at once', async () => {
    const { sorter, backEnd } = await opened(3, [1, 2, 3]);
    expect(sorter.view().line).toBe(readyLine);
    sorter.answer('boarding_passes');
    sorter.answer('boarding_passes');
    sorter.answer('boarding_passes');
    expect(sorter.view().current).toBeNull();
    expect(sorter.view().progress.text).toBe('3 of 3 · 0 left · saving 3…');
    await settle();
    // Only the first is on its way until it comes back.
    expect(backEnd.log).toEqual(['queue 0', 'decide 1 boarding_passes']);
    backEnd.decides[0].d.resolve(outcome({ filed: 1, batch: 4 }));
    await settle();
    expect(backEnd.log.slice(1)).toEqual(['decide 1 boarding_passes', 'decide 2 boarding_passes']);
    expect(sorter.view().line).toBe('Orrerium filed “p1.jpg” in Boarding passes.');
    backEnd.decides[1].d.resolve(outcome({ filed: 1 }));
    await settle();
    backEnd.decides[2].d.resolve(outcome({ filed: 1 }));
    await sorter.flush();
    expect(backEnd.decides.map((d) => d.id)).toEqual([1, 2, 3]);
    const v = sorter.view();
    expect(v.sending).toBe(0);
    expect(v.finished).toBe(true);
    expect(v.summary?.title).toBe('All 3 sorted');
    expect(v.summary?.counts).toEqual([
      { label: 'Boarding pass', count: 3 },
      { label: 'Ticket', count: 0 },
      { label: 'Neither', count: 0 },
    ]);
  });

  it('takes back only after the answers before it were sent, and the card comes back in front', async () => {
    const { sorter, backEnd } = await opened(2, [1, 2]);
    sorter.answer('tickets');
    const undone = sorter.takeBack();
    await settle();
    expect(backEnd.reopens).toHaveLength(0); // still waiting for the answer's call
    backEnd.decides[0].d.resolve(outcome({ labelled_only: 1, note: 'Filing into “Tickets” is switched off…' }));
    await settle();
    expect(backEnd.log).toEqual(['queue 0', 'decide 1 tickets', 'reopen 1']);
    backEnd.reopens[0].d.resolve({ photo_id: 1, name: 'p1.jpg', moved_back: false, note: '', item: { ...card(1), score: 91 } });
    await undone;
    const v = sorter.view();
    expect(v.current?.photo_id).toBe(1);
    expect(v.current?.score).toBe(91); // the reopened element, not the old card
    expect(v.filed).toBe(0);
    expect(v.line).toBe('Took back “p1.jpg”. It is back on screen.');
    expect(v.progress.text).toBe('1 of 2 · 2 left');

    // A second take-back finds nothing left to take back.
    await sorter.takeBack();
    expect(sorter.view().line).toBe('There is nothing to take back.');
  });

  it('says when the file moved back, with the note, and never takes back a stale answer', async () => {
    const { sorter, backEnd } = await opened(2, [1, 2]);
    sorter.answer('boarding_passes');
    backEnd.decides[0].d.resolve(outcome({ filed: 1 }));
    await sorter.flush();
    const undone = sorter.takeBack();
    await settle();
    backEnd.reopens[0].d.resolve({ photo_id: 1, name: 'p1.jpg', moved_back: true, note: 'Another file already had that name, so “p1.jpg” went back as “p1_0001.jpg”.', item: null });
    await undone;
    expect(sorter.view().line).toBe(
      'Took back “p1.jpg”. Orrerium moved the file back where it was, and the photo is back on screen. Another file already had that name, so “p1.jpg” went back as “p1_0001.jpg”.',
    );

    sorter.answer('none');
    backEnd.decides[1].d.resolve(outcome({ errors: ['photo 1 is not waiting for a decision'] }));
    await sorter.flush();
    expect(sorter.view().line).toBe('“p1.jpg” was no longer waiting for an answer, so Orrerium left it alone.');
    await sorter.takeBack();
    expect(backEnd.reopens).toHaveLength(1);
    expect(sorter.view().line).toBe(
      '“p1.jpg” was no longer waiting for an answer when you gave it, so Orrerium saved nothing for it. There is nothing to take back.',
    );
  });

  it('puts a refused answer back on screen and lists it', async () => {
    const { sorter, backEnd } = await opened(2, [1, 2]);
    sorter.answer('boarding_passes');
    sorter.answer('none');
    backEnd.decides[0].d.resolve(outcome({ errors: ['p1.jpg: the catalog would not record your choice'] }));
    await settle();
    backEnd.decides[1].d.reject(new Error('Error: Orrerium is still saving your previous change. Try again in a moment.'));
    await sorter.flush();
    const v = sorter.view();
    expect(v.refusals.map((r) => [r.card.photo_id, r.message])).toEqual([
      [1, 'p1.jpg: the catalog would not record your choice'],
      [2, 'Orrerium is still saving your previous change. Try again in a moment.'],
    ]);
    expect(v.queued).toBe(2);
    expect(v.filed).toBe(0);
    expect(v.current?.photo_id).toBe(2);
    sorter.dismissRefusals();
    expect(sorter.view().refusals).toEqual([]);
  });

  it('counts skips, reads on before the stock runs low, and starts each read after what is left', async () => {
    const ids = Array.from({ length: 10 }, (_, i) => i + 1);
    const { sorter, backEnd } = await opened(100, ids);
    expect(sorter.view().progress.text).toBe('1 of 100 · 100 left');
    sorter.skip();
    sorter.answer('none');
    expect(sorter.view().progress.text).toBe('3 of 100 · 98 left · 1 skipped · saving 1…');
    expect(backEnd.queues).toHaveLength(1); // 8 still queued: no read yet
    sorter.answer('none');
    // 7 left: one read, from the top of what is still waiting (two answered, one skipped).
    expect(backEnd.queues.map((q) => [q.offset, q.limit])).toEqual([
      [0, 60],
      [8, 60],
    ]);
    sorter.skip(); // a read is under way: no second one
    expect(backEnd.queues).toHaveLength(2);
    // The answers were not recorded yet when the read ran: cards already seen are not dealt twice.
    backEnd.queues[1].d.resolve({ total: 100, items: [9, 10, 11, 12].map(card) });
    await settle();
    const v = sorter.view();
    expect(v.queued).toBe(8);
    expect(v.unseen).toBe(100 - 8 - 4);
    expect(v.progress.total).toBe(2 + 2 + 8 + 88);
  });

  it('shows a failed read so that it can be tried again', async () => {
    const backEnd = new HandBackEnd();
    const sorter = new PassSorter(backEnd, folders);
    const loading = sorter.load();
    backEnd.queues[0].d.reject(new Error('catalog is busy'));
    await loading;
    expect(sorter.view().loadFailed).toBe(true);
    expect(sorter.view().finished).toBe(false);
    const again = sorter.load();
    backEnd.queues[1].d.resolve({ total: 0, items: [] });
    await again;
    expect(sorter.view().finished).toBe(true);
    expect(sorter.view().summary?.title).toBe('All 0 sorted');
  });

  it('names what was skipped at the end and can bring it back', async () => {
    const { sorter, backEnd } = await opened(2, [1, 2]);
    sorter.skip();
    sorter.answer('tickets');
    backEnd.decides[0].d.resolve(outcome({ errors: ['p2.jpg: not on disk — your choice was still saved'] }));
    await sorter.flush();
    expect(sorter.view().line).toBe('Orrerium saved your answer for “p2.jpg”, but the file did not move.');
    const v = sorter.view();
    expect(v.summary?.title).toBe('1 sorted, 1 skipped');
    expect(v.summary?.problems).toEqual(['“p2.jpg”: p2.jpg: not on disk — your choice was still saved']);
    sorter.bringBackSkipped();
    expect(sorter.view().current?.photo_id).toBe(1);
    expect(sorter.view().finished).toBe(false);
  });
});

describe('what an answer came back as', () => {
  it.each([
    ['filed', outcome({ filed: 1 }), 'saved'],
    ['neither', outcome({ dismissed: 1 }), 'saved'],
    ['nothing counted, no errors', outcome(), 'saved'],
    ['not waiting', outcome({ errors: ['photo 7 is not waiting for a decision'] }), 'stale'],
    ['not recorded, any case', outcome({ errors: ['a.jpg: the catalog WOULD NOT RECORD YOUR CHOICE'] }), 'refused'],
    ['a move that failed', outcome({ errors: ['a.jpg: not on disk'] }), 'unmoved'],
    ['mixed errors', outcome({ errors: ['photo 7 is not waiting for a decision', 'a.jpg: not on disk'] }), 'unmoved'],
  ])('%s', (_case, o, state) => {
    expect(classifyOutcome(o)).toBe(state);
  });

  it('words the status line by what happened', () => {
    const d = (o: PassDecisionOutcome, kind: 'boarding_passes' | 'tickets' | 'none' = 'tickets') => answerLine({ card: card(5), kind, state: 'saved', outcome: o, takenBack: false }, folders);
    expect(d(outcome({ filed: 1 }))).toBe('Orrerium filed “p5.jpg” in Tickets.');
    expect(d(outcome({ labelled_only: 1 }))).toBe('Orrerium saved your answer for “p5.jpg”. Filing is off, so the file stays where it is.');
    expect(d(outcome({ unchanged: 1 }))).toBe('Orrerium saved your answer for “p5.jpg”. It was already in the right folder.');
    expect(d(outcome({ dismissed: 1 }), 'none')).toBe('Orrerium saved your answer for “p5.jpg”. The file stays where it is.');
  });

  it('says which folders file', () => {
    const on = folders.map((f) => ({ ...f, enabled: true }));
    const off = folders.map((f) => ({ ...f, enabled: false }));
    expect(filingLine(on)).toBe('Filing is on. A boarding pass or a ticket moves into its own folder.');
    expect(filingLine(off)).toBe('Filing is off. Orrerium saves your answers and every file stays where it is.');
    expect(filingLine(folders)).toBe(
      'Filing into Boarding passes is on. Filing into Tickets is off, so those answers are saved and the file stays where it is.',
    );
  });
});
