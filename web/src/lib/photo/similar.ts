// The Similar photos screen's logic: the answer of `similar_photos`, the words its parts
// show, how many more the "Show more" button brings, which answer still counts, and the
// made-up answer of the browser preview.

import type { PhotoTile } from './tile';

export interface SimilarItem extends PhotoTile {
  reason: 'looks_alike' | 'same_subject';
  /** Per cent, look-alikes only. */
  likeness: number | null;
}

export interface SimilarPhotos {
  source: PhotoTile | null;
  looks_alike: SimilarItem[];
  same_subject: SimilarItem[];
  same_subject_total: number;
  same_subject_checked: boolean;
  compared: number;
}

/** Same-subject photos asked for at first, and added by each "Show more". */
export const SIMILAR_STEP = 60;

/** "Looks alike · 98%" or "Same subject". */
export function chipWords(item: SimilarItem): string {
  return item.reason === 'looks_alike' ? `Looks alike · ${item.likeness ?? 0}%` : 'Same subject';
}

/** The file extension in capitals, with " · linked file" for a photo whose RAW stays where it was found. */
export function kindOfSource(tile: PhotoTile): string {
  const dot = tile.name.lastIndexOf('.');
  const ext = dot < 0 ? '' : tile.name.slice(dot + 1).toUpperCase();
  return tile.raw_linked ? `${ext} · linked file` : ext;
}

/** What a tile without a thumbnail shows in its place. */
export function extensionOf(tile: PhotoTile): string {
  const dot = tile.name.lastIndexOf('.');
  return dot < 0 ? '' : tile.name.slice(dot + 1).toUpperCase();
}

/** How many more same-subject photos "Show more" brings: 0 when all are shown. */
export function moreToShow(answer: SimilarPhotos): number {
  return Math.max(0, Math.min(SIMILAR_STEP, answer.same_subject_total - answer.same_subject.length));
}

export function lookAlikeTitle(answer: SimilarPhotos): string {
  return `Looks alike · ${answer.looks_alike.length.toLocaleString()}`;
}

export function sameSubjectTitle(answer: SimilarPhotos): string {
  return answer.same_subject_checked ? `Same subject · ${answer.same_subject_total.toLocaleString()}` : 'Same subject · not checked';
}

export function comparedNote(answer: SimilarPhotos): string {
  return `Orrerium compares this photo against the ${answer.compared.toLocaleString()} photos it has read. Nothing is changed by looking.`;
}

/** Numbers the calls; only the answer of the newest call still counts. */
export class LatestCall {
  private last = 0;
  start(): number {
    this.last += 1;
    return this.last;
  }
  current(call: number): boolean {
    return call === this.last;
  }
}

/**
 * The preview's made-up answer for the photo `id` of the preview's photo list: three tries for
 * look-alikes (98, 95 and 92 per cent) at positions i + 7 + 41·k, nine tries for same-subject
 * photos at positions i + 130 + 53·k, each modulo the list's length; a try that lands on the
 * chosen photo or on one already taken adds nothing. Videos, unknown photos and lists of fewer
 * than two photos have nothing similar.
 */
export function previewSimilar(photos: PhotoTile[], videos: PhotoTile[], id: number, limit: number | null): SimilarPhotos {
  const n = photos.length;
  const at = photos.findIndex((p) => p.id === id);
  const video = videos.find((v) => v.id === id) ?? null;
  const answer: SimilarPhotos = {
    source: at >= 0 ? photos[at] : video,
    looks_alike: [],
    same_subject: [],
    same_subject_total: 0,
    same_subject_checked: false,
    compared: n,
  };
  if (at < 0 || n < 2) return answer;
  const taken = new Set<number>([at]);
  const likenesses = [98, 95, 92];
  for (const likeness of likenesses) {
    const k = answer.looks_alike.length;
    const position = (at + 7 + 41 * k) % n;
    if (taken.has(position)) continue;
    taken.add(position);
    answer.looks_alike.push({ ...photos[position], reason: 'looks_alike', likeness });
  }
  const subject: SimilarItem[] = [];
  for (let k = 0; k < 9; k++) {
    const position = (at + 130 + 53 * k) % n;
    if (taken.has(position)) continue;
    taken.add(position);
    subject.push({ ...photos[position], reason: 'same_subject', likeness: null });
  }
  const cap = limit === null ? SIMILAR_STEP : Math.min(2000, Math.max(1, limit));
  answer.same_subject = subject.slice(0, cap);
  answer.same_subject_total = subject.length;
  answer.same_subject_checked = true;
  return answer;
}

// ---- the selection bar ----------------------------------------------------------------------

const photos = (n: number) => `${n.toLocaleString()} ${n === 1 ? 'photo' : 'photos'}`;

/** The ids of every photo either list shows, look-alikes first. */
export function shownIds(answer: SimilarPhotos | null): number[] {
  return answer ? [...answer.looks_alike, ...answer.same_subject].map((t) => t.id) : [];
}

/**
 * The answer once the photos `gone` have left the library's photos (moved into a category or
 * sent to the Trash): they leave both lists, and the same-subject total goes down by the
 * number of them that were in the same-subject list.
 */
export function withoutPhotos(answer: SimilarPhotos, gone: ReadonlySet<number>): SimilarPhotos {
  const same = answer.same_subject.filter((t) => !gone.has(t.id));
  const left = answer.same_subject.length - same.length;
  return {
    ...answer,
    looks_alike: answer.looks_alike.filter((t) => !gone.has(t.id)),
    same_subject: same,
    same_subject_total: Math.max(0, answer.same_subject_total - left),
  };
}

export const selectedWords = (n: number) => `${n.toLocaleString()} selected`;
export const rotateGroupLabel = (n: number) => `Rotate the ${n.toLocaleString()} selected ${n === 1 ? 'photo' : 'photos'}`;
export const trashQuestion = (n: number) => `Send ${photos(n)} to the Trash? You can get them back from the Trash.`;
export const trashYes = (n: number) => `Yes, send ${n.toLocaleString()} to the Trash`;

/** What the selection bar reports after an action, with the first failure when some photos failed. */
export function outcomeWords(action: 'move' | 'album' | 'trash', done: number, failures: readonly string[]): string {
  const head =
    action === 'move'
      ? done === 0 && failures.length === 0
        ? 'Nothing needed to move.'
        : `Moved ${photos(done)}.`
      : action === 'album'
        ? `Added ${photos(done)} to the album.`
        : `Sent ${photos(done)} to the Trash.`;
  return failures.length === 0 ? head : `${head} ${failedWords(failures)}`;
}

/** "2 could not: <the first reason>" */
function failedWords(failures: readonly string[]): string {
  return `${failures.length.toLocaleString()} could not: ${failures[0]}`;
}

/** What turning the selected photos did, from the answer of `rotate_photos`. */
export function turnedWords(turn: 'left' | 'right' | 'upside_down', turned: number, failures: readonly string[]): string {
  const head =
    turned === 0
      ? 'No photo was turned.'
      : turn === 'upside_down'
        ? `Turned ${photos(turned)} upside down.`
        : `Rotated ${photos(turned)} to the ${turn}.`;
  return failures.length === 0 ? head : `${head} ${failedWords(failures)}`;
}

/** How long the selection bar's notice stays. */
export const NOTICE_MS = 6000;
