// The browser preview's answers for "Straighten a folder": a folder inside the made-up
// library is refused as the program refuses it; any other folder gets a made-up plan of
// seven files that a run then "moves". Nothing on the computer is read or touched.

import { registerPreviewAnswers } from '../../lib/preview/answers';
import { finishJobSoon } from '../../lib/preview/jobs';
import { previewState } from '../../lib/preview/state';
import type { StraightenPlanCard } from './straighten';

const buckets: [string, string, number, number][] = [
  ['raw', 'RAW', 3, 74_000_000],
  ['non_raw', 'NON-RAW', 2, 9_400_000],
  ['screenshots', 'Screenshots', 1, 820_000],
  ['memes', 'Memes', 0, 0],
  ['others', 'Others', 1, 12_000],
];

let card: StraightenPlanCard | null = null;
let nextPlan = 1;

function library(): string {
  const r = previewState.settings.library_root;
  if (!r) throw new Error('no library configured');
  return String(r);
}

function inside(path: string, folder: string): boolean {
  return path === folder || path.startsWith(folder.endsWith('/') ? folder : `${folder}/`);
}

function categories(root: string, filled: boolean) {
  return buckets.map(([code, label, files, bytes]) => ({
    code,
    label,
    path: `${root}/${label}`,
    files: filled ? files : 0,
    bytes: filled ? bytes : 0,
    adopted: false,
  }));
}

registerPreviewAnswers({
  straighten_preflight: (a) => {
    const lib = library();
    const root = String(a.root ?? '').replace(/\/+$/, '');
    const refusal = !root
      ? 'Choose a folder to straighten first.'
      : inside(root, lib)
        ? `${root} is inside Orrerium's own folders. The straightener only works on archives OUTSIDE the library — the library already has its own reorganiser, and two engines moving the same files would fight. Nothing has been touched.`
        : inside(lib, root)
          ? `${root} CONTAINS Orrerium's own folders. Straightening from above the library would move the library. Pick a folder that does not contain it. Nothing has been touched.`
          : '';
    return {
      root: refusal ? String(a.root ?? '') : root,
      root_volume: refusal ? '' : '/',
      ok: !refusal,
      refusal,
      categories: refusal ? [] : categories(root, false),
      confirm_phrase: 'MOVE',
      filesystem_note: '',
    };
  },
  straighten_plan_start: (a) => {
    library();
    const root = String(a.root ?? '').replace(/\/+$/, '');
    card = {
      plan_id: nextPlan++,
      root,
      depth: a.depth === 'thorough' ? 'thorough' : 'fast',
      state: 'planned',
      scan_done: true,
      files_seen: 9,
      files_planned: 7,
      bytes_planned: buckets.reduce((n, b) => n + b[3], 0),
      dirs_pruned: 1,
      categories: categories(root, true),
      untouched: [{ reason: 'Windows housekeeping files', files: 2 }],
      untouched_total: 2,
      refused_rows: 0,
      filesystem_note: '',
      approved: false,
      confirm_phrase: 'MOVE',
      undo_note: 'Nothing is deleted; every move is undoable — but only until the next job runs, because Orrerium keeps one undo at a time.',
    };
    return finishJobSoon({ phase: 'planned', plan_id: card.plan_id, root, files_seen: 9, files_total: 7, files_done: 7, errors: [] }, 'archive_straighten');
  },
  straighten_plan: () => {
    library();
    return card;
  },
  straighten_run_start: () => {
    library();
    const moved = card?.files_planned ?? 0;
    const root = card?.root ?? '';
    card = null;
    return finishJobSoon({ phase: 'done', root, files_total: moved, files_done: moved, moved, errors: [], paused_reason: '' }, 'archive_straighten');
  },
  straighten_abandon: () => {
    library();
    card = null;
    return null;
  },
});
