// Made-up folders for the picker in the browser preview, which reads nothing on the
// computer: a home folder and one mounted drive holding the preview's library.

import type { Listing } from '../picker/picker';
import { previewState } from './state';

const home = '/home/you';
const drive = '/media/you/Photos';

function tree(): Map<string, Array<{ name: string; kind: 'folder' | 'file'; size: number | null }>> {
  const root = String(previewState.settings.library_root ?? `${drive}/Photo Library`);
  const folders = (...names: string[]) => names.map((name) => ({ name, kind: 'folder' as const, size: null }));
  const files = (...pairs: Array<[string, number]>) => pairs.map(([name, size]) => ({ name, kind: 'file' as const, size }));
  const years = ['2019', '2020', '2021', '2022', '2023', '2024', '2025', '2026'];
  const map = new Map<string, Array<{ name: string; kind: 'folder' | 'file'; size: number | null }>>([
    [home, folders('Desktop', 'Documents', 'Downloads', 'Pictures')],
    [`${home}/Desktop`, []],
    [`${home}/Documents`, files(['notes.txt', 2_048])],
    [`${home}/Downloads`, files(['holiday-2024.zip', 812_000_000], ['scans.cbz', 96_400_000], ['manual.pdf', 1_200_000])],
    [`${home}/Pictures`, [...folders('Orrerium', 'Phone Backup'), ...files(['IMG_5120.jpg', 3_400_000])]],
    [`${home}/Pictures/Orrerium`, []],
    [`${home}/Pictures/Phone Backup`, files(['PXL_20260712.jpg', 4_100_000], ['PXL_20260713.jpg', 3_900_000])],
    [drive, [...folders('Camera Dump', 'Photo Library')]],
    [`${drive}/Camera Dump`, folders('2026-08')],
    [`${drive}/Camera Dump/2026-08`, files(['DSC_8001.jpg', 6_200_000], ['DSC_8001.nef', 24_100_000])],
  ]);
  if (!map.has(root)) map.set(root, folders(...years, 'Videos'));
  // The library is listed in its parent folder, wherever the settings put it.
  const parent = root.slice(0, root.lastIndexOf('/'));
  const name = root.slice(root.lastIndexOf('/') + 1);
  const siblings = map.get(parent);
  if (siblings && !siblings.some((e) => e.name === name)) siblings.push(...folders(name));
  for (const year of years) if (!map.has(`${root}/${year}`)) map.set(`${root}/${year}`, []);
  if (!map.has(`${root}/Videos`)) map.set(`${root}/Videos`, []);
  return map;
}

/** One made-up folder, answered like the shell's listing. */
export async function previewListing(path: string | null): Promise<Listing> {
  const folders = tree();
  const wanted = (path ?? home).replace(/\/+$/, '') || '/';
  const entries = folders.get(wanted);
  if (!entries) throw `Orrerium could not find the folder ${wanted}.`;
  const top = wanted === home || wanted === drive;
  return {
    path: wanted,
    parent: top ? null : wanted.slice(0, wanted.lastIndexOf('/')),
    entries: [...entries].sort((a, b) => (a.kind !== b.kind ? (a.kind === 'folder' ? -1 : 1) : a.name.localeCompare(b.name))),
    skipped: 0,
    places: [
      { name: 'Home', path: home },
      { name: 'Photos', path: drive },
    ],
  };
}
