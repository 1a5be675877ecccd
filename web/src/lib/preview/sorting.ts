// The browser preview's answers for sorting and categories: a made-up library's categories,
// the photos waiting in Unsure, Screenshots and Memes, the rapid deck, moves with their undo,
// the learning summary, the category store and a shared registry that lives only in memory.
// Nothing here touches a file; reloading the page starts it afresh.

import { registerPreviewAnswers, registeredAnswer } from './answers';
import { finishJobSoon } from './jobs';
import { previewState, previewThumb } from './state';

interface Category {
  code: string;
  display: string;
  folder: string;
  disposition: string;
  builtin: boolean;
  enabled: boolean;
  is_virtual: boolean;
  auto_recycle: boolean;
}

const unsureNote = 'This is in the Unsure folder, which is never a delete queue. Say what it is first — then recycle it from that folder.';
const unknownNote =
  'This is in the Unknown folder — where a photo goes when you looked and could not say what it is. That is never a delete queue. Say what it is first — then recycle it from that folder.';
const autoNotes: Record<string, string> = {
  raw: 'This describes what a file IS, not a place photos are filed, so nothing is ever routed here for an import to recycle.',
  non_raw: 'This describes what a file IS, not a place photos are filed, so nothing is ever routed here for an import to recycle.',
  unsure: unsureNote,
  unknown: unknownNote,
  others:
    '“Photographs” is where an ordinary picture lives — the one category Orrerium never deletes from and never switches off. It is not offered here at all.',
};

const cat = (code: string, display: string, folder: string, disposition: string, enabled = true, virtual = false): Category => ({
  code,
  display,
  folder,
  disposition,
  builtin: true,
  enabled,
  is_virtual: virtual,
  auto_recycle: false,
});

const categories: Category[] = [
  cat('others', 'Photographs', '', 'keep'),
  cat('memes', 'Memes', 'Memes', 'move'),
  cat('screenshots', 'Screenshots', 'Screenshots', 'move'),
  cat('unsure', 'Unsure', 'Unsure', 'move'),
  cat('boarding_passes', 'Boarding passes', 'Boarding Passes', 'move'),
  cat('tickets', 'Tickets', 'Tickets', 'move'),
  cat('anime', 'Anime & Animated', 'Anime', 'keep', false),
  cat('unknown', 'Unknown', 'Unknown', 'move'),
  cat('raw', 'RAW files', '', 'keep', true, true),
  cat('non_raw', 'Non-RAW files', '', 'keep', true, true),
];

function root(): string {
  const r = previewState.settings.library_root;
  if (!r) throw new Error('Set a library folder in Settings first.');
  return r;
}

function view(c: Category) {
  const r = previewState.settings.library_root ?? '';
  const setting = { memes: 'memes_dir', screenshots: 'screenshots_dir', unsure: 'unsure_dir' }[c.code];
  const own = setting ? String(previewState.settings[setting] ?? '').trim() : '';
  const absolute = own || (c.folder && !c.is_virtual && r ? `${r}/${c.folder}` : '');
  return {
    code: c.code,
    display: c.display,
    folder: c.folder,
    disposition: c.disposition,
    builtin: c.builtin,
    enabled: c.enabled,
    is_virtual: c.is_virtual,
    absolute_path: absolute,
    routes: c.enabled && c.disposition === 'move' && !c.is_virtual,
    recycle_refusal: c.code === 'unsure' ? unsureNote : c.code === 'unknown' ? unknownNote : '',
    auto_recycle: c.auto_recycle,
    auto_recycle_refusal: autoNotes[c.code] ?? '',
    auto_recycled: 0,
    auto_recycle_skipped: 0,
    auto_recycled_since_armed: 0,
    auto_recycle_skipped_since_armed: 0,
  };
}

function named(code: unknown): Category {
  const c = categories.find((x) => x.code === code);
  if (!c) throw new Error(`Orrerium has no category called “${String(code)}”.`);
  return c;
}

// The photos waiting to be looked at, each with the kind it is filed as.
interface Waiting {
  photo_id: number;
  name: string;
  score: number;
  bytes: number;
  taken_at: string;
  kind: string;
  guessed_kind: string;
  sort_verdict: string;
  why: string[];
  why_kind: string[];
  protections: string[];
}

const why = {
  screenshot: ['The picture has the exact size of a phone screen.', 'A status bar runs along its top edge.'],
  meme: ['Large white letters with a black outline sit above and below the picture.', 'The picture has been saved and shared many times.'],
  unsure: ['Some text is printed over the picture.', 'It was taken by a camera, not captured from a screen.'],
};

const waiting: Waiting[] = [];
(() => {
  const make = (id: number, name: string, kind: string, guessed: string, score: number) =>
    waiting.push({
      photo_id: id,
      name,
      score,
      bytes: 180_000 + ((id * 7919) % 2_400_000),
      taken_at: `2024-0${1 + (id % 9)}-1${id % 9} 1${id % 10}:2${id % 6}:00`,
      kind,
      guessed_kind: guessed,
      sort_verdict: '',
      why: why[guessed as keyof typeof why] ?? why.unsure,
      why_kind: (why[guessed as keyof typeof why] ?? []).slice(0, 1),
      protections: guessed === 'unsure' ? ['It has a camera make and model, which photographs usually have.'] : [],
    });
  for (let i = 0; i < 9; i++) make(9101 + i, `IMG_20240${3 + (i % 6)}1${i}_0${i}4512.jpg`, 'unsure', i % 2 ? 'meme' : 'screenshot', 88 - i);
  for (let i = 0; i < 7; i++) make(9201 + i, `Screenshot_2024-0${2 + i}-11-10-3${i}-12.png`, 'screenshots', 'screenshot', 99 - i);
  for (let i = 0; i < 6; i++) make(9301 + i, `received_${1043 + i * 17}.jpeg`, 'memes', 'meme', 97 - i);
})();

const kindOfCode: Record<string, string> = { others: 'others', memes: 'memes', screenshots: 'screenshots', unsure: 'unsure', boarding_passes: 'boarding_passes', tickets: 'tickets', unknown: 'unknown' };
const verdictKind: Record<string, string> = { photo: 'others', meme: 'memes', screenshot: 'screenshots', boarding_pass: 'boarding_passes', ticket: 'tickets' };

// Where a photo of the gallery was moved with the move-to picker; absent means Photographs.
const movedGallery = new Map<number, string>();

interface Move {
  photo_id: number;
  from: string;
  to: string;
  gallery: boolean;
}
const batches = new Map<number, Move[]>();
// Far from the batches other pages of the preview number, so that an undo finds its own.
let nextBatch = 7001;
const corrections: { guessed_kind: string; chosen_kind: string }[] = [
  { guessed_kind: 'screenshot', chosen_kind: 'screenshot' },
  { guessed_kind: 'meme', chosen_kind: 'photo' },
];
let learningOn = true;
let resetAt = 0;

function queueOf(kind: unknown): Waiting[] {
  const k = kind === 'memes' ? 'memes' : kind === 'screenshots' ? 'screenshots' : 'unsure';
  return waiting.filter((w) => w.kind === k).sort((a, b) => b.score - a.score || b.photo_id - a.photo_id);
}

function thumbOf(id: number) {
  return previewThumb(id);
}

function file(ids: number[], code: string) {
  const moves: Move[] = [];
  let unchanged = 0;
  const errors: string[] = [];
  for (const id of ids) {
    const w = waiting.find((x) => x.photo_id === id);
    if (w) {
      if (w.kind === code) {
        unchanged += 1;
        continue;
      }
      moves.push({ photo_id: id, from: w.kind, to: code, gallery: false });
      corrections.push({ guessed_kind: w.guessed_kind, chosen_kind: Object.keys(verdictKind).find((v) => verdictKind[v] === code) ?? code });
      w.kind = code;
      continue;
    }
    const g = previewState.photos.find((p) => p.id === id);
    if (!g) {
      errors.push(`There is no photo ${id} in the catalog.`);
      continue;
    }
    const from = movedGallery.get(id) ?? 'others';
    if (from === code) {
      unchanged += 1;
      continue;
    }
    moves.push({ photo_id: id, from, to: code, gallery: true });
    if (code === 'others') movedGallery.delete(id);
    else movedGallery.set(id, code);
  }
  let batch = 0;
  if (moves.length > 0) {
    batch = nextBatch++;
    batches.set(batch, moves);
  }
  return { moved: moves.length, unchanged, errors, batch };
}

function targets() {
  return categories
    .filter((c) => c.enabled && c.code in kindOfCode)
    .map((c) => ({ code: c.code, display: c.display, library: c.code === 'others', builtin: c.builtin }));
}

function learning() {
  const counted = corrections.length - resetAt;
  return {
    enabled: learningOn,
    corrections: counted,
    corrections_total: corrections.length,
    reset_at_id: resetAt,
    note: learningOn
      ? 'Orrerium uses your decisions to weigh the evidence next time it sorts.'
      : 'Orrerium keeps your decisions but does not use them while learning is off.',
    kind_weights: [
      { says: 'The picture has the exact size of a phone screen.', shipped: 1.4, learned: 1.6, examples: 4, called_screenshot: 3, called_meme: 1 },
      { says: 'Large letters sit over the picture.', shipped: -1.1, learned: -1.1, examples: 0, called_screenshot: 0, called_meme: 0 },
    ],
    restraint: [{ says: 'It has a camera make and model.', shipped_points: 12, penalty: 0, taken_back: 0, examples: 2 }],
    kind_agreement_shipped: { right: 5, total: 7 },
    kind_agreement_learned: counted > 0 ? { right: 6, total: 7 } : undefined,
    kind_applied: learningOn && counted > 0,
    restraint_applied: false,
  };
}

// The rapid deck: the gallery's photographs that no category holds, a page at a time.
function deck(args: Record<string, unknown>) {
  root();
  const offset = Math.max(0, Number(args.offset) || 0);
  const limit = Math.min(400, Math.max(1, Number(args.limit) || 60));
  const open = previewState.photos.filter((p) => !p.is_video && !p.raw_linked && !movedGallery.has(p.id));
  const cards = open.slice(offset, offset + limit).map((p) => ({
    photo_id: p.id,
    name: p.name,
    thumb: p.thumb,
    path: p.full,
    taken_at: p.taken_at,
    in_folder: p.full.slice(0, p.full.lastIndexOf('/')),
    guessed: 'photo',
    score: (p.id * 37) % 60,
    why: p.id % 3 === 0 ? ['It was taken by a camera, not captured from a screen.'] : [],
  }));
  return {
    choices: targets(),
    cards,
    scope: String(args.scope ?? 'others'),
    scope_display: 'Photographs',
    remaining: Math.max(0, open.length - offset),
    skipped: previewState.photos.filter((p) => p.is_video || p.raw_linked).length,
    taught: corrections.length,
    survives_rebuild: false,
  };
}

// The shared registry of the preview: any code connects, and names are added in memory.
const registry = { enrolled: false, rows: [] as { slug: string; name: string; root: string; created_on: string }[], lastFetch: null as number | null };
const suggestions: { day: string; name: string }[] = [];

function undoMine(a: Record<string, unknown>) {
  const batch = Number(a.batch);
  const moves = batches.get(batch);
  if (!moves) throw new Error('There is nothing to undo.');
  for (const m of [...moves].reverse()) {
    if (m.gallery) {
      if (m.from === 'others') movedGallery.delete(m.photo_id);
      else movedGallery.set(m.photo_id, m.from);
    } else {
      const w = waiting.find((x) => x.photo_id === m.photo_id);
      if (w) w.kind = m.from;
    }
  }
  batches.delete(batch);
  return { moved: moves.length, unchanged: 0, errors: [], batch };
}

const answersHere: Record<string, (a: Record<string, unknown>) => unknown> = {
  categories_list: () => {
    root();
    return categories.map(view);
  },
  category_set_disposition: (a) => {
    root();
    if (!['keep', 'move', 'recycle'].includes(String(a.disposition))) throw new Error(`“${String(a.disposition)}” is not one of keep, move or recycle.`);
    const c = named(a.code);
    if (a.disposition === 'move' && c.is_virtual) throw new Error(`“${c.display}” describes what a file IS, not where it goes, so it has no folder to move anything into.`);
    c.disposition = String(a.disposition);
    return view(c);
  },
  category_set_folder: (a) => {
    root();
    const c = named(a.code);
    const folder = String(a.folder ?? '').trim();
    if (c.is_virtual) throw new Error(`“${c.display}” describes what a file IS, not where it goes. It has no folder.`);
    if (!folder) throw new Error(`“${c.display}” has to go somewhere. Give it a folder name, or set it to “keep” if you want its photos left where they are.`);
    if (folder.startsWith('/') || folder.includes(':')) throw new Error('A category folder is a name inside your library, not a full path — that is what keeps a route on the same drive as your pictures.');
    if (folder.split(/[\\/]/).includes('..')) throw new Error('A category folder cannot climb out of your library.');
    c.folder = folder;
    return view(c);
  },
  category_set_auto_recycle: (a) => {
    root();
    const c = named(a.code);
    if (a.on === true && autoNotes[c.code]) throw new Error(autoNotes[c.code]);
    c.auto_recycle = a.on === true;
    return view(c);
  },
  categories_recycle_preflight: (a) =>
    (Array.isArray(a.photoIds) ? a.photoIds : []).map((id) => {
      const w = waiting.find((x) => x.photo_id === id);
      const refusal = w?.kind === 'unsure' ? unsureNote : '';
      return { photo_id: id, allowed: refusal === '', refusal };
    }),
  category_keys_get: () => ({
    authority: {
      version: 1,
      order_rule: 'most used first',
      assignments: [
        { code: 'others', key: 'KeyP' },
        { code: 'screenshots', key: 'KeyS' },
        { code: 'memes', key: 'KeyM' },
        { code: 'unsure', key: 'KeyU' },
        { code: 'boarding_passes', key: 'KeyB' },
        { code: 'tickets', key: 'KeyT' },
        { code: 'unknown', key: 'KeyX' },
      ],
    },
    problem: '',
  }),
  sorting_status: () => {
    root();
    const count = (k: string) => waiting.filter((w) => w.kind === k).length;
    const last = [...batches.keys()].pop() ?? null;
    return {
      memes_dir: view(named('memes')).absolute_path,
      screenshots_dir: view(named('screenshots')).absolute_path,
      unsure_dir: view(named('unsure')).absolute_path,
      screenshots_dir_exists: true,
      unsure_dir_exists: true,
      unsure_count: count('unsure'),
      screenshot_count: count('screenshots'),
      meme_count: count('memes'),
      move_threshold: Number(previewState.settings.meme_move_threshold ?? 98),
      unsure_band: Number(previewState.settings.unsure_band ?? 0),
      corrections: corrections.length,
      corrections_disagreed: corrections.filter((c) => c.guessed_kind !== c.chosen_kind).length,
      last_batch: last,
      last_batch_count: last === null ? 0 : (batches.get(last)?.length ?? 0),
    };
  },
  sorting_queue: (a) => {
    const r = root();
    const all = queueOf(a.kind);
    const offset = Math.max(0, Number(a.offset) || 0);
    const limit = Math.min(2000, Math.max(1, Number(a.limit) || 1));
    return {
      total: all.length,
      items: all.slice(offset, offset + limit).map((w) => ({
        photo_id: w.photo_id,
        name: w.name,
        score: w.score,
        bytes: w.bytes,
        taken_at: w.taken_at,
        thumb: thumbOf(w.photo_id),
        path: `${r}/${named(w.kind).folder}/${w.name}`,
        routed_kind: w.kind,
        guessed_kind: w.guessed_kind,
        sort_verdict: w.sort_verdict,
        why: w.why,
        why_kind: w.why_kind,
        protections: w.protections,
        reasons: '',
      })),
    };
  },
  sorting_corrections: () => {
    const pairs = new Map<string, { guessed_kind: string; chosen_kind: string; count: number }>();
    for (const c of corrections) {
      const key = `${c.guessed_kind}>${c.chosen_kind}`;
      const at = pairs.get(key) ?? { ...c, count: 0 };
      at.count += 1;
      pairs.set(key, at);
    }
    return [...pairs.values()].sort((a, b) => b.count - a.count);
  },
  sorting_decide: (a) => {
    root();
    const ids = Array.isArray(a.photoIds) ? a.photoIds.map(Number) : [];
    if (ids.length === 0) throw new Error('Nothing selected.');
    if (a.kind === 'unsure') throw new Error('Choose a picture, a meme or a screenshot.');
    return file(ids, verdictKind[String(a.kind)] ?? 'others');
  },
  reclassify_targets: () => {
    root();
    return targets();
  },
  reclassify_photo: (a) => {
    root();
    const c = named(a.categoryCode);
    if (!c.enabled) throw new Error(`“${c.display}” is switched off, so nothing is filed there. Turn it back on under Settings, then try again.`);
    const outcome = file([Number(a.photoId)], c.code);
    if (outcome.errors.length > 0) throw new Error(outcome.errors[0]);
    return outcome;
  },
  memes_undo_move: undoMine,
  rapid_page_size: () => 60,
  rapid_deck: deck,
  learning_status: () => {
    root();
    return learning();
  },
  learning_set_enabled: (a) => {
    learningOn = a.enabled === true;
    return learning();
  },
  learning_reset: () => {
    resetAt = corrections.length;
    return learning();
  },
  category_store_view: () => {
    root();
    const entry = (code: string, depot: string, display: string, folder: string, description: string, locked: boolean) => ({
      category_code: code,
      depot_id: depot,
      display_name: display,
      folder_name: folder,
      version: '0.0.01',
      description,
      licence: 'proprietary-tiberonworks',
      kind: 'rules',
      size_bytes: 0,
      locked,
      default_enabled: true,
      brains: { state: 'rules_only' },
    });
    return [
      entry('others', 'cat-photographs', 'Photographs', '', 'Ordinary pictures: the library itself.', true),
      entry('screenshots', 'cat-screenshots', 'Screenshots', 'Screenshots', 'Pictures captured from a phone or computer screen.', false),
      entry('memes', 'cat-memes', 'Memes', 'Memes', 'Shared images with captions laid over them.', false),
      entry('anime', 'cat-anime', 'Anime & Animated', 'Anime', 'Drawn and animated pictures.', false),
      entry('unknown', 'cat-unknown', 'Unknown', 'Unknown', 'Photos you looked at and could not say what they are.', true),
    ];
  },
  category_store_online_state: () => 'absent',
  category_store_suggestions: () => {
    root();
    return [...suggestions];
  },
  category_registry_status: () => ({
    enrolled: registry.enrolled,
    app: registry.enrolled ? 'app-preview' : null,
    online: registry.enrolled ? 'live' : 'absent',
    last_fetch_unix: registry.lastFetch,
  }),
  category_registry_enrol: (a) => {
    if (!String(a.operatorToken ?? '').trim()) throw new Error('Type the enrolment code first.');
    const created = !registry.enrolled;
    registry.enrolled = true;
    registry.lastFetch = Math.floor(Date.now() / 1000);
    if (registry.rows.length === 0) registry.rows.push({ slug: 'uk-rail', name: 'UK Rail Tickets', root: 'Boarding Passes', created_on: '2026-11-02' });
    return { status: 'enrolled', app: 'app-preview', created };
  },
  category_registry_list: () => {
    if (!registry.enrolled)
      return {
        verdict: { status: 'offline', reason: 'Orrerium has not enrolled with the shared category registry yet. Type the enrolment code in Settings first.' },
        rows: [],
      };
    registry.lastFetch = Math.floor(Date.now() / 1000);
    return { verdict: { status: 'ok', rows: registry.rows }, rows: registry.rows };
  },
  category_registry_create: (a) => {
    if (!registry.enrolled) return { status: 'offline', reason: 'Orrerium has not enrolled with the shared category registry yet. Type the enrolment code in Settings first.' };
    const name = String(a.name ?? '').trim();
    const same = registry.rows.find((r) => r.name.toLowerCase() === name.toLowerCase());
    if (same) return { status: 'offer', slug: same.slug };
    const row = { slug: name.toLowerCase().replace(/[^a-z0-9]+/g, '-'), name, root: String(a.root), created_on: '2026-12-19' };
    registry.rows.push(row);
    return { status: 'created', ...row };
  },
  analytics_note_feature_used: () => null,
};
registerPreviewAnswers(answersHere);

// Sending a photo of the Screenshots or Memes queue to the Trash.
function recycleMine(a: Record<string, unknown>) {
  root();
  const ids = (Array.isArray(a.photoIds) ? a.photoIds : []).map(Number);
  if (ids.length === 0) throw new Error('Nothing selected.');
  let bytes = 0;
  for (const id of ids) {
    const at = waiting.findIndex((w) => w.photo_id === id);
    if (at < 0) continue;
    if (waiting[at].kind === 'unsure') throw new Error(unsureNote);
    bytes += waiting[at].bytes;
    waiting.splice(at, 1);
  }
  return finishJobSoon({ photos_removed: ids.length, files_recycled: ids.length, bytes_freed: bytes, errors: [], error_count: 0 });
}

const mine = (a: Record<string, unknown>) => {
  const ids = (Array.isArray(a.photoIds) ? a.photoIds : []).map(Number);
  return ids.length > 0 && ids.every((id) => waiting.some((w) => w.photo_id === id));
};

let installed = false;

/**
 * Puts the sorting answers of the commands other pages of the preview answer too in front of
 * theirs (once per page load, when a sorting view opens): a move batch, a decision or a
 * recycle of this module's photos is answered here, any other goes on to the answer that
 * was there before.
 */
export function installSortingPreview(): void {
  if (installed) return;
  installed = true;
  const before = { undo: registeredAnswer('memes_undo_move'), decide: registeredAnswer('sorting_decide'), recycle: registeredAnswer('recycle_memes') };
  const decide = answersHere.sorting_decide;
  registerPreviewAnswers({
    memes_undo_move: (a) => (batches.has(Number(a.batch)) || !before.undo ? undoMine(a) : before.undo(a)),
    sorting_decide: (a) => (mine(a) || !before.decide ? decide(a) : before.decide(a)),
    recycle_memes: (a) => (mine(a) || !before.recycle ? recycleMine(a) : before.recycle(a)),
  });
}

if (!registeredAnswer('recycle_memes')) registerPreviewAnswers({ recycle_memes: recycleMine });

// For the review dialogs of Steward's guesses: they file gallery photos the way this module
// does, so that a move made there is put back by the same undo and seen by the Sorting page.

/** Files photos into a category, as the rapid deck does; the answer carries the move batch. */
export function previewFileGallery(ids: number[], code: string) {
  return file(ids, code);
}

/** Whether a gallery photo was filed into a category. */
export function previewFiledGallery(id: number): boolean {
  return movedGallery.has(id);
}

/** The categories a photo can be filed into, "others" first, the first nine with keys. */
export function previewCategoryChoices() {
  const usable = categories.filter((c) => c.enabled && !['raw', 'non_raw', 'unknown'].includes(c.code) && (c.code === 'others' || c.folder.trim() !== ''));
  usable.sort((a, b) => (a.code === 'others' ? -1 : b.code === 'others' ? 1 : 0));
  const teaching = ['others', 'memes', 'screenshots', 'unsure'];
  const out = usable.map((c, i) => ({ code: c.code, display: c.display, key: i < 9 ? i + 1 : null, library: c.code === 'others', unknown: false, teaches: teaching.includes(c.code) }));
  const unknown = categories.find((c) => c.code === 'unknown');
  if (unknown) out.push({ code: 'unknown', display: unknown.display, key: 0, library: false, unknown: true, teaches: false });
  return out;
}
