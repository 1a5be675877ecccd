// The browser preview's answers for Sort the Others, on a made-up pile: thirty photos among the
// ordinary photographs, some of which Steward takes for memes or screenshots, the categories
// they can be filed into, deletion marks, the "Back one" stack, the stamps of accepted
// photograph guesses and Steward's model. Filing, marking, the Trash and going back change
// only this module's memory; reloading the page starts it afresh. Move batches, turns and the
// undo of anything not made here go on to the answers registered before.

import { registerPreviewAnswers, registeredAnswer } from '../../lib/preview/answers';
import { finishJobSoon } from '../../lib/preview/jobs';
import { previewState, previewThumb } from '../../lib/preview/state';
import type { BackEntry, CategoryChoice, MarkedPhoto, SortGuess, TrainerCard } from './trainer';

const lib = '/media/you/Photos/Photo Library';

interface Photo {
  id: number;
  name: string;
  taken_at: string;
  score: number;
  guess: 'memes' | 'screenshots' | null;
  why: string[];
  // Where it stands: still waiting, filed under a move batch, stamped by an accept, or in the Trash.
  filed: { code: string; batch: number } | null;
  stamp: number | null;
  recycled: boolean;
}

const choices: CategoryChoice[] = [
  { code: 'others', display: 'Photographs', key: 1, library: true, unknown: false, teaches: true },
  { code: 'memes', display: 'Memes', key: 2, library: false, unknown: false, teaches: true },
  { code: 'screenshots', display: 'Screenshots', key: 3, library: false, unknown: false, teaches: true },
  { code: 'unsure', display: 'Unsure', key: 4, library: false, unknown: false, teaches: true },
  { code: 'boarding_passes', display: 'Boarding passes', key: 5, library: false, unknown: false, teaches: false },
  { code: 'tickets', display: 'Tickets', key: 6, library: false, unknown: false, teaches: false },
  { code: 'unknown', display: 'Unknown', key: 0, library: false, unknown: true, teaches: false },
];
const displayOf = (code: string) => choices.find((c) => c.code === code)?.display ?? code;

const names = ['IMG_2041.JPG', 'PXL_20251102_0915.jpg', 'Screenshot_2025-10-14.png', 'received_1188.jpeg', 'IMG_2107.HEIC', 'funny_dog.jpg'];
const why: Record<string, string[]> = {
  memes: ['a caption band above or below the picture', 'the picture is dense with readable text'],
  screenshots: ['the exact size of a common phone or monitor screen', 'a full-width bar across the top or bottom, like a status or title bar'],
  none: [],
};

const photos: Photo[] = [];
for (let i = 0; i < 30; i++) {
  const guess = i % 3 === 1 ? 'memes' : i % 5 === 2 ? 'screenshots' : null;
  const day = 28 - (i % 28);
  photos.push({
    id: 9001 + i,
    name: names[i % names.length].replace('.', `_${i + 1}.`),
    taken_at: `2025-11-${String(day).padStart(2, '0')} 1${i % 10}:20:00`,
    score: guess ? 60 + ((i * 7) % 38) : 10 + ((i * 3) % 30),
    guess,
    why: why[guess ?? 'none'],
    filed: null,
    stamp: null,
    recycled: false,
  });
}

const marks = new Map<number, string>();
const stack: BackEntry[] = [];
let nextBatch = 70_001;
let lastRecycled: number[] = [];
let taught = 6;
let modelVersion = 0;
let previousVersion: number | null = null;

const root = () => {
  if (!previewState.settings.library_root) throw new Error('Set a library folder in Settings first.');
};
const vault = () => {
  if (!previewState.settings.library_root) throw new Error('Open a vault first.');
};
const byId = (id: unknown) => photos.find((p) => p.id === Number(id));
const waitingNow = (p: Photo) => !p.filed && p.stamp === null && !p.recycled;
const suggestion = (p: Photo): SortGuess | null => (p.guess ? { code: p.guess, display: displayOf(p.guess), score: p.score, threshold: 90 } : null);

function card(p: Photo): TrainerCard {
  return { photo_id: p.id, name: p.name, thumb: previewThumb(p.id), path: `${lib}/2025/11/${p.name}`, taken_at: p.taken_at, why: p.why, suggestion: suggestion(p) };
}

function deck(a: Record<string, unknown>) {
  root();
  const exclude = new Set(Array.isArray(a.exclude) ? a.exclude.map(Number) : []);
  const limit = Math.min(200, Math.max(1, Number(a.limit) || 1));
  const hardest = String(a.order ?? '').trim() === 'hardest';
  const pool = photos.filter(waitingNow);
  const ordered = [...pool].sort((x, y) => (hardest ? Math.abs(x.score - 90) - Math.abs(y.score - 90) || y.id - x.id : y.taken_at.localeCompare(x.taken_at) || y.id - x.id));
  return {
    choices,
    cards: ordered.filter((p) => !exclude.has(p.id)).slice(0, limit).map(card),
    order: hardest ? 'hardest' : 'newest',
    remaining: pool.length,
    skipped: 3,
    steward: { taught_total: taught, taught_window: taught, min_corrections: 20, applied: false, agreement: { right: 41, total: 50 }, agreement_is_learned: false },
  };
}

function push(entry: Record<string, unknown>): number {
  const kind = String(entry.kind);
  if (!['filing', 'mark', 'pass', 'accept_all'].includes(kind)) throw new Error(`“${kind}” is not something Back one can reverse.`);
  const id = (stack.at(-1)?.id ?? 0) + 1;
  const count = Number(entry.count ?? 1);
  stack.push({
    id,
    kind: kind as BackEntry['kind'],
    photo_id: entry.photo_id === undefined || entry.photo_id === null ? null : Number(entry.photo_id),
    batch: entry.batch === undefined || entry.batch === null ? null : Number(entry.batch),
    name: String(entry.name ?? ''),
    into_code: String(entry.into_code ?? ''),
    into_display: String(entry.into_display ?? ''),
    count: count >= 2 ? count : 1,
  });
  return id;
}

function accept(a: Record<string, unknown>) {
  vault();
  const ids = Array.isArray(a.photoIds) ? new Set(a.photoIds.map(Number)) : null;
  const taken = photos.filter((p) => waitingNow(p) && !marks.has(p.id) && (ids ? ids.has(p.id) : !p.guess));
  if (taken.length === 0) return { stamped: 0, refused: [], reversible: 0, stack_id: null };
  const stackId = push({ kind: 'accept_all', into_code: 'others', into_display: 'Photographs', count: taken.length });
  for (const p of taken) p.stamp = stackId;
  taught += taken.length;
  return { stamped: taken.length, refused: [], reversible: taken.length, stack_id: stackId };
}

function unstamp(a: Record<string, unknown>) {
  vault();
  const stackId = Number(a.stackId);
  const stamped = photos.filter((p) => p.stamp === stackId);
  if (stamped.length === 0) {
    const at = stack.findIndex((e) => e.id === stackId && e.kind === 'accept_all');
    if (at >= 0) stack.splice(at, 1);
    throw new Error('Those photographs were already put back.');
  }
  for (const p of stamped) p.stamp = null;
  taught = Math.max(0, taught - stamped.length);
  return stamped.length;
}

function marked(): MarkedPhoto[] {
  return [...marks].map(([id, day]) => {
    const p = byId(id)!;
    return { photo_id: id, name: p.name, thumb: previewThumb(id), path: `${lib}/2025/11/${p.name}`, marked_day: day };
  });
}

// The pile's own answers. They are put in place each time the page opens: the review deck's
// preview answers some of the same commands over its own made-up photos while it is open.
const pileAnswers = {
  trainer_page_size: () => 24,
  trainer_deck: deck,
  trainer_file: (a) => {
    root();
    const p = byId(a.photoId);
    if (!p || !waitingNow(p)) throw new Error(`There is no photo ${String(a.photoId)} waiting to be sorted.`);
    const code = String(a.categoryCode).trim();
    const choice = choices.find((c) => c.code === code);
    if (!choice || choice.library) throw new Error(`Orrerium has no category “${code}” to file into.`);
    const batch = nextBatch++;
    p.filed = { code, batch };
    if (choice.teaches) taught += 1;
    return { moved: true, batch, undoable: true, taught: choice.teaches, agreed: p.guess ? p.guess === code : null, display: choice.display };
  },
  steward_accept_photograph_guesses: accept,
  steward_unstamp: unstamp,
  steward_photograph_guesses: () => {
    vault();
    return { count: photos.filter((p) => waitingNow(p) && !marks.has(p.id) && !p.guess).length };
  },
  steward_marks_list: () => {
    vault();
    return marked();
  },
  steward_mark: (a) => {
    vault();
    const p = byId(a.photoId);
    if (!p || p.recycled) throw new Error(`There is no photo ${String(a.photoId)} in the catalog.`);
    if (!marks.has(p.id)) marks.set(p.id, new Date().toISOString().slice(0, 10));
    return marks.size;
  },
  steward_unmark: (a) => {
    vault();
    marks.delete(Number(a.photoId));
    return marks.size;
  },
  steward_marks_count: () => marks.size,
  steward_marks_settle: () => marks.size,
  steward_marks_recycle_start: () => {
    vault();
    if (marks.size === 0) throw new Error('Nothing marked for deletion.');
    lastRecycled = [...marks.keys()];
    for (const id of lastRecycled) byId(id)!.recycled = true;
    marks.clear();
    return finishJobSoon({ photos_removed: lastRecycled.length, files_recycled: lastRecycled.length, errors: [], error_count: 0 });
  },
  steward_back_push: (a) => {
    vault();
    return push((a.entry ?? {}) as Record<string, unknown>);
  },
  steward_back_peek: () => {
    vault();
    return stack.at(-1) ?? null;
  },
  steward_back_pop: () => {
    vault();
    return stack.pop() ?? null;
  },
  steward_local_stats: () => ({
    lessons_taught: taught,
    lessons_sent: 0,
    lessons_waiting: 0,
    last_send_at: null,
    marked_for_deletion: marks.size,
    sorted_by_hand: taught,
    sorted_alone: 112,
    model_version: 0,
    model_installed_version: modelVersion,
    model_installed_at_unix: null,
    model_trained_on: null,
    previous_model_version: previousVersion,
  }),
  steward_model_installed: () => ({
    model_version: modelVersion,
    installed_at_unix: null,
    trained_on: null,
    trained_at: null,
    notes: null,
    previous_version: previousVersion,
    key_present: true,
    manifest_url: 'https://relay.marlowfen.com/depot/steward/latest.json',
  }),
  steward_model_check_now: () => ({ status: 'nothing_published', sentence: 'No Steward model has been published yet. Nothing changed.' }),
  steward_model_install: () => ({ status: 'refused', sentence: 'The demo has no Steward model to install.' }),
  steward_model_go_back: () =>
    previousVersion === null
      ? { status: 'nothing_to_go_back_to', sentence: 'There is no earlier model on this computer to go back to.' }
      : { status: 'went_back', model_version: previousVersion, sentence: `Steward v${previousVersion} is back in use.` },
} satisfies Record<string, (a: Record<string, unknown>) => unknown>;

let installed = false;

/**
 * Puts this pile's answers to the commands other pages of the preview answer too in front of
 * theirs (once, when the page opens, after every module has registered its own): an undo, a
 * move batch or a turn of this pile's photos is answered here, any other goes on to the
 * answer that was there before.
 */
export function installTrainerPreview(): void {
  registerPreviewAnswers(pileAnswers);
  if (installed) return;
  installed = true;
  const before = {
    undoMove: registeredAnswer('memes_undo_move'),
    undoLast: registeredAnswer('undo_last_action_start'),
    rotate: registeredAnswer('rotate_photo'),
  };
  registerPreviewAnswers({
    undo_last_action_start: (a) => {
      if (lastRecycled.length === 0) {
        if (before.undoLast) return before.undoLast(a);
        throw new Error('There is nothing to undo.');
      }
      const back = lastRecycled;
      lastRecycled = [];
      for (const id of back) byId(id)!.recycled = false;
      return finishJobSoon({ restored: back.length, failed: 0 }, 'undo_restore');
    },
    memes_undo_move: (a) => {
      const p = photos.find((x) => x.filed?.batch === Number(a.batch));
      if (!p) {
        if (before.undoMove) return before.undoMove(a);
        throw new Error('There is nothing to undo.');
      }
      if (choices.find((c) => c.code === p.filed!.code)?.teaches) taught = Math.max(0, taught - 1);
      p.filed = null;
      return { moved: 1, unchanged: 0, errors: [], batch: Number(a.batch) };
    },
    rotate_photo: (a) => {
      if (!byId(a.photoId) && before.rotate) return before.rotate(a);
      return { photo_id: Number(a.photoId), turn: a.turn };
    },
  });
}
