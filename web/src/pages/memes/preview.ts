// The browser preview's answers for the Memes page, on a made-up library: photos the router
// moved into the memes, screenshots and Unsure folders, a few archived ones, flagged photos
// still in the library, the finds of an earlier folder scan, and a move log that Undo puts
// back. Scans, rescans and "Process all" run as simulated jobs; nothing leaves the page.

import { registerPreviewAnswers, registeredAnswer } from '../../lib/preview/answers';
import { finishJobSoon, simulateJob } from '../../lib/preview/jobs';
import { previewThumb } from '../../lib/preview/state';
import type { FlaggedMemeRow, MemeCandidateRow, MoveOutcome, ReviewedMemeRow } from './memes';

const lib = '/media/you/Photos/Photo Library';

interface Photo extends ReviewedMemeRow {
  routed_at: string | null;
  not_a_meme: boolean;
  sort_verdict: string | null;
}

const why: Record<string, string> = {
  text_density: 'Much of the picture is printed text',
  caption_band: 'A caption band across the top or bottom',
  flat_colour: 'Large flat areas of colour, as drawn or pasted pictures have',
  status_bar: 'A phone status bar along the top edge',
};
const words = (reasons: string) => reasons.split(',').filter((c) => c in why).map((c) => why[c]);

function photo(id: number, name: string, score: number, reasons: string, kind: string | null, archived = false): Photo {
  const folder = archived ? 'Memes Archive' : kind === 'screenshots' ? 'Screenshots' : kind === 'unsure' ? 'Unsure' : kind ? 'Memes' : '2025/11';
  return {
    photo_id: id,
    name,
    score,
    reasons,
    why: words(reasons),
    bytes: 180_000 + ((id * 7919) % 900_000),
    taken_at: `2025-${String(1 + (id % 12)).padStart(2, '0')}-${String(1 + (id % 27)).padStart(2, '0')} 12:00:00`,
    thumb: previewThumb(id),
    path: `${folder}/${name}`,
    archived,
    routed_kind: archived ? null : kind,
    routed_at: kind && !archived ? '2026-03-08 09:12:00' : null,
    not_a_meme: false,
    sort_verdict: null,
  };
}

const names = ['drake_format.jpg', 'when_the_code_compiles.png', 'distracted_bf.jpg', 'cat_keyboard.gif', 'this_is_fine.png', 'galaxy_brain.jpg'];
const photos: Photo[] = [];
let next = 501;
for (let i = 0; i < 18; i++) photos.push(photo(next++, names[i % names.length].replace('.', `_${i + 1}.`), 99 - (i % 4), '#meme,text_density,caption_band', 'memes'));
for (let i = 0; i < 4; i++) photos.push(photo(next++, `Screenshot_2025-10-0${i + 1}.png`, 99, '#screenshot,status_bar,text_density', 'screenshots'));
for (let i = 0; i < 3; i++) photos.push(photo(next++, `IMG_40${i + 10}.JPG`, 90, '#unsure,flat_colour', 'unsure'));
for (let i = 0; i < 5; i++) photos.push(photo(next++, `reaction_${i + 1}.webp`, 98, '#meme,flat_colour', null, true));
const flaggedScores = [99, 98, 90, 86, 80, 76, 72];
for (let i = 0; i < 7; i++) photos.push(photo(next++, `PXL_2025110${i}_1200.jpg`, flaggedScores[i], '#meme,flat_colour', null));

let candidates: MemeCandidateRow[] = [
  { id: 1, path: '/home/you/Downloads/wojak_v2.png', bytes: 240_113, score: 96, reasons: 'text_density,caption_band', why: [], scanned_at: '2026-03-07 20:15:00', file_exists: true, in_library: false },
  { id: 2, path: '/home/you/Downloads/loss.jpg', bytes: 88_020, score: 91, reasons: 'flat_colour', why: [], scanned_at: '2026-03-07 20:15:00', file_exists: true, in_library: false },
  { id: 3, path: '/home/you/Downloads/old_meme.gif', bytes: 412_000, score: 88, reasons: 'caption_band', why: [], scanned_at: '2026-03-07 20:15:00', file_exists: false, in_library: false },
  { id: 4, path: `${lib}/2024/02/IMG_2290.JPG`, bytes: 1_902_000, score: 80, reasons: 'text_density', why: [], scanned_at: '2026-03-07 20:15:00', file_exists: true, in_library: true },
].map((c) => ({ ...c, why: words(c.reasons) }));

interface Move {
  batch: number;
  action: string;
  id: number;
  before: Omit<Photo, 'why'>;
  undone: boolean;
}
const moves: Move[] = [];
let batches = 3;
// The router's own last run: it moved the first twelve memes here.
for (const p of photos.slice(0, 12)) moves.push({ batch: batches, action: 'route', id: p.photo_id, before: { ...p, routed_kind: null, routed_at: null, path: `2025/11/${p.name}` }, undone: false });

const routed = () => photos.filter((p) => p.routed_at !== null);
const archivedList = () => photos.filter((p) => p.archived);
const flagged = () => photos.filter((p) => !p.not_a_meme && p.routed_at === null && !p.archived && p.score >= 70);
const byScore = (a: Photo, b: Photo) => b.score - a.score || b.photo_id - a.photo_id;
const find = (id: number) => photos.find((p) => p.photo_id === id);
const ids = (a: Record<string, unknown>, key = 'photoIds') => (Array.isArray(a[key]) ? (a[key] as unknown[]).map(Number) : []);
const page = <T>(list: T[], a: Record<string, unknown>, cap: number) => {
  const offset = Math.max(0, Number(a.offset) || 0);
  const limit = Math.min(cap, Math.max(1, Number(a.limit) || 1));
  return list.slice(offset, offset + limit);
};

function openBatch(): number | null {
  const open = moves.filter((m) => !m.undone);
  return open.length ? Math.max(...open.map((m) => m.batch)) : null;
}

function record(batch: number, action: string, p: Photo): void {
  const { why: _why, ...before } = p;
  moves.push({ batch, action, id: p.photo_id, before: { ...before }, undone: false });
}

function status() {
  const batch = openBatch();
  const open = moves.filter((m) => m.batch === batch && !m.undone);
  const tally = new Map<string, number>();
  for (const m of open) tally.set(m.action, (tally.get(m.action) ?? 0) + 1);
  const top = [...tally.entries()].sort((a, b) => b[1] - a[1])[0];
  return {
    flag_threshold: 70,
    move_threshold: 98,
    auto_route: true,
    memes_dir: `${lib}/Memes`,
    memes_dir_exists: true,
    archive_dir: `${lib}/Memes Archive`,
    archive_dir_exists: true,
    routed: routed().length,
    archived: archivedList().length,
    flagged: flagged().length,
    not_a_meme: photos.filter((p) => p.not_a_meme).length,
    eligible: 1204,
    last_batch: batch,
    last_batch_action: top ? top[0] : null,
    last_batch_count: top ? top[1] : 0,
  };
}

const strip = (p: Photo): ReviewedMemeRow => ({
  photo_id: p.photo_id, name: p.name, score: p.score, reasons: p.reasons, why: p.why, bytes: p.bytes,
  taken_at: p.taken_at, thumb: p.thumb, path: p.path, archived: p.archived, routed_kind: p.routed_kind,
});

function moveOutcome(list: number[], act: (p: Photo, batch: number) => 'moved' | 'unchanged' | string): MoveOutcome {
  if (list.length === 0) throw new Error('Nothing selected.');
  const batch = batches + 1;
  const out: MoveOutcome = { moved: 0, unchanged: 0, errors: [], batch: 0 };
  for (const id of list) {
    const p = find(id);
    if (!p) continue;
    const r = act(p, batch);
    if (r === 'moved') out.moved += 1;
    else if (r === 'unchanged') out.unchanged += 1;
    else if (out.errors.length < 50) out.errors.push(r);
  }
  if (out.moved > 0) {
    batches = batch;
    out.batch = batch;
  }
  return out;
}

const unsureHeld = 'This is in the Unsure folder, which is never a delete queue. Say what it is first — then recycle it from that folder.';

function recycle(list: number[]) {
  if (list.length === 0) throw new Error('Nothing selected.');
  const held = list.filter((id) => find(id)?.routed_kind === 'unsure');
  if (held.length)
    throw new Error(
      `${unsureHeld} ${held.length} of the ${list.length} selected ${held.length === 1 ? 'is' : 'are'} in Unsure. Mark them as memes or screenshots first — they move to that folder, and you can recycle them from there.`,
    );
  let bytes = 0;
  let files = 0;
  for (const id of list) {
    const at = photos.findIndex((p) => p.photo_id === id);
    if (at < 0) continue;
    bytes += photos[at].bytes;
    files += 1;
    photos.splice(at, 1);
  }
  return finishJobSoon({ files_recycled: files, bytes_freed: bytes, errors: [] });
}

const previousDecide = registeredAnswer('sorting_decide');

registerPreviewAnswers({
  meme_router_status: status,
  memes_in_library: (a) => {
    const list = flagged().sort(byScore);
    const items: FlaggedMemeRow[] = page(list, a, 200).map((p) => ({
      photo_id: p.photo_id, name: p.name, score: p.score, reasons: p.reasons, why: p.why, bytes: p.bytes, taken_at: p.taken_at, thumb: p.thumb,
    }));
    return { total: list.length, threshold: 70, items };
  },
  meme_candidates_list: (a) => {
    const list = [...candidates].sort((x, y) => y.score - x.score || y.id - x.id);
    return { total: list.length, items: page(list, a, 200) };
  },
  memes_review_list: (a) => {
    const list = (a.archived ? archivedList() : routed()).sort(byScore);
    return { total: list.length, archived_total: archivedList().length, items: page(list, a, 2000).map(strip) };
  },
  memes_to_pictures: (a) =>
    moveOutcome(ids(a), (p, batch) => {
      const moving = p.routed_at !== null || p.archived;
      if (moving) record(batch, 'to_pictures', p);
      p.not_a_meme = true;
      p.sort_verdict = 'photo';
      if (!moving) return 'unchanged';
      Object.assign(p, { routed_at: null, archived: false, routed_kind: null, path: `2025/11/${p.name}` });
      return 'moved';
    }),
  memes_archive_selected: (a) =>
    moveOutcome(ids(a), (p, batch) => {
      if (p.not_a_meme) return `${p.name}: you marked this as not a meme`;
      if (p.archived) return 'unchanged';
      record(batch, 'archive', p);
      Object.assign(p, { routed_at: null, archived: true, routed_kind: null, path: `Memes Archive/${p.name}` });
      return 'moved';
    }),
  memes_undo_move: (a) => {
    const batch = typeof a.batch === 'number' ? a.batch : openBatch();
    const open = moves.filter((m) => m.batch === batch && !m.undone).reverse();
    if (batch === null || open.length === 0) throw new Error('There is nothing to undo.');
    for (const m of open) {
      const p = find(m.id);
      if (p) Object.assign(p, m.before, { why: p.why });
      m.undone = true;
    }
    return { moved: open.length, unchanged: 0, errors: [], batch };
  },
  sorting_decide: (a) => {
    const list = ids(a);
    if (previousDecide && list.some((id) => !find(id))) return previousDecide(a);
    if (list.length === 0) throw new Error('Nothing selected.');
    const kind = String(a.kind);
    if (kind === 'unsure') throw new Error('Choose a picture, a meme or a screenshot.');
    const into = kind === 'meme' ? 'memes' : kind === 'screenshot' ? 'screenshots' : null;
    return moveOutcome(list, (p, batch) => {
      if (p.routed_kind === into && p.routed_at !== null) return 'unchanged';
      record(batch, kind === 'meme' ? 'to_memes' : kind === 'screenshot' ? 'to_screenshots' : 'to_pictures', p);
      p.sort_verdict = kind;
      const folder = into === 'memes' ? 'Memes' : into === 'screenshots' ? 'Screenshots' : '2025/11';
      Object.assign(p, { routed_kind: into, routed_at: into ? '2026-03-08 10:00:00' : null, archived: false, path: `${folder}/${p.name}` });
      return 'moved';
    });
  },
  meme_scan_start: (a) => {
    const path = String(a.path ?? '');
    const found = { id: 10 + candidates.length, path: `${path}/found_meme.png`, bytes: 320_400, score: 94, reasons: 'text_density,caption_band', scanned_at: '2026-03-08 11:00:00', file_exists: true, in_library: false };
    candidates = [...candidates, { ...found, why: words(found.reasons) }];
    return simulateJob('meme_scan', 40, { scanned: 40, found: 1, threshold: 70, path });
  },
  meme_rescan_start: () => simulateJob('meme_rescan', 60, { phase: 'meme_rescan', rescored: 60, routed: 0, undecodable: 1, remaining: 0, errors: [] }),
  meme_autotrust_preflight: (a) => {
    const scope = (a.scope ?? {}) as Record<string, unknown>;
    const library = scope.kind === 'library';
    const code = String(scope.code ?? '');
    const candidatesLeft = flagged().filter((p) => p.score >= 98).length;
    const memes = library || code === 'memes' ? candidatesLeft : 0;
    const total = photos.length + 1180;
    const display = library ? 'your library' : ({ memes: 'Memes', screenshots: 'Screenshots', unsure: 'Unsure' } as Record<string, string>)[code] ?? code;
    return {
      library_total: total,
      into: { memes, screenshots: 0, unsure: 0 },
      eligible: memes,
      left_alone: total - memes,
      left_reasons: [
        { reason: 'below the confidence floor', count: total - memes - routed().length, example: 'IMG_2290.JPG' },
        { reason: 'already filed by an earlier move', count: routed().length, example: routed()[0]?.name ?? 'drake_format_1.jpg' },
      ],
      floor: 98,
      threshold: 98,
      band: 0,
      confirm_word: library ? 'MOVE' : '',
      requires_typed_confirm: library,
      nothing_because: memes > 0 ? '' : `Nothing in ${display} clears the confidence floor right now — Orrerium would leave everything exactly where it is.`,
    };
  },
  meme_autotrust_start: () => {
    const batch = batches + 1;
    let memes = 0;
    for (const p of flagged().filter((x) => x.score >= 98)) {
      record(batch, 'route', p);
      Object.assign(p, { routed_kind: 'memes', routed_at: '2026-03-08 10:30:00', path: `Memes/${p.name}` });
      memes += 1;
    }
    if (memes) batches = batch;
    return simulateJob('meme_rescan', 20, { phase: 'meme_autotrust', memes, screenshots: 0, unsure: 0, left_alone: 0, remaining: 0, batch, errors: [] });
  },
  meme_not_a_meme: (a) => {
    const p = find(Number(a.photoId));
    if (p) p.not_a_meme = true;
    return null;
  },
  meme_dismiss_candidate: (a) => {
    candidates = candidates.filter((c) => c.id !== Number(a.id));
    return null;
  },
  recycle_memes: (a) => recycle(ids(a)),
  recycle_meme_files: (a) => {
    const list = ids(a, 'candidateIds');
    if (list.length === 0) throw new Error('Nothing selected.');
    const gone = candidates.filter((c) => list.includes(c.id) && c.file_exists && !c.in_library);
    candidates = candidates.filter((c) => !gone.includes(c));
    return finishJobSoon({ files_recycled: gone.length, bytes_freed: gone.reduce((n, c) => n + c.bytes, 0), errors: [] });
  },
});
