// The page's own folder and file picker, for a browser tab where no native file chooser
// can answer. It shows the shell's read-only listing of the home folder and mounted media.

import { mount, unmount } from 'svelte';
import type { DialogAnswer, DialogOptions } from '../dialog';
import Picker from './Picker.svelte';

export interface ListingEntry {
  name: string;
  kind: 'folder' | 'file';
  size: number | null;
}

export interface Listing {
  path: string;
  parent: string | null;
  entries: ListingEntry[];
  skipped: number;
  places: Array<{ name: string; path: string }>;
}

/** One folder of the shell's listing; rejects with the shell's sentence. */
export async function listFolder(path: string | null): Promise<Listing> {
  const query = path ? '?path=' + encodeURIComponent(path) : '';
  let response: Response;
  try {
    response = await fetch('/shell/list' + query, { credentials: 'same-origin' });
  } catch (error) {
    throw `Orrerium could not list that folder: ${error instanceof Error ? error.message : String(error)}`;
  }
  const value: unknown = await response.json().catch(() => null);
  if (response.ok && value && typeof value === 'object') return value as Listing;
  throw typeof value === 'string' ? value : `Orrerium could not list that folder (HTTP ${response.status}).`;
}

/** Whether a file name fits the dialog's filters (no filter: every file). */
export function matchesFilters(name: string, filters: DialogOptions['filters']): boolean {
  if (!filters || filters.length === 0) return true;
  const dot = name.lastIndexOf('.');
  if (dot < 0) return false;
  const extension = name.slice(dot + 1).toLowerCase();
  return filters.some((f) => f.extensions.some((e) => e === '*' || e.toLowerCase() === extension));
}

export function joinPath(folder: string, name: string): string {
  return folder.endsWith('/') ? folder + name : `${folder}/${name}`;
}

export type Lister = (path: string | null) => Promise<Listing>;

/**
 * Whether the picker falls back to the home folder once its starting folder's listing has
 * settled: only when nothing is shown and nothing was asked for since (`asked` is the number of
 * the starting request, `latest` the newest): a folder the user went to meanwhile is theirs.
 */
export function fallsBackHome(shown: Listing | null, asked: number, latest: number): boolean {
  return shown === null && asked === latest;
}

/**
 * What the path box shows once a listing arrives: the folder listed, unless the user typed in
 * the box while it was being listed (a slow first listing must not wipe a path being typed).
 */
export function pathBoxAfterListing(typedAtRequest: string, typedNow: string, listed: string): string {
  return typedNow === typedAtRequest ? listed : typedNow;
}

export interface ChooseState {
  kind: 'open' | 'save';
  directory: boolean;
  listing: Listing | null;
  loading: boolean;
  problem: string | null;
  ticked: string[];
  fileName: string;
}

/**
 * Whether the picker's Choose (or Save) answers now. While a folder is being listed the folder
 * shown is the one the user is leaving: choosing then would take it instead of the one just
 * asked for. After a refusal the folder still shown is not the one asked for either (often the
 * home folder), so a folder choice waits for a folder that opens, or a tick. The top of the
 * whole system can be looked through but is no folder of photos to choose.
 */
export function canChoose(s: ChooseState): boolean {
  if (s.listing === null || s.loading) return false;
  if (s.kind === 'save') return s.fileName.trim() !== '' && !s.fileName.includes('/') && s.problem === null;
  if (!s.directory) return s.ticked.length > 0;
  return (s.problem === null && s.listing.path !== '/') || s.ticked.length > 0;
}

/** Shows the picker over `list`: the shell's listing, or the preview's made-up folders. */
export function showPicker(kind: 'open' | 'save', options: DialogOptions, list: Lister = listFolder): Promise<DialogAnswer> {
  return new Promise((resolve) => {
    const host = document.createElement('div');
    document.body.appendChild(host);
    let component: ReturnType<typeof mount> | null = null;
    const finish = (answer: DialogAnswer) => {
      if (component) void unmount(component);
      host.remove();
      resolve(answer);
    };
    component = mount(Picker, { target: host, props: { kind, options, finish, list } });
  });
}
