// The browser preview's answers for Steward's review dialogs and its settings: the sorter's
// guess for every photograph of the made-up library, photograph labels as undoable steps,
// deletion marks, the model, the statistics, the sharing status and reading text. Moves go
// through the sorting preview, so that its undo and the Sorting page see them. Nothing here
// touches a file; reloading the page starts it afresh.

import { registerPreviewAnswers, registeredAnswer } from './answers';
import { finishJobSoon } from './jobs';
import { previewCategoryChoices, previewFileGallery, previewFiledGallery } from './sorting';
import { previewState, seedPreview } from './state';

const THRESHOLD = 98;
const confirmed = new Set<number>();
const marks = new Set<number>();
const steps = new Map<number, number[]>();
let nextStep = 9001;
let taught = 6;
let model = { current: '0.5.0', previous: '0.4.0' as string | null, trained: 18_240 };
const read = new Set<number>();

function library(): string {
  const r = previewState.settings.library_root;
  if (!r) throw new Error('Open a vault first.');
  seedPreview();
  return r;
}

// Every fifth photograph looks like a meme to Steward and every seventh like a screenshot;
// it has no reason to move the others.
function guessOf(id: number): { code: string; display: string; score: number | null; why: string[] } {
  if (id % 5 === 0) return { code: 'memes', display: 'Memes', score: 60 + (id % 40), why: ['Large letters sit over the picture.'] };
  if (id % 7 === 0) return { code: 'screenshots', display: 'Screenshots', score: 55 + (id % 45), why: ['The picture has the exact size of a phone screen.'] };
  return { code: 'others', display: 'Photographs', score: null, why: [] };
}

// RAW files are never sorted by hand.
const rawName = /\.(cr2|cr3|crw|nef|nrw|arw|dng|raf|orf|rw2|pef|srw)$/i;

function waiting() {
  return previewState.photos
    .filter((p) => !p.is_video && !p.raw_linked && !rawName.test(p.name) && !previewFiledGallery(p.id) && !confirmed.has(p.id) && !marks.has(p.id))
    .sort((a, b) => (a.taken_at === b.taken_at ? b.id - a.id : a.taken_at < b.taken_at ? 1 : -1));
}

function deck(a: Record<string, unknown>) {
  library();
  const pile = waiting().map((p) => ({ p, g: guessOf(p.id) }));
  const tabs: { code: string; display: string; count: number }[] = [];
  for (const { g } of pile) {
    const tab = tabs.find((t) => t.code === g.code);
    if (tab) tab.count += 1;
    else tabs.push({ code: g.code, display: g.display, count: 1 });
  }
  tabs.sort((x, y) => (x.code === 'others' ? 1 : 0) - (y.code === 'others' ? 1 : 0) || (x.display < y.display ? -1 : x.display > y.display ? 1 : 0));
  const asked = String(a.category ?? '');
  const category = tabs.find((t) => t.code === asked)?.code ?? tabs[0]?.code ?? '';
  const mine = pile.filter(({ g }) => g.code === category);
  const offset = Math.min(mine.length, Math.max(0, Math.trunc(Number(a.offset) || 0)));
  const limit = Math.min(500, Math.max(1, Math.trunc(Number(a.limit) || 1)));
  return {
    tabs,
    category,
    total: mine.length,
    offset,
    items: mine.slice(offset, offset + limit).map(({ p, g }) => ({
      photo_id: p.id,
      name: p.name,
      thumb: p.thumb,
      path: p.full,
      taken_at: p.taken_at,
      guess_code: g.code,
      guess_display: g.display,
      score: g.score,
      threshold: g.score === null ? null : THRESHOLD,
      why: g.why,
    })),
    choices: previewCategoryChoices(),
  };
}

function reviewFile(a: Record<string, unknown>) {
  library();
  const id = Number(a.photoId);
  const code = String(a.categoryCode ?? '');
  const choice = previewCategoryChoices().find((c) => c.code === code);
  if (!choice) throw new Error(`Orrerium has no category “${code}” to file into.`);
  if (!waiting().some((p) => p.id === id)) throw new Error('That photo is no longer waiting to be sorted, so it was left as it is.');
  const guess = guessOf(id);
  const outcome = previewFileGallery([id], code);
  if (outcome.errors.length > 0) throw new Error(outcome.errors[0]);
  if (choice.teaches) taught += 1;
  return {
    moved: outcome.moved,
    batch: outcome.batch || null,
    undoable: outcome.batch > 0,
    taught: choice.teaches,
    agreed: guess.code === 'others' ? null : guess.code === code,
    display: choice.display,
  };
}

function accept(a: Record<string, unknown>) {
  library();
  const pile = waiting();
  const asked = Array.isArray(a.photoIds) ? a.photoIds.map(Number) : null;
  const refused: { name: string; why: string }[] = [];
  const taken = asked ? pile.filter((p) => asked.includes(p.id)) : pile.filter((p) => guessOf(p.id).code === 'others');
  if (asked) {
    for (const id of asked) {
      if (taken.some((p) => p.id === id)) continue;
      const photo = previewState.photos.find((p) => p.id === id);
      refused.push(
        photo
          ? { name: photo.name, why: 'It is no longer waiting to be sorted, so it was left as it is.' }
          : { name: `photo ${id}`, why: `There is no photo ${id} in the catalog.` },
      );
    }
  }
  if (taken.length === 0) return { stamped: 0, refused, reversible: 0, stack_id: null };
  const stack = nextStep++;
  steps.set(
    stack,
    taken.map((p) => p.id),
  );
  for (const p of taken) confirmed.add(p.id);
  taught += taken.length;
  return { stamped: taken.length, refused, reversible: taken.length, stack_id: stack };
}

function unstamp(a: Record<string, unknown>) {
  const ids = steps.get(Number(a.stackId));
  if (!ids) throw new Error('Nothing to go back to yet.');
  steps.delete(Number(a.stackId));
  for (const id of ids) confirmed.delete(id);
  taught = Math.max(0, taught - ids.length);
  return ids.length;
}

function mark(a: Record<string, unknown>) {
  library();
  const id = Number(a.photoId);
  if (!previewState.photos.some((p) => p.id === id)) throw new Error(`There is no photo ${id} in the catalog.`);
  marks.add(id);
  return marks.size;
}

const modelStatus = () => ({
  domain: 'orrerium.sort',
  channel: 'steward',
  manifest_url: 'https://relay.example/depot/steward/latest.json',
  key_pinned: true,
  feature_schema_version: 1,
  vocabulary_id: 'preview',
  installed_version: model.current,
  installed_manifest_seq: 3,
  installed_at_unix: 1_765_000_000,
  trained_on_events: model.trained,
  previous_version: model.previous,
  last_refusal: null,
  last_refusal_at_unix: null,
  disclosure:
    'Looking for an improved Steward. Orrerium only asks when you tell it to — never on its own, and never on a timer. The demo never asks anyone.',
  sentence: model.previous
    ? `Base ${model.current} installed, previous ${model.previous} available to go back to. Your own corrections still outrank both.`
    : `Base ${model.current} installed. There is no previous base to go back to. This is the first one. Your own corrections still outrank it.`,
});

function rollback() {
  if (!model.previous) {
    return {
      status: 'nothing_to_roll_back_to',
      note: 'There is no earlier base model on this computer to go back to. Orrerium keeps exactly one previous version, and there has not been a second one yet.',
    };
  }
  model = { current: model.previous, previous: null, trained: 12_400 };
  return {
    status: 'rolled_back',
    model_version: model.current,
    note: 'The previous base model is in use again. Nothing you taught Steward was touched. Your own corrections were never part of the base model, and they still outrank it.',
  };
}

const stats = () => ({
  steward: {
    domain: 'orrerium.sort',
    steward_version: '0.0.6',
    enabled: true,
    corrections: taught,
    corrections_total: taught,
    forgotten: 0,
    reset_at: 0,
    min_corrections: 20,
    to_min_corrections: Math.max(0, 20 - taught),
    axis_applied: taught >= 20,
    restraint_applied: false,
    note:
      taught >= 20
        ? 'Steward uses what your decisions taught it about which folder a picture belongs in.'
        : 'Steward keeps your decisions and starts using them once there are enough to check against.',
    agreement: [
      {
        half: 'axis',
        judges: 'which folder something belongs in',
        shipped: { right: 5, total: 7 },
        learned: taught >= 20 ? { right: 6, total: 7 } : null,
        applied: taught >= 20,
      },
      { half: 'restraint', judges: 'how readily it moves anything at all', shipped: null, learned: null, applied: false },
    ],
    moved_evidence: [],
    moved_signals: [],
    series_available: false,
    taught: [],
    outcomes: [],
    last_taught: null,
  },
  library: Boolean(previewState.settings.library_root),
  by_kind: [],
  by_source: [],
  overruled: 2,
  confirmed: Math.max(0, taught - 2),
  context_available: true,
});

const sharingOn = () => previewState.settings.steward_sharing === true;

function ocrStatus() {
  library();
  const eligible = previewState.photos.filter((p) => !p.is_video && !p.raw_linked && !rawName.test(p.name)).length;
  const scanned = Math.min(eligible, read.size);
  return {
    capability: { available: true, languages: ['eng'], engine_language: 'eng', max_image_dimension: 10_000, detail: '' },
    install_hint: 'the Debian package tesseract-ocr-<language> (for English: sudo apt install tesseract-ocr-eng)',
    eligible,
    scanned,
    with_text: Math.round(scanned / 4),
    remaining: Math.max(0, eligible - scanned),
    on_import_effective: false,
    perf_mode: String(previewState.settings.perf_mode ?? 'balanced'),
  };
}

function ocrScan() {
  library();
  const todo = previewState.photos.filter((p) => !p.is_video && !p.raw_linked && !rawName.test(p.name) && !read.has(p.id));
  for (const p of todo) read.add(p.id);
  return finishJobSoon({ phase: 'ocr_scan', read: todo.length, with_text: Math.round(todo.length / 4), unreadable: 0, remaining: 0 }, 'ocr_scan');
}

const disclosure = () => ({
  alpha: true,
  release_flag: 'TRAINING_PHOTOS_ALPHA_FLAG',
  fields: [
    { key: 'category', label: 'The category you chose', example: 'Screenshot', why: 'the answer being learned.' },
    { key: 'signals_fired', label: 'Which of its own clues were true', example: 'no_exif, png_large', why: "the sorter's reasoning, by clue name." },
    { key: 'confidence_bucket', label: 'How sure it was — as a band, never the number', example: '60–80%', why: 'the exact number never leaves.' },
    { key: 'day', label: 'The day', example: '2026-09-08', why: 'the day only, never the time of day.' },
  ],
  never_line: 'Never a name, a file path, or the picture itself.',
  confidence_buckets: ['under 20%', '20–40%', '40–60%', '60–80%', '80–95%', '95% or more'],
  confidence_example: '60–80%',
  confidence_example_score: 0.72,
  share_phrase: 'SHARE',
  lesson_sharing_on: sharingOn(),
  photos_on: previewState.settings.training_photos_opt_in === true,
  doc_path: 'Help › What leaves this computer',
});

function photosSet(a: Record<string, unknown>) {
  const on = a.on === true;
  if (on && String(a.confirm ?? '').trim() !== 'SHARE') throw new Error('Type SHARE to confirm. Nothing was turned on, and nothing was sent.');
  previewState.settings = { ...previewState.settings, training_photos_opt_in: on };
  return on;
}

const table: Record<string, (a: Record<string, unknown>) => unknown> = {
  steward_review_deck: deck,
  steward_review_file: reviewFile,
  steward_accept_photograph_guesses: accept,
  steward_unstamp: unstamp,
  steward_mark: mark,
  steward_unmark: (a) => {
    marks.delete(Number(a.photoId));
    return marks.size;
  },
  steward_marks_count: () => marks.size,
  steward_model_status: modelStatus,
  steward_model_check: () => ({ status: 'nothing_published', note: 'No Steward model has been published yet. Nothing changed.' }),
  steward_model_rollback: rollback,
  steward_stats: stats,
  ocr_status: ocrStatus,
  ocr_scan_start: ocrScan,
  training_consent_disclosure: disclosure,
  training_photos_set: photosSet,
};

// Commands Sort the Others' made-up pile answers too: while a dialog or screen of these is
// open, they are answered over these photos, so a count the dialog shows is the one it gets.
const sharedWithThePile = [
  'steward_accept_photograph_guesses',
  'steward_unstamp',
  'steward_mark',
  'steward_unmark',
  'steward_marks_count',
];

let installed = false;

/**
 * Registers these answers; a command another page of the preview answers already keeps its
 * answer, but for the ones shared with Sort the Others' pile, which are put back each time.
 */
export function installStewardPreview(): void {
  registerPreviewAnswers(Object.fromEntries(sharedWithThePile.map((name) => [name, table[name]])));
  if (installed) return;
  installed = true;
  const fresh = Object.fromEntries(Object.entries(table).filter(([name]) => !registeredAnswer(name)));
  registerPreviewAnswers(fresh);
}
