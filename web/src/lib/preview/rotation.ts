// The browser preview's answers for turning photos, worked out from the made-up library the
// way the back end works them out from a catalog: a turn changes the photo's orientation and
// its thumbnail, is recorded so that it can be shown and undone, and the library-wide
// correction decides from text-recognition votes, of which the made-up library has none.

import { applyTurn, normaliseOrientation, shownAngle, type Turn } from '../photo/rotation';
import { registerPreviewAnswers } from './answers';
import { rawExtensions } from './browse';
import { deliverJobBeat, nextJobId, previewJobBeats, repeatEvery } from './jobs';
import { previewStamp, previewState, previewThumb, seedPreview, type PreviewPhoto } from './state';

interface RotationRow {
  previous: number;
  applied: number | null;
  set_by: '' | 'you' | 'auto';
  unconfirmed: boolean;
  changed_at: string;
}

// Rows live for the page's lifetime only, like the rest of the preview.
const rows = new Map<number, RotationRow>();

const noteInFile = new Set(['jpg', 'jpeg', 'png', 'tif', 'tiff', 'webp', 'heic', 'heif', 'hif', 'avif', 'jxl']);

function library(): void {
  if (!previewState.settings.library_root) throw new Error('Set a library folder in Settings first.');
  seedPreview();
}

function subject(id: unknown): PreviewPhoto {
  library();
  const p = [...previewState.photos, ...previewState.videos].find((x) => x.id === Number(id));
  if (!p) throw new Error(`There is no photo ${String(id)} in the catalog.`);
  return p;
}

const orientationOf = (p: PreviewPhoto) => normaliseOrientation(previewState.photoMeta.get(p.id)?.orientation);

function extensionOf(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot <= 0 ? '' : name.slice(dot + 1).toLowerCase();
}

// A RAW file's note goes into its XMP side file.
const inSideFile = (p: PreviewPhoto) => p.raw_linked || rawExtensions.includes(extensionOf(p.name));

/** Null when the photo's note has a place, else the refusal sentence. */
function refusal(p: PreviewPhoto): string | null {
  if (p.is_video) return 'Videos cannot be turned. Orrerium only changes a photo\'s orientation note.';
  const ext = extensionOf(p.name);
  if (inSideFile(p) || noteInFile.has(ext)) return null;
  return `Orrerium cannot write an orientation note into a .${ext} file, so it will not pretend to turn it.`;
}

// The note, the orientation and the thumbnail change together, as a turn changes them.
function setOrientation(p: PreviewPhoto, orientation: number): void {
  const meta = previewState.photoMeta.get(p.id);
  if (meta) meta.orientation = orientation;
  const picture = previewThumb(p.id, shownAngle(orientation));
  const showsThumb = p.view_path !== null && p.view_path === p.thumb;
  if (p.thumb) p.thumb = picture;
  if (showsThumb) p.view_path = picture;
}

function stateAnswer(p: PreviewPhoto, orientation: number, setBy: string) {
  const row = rows.get(p.id);
  return {
    photo_id: p.id,
    orientation,
    previous: row?.previous ?? orientation,
    set_by: setBy,
    in_xside: inSideFile(p),
    thumb_rebuilt: p.thumb !== null,
    changed_at: row?.changed_at ?? '',
  };
}

function record(p: PreviewPhoto, after: number, setBy: 'you' | 'auto') {
  const before = orientationOf(p);
  const row = rows.get(p.id);
  rows.set(p.id, { previous: row ? row.previous : before, applied: after, set_by: setBy, unconfirmed: false, changed_at: previewStamp() });
  setOrientation(p, after);
  return stateAnswer(p, after, setBy);
}

function turn(id: unknown, word: unknown) {
  const t = String(word);
  if (t !== 'left' && t !== 'right' && t !== 'upside_down') throw new Error(`“${t}” is not one of the three ways to turn a photo.`);
  const p = subject(id);
  const refused = refusal(p);
  if (refused) throw new Error(refused);
  return record(p, applyTurn(orientationOf(p), t as Turn), 'you');
}

function undo(id: unknown) {
  const row = rows.get(Number(id));
  if (!row || row.applied === null) return null;
  const p = subject(id);
  const refused = refusal(p);
  if (refused) throw new Error(refused);
  const state = record(p, normaliseOrientation(row.previous), 'you');
  rows.delete(p.id);
  return state;
}

const stills = () => {
  library();
  return previewState.photos;
};
const setByHand = (id: number) => {
  const row = rows.get(id);
  return row?.set_by === 'you' && row.applied !== null;
};

// The correction walks the photos not turned by hand in id order. Without a vote or any
// recognised text, each is left as it is.
function startCorrection(): number {
  const todo = stills().filter((p) => !setByHand(p.id)).sort((a, b) => a.id - b.id);
  const jobId = nextJobId();
  const total = todo.length;
  const step = Math.max(1, Math.ceil(total / 5));
  let done = 0;
  previewJobBeats.running.add(jobId);
  const detail = () => ({ phase: 'correct_rotation', done, total, corrected: 0, left_as_is: done, unconfirmed: 0, failed: 0, errors: [] });
  repeatEvery(() => {
    done = Math.min(total, done + step);
    const state = done < total ? 'running' : 'done';
    deliverJobBeat({ job_id: jobId, kind: 'correct_rotation', state, done, total, detail: detail() });
    return state === 'running';
  }, 250);
  return jobId;
}

registerPreviewAnswers({
  rotate_photo: (a) => turn(a.photoId, a.turn),
  rotate_photos: (a) => {
    const turned: unknown[] = [];
    const failures: string[] = [];
    for (const id of (a.photoIds as number[]) ?? []) {
      try {
        turned.push(turn(id, a.turn));
      } catch (error) {
        failures.push(error instanceof Error ? error.message : String(error));
      }
    }
    return { turned, failures };
  },
  rotation_undo: (a) => undo(a.photoId),
  rotation_confirm: (a) => {
    library();
    const id = Number(a.photoId);
    const row = rows.get(id);
    if (row) {
      row.unconfirmed = false;
      if (row.applied === null) rows.delete(id);
    }
    return null;
  },
  rotation_state: (a) => {
    const p = subject(a.photoId);
    const row = rows.get(p.id);
    const refused = refusal(p);
    return {
      orientation: orientationOf(p),
      set_by: row?.set_by ?? '',
      changed_at: row?.changed_at ?? '',
      unconfirmed: row?.unconfirmed ?? false,
      can_undo: row ? row.applied !== null : false,
      can_rotate: refused === null,
      refusal: refused ?? '',
    };
  },
  rotation_survey: () => {
    const list = stills();
    const applied = [...rows.values()].filter((r) => r.applied !== null);
    return {
      to_check: list.filter((p) => !setByHand(p.id)).length,
      corrected: applied.filter((r) => r.set_by === 'auto').length,
      set_by_hand: applied.filter((r) => r.set_by === 'you').length,
      unconfirmed: [...rows.values()].filter((r) => r.unconfirmed).length,
      library_is_empty: list.length === 0,
    };
  },
  correct_rotation_start: () => startCorrection(),
  rotation_undo_run: () => {
    library();
    const ids = [...rows.entries()].filter(([, r]) => r.set_by === 'auto' && r.applied !== null).map(([id]) => id).sort((x, y) => x - y);
    let putBack = 0;
    for (const id of ids) if (undo(id)) putBack += 1;
    return putBack;
  },
  rotation_unconfirmed_photos: () => {
    library();
    const ids = [...rows.entries()].filter(([, r]) => r.unconfirmed).map(([id]) => id).sort((x, y) => y - x);
    return ids.map((id) => subject(id));
  },
});
