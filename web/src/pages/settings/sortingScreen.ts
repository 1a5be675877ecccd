// Settings › Sorting & duplicates: the numbers and sentences of its sliders, and the check
// that a category folder chosen in the folder dialog lies inside the library.

import { likenessSentence as sentenceFor } from '../../lib/likeness';
import type { Settings } from '../../lib/settings';

/** One row of `categories_list`, as this screen reads it. */
export interface CategoryRow {
  code: string;
  display: string;
  enabled: boolean;
  disposition: string;
  folder: string;
  absolute_path: string;
  is_virtual: boolean;
  auto_recycle: boolean;
  auto_recycle_refusal: string;
  recycle_refusal: string;
}

function numberOf(value: unknown): number | null {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN;
  return Number.isFinite(n) ? n : null;
}

function clampWhole(value: unknown, low: number, high: number, fallback: number): number {
  const n = numberOf(value);
  if (n === null) return fallback;
  return Math.min(high, Math.max(low, Math.round(n)));
}

/** How alike two photos must be, as the slider shows it: whole numbers 95 to 100. */
export const likenessOf = (s: Settings) => clampWhole(s.likeness_threshold, 95, 100, 98);
export const flagScoreOf = (s: Settings) => clampWhole(s.meme_threshold, 40, 100, 70);
export const moveScoreOf = (s: Settings) => clampWhole(s.meme_move_threshold, 50, 100, 98);
export const bandOf = (s: Settings) => clampWhole(s.unsure_band, 0, 25, 0);

function movesSources(s: Settings): boolean {
  return String(s.originals_transfer_mode ?? '').trim().toLowerCase() === 'move';
}

/** The readout's sentence under the likeness slider. */
export function likenessSentence(likeness: number, s: Settings): string {
  return sentenceFor(likeness, movesSources(s));
}

export { likenessSpoken } from '../../lib/likeness';

export function flagSentence(score: number): string {
  if (score >= 85) return 'only the most obvious memes and screenshots are listed.';
  if (score >= 60) return 'balanced: screenshots and captioned images, photographs rarely.';
  return 'aggressive: expect some real photographs on the Memes page.';
}

/** The caption of the switch that files pictures as they are imported. */
export const autoRouteCaption =
  'On: an image scoring at or above the move score, and passing a second structural check, is filed by what it looks like, in Memes, Screenshots or, when it could be either, Unsure, instead of among your photographs. Off: it is imported like any photo and only listed.';

export function bandSentence(band: number): string {
  if (band <= 0) return 'off. Nothing below the move score is filed as Unsure; a picture at the move score that could be a meme or a screenshot still goes there for you to look at.';
  return `images scoring within ${band} points below the move score are filed in the Unsure folder for you to look at. Nothing in Unsure is ever recycled.`;
}

/** The three categories whose folder is a setting of its own, with their dialog titles. */
export const settingFolders: Readonly<Record<string, { key: 'memes_dir' | 'screenshots_dir' | 'unsure_dir'; title: string }>> = {
  memes: { key: 'memes_dir', title: 'Choose the folder to keep suspected memes in' },
  screenshots: { key: 'screenshots_dir', title: 'Choose the folder to keep screenshots in' },
  unsure: { key: 'unsure_dir', title: 'Choose the folder for photos Orrerium cannot judge' },
};

function plainFolder(path: string): string {
  let p = path.trim();
  while (p.length > 1 && p.endsWith('/')) p = p.slice(0, -1);
  return p;
}

/**
 * The folder chosen for a category, as the name inside the library that `category_set_folder`
 * takes, or the sentence that refuses it. Folders are compared as Linux names them: "/" as
 * the separator and letter case exact, so /home/you/Photos Old is not inside /home/you/Photos
 * and neither is the library folder itself.
 */
export function categoryFolderInside(chosen: string, libraryRoot: string): { ok: true; folder: string } | { ok: false; error: string } {
  const root = plainFolder(libraryRoot);
  const path = plainFolder(chosen);
  const refused = {
    ok: false as const,
    error: `Choose a folder inside your library (${root}). A category folder has to be inside your library folder. Nothing changed.`,
  };
  if (!root || root === '/') return refused;
  if (!path.startsWith(`${root}/`)) return refused;
  const rest = path.slice(root.length + 1).replace(/^\/+/, '');
  if (!rest) return refused;
  // A step that climbs out is not inside, whatever the text begins with.
  if (rest.split('/').some((step) => step === '..' || step === '.')) return refused;
  return { ok: true, folder: rest };
}

/** A category command's error as this screen shows it: a leading "Error: " taken off. */
export function categoryError(reason: unknown): string {
  const text = reason instanceof Error ? reason.message : String(reason ?? '');
  return text.replace(/^Error:\s*/, '');
}

/** The rows the screen lists: every category that is a place, not a kind of file. */
export function listedCategories(rows: readonly CategoryRow[]): CategoryRow[] {
  return rows.filter((r) => !r.is_virtual);
}

/** A changed row from a category command replaces the row of its code. */
export function replaceRow(rows: readonly CategoryRow[], changed: CategoryRow): CategoryRow[] {
  return rows.map((r) => (r.code === changed.code ? changed : r));
}
